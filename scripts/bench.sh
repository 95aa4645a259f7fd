#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# make bench: a Release build in build-release, every benchmark binary, and
# one table of the results. The binaries' full output is kept beside them
# in build-release/bench-results/.
set -eu
cd "$(dirname "$0")/.."
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON
out=build-release/bench-results
mkdir -p "$out"
rows="$out/table.md"
: >"$rows"
for name in bench_lists bench_image bench_loop bench_sim e2e_loopback bench_ticks bench_bridge bench_bridge_scale; do
  exe=build-release/bench/$name
  if [ ! -x "$exe" ]; then
    echo "bench: $name was not built (host runtime or simulator missing), skipped"
    continue
  fi
  echo "bench: running $name" >&2
  "$exe" --benchmark_color=false >"$out/$name.txt" 2>"$out/$name.err"
  if grep -q "ERROR OCCURRED" "$out/$name.txt"; then
    echo "bench: $name reported errors:" >&2
    grep "ERROR OCCURRED" "$out/$name.txt" >&2
  fi
  grep '^| ' "$out/$name.txt" >>"$rows" || true
done
# The round trips again with every process on one CPU, where the ratios hold still.
if [ -x build-release/bench/e2e_loopback ]; then
  echo "bench: running e2e_loopback --one-cpu" >&2
  build-release/bench/e2e_loopback --one-cpu --benchmark_color=false >"$out/e2e_loopback_one_cpu.txt" 2>&1
  grep '^| ' "$out/e2e_loopback_one_cpu.txt" >>"$rows" || true
fi
echo
echo "| benchmark | size | ns/op | ratio |"
echo "|---|---|---|---|"
cat "$rows"
echo
echo "full output: $out/"
# The host's CPU at plant scale against the simulator (about a minute).
echo
bench/host_cpu.sh build-release | tee "$out/host_cpu.md"
# Instruction counts (callgrind, RelWithDebInfo, through the exported functions).
if command -v valgrind >/dev/null; then
  echo
  bench/callgrind.sh build-callgrind | tee "$out/callgrind.md"
else
  echo "bench: valgrind missing, instruction counts skipped (scripts/install-deps.sh tools)"
fi
# The plant gateway: 200 controllers of 100 variables against one simulator
# process, beside 200 bridges (docs/gateway.md). Needs mosquitto.
if [ -x build-release/tarvik-gateway ] && [ -x /usr/sbin/mosquitto ] && command -v mosquitto_sub >/dev/null; then
  echo
  python3 bench/gateway_plant.py --build build-release --runs 3 --seconds 10 | tee "$out/gateway_plant.md" ||
    echo "bench: the gateway plant bench failed"
else
  echo "bench: tarvik-gateway or mosquitto missing, the gateway plant skipped (scripts/install-deps.sh mqtt)"
fi
