#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/state (as the owner) beside
# GET /api/health, 64 connections over loopback (wrk from Debian), against the
# real server process; the two take turns, each figure the median of the runs.
# Goals: p99 of /api/state under 3 ms, its requests/s at least 0.3 of /api/health's.
#
#   bash bench/state.sh [runs] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
seconds="${2:-5}"
build="${BUILD_DIR:-build-bench}"

command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF

home="$(mktemp -d)"
# Results go to a folder of the bench's own, never to the user's Documents.
printf '{"outputs":"%s"}' "$home/outputs" >"$home/settings.json"
port=$((20000 + RANDOM % 20000))
# The server's catalog refresh asks a loopback port where nothing answers, never the real site.
BRINDLECAST_SITE=http://127.0.0.1:9 BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
token="$(cat "$home/token")"

# "requests/s p99-in-ms" of one wrk run.
run() {
  local result
  result="$(wrk -t4 -c64 -d"${seconds}s" --latency -H "x-bc-token: $token" "http://127.0.0.1:$port$1")"
  awk '/^Requests\/sec/ {rps = $2}
       $1 == "99%" {v = $2; if (v ~ /us$/) ms = v / 1000; else if (v ~ /ms$/) ms = v + 0; else ms = v * 1000}
       END {print rps, ms}' <<<"$result"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
: >"$home/health.txt"; : >"$home/state.txt"
for ((r = 0; r < runs; r++)); do
  run /api/health >>"$home/health.txt"
  run /api/state >>"$home/state.txt"
done
health_rps="$(awk '{print $1}' "$home/health.txt" | median)"
state_rps="$(awk '{print $1}' "$home/state.txt" | median)"
state_p99="$(awk '{print $2}' "$home/state.txt" | median)"
printf '/api/health  requests/s %s  p99 %s ms\n' "$health_rps" "$(awk '{print $2}' "$home/health.txt" | median)"
printf '/api/state   requests/s %s  p99 %s ms\n' "$state_rps" "$state_p99"
echo "RSS after load: $(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status")"
echo "RESULT state_p99_ms $state_p99"
echo "RESULT state_rps_ratio $(awk -v a="$state_rps" -v b="$health_rps" 'BEGIN {print a / b}')"
