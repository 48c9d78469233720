"""Preview move benchmark: a 5-second, 24 fps move at 1920 x 1080.

Times the worker's whole render (read the picture, fill behind the selection,
draw every frame, encode, write the file) against ffmpeg encoding the same
frames, already drawn, with the same settings. Goal: ratio at most 2.0, that is
drawing costs no more than encoding.

Run: bash scripts/python-test-env.sh, then .venv-test/bin/python bench/worker_move_bench.py
"""

import os
import sys
import tempfile
import time

import cv2
import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "worker"))

import motion  # noqa: E402
import worker  # noqa: E402
from encode_only import encode  # noqa: E402

W, H, SECONDS, FPS = 1920, 1080, 5, 24
FRAMES = SECONDS * FPS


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


def main():
    img, mask = picture()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "picture.png")
        Image.fromarray(img).save(path)
        req = {"id": "bench", "image_path": path, "output_path": os.path.join(folder, "move.mp4"),
               "mode": "move", "quality": "preview", "mask": motion.encode_mask(mask),
               "path": [[600, 620], [1000, 560], [1400, 600]], "frames": FRAMES, "seconds": SECONDS,
               "gait": "walk"}

        began = time.perf_counter()
        worker.render(req)
        render_s = time.perf_counter() - began

        frames = list(motion.move_frames(img, mask, req["path"], FRAMES, FPS, "walk"))
        encode_s = encode(frames, FPS, os.path.join(folder, "encoded.mp4"))

    print(f"preview move {W}x{H}, {FRAMES} frames at {FPS} fps")
    print(f"whole render:      {render_s:6.2f} s")
    print(f"ffmpeg encode only:{encode_s:6.2f} s")
    print(f"ratio:             {render_s / encode_s:6.2f} (goal: at most 2.0)")


if __name__ == "__main__":
    main()
