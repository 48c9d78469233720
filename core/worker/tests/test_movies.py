"""Real MP4 movies of a move and a stretch, made by the worker process."""

import numpy as np
import pytest

from helpers import BACKGROUND, move_request, probe, read_frames, top_boxes

FRAMES = 25
DARK = 134  # half-way between the background's luma and the dark things'


def dark(frame):
    luma = frame.astype(np.float32) @ np.float32([0.299, 0.587, 0.114])
    return luma < DARK


def render(worker, req):
    assert worker.post("/render", req) == (200, {"ok": True})
    assert worker.post("/progress", {"id": req["id"]}) == (200, {"progress": 1, "message": "done"})


def assert_browser_ready(path, frames, rate):
    assert probe(path) == {"codec_name": "h264", "width": 160, "height": 120, "pix_fmt": "yuv420p",
                           "r_frame_rate": rate, "nb_read_frames": str(frames)}
    boxes = top_boxes(path)
    assert boxes.index("moov") < boxes.index("mdat"), boxes


@pytest.fixture(scope="module")
def moved(worker, square, tmp_path_factory):
    out = tmp_path_factory.mktemp("moved") / "move.mp4"
    render(worker, move_request("move", square, out, path=[[40, 50], [100, 50], [100, 90]],
                                frames=FRAMES, seconds=1))
    return out


def test_a_move_is_an_h264_movie_with_every_frame(moved):
    # the picture is 161 x 121: the odd last column and row are dropped
    assert_browser_ready(moved, FRAMES, "25/1")


@pytest.mark.parametrize("index, shift", [
    (0, (0, 0)),
    (FRAMES // 2, (50, 0)),  # half-way along the 100 px path, eased: 50 px, still on its first leg
    (FRAMES - 1, (60, 40)),
])
def test_the_moved_thing_is_where_the_path_says(moved, square, index, shift):
    frame = read_frames(moved)[index]
    ys, xs = np.nonzero(dark(frame))
    cx, cy = square["centre"]
    assert xs.mean() == pytest.approx(cx + shift[0], abs=0.5)
    assert ys.mean() == pytest.approx(cy + shift[1], abs=0.5)
    assert len(xs) == pytest.approx(400, rel=0.1)


def test_the_old_place_of_a_moved_thing_is_filled(moved):
    last = read_frames(moved)[-1].astype(int)
    assert np.abs(last[40:60, 30:50] - BACKGROUND).max() < 12


def stretch_request(job_id, neck, out, quality):
    return {"id": job_id, "image_path": neck["path"], "output_path": str(out), "mode": "stretch",
            "quality": quality, "mask": neck["part_text"], "parent_mask": neck["parent_text"],
            "path": [[80, 42], [80, 12]], "frames": FRAMES, "seconds": 1}


@pytest.fixture(scope="module")
def stretched(worker, neck, tmp_path_factory):
    folder = tmp_path_factory.mktemp("stretched")
    for quality in ("preview", "final"):
        render(worker, stretch_request(quality, neck, folder / f"{quality}.mp4", quality))
    return folder


def test_a_stretch_is_an_h264_movie_with_every_frame(stretched):
    assert_browser_ready(stretched / "preview.mp4", FRAMES, "25/1")


@pytest.mark.parametrize("index, top", [(0, 40), (FRAMES // 2, 25), (FRAMES - 1, 10)])
def test_the_stretched_part_reaches_where_the_path_says(stretched, index, top):
    frame = read_frames(stretched / "preview.mp4")[index]
    column = dark(frame)[:, 80]
    assert np.argmax(column) == pytest.approx(top, abs=1)
    # the neck stays whole down to the body, and the body does not move
    assert column[top + 1:110].all()
    assert dark(frame)[70:110, 62:73].all()
    assert not dark(frame)[:70, 62:73].any()


def test_a_final_stretch_is_the_preview_stretch(stretched):
    preview = read_frames(stretched / "preview.mp4")
    final = read_frames(stretched / "final.mp4")
    assert len(preview) == len(final) == FRAMES
    assert all(np.array_equal(a, b) for a, b in zip(preview, final))


@pytest.mark.parametrize("frames, seconds, rate", [(1, 0.5, "2/1"), (7, 3, "7/3")])
def test_one_frame_and_fractional_rates(worker, square, tmp_path, frames, seconds, rate):
    out = tmp_path / "short.mp4"
    render(worker, move_request("short", square, out, frames=frames, seconds=seconds, gait="run"))
    assert_browser_ready(out, frames, rate)
