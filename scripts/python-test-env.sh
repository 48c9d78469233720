#!/usr/bin/env bash
# Makes the virtual environment that the worker's tests run in (.venv-test at the
# repository root) and prints its python as the last line. It holds the runtime's
# packages at the versions core/worker/requirements.txt pins, torch from the package
# index (it brings its CUDA libraries, about 5 GB, and runs on the CPU).
# Re-running is cheap: a stamp holds the hash of the pins.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv-test"
py="$venv/bin/python"
requirements="$root/core/worker/requirements.txt"

test_pins=("pytest==8.3.5")

# Tests run in parallel and several may ask at once: one makes it, the others wait.
exec 9>"$root/.venv-test.lock"
flock 9

stamp="$venv/.brindlecast-test-env"
want="$( (echo /usr/bin/python3; cat "$requirements"; printf '%s\n' "${test_pins[@]}") | sha256sum | cut -d' ' -f1)"

# An environment that sees the system's packages (an old torch among them) is made anew.
if [ ! -x "$py" ] || grep -qi '^include-system-site-packages *= *true' "$venv/pyvenv.cfg" 2>/dev/null; then
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv" >&2
fi
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  pip=("$py" -m pip install --disable-pip-version-check -q)
  # torch first, so that the selection package builds against it instead of
  # fetching a second copy for its build; its optional CUDA extension is skipped.
  mapfile -t torch_pins < <(grep -E '^(torch|torchvision)==' "$requirements")
  "${pip[@]}" "${torch_pins[@]}" >&2
  SAM2_BUILD_CUDA=0 "${pip[@]}" --no-build-isolation -r "$requirements" "${test_pins[@]}" >&2
  "$py" -c "import numpy, cv2, PIL, imageio, imageio_ffmpeg, pytest, torch, diffusers, transformers, sam2" >&2
  printf '%s\n' "$want" > "$stamp"
fi
echo "$py"
