#!/usr/bin/env bash
# Makes the virtual environment that the worker's tests run in (.venv-test at the
# repository root) and prints its python as the last line. Debian's python3-torch
# (CPU) must stay visible, hence --system-site-packages and numpy below 2.
# Re-running is cheap: a stamp holds the hash of the pinned packages.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv-test"
py="$venv/bin/python"

pins=(
  "numpy<2"
  "opencv-python-headless==4.10.0.84"
  "pillow==11.3.0"
  "imageio==2.37.0"
  "imageio-ffmpeg==0.6.0"
  "pytest==8.3.5"
)

# Tests run in parallel and several may ask at once: one makes it, the others wait.
exec 9>"$root/.venv-test.lock"
flock 9

stamp="$venv/.brindlecast-test-env"
want="$(printf '%s\n' "/usr/bin/python3" "${pins[@]}" | sha256sum | cut -d' ' -f1)"

if [ ! -x "$py" ]; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv" >&2
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$py" -m pip install --disable-pip-version-check -q "${pins[@]}" >&2
  "$py" -c "import numpy, cv2, PIL, imageio, imageio_ffmpeg, pytest, torch" >&2
  printf '%s\n' "$want" > "$stamp"
fi
echo "$py"
