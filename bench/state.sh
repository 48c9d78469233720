#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/state (as the owner) beside
# GET /api/health, 64 connections over loopback (wrk from Debian), against the
# real server process. A benchmark to run by hand, not a test:
#
#   bash bench/state.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
build="${BUILD_DIR:-build-bench}"

command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF

home="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
# The server's catalog refresh asks a loopback port where nothing answers, never the real site.
BRINDLECAST_SITE=http://127.0.0.1:9 BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
token="$(cat "$home/token")"

run() {
  local path="$1"
  local result
  result="$(wrk -t4 -c64 -d"${seconds}s" --latency -H "x-bc-token: $token" "http://127.0.0.1:$port$path")"
  printf '%-12s requests/s %-10s p99 %s\n' "$path" "$(awk '/^Requests\/sec/ {print $2}' <<<"$result")" \
    "$(awk '$1 == "99%" {print $2}' <<<"$result")"
}
run /api/health
run /api/state
echo "RSS after load: $(awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status")"
