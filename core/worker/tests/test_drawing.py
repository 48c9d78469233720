"""Frames drawn in processes of their own: the same pixels as on threads, and every way they can stop."""
import os
import time
from pathlib import Path

import numpy as np
import pytest

import faulty_drawing
from brindlecast_worker import drawing, fill, jobs, renders, scene
from brindlecast_worker.request import RenderRequest
from helpers import save_picture
from scenes import ellipse, obj, paint, picture, rect

H, W = 120, 160


def scene_objects():
    """A walker turning and bobbing, a part turning on its parent, and one that turns past edge-on."""
    body, head = ellipse(H, W, 50, 80, 16, 30), ellipse(H, W, 50, 42, 10, 10)
    return [obj(ellipse(H, W, 120, 70, 14, 24), dx=-25, dy=20, yaw=35, gait="walk", distortion=0.6, main=True),
            obj(head, parent=body | head, dx=30, dy=-10, distortion=1),
            obj(ellipse(H, W, 150, 100, 12, 16), dx=40, yaw=130, easing="bounce")]


@pytest.fixture
def drawers(monkeypatch):
    """Started drawing processes that the test's frames use; afterwards none of them may be left."""
    monkeypatch.setenv("PYTHONPATH", str(Path(__file__).parent))
    logged = []
    made = drawing.Drawers(2, logged.append)
    made.start()
    made.logged = logged
    procs = list(made._procs)
    yield made
    made.close()
    for p in procs:
        assert p.returncode is not None
        assert not Path(f"/proc/{p.pid}").exists()  # reaped, not a zombie


pytestmark = pytest.mark.skipif(not hasattr(os, "memfd_create"), reason="drawing processes need memfd")


@pytest.mark.parametrize("draw_here", [False, True])
def test_frames_drawn_in_processes_are_the_frames_drawn_on_threads(drawers, monkeypatch, draw_here):
    monkeypatch.setattr(drawing.Drawers, "draw_here", draw_here)  # some frames drawn here while they start
    img = picture(H, W)
    post = rect(H, W, 75, 85, 95, 118)  # a thing that stays, and stands in front of the walker in a few frames
    paint(img, post, (30, 160, 30))
    found = [{"mask": post, "parent": None}]
    args = (img, scene_objects(), 12, 12, {"follow": 0.5, "orbit": 30}, 0.7)
    on_threads = list(scene.stream_frames(*args, found=found))
    in_processes = list(scene.stream_frames(*args, found=found, drawers=drawers))
    assert drawers.logged == []  # no fallback to threads
    assert len(in_processes) == 12
    assert all(np.array_equal(a, b) for a, b in zip(on_threads, in_processes))


