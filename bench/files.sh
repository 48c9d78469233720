#!/usr/bin/env bash
# Throughput of GET /api/files/ for a 200 MB movie over loopback, whole and
# in 1 MB ranges, beside nginx from Debian serving the same file from a
# configuration of our own. One connection each; prints MB/s and our share
# of nginx's speed (goal: at least 0.8). A benchmark to run by hand:
#
#   bash bench/files.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
build="${BUILD_DIR:-build-bench}"
megabytes=200

command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || apt-get install -y nginx >/dev/null
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
BUILD_TYPE=Release BUILD_DIR="$build" bash scripts/build.sh -DBRINDLECAST_TESTS=OFF

tmp="$(mktemp -d)"
home="$tmp/home"
outputs="$tmp/outputs"
mkdir -p "$home" "$outputs/2026-01-01" "$tmp/nginx"
# nginx reads the file as its own unprivileged user.
chmod 755 "$tmp" "$outputs" "$outputs/2026-01-01"
rel="2026-01-01/bench-j0000000000.mp4"
head -c "$((megabytes * 1048576))" /dev/urandom >"$outputs/$rel"
chmod 644 "$outputs/$rel"
printf '{"outputs":"%s"}' "$outputs" >"$home/settings.json"

port=$((20000 + RANDOM % 20000))
nginx_port=$((port + 2))
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $outputs;
  }
}
CONF

BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
pid=$!
"$nginx_bin" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
trap 'kill -INT "$pid" "$nginx_pid" 2>/dev/null || true; wait "$pid" "$nginx_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port/$rel" && break; sleep 0.1; done
token="$(cat "$home/token")"

ours="http://127.0.0.1:$port/api/files/$rel"
theirs="http://127.0.0.1:$nginx_port/$rel"

# One curl, one kept-alive connection: every 1 MB range of the file in order.
ranges_config() {
  local url="$1"
  for ((i = 0; i < megabytes; i++)); do
    ((i == 0)) || echo next
    printf 'url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\nheader = "x-bc-token: %s"\n' \
      "$url" "$((i * 1048576))" "$((i * 1048576 + 1048575))" "$token"
  done
}
ranges_config "$ours" >"$tmp/ours.curl"
ranges_config "$theirs" >"$tmp/theirs.curl"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
whole() { curl -sf -o /dev/null -H "x-bc-token: $token" "$1"; }
ranges() { curl -sf -K "$1"; }
# The best of the runs, ours and nginx's taken in turn so that both meet the
# same load from everything else on the machine.
rate() { echo "$megabytes * 1.048576 / $(seconds "$@")" | bc -l; }
best() { echo "if ($1 > $2) $1 else $2" | bc -l; }
whole "$ours"; whole "$theirs"  # the file in the page cache, both servers warm
ours_whole=0 theirs_whole=0 ours_ranges=0 theirs_ranges=0
for ((r = 0; r < runs; r++)); do
  ours_whole=$(best "$ours_whole" "$(rate whole "$ours")")
  theirs_whole=$(best "$theirs_whole" "$(rate whole "$theirs")")
  ours_ranges=$(best "$ours_ranges" "$(rate ranges "$tmp/ours.curl")")
  theirs_ranges=$(best "$theirs_ranges" "$(rate ranges "$tmp/theirs.curl")")
done

printf '%-16s %10s %10s %8s\n' "" "ours MB/s" "nginx MB/s" "ratio"
printf '%-16s %10.0f %10.0f %8.2f\n' "whole file" "$ours_whole" "$theirs_whole" "$(echo "$ours_whole / $theirs_whole" | bc -l)"
printf '%-16s %10.0f %10.0f %8.2f\n' "1 MB ranges" "$ours_ranges" "$theirs_ranges" "$(echo "$ours_ranges / $theirs_ranges" | bc -l)"
