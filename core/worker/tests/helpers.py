"""Helpers of the worker tests: a real worker process, pictures and movie checks."""

import http.client
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

WORKER_DIR = Path(__file__).resolve().parents[1]
# On a worker's PYTHONPATH, this folder gives it stand-in models (see standin_models.py there).
STANDINS = Path(__file__).resolve().parent / "standins"
sys.path.insert(0, str(WORKER_DIR))

from brindlecast_worker import director, memory, motion, selection  # noqa: E402, F401 (motion: for the fixtures)

BACKGROUND = (200, 200, 200)
DARK_RED = (180, 20, 20)
DARK_BLUE = (20, 20, 160)


def clean_state(monkeypatch, device="cpu"):
    """Model memory, the selection's picture and the director's answers as a worker starts with them."""
    monkeypatch.setattr(memory, "models", memory.ModelMemory(device))
    monkeypatch.setattr(selection, "embedding", selection.Embedding())
    monkeypatch.setattr(director, "SETTINGS_SEEN", {})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout=30.0, what="the condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Worker:
    """A real worker process on a free port of 127.0.0.1."""

    def __init__(self, proc, port, secret, log_path):
        self.proc, self.port, self.secret, self.log_path = proc, port, secret, log_path

    def call(self, method, path, body=None, headers=None, secret=True, timeout=60):
        """(status, parsed JSON reply, reply headers); body may be an object or raw bytes."""
        sent = {}
        if secret:
            sent["x-bc-worker"] = self.secret
        sent.update(headers or {})
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=sent)
            res = conn.getresponse()
            raw = res.read()
            return res.status, json.loads(raw), {k.lower(): v for k, v in res.getheaders()}
        finally:
            conn.close()

    def post(self, path, body=None, **kw):
        status, reply, _ = self.call("POST", path, body, **kw)
        return status, reply

    def log(self):
        return self.log_path.read_text(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def launch(folder, secret="a-test-secret", parent=0, port=None, env_more=None):
    """Starts worker.py without waiting for it; the secret None leaves the variable unset."""
    port = port or free_port()
    env = dict(os.environ)
    env.update(env_more or {})
    env.pop("BRINDLECAST_WORKER_SECRET", None)
    if secret is not None:
        env["BRINDLECAST_WORKER_SECRET"] = secret
    log_path = Path(folder) / f"worker-{port}.log"
    with open(log_path, "wb") as out:
        proc = subprocess.Popen(
            [sys.executable, str(WORKER_DIR / "worker.py"), "--port", str(port),
             "--home", str(folder), "--parent", str(parent)],
            stdout=out, stderr=subprocess.STDOUT, env=env)
    return Worker(proc, port, secret, log_path)


def start_worker(folder, **kw):
    worker = launch(folder, **kw)

    def answers():
        if worker.proc.poll() is not None:
            raise AssertionError("the worker ended while starting:\n" + worker.log())
        try:
            return worker.call("GET", "/health", timeout=2)[0] == 200
        except OSError:
            return False

    wait_until(answers, timeout=60, what="the worker to answer /health")
    return worker


def save_picture(folder, name, img):
    path = Path(folder) / name
    Image.fromarray(img).save(path)
    return str(path)


def probe(path):
    """What ffprobe says of the movie's video stream."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate", "-of", "json", str(path)],
        check=True, capture_output=True, text=True).stdout
    return json.loads(out)["streams"][0]


def read_frames(path):
    """The movie's frames as RGB arrays."""
    import imageio_ffmpeg

    reader = imageio_ffmpeg.read_frames(str(path))
    meta = next(reader)
    w, h = meta["size"]
    return [np.frombuffer(f, np.uint8).reshape(h, w, 3) for f in reader]


def top_boxes(path):
    """The order of the MP4 file's top-level boxes."""
    names = []
    with open(path, "rb") as f:
        while True:
            head = f.read(8)
            if len(head) < 8:
                return names
            size = int.from_bytes(head[:4], "big")
            names.append(head[4:8].decode("latin-1"))
            if size == 1:
                size = int.from_bytes(f.read(8), "big")
                f.seek(size - 16, 1)
            else:
                f.seek(size - 8, 1)


def move_request(job_id, picture, output, **more):
    req = {"id": job_id, "image_path": picture["path"], "output_path": str(output), "mode": "move",
           "mask": picture["mask_text"], "path": [[40, 50], [100, 50]], "frames": 5, "seconds": 1,
           "gait": "glide", "quality": "preview"}
    req.update(more)
    return req
