#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Memory checking: the normal build's test programs under valgrind, then
# the load/unload cycle of libtarvik.so. Any invalid access or definite
# leak fails.
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh tools
b=${TARVIK_BUILD_DIR:-build}
[ -f "$b/CMakeCache.txt" ] || scripts/build.sh "$b"
cmake --build "$b" -j"$(nproc)"
# Qt's regular expressions run as JIT code that valgrind cannot see into
# (uninitialised-value reports in frames without symbols); the interpreter
# gives the same matches.
export QT_ENABLE_REGEXP_JIT=0
vg="valgrind --fair-sched=yes --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite
  --suppressions=tests/stress/valgrind.supp --quiet"
# Test programs by name. End-to-end and host tests depend on real time-outs
# over sockets, which valgrind's slowdown would break, so they are left out;
# the stress test runs a short version. Fair scheduling: the stress test's
# communication thread yields while it waits, and valgrind's default
# scheduler can leave the other threads starved for minutes.
progs=$(find "$b/tests" -type f -perm -u+x \( -name '*_tests' -o -name '*_test' \) \
  ! -path '*/CMakeFiles/*' ! -path '*/e2e/*' ! -path '*/host/*' | sort)
status=0
for p in $progs; do
  echo "=== valgrind $p"
  # shellcheck disable=SC2086
  if ! TARVIK_STRESS_ROUNDS=40 $vg "$p" --gtest_brief=1 >"$p.valgrind.log" 2>&1; then
    tail -60 "$p.valgrind.log"; echo "valgrind: $p failed" >&2; status=1
  fi
done
echo "=== valgrind dlopen_cycle"
# shellcheck disable=SC2086
$vg "$b/tests/stress/dlopen_cycle" "$b/libtarvik.so" 4 || { echo "valgrind: dlopen_cycle failed" >&2; status=1; }
echo "=== valgrind tarvik-host (read and write against its simulator)"
for cmd in "read" "write setpoint 1500"; do
  # shellcheck disable=SC2086
  $vg "$b/tarvik-host" --simulate --config examples/demo.json --timeout 2000 $cmd >"$b/host.valgrind.log" 2>&1 ||
    { tail -40 "$b/host.valgrind.log"; echo "valgrind: tarvik-host $cmd failed" >&2; status=1; }
done
exit $status
