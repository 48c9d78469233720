"""The SHA-256 of a set of preview movies, to check that a faster worker makes the very same bytes.

Renders a 1080p move, a stretch, a small and a big move, the scene benchmark's scene, a resized
scene, scenes with other easings and without light, and a scene with a part, an orbit and a found
object that stands in front; prints one line per movie. Run it with the old and the new worker
folder and compare the lines:

     .venv-test/bin/python bench/preview_hashes.py WORKER_FOLDER [case ...]
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = sys.argv[1]
WANTED = sys.argv[2:]
sys.path.insert(0, FOLDER)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "core", "worker", "tests"))
sys.argv = [sys.argv[0], "1", FOLDER]  # what the benchmarks' modules read when imported

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import scenes  # noqa: E402
from brindlecast_worker import motion  # noqa: E402
from brindlecast_worker.renders import render  # noqa: E402
from brindlecast_worker.request import RenderRequest  # noqa: E402
import worker_move_bench  # noqa: E402
import worker_scene_bench  # noqa: E402


def shrunk(img, mask, w, h):
    return (cv2.resize(img, (w, h), interpolation=cv2.INTER_AREA),
            cv2.resize(mask.astype(np.uint8), (w, h), interpolation=cv2.INTER_NEAREST) > 0)


def move_cases(save):
    img, mask = worker_move_bench.picture()
    yield "move1080", {"image_path": save("move.png", img), "mode": "move", "mask": motion.encode_mask(mask),
                       "path": [[600, 620], [1000, 560], [1400, 600]], "frames": 120, "seconds": 5, "gait": "walk"}
    small, body = shrunk(img, mask, 640, 360)
    arm = body.copy()
    arm[:int(np.flatnonzero(body.any(axis=1)).mean()), :] = False
    yield "stretch", {"image_path": save("stretch.png", small), "mode": "stretch", "mask": motion.encode_mask(arm),
                      "parent_mask": motion.encode_mask(body), "path": [[200, 250], [260, 300]], "frames": 36,
                      "seconds": 1.5}
    tiny, tiny_mask = shrunk(img, mask, 321, 241)
    yield "smallmove", {"image_path": save("tiny.png", tiny), "mode": "move", "mask": motion.encode_mask(tiny_mask),
                        "path": [[100, 138], [200, 120]], "frames": 24, "seconds": 1, "gait": "run"}
    big = cv2.resize(img, (2560, 1440), interpolation=cv2.INTER_CUBIC)
    big_mask = cv2.resize(mask.astype(np.uint8), (2560, 1440), interpolation=cv2.INTER_NEAREST) > 0
    yield "bigmove", {"image_path": save("big.png", big), "mode": "move", "mask": motion.encode_mask(big_mask),
                      "path": [[800, 826], [1300, 760]], "frames": 24, "seconds": 1, "gait": "jog"}


def scene_cases(save):
    objects = worker_scene_bench.objects()
    base = {"image_path": save("scene.png", worker_scene_bench.picture()), "mode": "scene", "objects": objects,
            "frames": 120, "seconds": 5, "camera": worker_scene_bench.CAMERA,
            "surroundings": worker_scene_bench.SURROUNDINGS}
    yield "scene", base
    yield "resized", dict(base, width=1280, height=720, frames=48, seconds=2)
    eased = [dict(o, easing=e) for o, e in zip(objects, ["overshoot", "bounce", "constant", "fast-to-slow"] * 3)]
    yield "nolight", dict(base, objects=eased, lighting=False, frames=30, seconds=1.25, camera={"follow": 0},
                          surroundings=0)
    yield "overshoot", dict(base, objects=eased, frames=30, seconds=1.25)
    yield "parts", parts_case(save)


def parts_case(save):
    """A part on its parent, a main actor that turns, an orbiting camera and a found tree in front."""
    h, w = 720, 1280
    body = scenes.ellipse(h, w, 400, 400, 60, 160)
    arm = (scenes.rect(h, w, 440, 300, 520, 340) & ~body) | (scenes.rect(h, w, 430, 300, 460, 340) & body)
    other = scenes.ellipse(h, w, 900, 420, 50, 120)
    tree = scenes.ellipse(h, w, 700, 380, 40, 90)
    pic = scenes.picture(h, w)
    for mask, colour in ((body, (200, 40, 40)), (arm, (30, 200, 30)), (other, (40, 40, 220)), (tree, (90, 160, 90))):
        pic = scenes.paint(pic, mask, colour)
    path = save("parts.png", pic)
    x, y, bw, bh = cv2.boundingRect(tree.astype(np.uint8))
    with open(path + ".objects.json", "w", encoding="utf-8") as f:
        json.dump({"width": w, "height": h, "objects": [
            {"bbox": [x, y, bw, bh], "area": int(tree.sum()), "parent": None,
             "mask": motion.encode_mask(tree[y:y + bh, x:x + bw])}]}, f)
    parent = body | arm
    return {"image_path": path, "mode": "scene", "frames": 48, "seconds": 2,
            "camera": {"orbit": 25, "follow": 0.5, "easing": "bounce"}, "surroundings": 0.8,
            "objects": [scenes.obj(arm, parent, dx=60, dy=-80, distortion=0.5),
                        scenes.obj(other, dx=-350, dy=60, depth=1.4, yaw=30, gait="walk", main=True, distortion=0.4),
                        scenes.obj(body, dx=80, dy=10, scale=1.1, rot=5, gait="run")]}


def main():
    folder = tempfile.mkdtemp()
    try:
        def save(name, img):
            path = os.path.join(folder, name)
            Image.fromarray(img).save(path)
            return path

        for cases in (move_cases, scene_cases):
            for name, req in cases(save):
                if WANTED and name not in WANTED:
                    continue
                out = os.path.join(folder, name + ".mp4")
                render(RenderRequest.from_json(dict(req, id=name, quality="preview", output_path=out)))
                with open(out, "rb") as f:
                    print(name, hashlib.sha256(f.read()).hexdigest(), flush=True)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
