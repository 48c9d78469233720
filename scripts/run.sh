#!/usr/bin/env bash
# Installs what is missing, builds the program (no tests), and starts brindlecast
# (arguments go to the program).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_TARGET=brindlecast BUILD_QUIET=1 bash scripts/build.sh
exec "${BUILD_DIR:-build}/app/brindlecast" "$@"
