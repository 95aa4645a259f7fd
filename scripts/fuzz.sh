#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/fuzz.sh [SECONDS]: builds the fuzz targets with clang into
# build-fuzz, replays the seed corpora and every saved regression input,
# then fuzzes each target for SECONDS seconds (default 30). New inputs go to
# build-fuzz/corpus/<target>; a crash stops the run with its input saved
# as build-fuzz/crash-<target>-*.
set -eu
cd "$(dirname "$0")/.."
seconds=${1:-30}
[ -n "$seconds" ] || seconds=30
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DTARVIK_FUZZ=ON -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF \
  -DTARVIK_TOOLS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets="fuzz_driver fuzz_address"
[ -f sim/CMakeLists.txt ] && targets="$targets fuzz_sim_request"
# shellcheck disable=SC2086
cmake --build "$dir" -j"$(nproc)" --target $targets
status=0
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
opts="-timeout=10 -rss_limit_mb=2048 -dict=fuzz/tarvik.dict"
for t in $targets; do
  bin=$dir/fuzz/$t
  # Replay: every seed and regression input must pass as it is.
  for d in fuzz/corpus/$t fuzz/regressions/$t; do
    [ -d "$d" ] || continue
    files=$(find "$d" -type f ! -name '*.md' | sort)
    [ -n "$files" ] || continue
    echo "=== replay $d ($(echo "$files" | wc -l) inputs)"
    # shellcheck disable=SC2086
    if ! "$bin" $opts $files >"$dir/replay-$t.log" 2>&1; then
      grep -E 'Running:|runtime error|ERROR|invariant|^    #[0-9]' "$dir/replay-$t.log" | tail -30
      echo "fuzz: replay of $d failed" >&2
      status=1
    fi
  done
  [ "$seconds" -gt 0 ] || continue
  echo "=== fuzz $t for ${seconds}s"
  mkdir -p "$dir/corpus/$t"
  # shellcheck disable=SC2086
  if ! "$bin" $opts -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$dir/crash-$t-" \
      "$dir/corpus/$t" fuzz/corpus/$t >"$dir/fuzz-$t.log" 2>&1; then
    tail -60 "$dir/fuzz-$t.log"
    echo "fuzz: $t found a failing input: $(ls "$dir"/crash-"$t"-* 2>/dev/null | head -1)" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|DONE' "$dir/fuzz-$t.log" | tail -2
done
[ $status -eq 0 ] && echo "=== fuzz: all targets passed"
exit $status
