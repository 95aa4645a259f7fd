#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# scripts/build.sh DIR [cmake options...]: configure and build into DIR.
set -eu
dir=$1; shift
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
