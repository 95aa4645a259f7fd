#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Normal build, whole ctest suite.
set -eu
cd "$(dirname "$0")/../.."
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"
