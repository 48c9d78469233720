#!/usr/bin/env bash
# Requests per second and p99 latency of GET /api/health over loopback with
# 64 connections (wrk from Debian), and the server's memory (RSS) when idle
# and after the load. A benchmark to run by hand, not a test:
#
#   bash bench/health.sh [seconds] [server threads]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
threads="${2:-4}"
build="${BUILD_DIR:-build-bench}"

command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_BENCH=ON -DBRINDLECAST_TESTS=OFF

home="$(mktemp -d)"
out="$home/server.out"
# Results go to a folder of the bench's own, never to the user's Documents.
printf '{"outputs":"%s"}' "$home/outputs" >"$home/settings.json"
BRINDLECAST_HOME="$home" BRINDLECAST_QUIET=1 "$build/bench/bench_server" 0 "$threads" >"$out" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT

for _ in $(seq 50); do grep -q '^port ' "$out" && break; sleep 0.1; done
port="$(awk '/^port / {print $2}' "$out")"
rss() { awk '/^VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }

sleep 1
idle="$(rss)"
result="$(wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/health")"
echo "$result"
echo
echo "server threads:   $threads"
echo "requests/s:       $(awk '/^Requests\/sec/ {print $2}' <<<"$result")"
echo "p99 latency:      $(awk '$1 == "99%" {print $2}' <<<"$result")"
echo "idle RSS:         $idle"
echo "RSS after load:   $(rss)"
