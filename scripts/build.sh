#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
# ccache, when present, keeps rebuilds of a fresh tree short.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD/..}"
fi
# SANITIZE=1: AddressSanitizer and UndefinedBehaviorSanitizer, in build-sanitize/.
sanitize=()
if [[ "${SANITIZE:-}" == 1 ]]; then
  build="${BUILD_DIR:-build-sanitize}"
  sanitize=(-DBRINDLECAST_SANITIZE=ON)
else
  sanitize=(-DBRINDLECAST_SANITIZE=OFF)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${launcher[@]}" "${sanitize[@]}" "$@" >/dev/null
cmake --build "$build"
