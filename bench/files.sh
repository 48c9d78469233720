#!/usr/bin/env bash
# Throughput of GET /api/files/ for a 200 MB movie over loopback, whole and
# in 1 MB ranges, beside nginx from Debian serving the same file from a
# configuration of our own. One connection each: the whole file by curl, the
# ranges by wrk on one kept-alive connection (curl would be the bottleneck).
# The sides take turns; each figure is the median of the runs. Goals: ranges
# at least 0.9 of nginx's requests/s, the whole file at least 0.95 of its MB/s.
#
#   bash bench/files.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
build="${BUILD_DIR:-build-bench}"
megabytes=200

command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || apt-get install -y nginx >/dev/null
command -v wrk >/dev/null || apt-get install -y wrk >/dev/null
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

BRINDLECAST_SITE=http://127.0.0.1:9 BRINDLECAST_WORKER=1 BRINDLECAST_QUIET=1 "$build/app/brindlecast" --home "$home" serve --port "$port" --no-browser &
pid=$!
"$nginx_bin" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
trap 'kill -INT "$pid" "$nginx_pid" 2>/dev/null || true; wait "$pid" "$nginx_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/health" >/dev/null && break; sleep 0.1; done
for _ in $(seq 100); do curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$nginx_port/$rel" && break; sleep 0.1; done
token="$(cat "$home/token")"

ours="http://127.0.0.1:$port/api/files/$rel"
theirs="http://127.0.0.1:$nginx_port/$rel"

seconds() { local start end; start=$(date +%s.%N); "$@" >/dev/null; end=$(date +%s.%N); echo "$end - $start" | bc -l; }
whole() { curl -sf -o /dev/null -H "x-bc-token: $token" "$1"; }
rate() { echo "$megabytes * 1.048576 / $(seconds "$@")" | bc -l; }
# Requests per second of one 1 MB range, asked again and again on one connection.
ranges() {
  wrk -t1 -c1 -d3s -H "x-bc-token: $token" -H "Range: bytes=1048576-2097151" "$1" | awk '/^Requests\/sec/ {print $2}'
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
whole "$ours"; whole "$theirs"  # the file in the page cache, both servers warm
: >"$tmp/whole"; : >"$tmp/ranges"
for ((r = 0; r < runs; r++)); do
  ow=$(rate whole "$ours"); tw=$(rate whole "$theirs")
  orr=$(ranges "$ours"); trr=$(ranges "$theirs")
  echo "$ow $tw $(echo "$ow / $tw" | bc -l)" >>"$tmp/whole"
  echo "$orr $trr $(echo "$orr / $trr" | bc -l)" >>"$tmp/ranges"
done
col() { awk -v c="$2" '{print $c}' "$1" | median; }
printf '%-16s %12s %12s %8s\n' "" "ours" "nginx" "ratio"
printf '%-16s %8.0f MB/s %7.0f MB/s %8.2f\n' "whole 200 MB" "$(col "$tmp/whole" 1)" "$(col "$tmp/whole" 2)" "$(col "$tmp/whole" 3)"
printf '%-16s %8.0f req/s %6.0f req/s %8.2f\n' "1 MB ranges" "$(col "$tmp/ranges" 1)" "$(col "$tmp/ranges" 2)" "$(col "$tmp/ranges" 3)"
echo "RESULT files_whole $(col "$tmp/whole" 3)"
echo "RESULT files_ranges $(col "$tmp/ranges" 3)"
