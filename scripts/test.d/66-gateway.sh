#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# tarvik-gateway between real mosquitto brokers and simulators, its parts on
# their own, and its service units through systemd-analyze verify. Skipped,
# not failed, on a machine that cannot get the MQTT packages.
set -eu
cd "$(dirname "$0")/../.."
# Debian puts the broker in /usr/sbin, which a user's PATH may lack.
PATH="$PATH:/usr/sbin"
export PATH
if ! scripts/install-deps.sh mqtt >/dev/null 2>&1 || ! command -v mosquitto >/dev/null; then
  echo "gateway: mosquitto packages cannot be installed here; skipping the gateway tests"
  exit 0
fi
scripts/install-deps.sh systemd >/dev/null
cmake -S . -B build >/dev/null
cmake --build build -j2 --target tarvik-gateway tarvik-host tarvik-sim gateway_tests gateway_e2e_tests >/dev/null
ctest --test-dir build -R '^(PlantConfig|LinkHysteresis|SetPayload|Discovery|GatewayE2E)\.' --output-on-failure

# verify checks that ExecStart names a program that is there: the units as
# installed, pointed at this build's programs.
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
for unit in build/systemd/tarvik-gateway.service build/systemd/tarvik-bridge@.service; do
  sed "s#^ExecStart=[^ ]*/tarvik-#ExecStart=$PWD/build/tarvik-#" "$unit" >"$units/$(basename "$unit")"
done
systemd-analyze verify "$units/tarvik-gateway.service" "$units/tarvik-bridge@.service"
echo "gateway: values, links, sets, isolation, reload, no blip, discovery, bridged brokers, rates and units checked"
