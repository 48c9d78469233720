"""Preview move benchmark: 5-second and 20-second moves at 24 fps, 1920 x 1080.

Times the worker's whole render (read the picture, fill behind the selection,
draw every frame, encode, write the file) against ffmpeg encoding the same
frames, already drawn, with the same settings. The two sides take turns, and
each figure is the median of the runs. Goal: ratio at most 1.15, that is the
render runs at the encoder's pace.

Run: bash scripts/python-test-env.sh, then
     .venv-test/bin/python bench/worker_move_bench.py [runs] [worker folder]
(the folder, core/worker by default, lets an older worker be measured the same way)
"""

import os
import statistics
import sys
import tempfile
import time

import cv2
import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "core", "worker"))

from brindlecast_worker import motion  # noqa: E402
from brindlecast_worker.renders import render  # noqa: E402
from brindlecast_worker.request import RenderRequest  # noqa: E402
from encode_only import encode  # noqa: E402

W, H, FPS = 1920, 1080, 24


def picture():
    """A picture with gradients, shapes and grain, so the encoder has real work."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:H, 0:W].astype(np.float32)
    img = np.stack([120 + 80 * np.sin(x / 170), 110 + 70 * np.cos(y / 130), 90 + 60 * np.sin((x + y) / 230)], -1)
    for _ in range(40):
        cx, cy, r = rng.integers(0, W), rng.integers(0, H), int(rng.integers(20, 120))
        cv2.circle(img, (int(cx), int(cy)), r, rng.integers(0, 255, 3).tolist(), -1)
    img += rng.normal(0, 6, img.shape)
    img = np.clip(img, 0, 255).astype(np.uint8)
    mask = np.zeros((H, W), np.uint8)
    cv2.ellipse(mask, (600, 620), (150, 260), 0, 0, 360, 1, -1)
    img[mask > 0] = (img[mask > 0] * 0.4 + np.array([200, 60, 40]) * 0.6).astype(np.uint8)
    return img, mask > 0


def measure(folder, img, mask, path, seconds):
    frames = seconds * FPS
    req = {"id": "bench", "image_path": path, "output_path": os.path.join(folder, "move.mp4"),
           "mode": "move", "quality": "preview", "mask": motion.encode_mask(mask),
           "path": [[600, 620], [1000, 560], [1400, 600]], "frames": frames, "seconds": seconds, "gait": "walk"}
    drawn = list(motion.move_frames(img, mask, req["path"], frames, FPS, "walk"))
    renders, encodes = [], []
    for _ in range(RUNS):
        began = time.perf_counter()
        render(RenderRequest.from_json(req))
        renders.append(time.perf_counter() - began)
        encodes.append(encode(drawn, FPS, os.path.join(folder, "encoded.mp4")))
    return statistics.median(renders), statistics.median(encodes), statistics.median(
        r / e for r, e in zip(renders, encodes))


def main():
    img, mask = picture()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "picture.png")
        Image.fromarray(img).save(path)
        for seconds in (5, 20):
            render_s, encode_s, ratio = measure(folder, img, mask, path, seconds)
            print(f"preview move {W}x{H}, {seconds} s at {FPS} fps: render {render_s:.2f} s, "
                  f"encode only {encode_s:.2f} s, ratio {ratio:.2f} (median of {RUNS}; goal: at most 1.15; "
                  f"load {os.getloadavg()[0]:.1f})")
            print(f"RESULT move_{seconds}s {ratio:.3f}")


if __name__ == "__main__":
    main()
