"""Preview scene render against encoding the same frames alone.

A 5-second, 24 frames a second preview of 12 moving objects at 854x480: the whole render (shrink,
fill behind the objects, lay out, draw, encode) against the time the encoder alone needs for the
same frames with the same settings. Goal: a ratio of at most 2.0.

Run with the worker's test environment:  .venv-test/bin/python bench/worker_scene_bench.py
"""
import os
import sys
import tempfile
import time

import cv2
import imageio
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "worker"))

import motion_interim as motion  # noqa: E402
import scene  # noqa: E402
import worker_parts  # noqa: E402

SECONDS, FPS = 5, 24


def photo(h, w, seed=7):
    """A picture with detail at several scales, so the encoder has real work to do."""
    rng = np.random.default_rng(seed)
    img = np.zeros((h, w, 3), np.float32)
    for cell, weight in ((160, 90), (40, 50), (8, 30), (2, 15)):
        small = rng.random((h // cell + 2, w // cell + 2, 3)).astype(np.float32)
        img += weight * cv2.resize(small, (w, h), interpolation=cv2.INTER_CUBIC)
    return np.clip(img + 30, 0, 255).astype(np.uint8)


def objects(h, w, seed=11):
    rng = np.random.default_rng(seed)
    out = []
    for k in range(12):
        mask = np.zeros((h, w), np.uint8)
        cx, cy = int(w * (0.08 + 0.14 * (k % 6))), int(h * (0.35 + 0.3 * (k // 6)))
        cv2.ellipse(mask, (cx, cy), (int(w * 0.03), int(h * 0.1)), 0, 0, 360, 1, -1)
        out.append({
            "mask": motion.encode_mask(mask > 0), "parent_mask": "",
            "end": {"dx": float(rng.uniform(-0.2, 0.2) * w), "dy": float(rng.uniform(-0.1, 0.1) * h),
                    "rot": float(rng.uniform(-20, 20)), "scale": float(rng.uniform(0.8, 1.3)),
                    "depth": float(rng.uniform(0.8, 1.6)), "yaw": float(rng.uniform(-40, 40)), "pitch": 0},
            "easing": "smooth", "gait": ["walk", "run", "glide"][k % 3], "distortion": 0.3, "main": k == 0,
        })
    return out


def write(frames, fps, path):
    with imageio.get_writer(path, format="FFMPEG", mode="I", fps=fps, codec="libx264", quality=8,
                            pixelformat="yuv420p", macro_block_size=1,
                            output_params=["-movflags", "+faststart"]) as writer:
        for frame in frames:
            writer.append_data(frame)


def render(img, objs, out):
    small, objs, _ = scene.shrink(img, objs, 854)
    frames = SECONDS * FPS
    made = scene.stream_frames(small, objs, frames, FPS, camera={"follow": 0.3}, surroundings=0.5)
    size = None
    kept = []

    def sized():
        nonlocal size
        for fr in made:
            size = size or worker_parts.frame_sizer(fr.shape, 0, 0, 854)
            fr = size(fr)
            kept.append(fr)
            yield fr
    write(worker_parts.ahead(sized()), FPS, out)
    return kept


def main():
    img = photo(1080, 1920)
    objs = objects(1080, 1920)
    with tempfile.TemporaryDirectory() as tmp:
        t0 = time.perf_counter()
        frames = render(img, objs, os.path.join(tmp, "scene.mp4"))
        whole = time.perf_counter() - t0
        t0 = time.perf_counter()
        write(frames, FPS, os.path.join(tmp, "encode.mp4"))
        encode = time.perf_counter() - t0
    h, w = frames[0].shape[:2]
    print(f"scene preview {w}x{h}, {len(frames)} frames, 12 objects: whole render {whole:.2f} s, "
          f"encode only {encode:.2f} s, ratio {whole / encode:.2f} (goal at most 2.0)")


if __name__ == "__main__":
    main()
