#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# bench/callgrind.sh [BUILD_DIR]: instruction counts of the store, the
# request loop and the rebuild through the exported functions, under
# valgrind's callgrind (a time would be noise at this size). Builds
# store_instructions and loop_instructions in BUILD_DIR (RelWithDebInfo,
# default build-callgrind) and prints Markdown rows:
#   | figure | instructions | goal |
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
cmake --build "$dir" -j2 --target store_instructions loop_instructions >/dev/null
exe=$dir/bench/store_instructions
calls=1000  # kCalls in store_instructions.cpp and loop_instructions.cpp
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Instructions inside function $1 (a callgrind toggle pattern) for one
# scenario (the remaining arguments), in all and per call.
total() {
  pattern=$1; shift
  out=$tmp/out
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$pattern" \
    "$exe" "$@" >/dev/null 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  sed -n 's/^totals: \([0-9]*\).*/\1/p' "$out"
}
per_call() { echo $(($(total "$@") / calls)); }

row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }

echo "| figure | instructions | goal |"
echo "|---|---|---|"
small=$(per_call '*measureRead10*' read10 100)
large=$(per_call '*measureRead10*' read10 1000000)
small_parse=$(per_call 'tarvik::parseAddress*' read10 100)
large_parse=$(per_call 'tarvik::parseAddress*' read10 1000000)
row "GetRegisterData, 10 words from the cache, 100 entries" "$small" "<= 300"
row "  of which converting the address text" "$small_parse" "-"
row "GetRegisterData, 10 words from the cache, 1,000,000 entries" "$large" \
  "<= 1.1x the 100-entry figure: x$(awk "BEGIN { printf \"%.2f\", $large / $small }")"
row "  of which converting the address text" "$large_parse" "-"
row "  the rest (the store), 1,000,000 vs 100 entries" "$((large - large_parse)) vs $((small - small_parse))" \
  "x$(awk "BEGIN { printf \"%.2f\", ($large - $large_parse) / ($small - $small_parse) }")"
for stations in 1 4; do
  cycle=$(per_call '*measureCycle*' cycle $stations 0)
  store=$(per_call 'tarvik::storeReplyData*' cycle $stations 0)
  row "100-word read cycle, format A, $stations station(s), multi-station" "$cycle" "<= 1,500"
  row "  of which storing the reply into the cache" "$store" "-"
done
for format in 0 1; do
  cycle=$(per_call '*measureCycle*' cycle 0 $format)
  store=$(per_call 'tarvik::storeReplyData*' cycle 0 $format)
  name=$([ "$format" -eq 0 ] && echo A || echo B)
  goal=$([ "$format" -eq 0 ] && echo "<= 600" || echo "<= 800")
  row "100-word read cycle, format $name, single-station" "$cycle" "$goal"
  row "  of which storing the reply into the image" "$store" "-"
done

# The request loop and the rebuild (loop_instructions.cpp).
exe=$dir/bench/loop_instructions
one=$(per_call '*measureCycles*' cyclic 1)
many=$(per_call '*measureCycles*' cyclic 10000)
row "one-word block cycle, 1 cyclic block" "$one" "-"
row "one-word block cycle, 10,000 cyclic blocks" "$many" \
  "<= 1.2x the 1-block figure: x$(awk "BEGIN { printf \"%.2f\", $many / $one }")"
vars=100000
row "list rebuild per variable, 100,000 variables" "$(($(total '*measureRebuild*' rebuild $vars) / vars))" "<= 400"

# The host runtime (host_instructions.cpp): its own instructions per
# exchange, the controller's (the simulator's protocol core, in-process)
# taken off, and a front end's pass over every variable's view.
hdir=$dir-host
if [ ! -f "$hdir/CMakeCache.txt" ]; then
  cmake -S . -B "$hdir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON >/dev/null
fi
if cmake --build "$hdir" -j2 --target host_instructions >/dev/null 2>&1; then
  exe=$hdir/bench/host_instructions
  # Inclusive cost of the controller's answers inside the measured stretch,
  # each function once: callgrind_annotate may list one under two file
  # names (relative and absolute), and its source annotation repeats it.
  controller() {
    callgrind_annotate --inclusive=yes --auto=no "$tmp/out" 2>/dev/null |
      awk '/SimTransport::(send|receive)\(/ {
        gsub(",", "", $1); f = $0; sub(/^[^:]*:/, "", f); sub(/ \[.*/, "", f)
        if ($1 > m[f]) m[f] = $1
      } END { for (f in m) n += m[f]; print n + 0 }'
  }
  for vars in 100 50000; do
    all=$(total '*measureExchanges*' exchange $vars)
    sim=$(controller)
    lib=$(callgrind_annotate --inclusive=yes "$tmp/out" 2>/dev/null |
      awk '/:(ComCommunication|DataCom) \[/ { gsub(",", "", $1); n += $1 } END { print n + 0 }')
    row "host process per exchange, $vars variables (3 words each, 21 a block)" "$(((all - sim) / calls))" "<= 3,000"
    row "  of which the driver (ComCommunication, DataCom)" "$((lib / calls))" "-"
  done
  for vars in 10000 50000; do
    row "one pass of every variable's view (what a tick that redraws all costs), $vars variables" \
      "$(total '*measureTick*' tick $vars)" "-"
  done
else
  echo "callgrind: host_instructions not built (host runtime or simulator missing), skipped" >&2
fi
