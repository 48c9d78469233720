"""The yardstick of the worker benchmarks: ffmpeg encoding frames already drawn, with the worker's settings."""

import subprocess
import time

from brindlecast_worker import encoding


def encode(frames, fps, path):
    """Seconds that the worker's encoder takes for these frames alone."""
    h, w = frames[0].shape[:2]
    began = time.perf_counter()
    proc = subprocess.Popen(encoding.encoder_command(w, h, fps, path), stdin=subprocess.PIPE)
    for frame in frames:
        proc.stdin.write(frame)
    proc.stdin.close()
    if proc.wait() != 0:
        raise SystemExit("ffmpeg failed")
    return time.perf_counter() - began
