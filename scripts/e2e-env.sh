#!/usr/bin/env bash
# Installs the browser tests' node packages (tests/e2e/node_modules, pinned by
# package-lock.json). Re-running is cheap: a stamp holds the lock file's hash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$root/tests/e2e"

# Tests run in parallel and several may ask at once: one installs, the others wait.
exec 9>"$dir/.npm.lock"
flock 9

stamp="$dir/node_modules/.brindlecast-stamp"
want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) >&2
  printf '%s\n' "$want" > "$stamp"
fi
