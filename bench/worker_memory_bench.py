"""Memory of a preview move of a 48-megapixel picture (8000 x 6000), 5 s at 24 fps.

Runs the real worker process and samples the resident memory of the worker
and its encoder together while it renders; prints the median peak of the runs
and the H.264 level that ffprobe reads from each movie. Goals: peak under
2 GB, level at most 5.2 (52).

Run: bash scripts/python-test-env.sh, then .venv-test/bin/python bench/worker_memory_bench.py [runs]
"""

import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "..", "core", "worker")
sys.path.insert(0, WORKER)

from brindlecast_worker import motion  # noqa: E402

W, H = 8000, 6000
SECRET = "bench"


def picture(folder):
    rng = np.random.default_rng(3)
    small = rng.integers(0, 255, (H // 40, W // 40, 3), np.uint8)
    img = cv2.resize(small, (W, H), interpolation=cv2.INTER_CUBIC)
    mask = np.zeros((H, W), np.uint8)
    cv2.ellipse(mask, (2500, 3200), (500, 900), 0, 0, 360, 1, -1)
    path = os.path.join(folder, "big.jpg")
    Image.fromarray(img).save(path, quality=92)
    return path, motion.encode_mask(mask > 0)


def rss_of(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1]) * 1024
        except FileNotFoundError:
            pass
    return total


def family(pid):
    kids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids += [int(k) for k in f.read().split()]
        except FileNotFoundError:
            pass
    return kids


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def post(port, path, body, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", path, json.dumps(body), {"x-bc-worker": SECRET})
    return json.loads(conn.getresponse().read())


def one_run(folder, image, mask):
    port = free_port()
    env = dict(os.environ, BRINDLECAST_WORKER_SECRET=SECRET)
    with open(os.path.join(folder, "worker.log"), "ab") as log:
        proc = subprocess.Popen([sys.executable, os.path.join(WORKER, "worker.py"), "--port", str(port)],
                                stdout=log, stderr=log, env=env)
    try:
        for _ in range(600):
            try:
                post(port, "/progress", {"id": "x"}, timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        out = os.path.join(folder, "big.mp4")
        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_of(family(proc.pid)))
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        reply = post(port, "/render", {"id": "big", "image_path": image, "output_path": out, "mode": "move",
                                        "quality": "preview", "mask": mask,
                                        "path": [[2500, 3200], [4000, 3000], [5500, 3300]],
                                        "frames": 120, "seconds": 5, "gait": "walk"})
        done.set()
        sampler.join()
        if reply != {"ok": True}:
            raise SystemExit(f"the render failed: {reply}")
        probe = json.loads(subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,level",
             "-of", "json", out], check=True, capture_output=True, text=True).stdout)["streams"][0]
        return peak[0], probe
    finally:
        proc.kill()
        proc.wait()


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    with tempfile.TemporaryDirectory() as folder:
        image, mask = picture(folder)
        peaks, levels = [], []
        for _ in range(runs):
            peak, probe = one_run(folder, image, mask)
            peaks.append(peak)
            levels.append(probe["level"])
    gb = statistics.median(peaks) / 1e9
    print(f"preview move of a {W}x{H} picture: movie {probe['width']}x{probe['height']}, levels {levels}")
    print(f"peak memory, worker and encoder (median of {runs}): {gb:.2f} GB (goal: under 2)")
    print(f"RESULT memory_48mp_gb {gb:.3f}")
    print(f"RESULT memory_48mp_level {max(levels)}")


if __name__ == "__main__":
    main()
