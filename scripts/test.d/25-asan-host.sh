#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# tarvik-host's commands under AddressSanitizer and UndefinedBehaviorSanitizer,
# as a user runs them: against the built-in simulator (watch with timed
# writes, read, read --json, write, trace, log, scan, ad-hoc reads and
# writes) and against nothing (refused,
# unknown host), plus refused command lines. Any report fails the step.
# Reuses the sanitizer build of 20-asan.sh when it is there.
set -eu
cd "$(dirname "$0")/../.."
b=${TARVIK_ASAN_BUILD_DIR:-build-asan}
[ -f "$b/CMakeCache.txt" ] || cmake -S . -B "$b" -DTARVIK_SANITIZE=asan -DTARVIK_BENCH=OFF >/dev/null
cmake --build "$b" -j"$(nproc)" --target tarvik tarvik-host
host=$b/tarvik-host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cat >"$work/refused.json" <<'JSON'
{ "host": "127.0.0.1", "port": 1, "timeoutMs": 100,
  "variables": [ { "name": "a", "type": 6, "address": "0", "count": 2 } ] }
JSON
sed 's/127.0.0.1/nosuch.invalid/' "$work/refused.json" >"$work/unknown.json"
demo=examples/demo.json
status=0
# expect STATUS ARGS...: runs the host, which must exit with STATUS and
# without a sanitizer report.
expect() {
  want=$1; shift
  set +e
  "$host" "$@" >"$work/out" 2>&1
  got=$?
  set -e
  if [ "$got" != "$want" ] || grep -q "Sanitizer" "$work/out"; then
    echo "25-asan-host: tarvik-host $* exited $got (expected $want):" >&2
    tail -40 "$work/out" >&2
    status=1
  fi
}
expect 0 watch --simulate --config $demo --duration 3 --write-at 1:setpoint=5 --write-at 1.5:offset=-5 \
  --write-at 2:recipe=1,2,3
expect 0 read --simulate --config $demo
expect 0 read --simulate --load examples/scenario.json --config $demo
expect 0 read --json --simulate --config $demo
expect 0 write --simulate --config $demo offset -- -5
expect 0 trace --simulate --config $demo --count 5
expect 1 read --json --config "$work/refused.json"
expect 1 write --config "$work/unknown.json" a 1
expect 1 trace --config "$work/refused.json"
expect 2 watch --simulate --config $demo --write-at 1:nosuch=5
expect 2 write --simulate --config $demo setpoint 70000
expect 2 read --bogus --config $demo
expect 0 log --simulate --config $demo --output "$work/values.csv" --duration 2
expect 0 watch --simulate --config $demo --duration 2 --log "$work/values.jsonl" --every 0.5 --rotate-bytes 2048
expect 0 read --simulate 6:0:2 6:30:2:float32 6:40:4:string 0:0:4
expect 0 write --simulate 6:30:4:float64 -- -1.5e300
expect 0 scan --simulate --stations 0-1
expect 1 scan --port 1 --stations 0
expect 2 read --simulate 6:0:3:int32
expect 2 write --simulate 6:0:1:int16 40000
expect 0 --help
expect 0 --version
[ $status = 0 ] && echo "25-asan-host: every host command ran clean under the sanitizers"
exit $status
