#!/usr/bin/env bash
# Runs browser test files (tests/e2e/*.test.js) with node's test runner.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/e2e-env.sh"
cd "$root/tests/e2e"
exec node --test "$@"
