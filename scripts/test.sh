#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Pass ctest options to
# pick a part, e.g. `-L fast`, `-L python` or `-LE e2e`. SANITIZE=1 builds
# and runs with AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/e2e-env.sh
# Tests talk only to stand-ins on this machine: a server a test starts must
# not reach the maker's site for its catalog.
export BRINDLECAST_SITE="${BRINDLECAST_SITE:-http://127.0.0.1:9}"
build="${BUILD_DIR:-build}"
if [[ "${SANITIZE:-}" == 1 ]]; then
  build="${BUILD_DIR:-build-sanitize}"
  # A report ends the test that met it.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
