#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/i386.sh [DIR]: the 32-bit x86 build into DIR (default build-i386):
# the library, its unit tests and the ABI host, all -m32; then its whole
# ctest suite. Needs scripts/install-deps.sh base i386.
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-i386}
cmake -S tests/abi/i386 -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)"
ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
