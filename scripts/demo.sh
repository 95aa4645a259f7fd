#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The demo: tarvik-host watching the built-in simulator in machine mode for
# 15 seconds (a counter, a wave and toggling lamps), with a write of the
# setpoint at 7 s and of a recipe at 10 s that show up in both the driver's value and the
# simulator's own register column. Expects a build in build/ (make demo).
set -eu
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -x "$build/tarvik-host" ]; then
  echo "demo: $build/tarvik-host not found; build first (make demo or scripts/build.sh $build)" >&2
  exit 1
fi
exec "$build/tarvik-host" watch --simulate --load examples/scenario.json --config examples/demo.json --duration 15 \
  --write-at 7:setpoint=1234 --write-at 10:recipe=10,20,30 "$@"
