#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# tarvik-host bridge against a real mosquitto broker and simulators, and
# the bridge's parts on their own. Skipped, not failed, on a machine that
# cannot get the MQTT packages, so the rest of the suite still runs.
set -eu
cd "$(dirname "$0")/../.."
# Debian puts the broker in /usr/sbin, which a user's PATH may lack.
PATH="$PATH:/usr/sbin"
export PATH
if ! scripts/install-deps.sh mqtt >/dev/null 2>&1 || ! command -v mosquitto >/dev/null; then
  echo "bridge: mosquitto packages cannot be installed here; skipping the bridge tests"
  exit 0
fi
cmake -S . -B build >/dev/null
cmake --build build -j2 --target tarvik-host bridge_tests bridge_e2e_tests >/dev/null
ctest --test-dir build -R '^Bridge' --output-on-failure
echo "bridge: values, sets, refusals, broker and controller restarts and three bridges checked"
