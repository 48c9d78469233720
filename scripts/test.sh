#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Pass ctest options to
# pick a part, e.g. `-L fast`, `-L python` or `-LE e2e`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/e2e-env.sh
# Tests talk only to stand-ins on this machine: a server a test starts must
# not reach the maker's site for its catalog.
export BRINDLECAST_SITE="${BRINDLECAST_SITE:-http://127.0.0.1:9}"
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
