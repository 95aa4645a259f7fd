#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every benchmark binary of the normal build runs for one iteration of each
# benchmark: this checks that they work, never how fast (that is make bench).
set -eu
cd "$(dirname "$0")/../.."
ran=0
for exe in build/bench/bench_* build/bench/e2e_*; do
  [ -x "$exe" ] || continue
  log="$exe.smoke.txt"
  if ! "$exe" --benchmark_min_time=0 --benchmark_color=false >"$log" 2>&1; then
    cat "$log"
    echo "bench smoke: $exe failed" >&2
    exit 1
  fi
  if grep -q "ERROR OCCURRED" "$log"; then
    grep "ERROR OCCURRED" "$log"
    echo "bench smoke: $exe reported an error" >&2
    exit 1
  fi
  ran=$((ran + 1))
done
if [ "$ran" -eq 0 ]; then
  echo "bench smoke: no benchmark binary in build/bench" >&2
  exit 1
fi
echo "bench smoke: $ran benchmark binaries ran one iteration each"
