#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The integrator guide's example is the program that is built and run: each
# code block marked "from examples/minimal-host/main.cpp: NAME" equals the
# part of main.cpp between "// guide: NAME" and "// guide: end" (leading
# indentation aside), and the program reads and writes the simulator in
# both frame formats.
# usage: guide_test.sh SOURCE_DIR MINIMAL_HOST TARVIK_SIM
set -u
src=$1 host=$2 sim=$3
guide=$src/docs/host-integration.md main=$src/examples/minimal-host/main.cpp
work=$(mktemp -d)
trap 'kill "$simpid" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() { echo "guide: $*"; failures=$((failures + 1)); }

# Lines without their common indentation.
dedent() {
  awk '{ lines[NR] = $0; if ($0 ~ /[^ ]/) { match($0, /^ */); if (min == "" || RLENGTH < min) min = RLENGTH } }
       END { for (i = 1; i <= NR; i++) print substr(lines[i], min + 1) }'
}
names=$(sed -n 's/^<!-- from examples\/minimal-host\/main.cpp: \([a-z-]*\) -->$/\1/p' "$guide")
[ -n "$names" ] || fail "no code block of the guide is marked as taken from main.cpp"
for name in $names; do
  awk -v n="$name" '$0 == "<!-- from examples/minimal-host/main.cpp: " n " -->" { on = 1; next }
                    on && /^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside { print }' "$guide" \
    | dedent >"$work/guide.$name"
  awk -v n="$name" '$0 ~ "^ *// guide: " n "$" { on = 1; next } on && /^ *\/\/ guide: end$/ { exit } on { print }' "$main" \
    | dedent >"$work/main.$name"
  [ -s "$work/main.$name" ] || fail "main.cpp has no part marked '$name'"
  cmp -s "$work/guide.$name" "$work/main.$name" || { fail "the guide's '$name' differs from main.cpp:";
    diff "$work/main.$name" "$work/guide.$name" | head -20; }
done

"$sim" --port 0 >"$work/sim.out" 2>&1 &
simpid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q 'listening on' "$work/sim.out" && break; sleep 0.2; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out" | head -1)
[ -n "$port" ] || { cat "$work/sim.out"; fail "the simulator did not start"; exit 1; }
for format in 0 1; do
  out=$("$host" --port "$port" --format $format 2>&1) || fail "format $format: exit status $?: $out"
  echo "$out" | grep -q '^word 10 = 42 after 3 passes; words read [1-9][0-9]* and setpoint [1-9][0-9]* times; one-shot reads pending: 0$' ||
    fail "format $format: $out"
done
[ $failures = 0 ] && echo "guide: $(echo $names | wc -w) code blocks are main.cpp's; it ran in both formats"
exit $failures
