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
# Ninja's status lines read "[done/total] ..."; the rest (warnings, errors) pass
# through. Ninja itself, as `cmake --build` holds its output back until the end.
jobs=()
[[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]] && jobs=(-j "$CMAKE_BUILD_PARALLEL_LEVEL")
set +e
show_progress() {
  local line shown=0 finished total tenth
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      finished=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      [[ $finished -eq 1 ]] && echo "building brindlecast: $total steps"
      tenth=$((finished * 10 / total))
      if [[ $tenth -ne $shown ]]; then
        shown=$tenth
        echo "  $finished of $total steps"
      fi
    elif [[ $line != "ninja: Entering directory"* ]]; then
      printf '%s\n' "$line"
    fi
  done
}
NINJA_STATUS="[%f/%t] " ninja -C "$build" "${jobs[@]}" ${BUILD_TARGET:-} 2>&1 | show_progress
status=${PIPESTATUS[0]}
set -e
[[ $status -eq 0 ]] && echo "built $build/app/brindlecast"
exit "$status"
