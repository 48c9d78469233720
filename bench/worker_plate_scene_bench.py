"""Preview scene after a plate: the page asks /plate for the moved objects as they are moved, and the
scene preview of the same moves follows; the render starts from what that plate left.

Times the 5-second scene of worker_scene_bench.py (12 moving objects, 854 x 480, 24 fps) rendered
after a plate for the same masks (once the plate's backdrop is made and the drawing processes it starts
are up), against ffmpeg encoding the same frames, already drawn, with the same settings; the same
render without a plate, and with no drawing processes kept from the render before, is timed beside them. The sides take turns;
each figure is the median of the runs. Goal: after a plate, at most 1.2. Checks that both movies
have the same bytes.

Run: bash scripts/python-test-env.sh, then
     .venv-test/bin/python bench/worker_plate_scene_bench.py [runs] [worker folder]
"""

import hashlib
import os
import statistics
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "core", "worker"))

from brindlecast_worker import drawing, fill, renders, scene, stage  # noqa: E402
from brindlecast_worker.request import RenderRequest  # noqa: E402
from encode_only import encode  # noqa: E402
from worker_scene_bench import CAMERA, FPS, SURROUNDINGS, objects, picture  # noqa: E402

SECONDS = 5


def render(req):
    began = time.perf_counter()
    renders.render(RenderRequest.from_json(req))
    took = time.perf_counter() - began
    with open(req["output_path"], "rb") as f:
        return took, hashlib.sha256(f.read()).hexdigest()


def main():
    img, objs = picture(), objects()
    frames = SECONDS * FPS
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "picture.png")
        Image.fromarray(img).save(path)
        req = {"id": "bench", "image_path": path, "output_path": os.path.join(folder, "scene.mp4"),
               "mode": "scene", "quality": "preview", "objects": objs, "frames": frames, "seconds": SECONDS,
               "camera": CAMERA, "surroundings": SURROUNDINGS}
        small, shrunk, _ = stage.shrink(img, objs, 854)
        drawn = list(scene.stream_frames(small, shrunk, frames, FPS, CAMERA, SURROUNDINGS))
        plated, plain, digests = [], [], set()
        for _ in range(RUNS):
            stage.backdrops = stage.Backdrops()
            drawing.spares.close()
            masks = [o["mask"] for o in objs]
            fill.plate({"image_path": path, "masks": masks})
            # The plate's backdrop is made, and the drawing processes start, just after its answer (about
            # 0.05 s and 0.3 s on an idle machine), while the person looks at the plate: by the time the
            # movie is asked for, they are ready.
            stage.backdrops.find(stage.backdrop_key(path, masks, 854, None))
            time.sleep(0.5)
            took, digest = render(req)
            digests.add(digest)
            encoded = encode(drawn, FPS, os.path.join(folder, "encoded.mp4"))
            plated.append(took / encoded)
            # Without a plate: nothing made ahead, not even by the render before.
            stage.backdrops = stage.Backdrops()
            drawing.spares.close()
            took, digest = render(req)
            digests.add(digest)
            plain.append(took / encode(drawn, FPS, os.path.join(folder, "encoded.mp4")))
        if len(digests) != 1:
            raise SystemExit("the movie after a plate differs from the movie without one")
    h, w = drawn[0].shape[:2]
    load = os.getloadavg()[0]
    print(f"preview scene {w}x{h}, 12 moving objects, {SECONDS} s at {FPS} fps, render / encode only "
          f"(median of {RUNS}; load {load:.1f}): after a plate for the same moves {statistics.median(plated):.2f} "
          f"(goal: at most 1.2), without one {statistics.median(plain):.2f}; the same movie either way")
    print(f"RESULT scene_after_plate_{SECONDS}s {statistics.median(plated):.3f}")


if __name__ == "__main__":
    main()
