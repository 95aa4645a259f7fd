#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# bench/host_cpu.sh [BUILD_DIR]: CPU of tarvik-host at plant scale against
# tarvik-sim, in Markdown rows (| figure | value | goal |):
#   - log on change at the default pacing: the main thread's CPU (the
#     communication thread apart), from /proc, over a fixed stretch;
#   - read flat out (no pause, no rate cap): the whole process's CPU at
#     20,000 and 2,000 variables, as a ratio, beside the ratio of requests
#     (the floor: a read of N variables cannot cost less than its requests).
# Variables are three words each, 21 to a 64-word block, over the word areas.
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-release}
host=$dir/tarvik-host
sim=$dir/tarvik-sim
seconds=${HOST_CPU_SECONDS:-20}
tmp=$(mktemp -d)
simpid=
cleanup() {
  [ -n "$simpid" ] && kill "$simpid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
ticks=$(getconf CLK_TCK)

"$sim" --port 0 >"$tmp/sim.out" &
simpid=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$tmp/sim.out" | head -1)
  [ -n "$port" ] && break
  sleep 0.2
done
[ -n "$port" ] || { echo "host_cpu: the simulator did not start" >&2; exit 1; }

# config N FILE: N variables over types 6, 7, 4, 5.
config() {
  awk -v n="$1" -v port="$port" 'BEGIN {
    per = 21840; split("6 7 4 5", types, " ")
    printf "{\"port\": %d, \"variables\": [", port
    for (i = 0; i < n; i++) {
      t = types[int(i / per) % 4 + 1]; w = (i % per) * 3
      a = (t >= 6) ? sprintf("%d", w) : sprintf("%X", w)
      printf "%s{\"name\": \"v%d\", \"type\": %d, \"address\": \"%s\", \"count\": 3}", (i ? "," : ""), i, t, a
    }
    print "]}"
  }' >"$2"
}

# cpu PID [TID]: user + system ticks of a process or one of its threads.
cpu() {
  f=/proc/$1/stat
  [ $# -gt 1 ] && f=/proc/$1/task/$2/stat
  sed 's/^.*) //' "$f" | awk '{ print $12 + $13 }'
}

row() { printf '| %s | %s | %s |\n' "$1" "$2" "$3"; }

config 20000 "$tmp/20000.json"
"$host" --config "$tmp/20000.json" log --output "$tmp/log.csv" --duration $((seconds + 15)) 2>"$tmp/log.err" &
logpid=$!
# Set-up and the first pass (every value turns good once, at 100 requests a
# second about 9.5 s) are not what is measured: the steady state is.
sleep 12
before=$(cpu $logpid $logpid)
sleep "$seconds"
after=$(cpu $logpid $logpid)
wait $logpid || { cat "$tmp/log.err" >&2; true; }
row "log on change, default pacing, 20,000 variables: main-thread CPU" \
  "$(awk "BEGIN { printf \"%.3f core\", ($after - $before) / $ticks / $seconds }")" "<= 0.05 core"

# CPU seconds of one flat-out read of N variables.
readcpu() {
  /usr/bin/time -f '%U %S' -o "$tmp/time" "$host" --config "$tmp/$1.json" --interval 0 --max-rate 0 read \
    >/dev/null 2>&1 || true
  awk '{ print $1 + $2 }' "$tmp/time"
}
config 2000 "$tmp/2000.json"
# Five of each, interleaved; the sums, since one small read is near the clock's tick.
small=0 large=0
for _ in 1 2 3 4 5; do
  small=$(awk "BEGIN { print $small + $(readcpu 2000) }")
  large=$(awk "BEGIN { print $large + $(readcpu 20000) }")
done
row "read flat out, CPU at 20,000 vs 2,000 variables (5 runs each)" \
  "$(awk "BEGIN { printf \"%.2f s vs %.2f s: x%.1f (requests: x10)\", $large, $small, $large / ($small > 0 ? $small : 0.01) }")" \
  "<= x11"
