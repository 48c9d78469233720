#!/usr/bin/env bash
# Installs what building and testing need on Debian 12; skips what is already there.
set -euo pipefail

debs=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libssl-dev libcli11-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libxtst-dev xvfb dbus-daemon
  python3 python3-venv python3-pip
  ffmpeg openssl curl ca-certificates
  chromium
)
# The browser tests run on node and npm; a machine may carry its own node.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  debs+=(nodejs npm)
fi

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
