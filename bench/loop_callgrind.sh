#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# bench/loop_callgrind.sh [BUILD_DIR]: instruction counts of the request
# loop and the rebuild through the exported functions, under valgrind's
# callgrind. Builds loop_instructions in BUILD_DIR (RelWithDebInfo, default
# build-callgrind) and prints Markdown rows: | figure | instructions | goal |
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-callgrind}
if ! command -v valgrind >/dev/null; then
  echo "callgrind: valgrind is not installed (scripts/install-deps.sh tools)" >&2
  exit 1
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TESTS=OFF -DTARVIK_TOOLS=OFF \
    -DTARVIK_BENCH=ON >/dev/null
fi
cmake --build "$dir" -j2 --target loop_instructions >/dev/null
exe=$dir/bench/loop_instructions
calls=1000  # kCalls in loop_instructions.cpp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Instructions counted inside function $1 for one scenario (the rest).
count() {
  pattern=$1; shift
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" --toggle-collect="$pattern" \
    "$exe" "$@" >/dev/null 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  sed -n 's/^totals: \([0-9]*\).*/\1/p' "$tmp/out"
}
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }

echo "| figure | instructions | goal |"
echo "|---|---|---|"
a=$(( $(count '*measureCycles*' cycle 0) / calls ))
b=$(( $(count '*measureCycles*' cycle 1) / calls ))
row "100-word read cycle, format A, one station" "$a" "<= 600"
row "100-word read cycle, format B, one station" "$b" "<= 800"
one=$(( $(count '*measureCycles*' cyclic 1) / calls ))
many=$(( $(count '*measureCycles*' cyclic 10000) / calls ))
row "one-word block cycle, 1 cyclic block" "$one" "-"
row "one-word block cycle, 10,000 cyclic blocks" "$many" "<= 1.2x the 1-block figure: x$(ratio "$many" "$one")"
vars=100000
total=$(count '*measureRebuild*' rebuild $vars)
row "list rebuild per variable, 100,000 variables" "$(( total / vars ))" "<= 400"
