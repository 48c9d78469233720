"""Preview scene benchmark: 5-second and 20-second scenes of 12 moving objects at 854 x 480, 24 fps.

Times the worker's whole scene render (read the picture, shrink it for the preview, fill
behind the objects, lay out and draw every frame, encode, write the file) against ffmpeg
encoding the same frames, already drawn, with the same settings. The sides take turns;
each figure is the median of the runs. Goal: ratio at most 1.2.

Run: bash scripts/python-test-env.sh, then
     .venv-test/bin/python bench/worker_scene_bench.py [runs] [worker folder]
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

from brindlecast_worker import drawing, motion, renders, scene, stage  # noqa: E402
from brindlecast_worker.request import RenderRequest  # noqa: E402
from encode_only import encode  # noqa: E402

W, H, FPS = 1920, 1080, 24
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


def measure(folder, path, img, objs, seconds):
    frames = seconds * FPS
    req = {"id": "bench", "image_path": path, "output_path": os.path.join(folder, "scene.mp4"),
           "mode": "scene", "quality": "preview", "objects": objs, "frames": frames, "seconds": seconds,
           "camera": CAMERA, "surroundings": SURROUNDINGS}
    small, shrunk, _ = stage.shrink(img, objs, 854)
    drawn = list(scene.stream_frames(small, shrunk, frames, FPS, CAMERA, SURROUNDINGS))
    ratios = []
    for _ in range(RUNS):
        drawing.spares.close()  # each render starts its own drawing processes, as the first one does
        began = time.perf_counter()
        renders.render(RenderRequest.from_json(req))
        render_s = time.perf_counter() - began
        ratios.append(render_s / encode(drawn, FPS, os.path.join(folder, "encoded.mp4")))
    h, w = drawn[0].shape[:2]
    return w, h, statistics.median(ratios)


def main():
    img, objs = picture(), objects()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "picture.png")
        Image.fromarray(img).save(path)
        for seconds in (5, 20):
            w, h, ratio = measure(folder, path, img, objs, seconds)
            print(f"preview scene {w}x{h}, 12 moving objects, {seconds} s at {FPS} fps: render / encode only "
                  f"{ratio:.2f} (median of {RUNS}; goal: at most 1.2; load {os.getloadavg()[0]:.1f})")
            print(f"RESULT scene_{seconds}s {ratio:.3f}")


if __name__ == "__main__":
    main()
