#!/bin/sh
# Normal build, whole ctest suite.
set -eu
scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"
