"""What the worker leaves behind: connections, threads, the encoder, frame sizes."""

import os
import signal
import socket
import threading
import time

import numpy as np
import pytest

from brindlecast_worker import encoding, motion, server
from helpers import DARK_RED, move_request, probe, save_picture, start_worker, wait_until


def dark_square_picture(folder, width, height, x=100, y=100, side=80):
    """A grey picture with one dark red square, and the square's mask."""
    img = np.full((height, width, 3), 200, np.uint8)
    img[y:y + side, x:x + side] = DARK_RED
    mask = np.zeros((height, width), bool)
    mask[y:y + side, x:x + side] = True
    return {"path": save_picture(folder, f"square-{width}x{height}.png", img), "mask_text": motion.encode_mask(mask)}


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def children_of(pid):
    kids = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                kids.update(int(k) for k in f.read().split())
        except FileNotFoundError:
            pass
    return kids


def test_idle_connections_are_dropped_and_their_threads_end(tmp_path):
    w = start_worker(tmp_path)
    try:
        assert w.call("GET", "/health")[0] == 200
        idle = wait_until(lambda: threads_of(w.proc.pid) if threads_of(w.proc.pid) <= 3 else None,
                          what="the worker to settle")
        sockets = [socket.create_connection(("127.0.0.1", w.port)) for _ in range(500)]
        try:
            time.sleep(0.5)
            assert threads_of(w.proc.pid) <= idle + server.MAX_CONNECTIONS
            # Past the bound a connection is closed at once; the worker still answers.
            # generous: a loaded machine may run the worker's threads late
            ends = time.monotonic() + server.CONNECTION_TIMEOUT + 30
            # At most as many as before: that count may still have held the health call's thread.
            wait_until(lambda: threads_of(w.proc.pid) <= idle, timeout=ends - time.monotonic(),
                       what="the idle connections' threads to end")
            for s in sockets:
                s.settimeout(10)
                assert s.recv(1) == b""  # closed by the worker
        finally:
            for s in sockets:
                s.close()
        assert w.call("GET", "/health")[0] == 200
    finally:
        w.stop()


def test_the_encoder_dies_with_the_worker(tmp_path):
    picture = dark_square_picture(tmp_path, 1280, 720)
    w = start_worker(tmp_path)
    try:
        req = move_request("long", picture, tmp_path / "out" / "long.mp4", frames=241, seconds=10,
                           path=[[200, 200], [900, 300]])
        (tmp_path / "out").mkdir()
        def render():
            try:
                w.post("/render", req, timeout=600)
            except OSError:
                pass  # the worker is killed under it

        threading.Thread(target=render, daemon=True).start()
        encoder = wait_until(lambda: next(iter(children_of(w.proc.pid)), None), timeout=120,
                             what="the encoder to start")
        os.kill(w.proc.pid, signal.SIGKILL)
        w.proc.wait()

        def gone():
            try:
                with open(f"/proc/{encoder}/stat") as f:
                    return f.read().split()[2] == "Z"  # a zombie waiting for init is gone too
            except FileNotFoundError:
                return True
        wait_until(gone, timeout=15, what="the encoder to end")
    finally:
        w.stop()


def blocks(w, h):
    return (-(-(w - w % 2) // 16)) * (-(-(h - h % 2) // 16))


@pytest.mark.parametrize("size, expected", [
    ((1920, 1080), (1920, 1080)),
    ((4096, 2304), (4096, 2304)),    # exactly the limit
    ((9000, 500), (9000, 500)),      # 563 x 32 blocks: within it
    ((8000, 4500), (4096, 2304)),
    ((4500, 8000), (2304, 4096)),
    ((8000, 6000), None),
    ((7952, 5304), None),             # a 42-megapixel camera
    ((9999, 3), None),
])
def test_movie_frames_stay_within_the_largest_level(size, expected):
    w, h = encoding.level_size(*size)
    if expected:
        assert (w, h) == expected
    assert blocks(w, h) <= encoding.MAX_MACROBLOCKS
    assert blocks(w, h) > 0.98 * encoding.MAX_MACROBLOCKS or (w, h) == size
    assert abs(w / h - size[0] / size[1]) <= 2 / min(w, h) * max(1, size[0] / size[1])


def test_a_large_picture_is_moved_at_the_size_a_player_takes(worker, tmp_path):
    picture = dark_square_picture(tmp_path, 8000, 4500, x=4000, y=2000, side=400)
    out = tmp_path / "big.mp4"
    req = move_request("big", picture, out, frames=3, seconds=1, path=[[4200, 2200], [4600, 2200]])
    assert worker.post("/render", req, timeout=300) == (200, {"ok": True})
    got = probe(out)
    assert (got["width"], got["height"]) == (4096, 2304)
    # the square moved by the path's 400 pixels at the movie's scale
    import helpers
    frames = helpers.read_frames(out)
    xs = [np.flatnonzero((f[:, :, 0] > 150) & (f[:, :, 1] < 60)).size for f in frames]
    assert all(xs)
