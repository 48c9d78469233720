#!/usr/bin/env bash
# Runs the Python worker's tests in the test environment: all of them, or the
# test files and pytest options given (CTest runs one file a test).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="$(bash "$root/scripts/python-test-env.sh" | tail -n 1)"

cd "$root"
status=0
if [ "$#" -eq 0 ]; then
  set -- core/worker/tests
fi
"$py" -m pytest -q -p no:cacheprovider "$@" || status=$?
# pytest's 5 means that nothing was collected: a broken test tree, not a pass.
if [ "$status" -eq 5 ]; then
  echo "error: no worker tests were collected" >&2
fi
exit "$status"
