#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# run-with-sim.sh RUNTIME_HOST TARVIK_SIM WORKDIR: starts the simulator on a
# free port, writes a configuration for it into WORKDIR, and runs the
# example once with a write; prints its output, and fails unless the write
# was written and read back.
set -eu
host=$1 sim=$2 work=$3
"$sim" --port 0 >"$work/sim.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true' EXIT
port=""
for _ in $(seq 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/sim.log" >&2; echo "the simulator reported no port" >&2; exit 1; }
cat >"$work/runtime-host.json" <<JSON
{ "port": $port, "variables": [
  { "name": "speed", "type": 6, "address": "10", "format": "float32", "unit": "m/s" },
  { "name": "count", "type": 6, "address": "20" } ] }
JSON
status=0
out=$("$host" "$work/runtime-host.json" speed=2.5 2>&1) || status=$?
echo "$out"
[ $status -eq 0 ] || { echo "runtime-host exited with $status" >&2; exit 1; }
echo "$out" | grep -q '^write speed=2.5: written$' || { echo "no written outcome" >&2; exit 1; }
echo "$out" | grep -q '^speed = 2.5 m/s (good)$' || { echo "the value did not read back" >&2; exit 1; }
