#!/usr/bin/env bash
# API mode: a 1 GB movie of server B read through server A (which forwards
# /api/files/ to B) beside reading it from B directly, over loopback. Prints
# both speeds, their ratio (goal: at least 0.7) and A's memory above idle
# while it streams (goal: under 64 MB). A benchmark to run by hand:
#
#   bash bench/forward.sh [runs]
#
# BUILD_DIR=build uses an executable already built there.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
build="${BUILD_DIR:-build-bench}"
megabytes=1024

if [ -z "${BUILD_DIR:-}" ]; then BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF; fi
exe="$build/app/brindlecast"

tmp="$(mktemp -d)"
mkdir -p "$tmp/a" "$tmp/b" "$tmp/outputs/2026-01-01"
rel="2026-01-01/bench-j0000000000.mp4"
head -c "$((megabytes * 1048576))" /dev/urandom >"$tmp/outputs/$rel"
key="$("$exe" --home "$tmp/b" key new bench | sed 's/^bench: //')"
printf '{"file":"%s","owner":"bench","job":"j0000000000"}\n' "$rel" >"$tmp/outputs/library.jsonl"
port_b=$((20000 + RANDOM % 20000))
port_a=$((port_b + 2))
python3 - "$tmp/b/settings.json" "$tmp/outputs" <<'PY'
import json, sys
path, outputs = sys.argv[1], sys.argv[2]
s = json.load(open(path))
s["outputs"] = outputs
json.dump(s, open(path, "w"))
PY
printf '{"mode":"api","api":{"url":"http://127.0.0.1:%s","key":"%s"},"outputs":"%s"}' "$port_b" "$key" "$tmp/a-outputs" >"$tmp/a/settings.json"

BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$exe" --home "$tmp/b" serve --port "$port_b" --no-browser &
pid_b=$!
BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$exe" --home "$tmp/a" serve --port "$port_a" --no-browser &
pid_a=$!
trap 'kill -INT "$pid_a" "$pid_b" 2>/dev/null || true; wait "$pid_a" "$pid_b" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for port in "$port_a" "$port_b"; do
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
done
token="$(cat "$tmp/a/token")"
direct="http://127.0.0.1:$port_b/api/files/$rel?k=$key"
through="http://127.0.0.1:$port_a/api/files/$rel?t=$token"

# One small forwarded read first, so the idle figure includes what a first request sets up.
curl -sf -o /dev/null -r 0-1023 "$through"
kib() { awk -v f="$1" '$1 == f":" { print $2 }' "/proc/$pid_a/status"; }
idle_kib="$(kib VmRSS)"

speed() { curl -sf -o /dev/null -w '%{speed_download}' "$1"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
direct_speeds=() through_speeds=() peaks=()
for _ in $(seq "$runs"); do
  direct_speeds+=("$(speed "$direct")")
  echo 5 >"/proc/$pid_a/clear_refs"  # restarts the peak count
  through_speeds+=("$(speed "$through")")
  peaks+=("$(kib VmHWM)")
done
d="$(printf '%s\n' "${direct_speeds[@]}" | median)"
t="$(printf '%s\n' "${through_speeds[@]}" | median)"
peak="$(printf '%s\n' "${peaks[@]}" | sort -g | tail -1)"
awk -v d="$d" -v t="$t" -v idle="$idle_kib" -v peak="$peak" -v runs="$runs" 'BEGIN {
  printf "B directly: %.0f MB/s\nthrough A:  %.0f MB/s\nratio:      %.2f (goal: at least 0.7; medians of %d runs)\n", d / 1e6, t / 1e6, t / d, runs
  printf "A memory:   idle %.1f MB, highest while streaming %.1f MB, above idle %.1f MB (goal: under 64 MB)\n", idle / 1024, peak / 1024, (peak - idle) / 1024
}'
# The machine's load: other work on it moves both speeds.
echo "load:       $(cut -d' ' -f1-3 /proc/loadavg)"

