#!/usr/bin/env bash
# Peak memory of the server process while eight clients POST /api/upload at
# once, each an 80 MiB JSON body (a data URL of a ~60 MB picture, as the page
# sends it). Big bodies are taken a bounded number at a time, so the peak
# stays near that of one upload. Goal: a peak resident size under 400 MB.
# The real server process over loopback; medians of several runs.
#
#   bash bench/upload_memory.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
clients=8
build="${BUILD_DIR:-build-bench}"
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF

work="$(mktemp -d)"
pid=""
stop_server() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

# Eight different pictures (a PNG signature and random bytes), so that no
# upload is answered from an earlier one's file. 80 MiB of JSON in all each.
limit=83886080
prefix='{"data":"data:image/png;base64,'
wrapper=$((${#prefix} + 2))
raw=$(( (limit - wrapper) / 4 * 3 - 3 ))
for i in $(seq "$clients"); do
  { printf '\x89PNG\r\n\x1a\n'; head -c $((raw - 8)) /dev/urandom; } >"$work/picture$i.png"
  { printf '%s' "$prefix"; base64 -w0 "$work/picture$i.png"; printf '"}'; } >"$work/body$i.json"
  rm "$work/picture$i.png"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

one_run() {
  local home port
  home="$(mktemp -d -p "$work")"
  # Results go to a folder of the bench's own, never to the user's Documents.
  printf '{"outputs":"%s"}' "$home/outputs" >"$home/settings.json"
  port=$((20000 + RANDOM % 20000))
  BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
  local idle token
  idle="$(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")"
  token="$(cat "$home/token")"
  local clients_pids=()
  for i in $(seq "$clients"); do
    curl -s -o "$work/reply$i" -w '%{http_code}\n' -H "x-bc-token: $token" -H 'content-type: application/json' \
      --data-binary @"$work/body$i.json" "http://127.0.0.1:$port/api/upload" >"$work/status$i" &
    clients_pids+=($!)
  done
  wait "${clients_pids[@]}"
  local peak answered
  peak="$(awk '/VmHWM/ { print $2 }' "/proc/$pid/status")"
  answered="$(cat "$work"/status* | grep -c '^200$' || true)"
  stop_server
  rm -rf "$home"
  echo "$peak $idle $answered" >>"$work/runs"
  [ "$answered" = "$clients" ] || { echo "only $answered of $clients uploads were answered 200" >&2; cat "$work"/reply* >&2; exit 1; }
}

for _ in $(seq "$runs"); do one_run; done
peak_kb="$(cut -d' ' -f1 "$work/runs" | median)"
idle_kb="$(cut -d' ' -f2 "$work/runs" | median)"
printf 'uploads:          %s at once, %s bytes of JSON each\n' "$clients" "$(stat -c %s "$work/body1.json")"
printf 'server idle:      %.0f MB resident (median of %s)\n' "$(awk -v k="$idle_kb" 'BEGIN { print k / 1024 }')" "$runs"
printf 'server peak:      %.0f MB resident (median of %s; goal under 400 MB)\n' \
  "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" "$runs"
