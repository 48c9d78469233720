"""Preview scene benchmark: a 5-second, 24 fps scene of 12 moving objects at 854 x 480.

Times the worker's whole scene render (read the picture, shrink it for the preview, fill
behind the objects, lay out and draw every frame, encode, write the file) against ffmpeg
encoding the same frames, already drawn, with the same settings. Goal: ratio at most 2.0.

Run: bash scripts/python-test-env.sh, then .venv-test/bin/python bench/worker_scene_bench.py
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
import scene  # noqa: E402
import worker  # noqa: E402
from encode_only import encode  # noqa: E402

W, H, SECONDS, FPS = 1920, 1080, 5, 24
FRAMES = SECONDS * FPS
CAMERA = {"follow": 0.3}
SURROUNDINGS = 0.5


def picture():
    """A picture with detail at several scales, so the encoder has real work."""
    rng = np.random.default_rng(7)
    img = np.zeros((H, W, 3), np.float32)
    for cell, weight in ((160, 90), (40, 50), (8, 30), (2, 15)):
        grain = rng.random((H // cell + 2, W // cell + 2, 3)).astype(np.float32)
        img += weight * cv2.resize(grain, (W, H), interpolation=cv2.INTER_CUBIC)
    return np.clip(img + 30, 0, 255).astype(np.uint8)


def objects():
    """Twelve people-sized objects in two rows, each with its own move, turn and gait."""
    rng = np.random.default_rng(11)
    out = []
    for k in range(12):
        mask = np.zeros((H, W), np.uint8)
        cx, cy = int(W * (0.08 + 0.14 * (k % 6))), int(H * (0.35 + 0.3 * (k // 6)))
        cv2.ellipse(mask, (cx, cy), (int(W * 0.03), int(H * 0.1)), 0, 0, 360, 1, -1)
        out.append({
            "mask": motion.encode_mask(mask > 0), "parent_mask": "",
            "end": {"dx": float(rng.uniform(-0.2, 0.2) * W), "dy": float(rng.uniform(-0.1, 0.1) * H),
                    "rot": float(rng.uniform(-20, 20)), "scale": float(rng.uniform(0.8, 1.3)),
                    "depth": float(rng.uniform(0.8, 1.6)), "yaw": float(rng.uniform(-40, 40)), "pitch": 0},
            "easing": "smooth", "gait": ["walk", "run", "glide"][k % 3], "distortion": 0.3, "main": k == 0,
        })
    return out


def main():
    img, objs = picture(), objects()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "picture.png")
        Image.fromarray(img).save(path)
        req = {"id": "bench", "image_path": path, "output_path": os.path.join(folder, "scene.mp4"),
               "mode": "scene", "quality": "preview", "objects": objs, "frames": FRAMES, "seconds": SECONDS,
               "camera": CAMERA, "surroundings": SURROUNDINGS}

        began = time.perf_counter()
        worker.render(req)
        render_s = time.perf_counter() - began

        small, shrunk, _ = scene.shrink(img, objs, 854)
        frames = scene.scene_frames(small, shrunk, FRAMES, FPS, CAMERA, SURROUNDINGS)
        encode_s = encode(frames, FPS, os.path.join(folder, "encoded.mp4"))

    h, w = frames[0].shape[:2]
    print(f"preview scene {w}x{h}, 12 moving objects, {FRAMES} frames at {FPS} fps")
    print(f"whole render:      {render_s:6.2f} s")
    print(f"ffmpeg encode only:{encode_s:6.2f} s")
    print(f"ratio:             {render_s / encode_s:6.2f} (goal: at most 2.0)")


if __name__ == "__main__":
    main()
