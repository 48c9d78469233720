#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). BUILD_TARGET=NAME builds
# only that target; BUILD_QUIET=1 shows a line per tenth of the steps instead
# of every compile command (errors are still shown whole).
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
target=()
[[ -n "${BUILD_TARGET:-}" ]] && target=(--target "$BUILD_TARGET")
if [[ "${BUILD_QUIET:-}" != 1 ]]; then
  cmake --build "$build" "${target[@]}"
  exit
fi
# Ninja's status lines read "[done/total] ..."; the rest (warnings, errors) pass through.
set +e
NINJA_STATUS="[%f/%t] " cmake --build "$build" "${target[@]}" 2>&1 | awk '
  /^\[[0-9]+\/[0-9]+\] / {
    split(substr($1, 2, length($1) - 2), n, "/")
    tenth = int(n[1] * 10 / n[2])
    if (n[1] == 1) printf "building brindlecast: %d steps\n", n[2]
    if (tenth != shown) { shown = tenth; printf "  %d of %d steps\n", n[1], n[2] }
    fflush(); next
  }
  { print; fflush() }
  BEGIN { shown = 0 }
'
status=${PIPESTATUS[0]}
set -e
[[ $status -eq 0 ]] && echo "built $build/app/brindlecast"
exit "$status"