def scene_request(tmp_path, job_id, frames=40, h=240, w=320):
    img = picture(h, w)
    walker = ellipse(h, w, w * 5 // 16, h // 2, w * 3 // 32, h // 4)
    paint(img, walker, (200, 40, 40))
    return {"id": job_id, "mode": "scene", "image_path": save_picture(tmp_path, "p.png", img),
            "output_path": str(tmp_path / "p.mp4"), "objects": [obj(walker, dx=w * 3 // 8, yaw=40, gait="walk")],
            "frames": frames, "seconds": 2, "quality": "preview"}


@pytest.fixture
def render_drawers(monkeypatch):
    """Every set of drawing processes started (two a set, on any machine), in order, as (the set, its
    processes), kept to look at after the renders."""
    monkeypatch.setenv("PYTHONPATH", str(Path(__file__).parent))
    monkeypatch.setattr(drawing, "drawers_count", lambda: 2)
    started = []
    real = drawing.Drawers._start

    def start(self):
        real(self)
        started.append((self, list(self._procs)))
    monkeypatch.setattr(drawing.Drawers, "_start", start)
    return started


def assert_ended(started):
    assert len(started) == 1
    drawers, procs = started[0]
    assert len(procs) == 2
    assert all(p.returncode is not None and not Path(f"/proc/{p.pid}").exists() for p in procs)
    assert drawers._procs == []


def test_a_cancel_stops_a_scene_drawn_in_processes_and_leaves_no_movie(tmp_path, monkeypatch, render_drawers):
    req = scene_request(tmp_path, "drawn-cancel", frames=200)
    shown = []
    real = jobs.table.set_progress

    def set_progress(job_id, share, message):
        shown.append(share)
        if message == "moving the objects" and share > 0.1:
            jobs.table.cancel(job_id)
        real(job_id, share, message)
    monkeypatch.setattr(jobs.table, "set_progress", set_progress)
    try:
        with pytest.raises(InterruptedError, match="cancelled"):
            renders.render(RenderRequest.from_json(req))
    finally:
        jobs.table.forget_cancel("drawn-cancel")
    assert max(shown) < 0.5  # stopped soon after the cancel
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.png"]
    assert_ended(render_drawers)


@pytest.mark.parametrize("maker, error", [
    (faulty_drawing.raises_at_frame_5, "drawing a frame failed: ValueError: no frame 5 here"),
    (faulty_drawing.dies_at_frame_5, "a drawing process ended with exit code 3"),
])
def test_a_drawing_process_that_fails_fails_the_render(tmp_path, monkeypatch, render_drawers, maker, error):
    monkeypatch.setattr(scene, "drawn_frame", maker)
    monkeypatch.setattr(drawing.Drawers, "draw_here", False)  # else frame 5 may be drawn before they start
    with pytest.raises(RuntimeError, match=error):
        renders.render(RenderRequest.from_json(scene_request(tmp_path, "drawn-fails")))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["p.png"]
    assert_ended(render_drawers)


@pytest.mark.parametrize("draw_here", [False, True])
@pytest.mark.parametrize("broken", [None, "set-up", "python"])
def test_a_movie_drawn_in_processes_or_left_to_threads_is_the_movie_drawn_on_threads(tmp_path, monkeypatch,
                                                                                     broken, draw_here):
    req = scene_request(tmp_path, "drawn-movie", frames=6)
    with monkeypatch.context() as only_threads:
        only_threads.setattr(drawing, "drawers_count", lambda: 0)
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    want = (tmp_path / "p.mp4").read_bytes()
    monkeypatch.setenv("PYTHONPATH", str(Path(__file__).parent))
    monkeypatch.setattr(drawing, "drawers_count", lambda: 2)
    if broken == "set-up":
        monkeypatch.setattr(scene, "drawn_frame", faulty_drawing.cannot_set_up)
    elif broken == "python":
        monkeypatch.setattr(drawing.sys, "executable", str(tmp_path / "no-such-python"))
    monkeypatch.setattr(drawing.Drawers, "draw_here", draw_here)
    logged = []
    monkeypatch.setattr(renders, "log", logged.append)
    assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    assert (tmp_path / "p.mp4").read_bytes() == want
    if not (draw_here and broken == "set-up"):  # frames drawn here may leave the processes nothing to fail
        assert any("drawing on threads" in line for line in logged) == (broken is not None)


def until(what, seconds=10):
    deadline = time.monotonic() + seconds
    while not what():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


def rendered(req):
    assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    return Path(req["output_path"]).read_bytes()


def on_threads(monkeypatch, req):
    with monkeypatch.context() as only_threads:
        only_threads.setattr(drawing, "drawers_count", lambda: 0)
        return rendered(req)


def test_a_scene_after_a_plate_is_drawn_by_the_processes_the_plate_started(tmp_path, monkeypatch, render_drawers):
    req = scene_request(tmp_path, "after-plate")
    want = on_threads(monkeypatch, req)
    fill.plate({"image_path": req["image_path"], "masks": [o["mask"] for o in req["objects"]]})
    until(lambda: render_drawers)  # they start after the plate's answer
    assert rendered(req) == want
    assert len(render_drawers) == 1  # the render started none of its own
    assert all(p.poll() is None for p in render_drawers[0][1])  # and left them for the next


def test_processes_kept_from_one_render_draw_the_next_renders_as_fresh_ones_would(tmp_path, monkeypatch,
                                                                                 render_drawers):
    # Other sizes and lengths one after another: nothing of one set-up may show in the next movie.
    for folder in "abc":
        (tmp_path / folder).mkdir()
    requests = [scene_request(tmp_path / "a", "kept-a", frames=30),
                scene_request(tmp_path / "b", "kept-b", frames=7, h=120, w=160),
                scene_request(tmp_path / "c", "kept-c", frames=45, h=200, w=360)]
    want = [on_threads(monkeypatch, req) for req in requests]
    assert [rendered(req) for req in requests + requests[:1]] == want + want[:1]
    assert len(render_drawers) == 1


@pytest.mark.parametrize("change", ["a process ended", "another environment", "another count"])
def test_kept_processes_that_no_longer_fit_are_ended_and_fresh_ones_draw(tmp_path, monkeypatch, render_drawers,
                                                                         change):
    req = scene_request(tmp_path, "kept-changed", frames=12)
    want = on_threads(monkeypatch, req)
    assert rendered(req) == want
    kept = render_drawers[0][1]
    if change == "a process ended":
        kept[1].kill()
        kept[1].wait()
    elif change == "another environment":
        monkeypatch.setenv("BRINDLECAST_TEST_CHANGED", "1")
    else:
        monkeypatch.setattr(drawing, "drawers_count", lambda: 3)
    assert rendered(req) == want
    assert len(render_drawers) == 2
    assert all(p.returncode is not None and not Path(f"/proc/{p.pid}").exists() for p in kept)


def test_processes_that_no_render_takes_end_after_a_while(monkeypatch, render_drawers):
    monkeypatch.setattr(drawing, "SPARE_SECONDS", 0.3)
    drawing.spares.warm()
    until(lambda: render_drawers)
    until(lambda: all(p.returncode is not None for p in render_drawers[0][1]))
    assert drawing.spares.take(2) is None
