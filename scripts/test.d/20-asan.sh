#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# AddressSanitizer and UndefinedBehaviorSanitizer build, halting on error.
set -eu
cd "$(dirname "$0")/../.."
scripts/build.sh build-asan -DTARVIK_SANITIZE=asan -DTARVIK_BENCH=OFF
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -LE no-asan
