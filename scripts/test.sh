#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Pass ctest options to
# pick a part, e.g. `-L fast`, `-L python` or `-LE e2e`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" "$@"
