#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/spdx.sh on a small tree of its own: which files --check lists, and
# what --fix writes, byte for byte, with a second --fix changing nothing.
set -eu
script=$(cd "$(dirname "$0")/../.." && pwd)/scripts/spdx.sh
tree=$(mktemp -d /tmp/tarvik-spdx.XXXXXX)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/src" "$tree/fuzz/corpus/t" "$tree/docs" "$tree/build/x"
cp "$script" "$tree/scripts/spdx.sh"
cd "$tree"
id="SPDX-License-Identifier: Apache-2.0"
fail() { echo "spdx_test: $*" >&2; exit 1; }

# name | content (printf format) | content after --fix ("same": unchanged)
cases='src/a.cpp|int a;\n|// '"$id"'\nint a;\n
src/nonl.h|int b;|// '"$id"'\nint b;
src/empty.h||// '"$id"'\n
src/mit.cpp|// SPDX-License-Identifier: MIT\nint c;\n|same
src/has.cpp|// '"$id"'\nint d;\n|same
run.sh|#!/bin/sh\necho hi\n|#!/bin/sh\n# '"$id"'\necho hi\n
tool|#!/bin/sh|#!/bin/sh\n# '"$id"'\n
gen.py|#!/usr/bin/env python3\n"""doc"""\n|#!/usr/bin/env python3\n# '"$id"'\n"""doc"""\n
d.lua|-- x\n|-- '"$id"'\n-- x\n
CMakeLists.txt|project(x)\n|# '"$id"'\nproject(x)\n
Makefile|all:\n\ttrue\n|# '"$id"'\nall:\n\ttrue\n
t.pc.in|Name: t\n|# '"$id"'\nName: t\n
docs/a.md|# Title\n|same
c.json|{}\n|same
notes.txt|plain\n|same
fuzz/corpus/t/seed.cpp|bytes\n|same
build/x/gen.cpp|int e;\n|same'

printf '%s\n' "$cases" | while IFS='|' read -r name before after; do
  printf '%b' "$before" >"$name"
done
chmod 755 tool run.sh
git init -q . && printf '/build/\n' >.gitignore

expected="CMakeLists.txt Makefile d.lua gen.py run.sh src/a.cpp src/empty.h src/nonl.h t.pc.in tool"
sh scripts/spdx.sh --check >listed 2>/dev/null && fail "--check passed with files missing the line"
listed=$(tr '\n' ' ' <listed | sed 's/ $//'); rm listed
[ "$listed" = "$expected" ] || fail "--check listed '$listed', expected '$expected'"

sh scripts/spdx.sh --fix >/dev/null 2>&1 && fail "--fix did not report the other licence"
printf '%s\n' "$cases" | while IFS='|' read -r name before after; do
  [ "$after" = same ] && after=$before
  printf '%b' "$after" | cmp -s - "$name" || fail "$name after --fix: $(od -c "$name" | head -3)"
done
if [ ! -x tool ] || [ ! -x run.sh ]; then fail "--fix lost a file's mode"; fi
snapshot() { find . -path ./.git -prune -o -type f -print | sort | xargs cksum; }
before=$(snapshot)
sh scripts/spdx.sh --fix >/dev/null 2>&1 || true
[ "$(snapshot)" = "$before" ] || fail "a second --fix changed files"
sh scripts/spdx.sh --check >/dev/null 2>&1 && fail "--check passed with another licence in src/mit.cpp"
rm src/mit.cpp
sh scripts/spdx.sh --check >/dev/null || fail "--check fails after --fix"
echo "spdx_test: check and fix as expected"
