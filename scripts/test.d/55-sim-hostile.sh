#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# tarvik-sim on loopback against a hostile network, bounded in count and
# time: 3,000 idle and half-sent connections past a 256-descriptor limit,
# 4,000 connections reset right after their request, then a delayed UDP
# flood of the largest replies. A well-behaved client must
# be served within a bound throughout, the simulator must not spin and its
# memory must stay bounded. Run on the io_uring loop, then on the epoll one.
# Takes about 50 s; the time-out is a guard only.
set -eu
cd "$(dirname "$0")/../.."
b=${TARVIK_BUILD_DIR:-build}
[ -f "$b/CMakeCache.txt" ] || scripts/build.sh "$b"
cmake --build "$b" -j"$(nproc)" --target tarvik-sim sim_hostile
# The client side holds the crowd: it needs a few thousand descriptors.
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"
timeout 120 "$b/tests/sim/sim_hostile" "$b/tarvik-sim"
# Again on the epoll loop, which serves where the kernel refuses io_uring.
TARVIK_SIM_NO_URING=1 timeout 120 "$b/tests/sim/sim_hostile" "$b/tarvik-sim"
