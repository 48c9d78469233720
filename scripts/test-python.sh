#!/usr/bin/env bash
# Runs the Python worker's tests in the test environment.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
py="$(bash "$root/scripts/python-test-env.sh" | tail -n 1)"

cd "$root"
# Arguments go to pytest; without a test file or folder among them, every worker test runs.
where=(core/worker/tests)
for a in "$@"; do
  if [[ "$a" == core/worker/tests/* ]]; then where=(); fi
done
status=0
"$py" -m pytest -q -p no:cacheprovider "${where[@]}" "$@" || status=$?
# pytest's 5 means that nothing was collected: a broken test tree, not a pass.
if [ "$status" -eq 5 ]; then
  echo "error: no worker tests were collected" >&2
fi
exit "$status"
