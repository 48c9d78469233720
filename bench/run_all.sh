#!/usr/bin/env bash
# Runs every benchmark and prints one table of its figures against the goals.
# Each figure is a ratio (or a bound) measured in one run, the median of
# `runs` runs (3 by default). Every server a bench starts asks a dead
# loopback address for the site.
#
#   bash bench/run_all.sh [runs]
set -uo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
export BRINDLECAST_SITE=http://127.0.0.1:9
build="${BUILD_DIR:-build-bench}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

py="$(bash scripts/python-test-env.sh | tail -n 1)"
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF -DBRINDLECAST_BENCH=ON >/dev/null

step() { echo "== $*" >&2; "$@" 2>&1 | tee -a "$log" >&2; }
step "$py" bench/worker_move_bench.py "$runs"
step "$py" bench/worker_scene_bench.py "$runs"
step "$py" bench/worker_plate_scene_bench.py "$runs"
step "$py" bench/worker_memory_bench.py "$runs"
step bash bench/files.sh "$runs"
step bash bench/state.sh "$runs"
step bash bench/upload.sh "$runs"
step "$build/bench/download_hash_bench"
step python3 bench/start.py 15 "$build"

# figure key, the goal's sense (max: at most, min: at least), goal, text
rows=(
  "move_20s max 1.15 preview move 1920x1080, 20 s: render / encode"
  "move_5s max 1.15 preview move 1920x1080, 5 s: render / encode"
  "scene_5s max 1.2 layered scene 854x480, 12 objects, 5 s: render / encode"
  "scene_20s max 1.2 layered scene 854x480, 12 objects, 20 s: render / encode"
  "scene_after_plate_5s max 1.2 the same 5 s scene after a plate for the same moves: render / encode"
  "memory_48mp_gb max 2 preview move of 48 MP: peak GB, worker + encoder"
  "memory_48mp_level max 52 preview move of 48 MP: H.264 level (x10)"
  "files_ranges min 0.9 /api/files 1 MB ranges, one connection: req/s / nginx"
  "files_whole min 0.95 /api/files whole 200 MB: MB/s / nginx"
  "state_p99_ms max 3 /api/state, 64 connections: p99 ms"
  "state_rps_ratio min 0.3 /api/state, 64 connections: req/s / /api/health"
  "upload max 1.5 40 MB upload / (base64 -d, sha256sum)"
  "download_hash min 0.95 download check / openssl dgst -sha256"
  "start_version_ratio max 2 brindlecast --version / curl --version"
  "idle_threads max 24 idle server after 5 s: threads"
  "idle_rss_mb max 25 idle server after 5 s: resident MB"
)
printf '\n| %-66s | %8s | %-9s | %-4s |\n' "figure" "median" "goal" "met"
printf '|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..68})" "----------" "-----------" "------"
for row in "${rows[@]}"; do
  read -r key sense goal text <<<"$row"
  value="$(awk -v k="$key" '$1 == "RESULT" && $2 == k {v = $3} END {print v}' "$log")"
  if [ -z "$value" ]; then
    met="?"; value="-"
  elif [ "$sense" = max ]; then
    met="$(awk -v v="$value" -v g="$goal" 'BEGIN {print (v <= g) ? "yes" : "no"}')"
  else
    met="$(awk -v v="$value" -v g="$goal" 'BEGIN {print (v >= g) ? "yes" : "no"}')"
  fi
  [ "$sense" = max ] && g="<= $goal" || g=">= $goal"
  printf '| %-66s | %8s | %-9s | %-4s |\n' "$text" "$value" "$g" "$met"
done
