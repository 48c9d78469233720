#!/usr/bin/env bash
# POST /api/upload of a 40 MB picture (a data URL in JSON, as the page sends
# it) from the request to the stored file, against `base64 -d | sha256sum` of
# the same base64 text; the median of several runs each and their ratio. The
# real server process over loopback. A benchmark to run by hand, not a test:
#
#   bash bench/upload.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-7}"
build="${BUILD_DIR:-build-bench}"
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF

home="$(mktemp -d)"
# Results go to a folder of the bench's own, never to the user's Documents.
printf '{"outputs":"%s"}' "$home/outputs" >"$home/settings.json"
work="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
BRINDLECAST_SITE=http://127.0.0.1:9 BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home" "$work"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
token="$(cat "$home/token")"

# A PNG signature and random bytes: the route looks at nothing but the first bytes.
{ printf '\x89PNG\r\n\x1a\n'; head -c $((40000000 - 8)) /dev/urandom; } >"$work/picture.png"
base64 -w0 "$work/picture.png" >"$work/picture.b64"
{ printf '{"data":"data:image/png;base64,'; cat "$work/picture.b64"; printf '"}'; } >"$work/body.json"
id="$(sha256sum "$work/picture.png" | cut -c1-32).png"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

upload_times() {
  for _ in $(seq "$runs"); do
    rm -f "$home/uploads/$id"  # a stored picture would be answered without a write
    curl -sf -o "$work/reply" -w '%{time_total}\n' -H "x-bc-token: $token" -H 'content-type: application/json' \
      --data-binary @"$work/body.json" "http://127.0.0.1:$port/api/upload"
    grep -q "\"$id\"" "$work/reply" || { echo "unexpected reply: $(cat "$work/reply")" >&2; exit 1; }
    cmp -s "$work/picture.png" "$home/uploads/$id" || { echo "the stored file differs" >&2; exit 1; }
  done
}

baseline_times() {
  for _ in $(seq "$runs"); do
    local start
    start="$(now)"
    base64 -d <"$work/picture.b64" | sha256sum >/dev/null
    awk -v a="$(now)" -v b="$start" 'BEGIN { print a - b }'
  done
}

upload="$(upload_times | median)"
baseline="$(baseline_times | median)"
printf 'picture:                     %s bytes (%s bytes of JSON)\n' "$(stat -c %s "$work/picture.png")" \
  "$(stat -c %s "$work/body.json")"
printf 'upload, request to file:     %.3f s (median of %s)\n' "$upload" "$runs"
printf 'base64 -d | sha256sum:       %.3f s (median of %s)\n' "$baseline" "$runs"
printf 'ratio:                       %.2f\n' "$(awk -v a="$upload" -v b="$baseline" 'BEGIN { print a / b }')"
echo "RESULT upload $(awk -v a="$upload" -v b="$baseline" 'BEGIN { print a / b }')"
