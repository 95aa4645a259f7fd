#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# libFuzzer targets (clang): replay the seeds and saved regressions, then
# about 30 s of fuzzing per target.
set -eu
cd "$(dirname "$0")/../.."
scripts/install-deps.sh base fuzz
scripts/fuzz.sh "${TARVIK_FUZZ_SECONDS:-30}"
