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
# Tests keep to folders of their own: the real results folder must be the
# same after the run as before it.
results="${XDG_DOCUMENTS_DIR:-$HOME/Documents}/brindlecast"
results_listing() {
  if [[ -e "$results" ]]; then find "$results" -printf '%p\t%s\t%T@\n' | LC_ALL=C sort; fi
}
before="$(results_listing)"
status=0
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" || status=$?
touched="$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(results_listing) | cut -f1 | sed '/^$/d')"
if [[ -n "$touched" ]]; then
  echo "the tests wrote into the real results folder $results:" >&2
  printf '%s\n' "$touched" | sed 's/^/  /' >&2
  exit 1
fi
exit "$status"
