#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The whole suite: every step under scripts/test.d, in order. A step that
# fails stops the run with its name.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh base tools
for step in scripts/test.d/*.sh; do
  echo "=== test step: $step"
  if ! sh "$step"; then
    echo "=== FAILED: $step" >&2
    exit 1
  fi
done
echo "=== all test steps passed"
