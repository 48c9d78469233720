"""Model-free motion: paths, bob, masks, pins, the stretch map and the MP4 writer."""

import base64
import io
import os
import sys
import time

import cv2
import numpy as np
import pytest
from PIL import Image

from brindlecast_worker import encoding, motion
from helpers import probe


@pytest.mark.parametrize("path, n, want", [
    ([[5, 7]], 3, [[5, 7]] * 3),
    ([[5, 7], [5, 7], [5, 7]], 3, [[5, 7]] * 3),
    ([[0, 0], [10, 0]], 1, [[0, 0]]),
    ([[0, 0], [10, 0]], 2, [[0, 0], [10, 0]]),
    # eased: 0.5 stays half-way, 0.25 becomes 0.15625
    ([[0, 0], [16, 0]], 5, [[0, 0], [2.5, 0], [8, 0], [13.5, 0], [16, 0]]),
    # even by distance: the first leg is 30 long, the second 10
    ([[0, 0], [30, 0], [30, 10]], 3, [[0, 0], [20, 0], [30, 10]]),
])
def test_resample_path(path, n, want):
    assert motion.resample_path(path, n) == pytest.approx(np.array(want, float))


@pytest.mark.parametrize("gait, seconds, height, want", [
    ("still", 0.3, 100, 0.0),
    ("glide", 0.3, 100, 0.0),
    ("hop", 0.3, 100, 0.0),
    ("walk", 0.0, 100, 0.0),
    ("walk", 1 / 3.6, 100, -1.5),  # the top of a walking step: 1.5% of the height
    ("run", 1 / 6.4, 200, -10.0),
    ("jog", 1 / 2.6, 100, 0.0),  # one whole step later it is down again
])
def test_bob(gait, seconds, height, want):
    assert motion.bob(gait, seconds, height) == pytest.approx(want, abs=1e-9)


@pytest.mark.parametrize("path, gait, want", [
    ([[0, 0], [10, 10]], "walk", "walking to the right and toward the camera"),
    ([[0, 0], [-10, 1]], "run", "running to the left"),
    ([[0, 0], [2, -10]], "glide", "gliding smoothly away from the camera"),
    ([[4, 4], [9, 0], [4, 4]], "jog", "jogging"),
    ([[0, 0], [10, 0]], "still", "standing still"),
    ([[0, 0], [10, 0]], "hop", "moving to the right"),
])
def test_describe(path, gait, want):
    assert motion.describe(path, gait) == want


def png_base64(grey):
    buf = io.BytesIO()
    Image.fromarray(grey).save(buf, "PNG")
    return base64.b64encode(buf.getvalue()).decode()


def test_decode_mask_reads_data_urls_bare_base64_and_the_grey_threshold():
    grey = np.array([[0, 127], [128, 255]], np.uint8)
    want = np.array([[False, False], [True, True]])
    bare = png_base64(grey)
    assert (motion.decode_mask(bare, (2, 2, 3)) == want).all()
    assert (motion.decode_mask("data:image/png;base64," + bare, (2, 2, 3)) == want).all()
    assert motion.decode_mask("", (2, 2, 3)) is None
    assert motion.decode_mask(None, (2, 2, 3)) is None


def test_decode_mask_scales_another_size_by_nearest_neighbour():
    grey = np.array([[255, 0], [0, 0]], np.uint8)
    mask = motion.decode_mask(png_base64(grey), (4, 6))
    want = np.zeros((4, 6), bool)
    want[:2, :3] = True
    assert (mask == want).all()


def test_encode_mask_round_trips():
    mask = np.zeros((9, 13), bool)
    mask[2:5, 3:11] = True
    text = motion.encode_mask(mask)
    assert text.startswith("data:image/png;base64,")
    assert (motion.decode_mask(text, mask.shape) == mask).all()


def box(h, w, y0, y1, x0, x1):
    m = np.zeros((h, w), bool)
    m[y0:y1, x0:x1] = True
    return m


def test_pin_is_where_the_part_meets_the_rest_of_its_parent():
    part = box(40, 40, 5, 15, 18, 22)
    parent = part | box(40, 40, 15, 35, 10, 30)
    # the dilated part and rest overlap on rows 13..16
    assert motion.pin_point(part, parent, (20, 6)) == pytest.approx((19.5, 14.5))


@pytest.mark.parametrize("parent", [None, "same"])
def test_without_a_rest_the_pin_is_the_far_end_from_the_grab(parent):
    part = box(40, 40, 5, 15, 18, 22)
    parent = part.copy() if parent else None
    # grabbed at the top: pinned at the bottom row's first pixel
    assert motion.pin_point(part, parent, (20, 5)) == (18.0, 14.0)


def test_a_grab_at_the_centroid_pins_the_centroid():
    part = box(40, 40, 5, 15, 18, 22)
    assert motion.pin_point(part, None, (19.5, 9.5)) == (19.5, 9.5)


def test_a_stretch_axis_shorter_than_a_pixel_points_up():
    assert motion.stretch_axis((10, 10), (10.5, 10)) == ((0.0, -1.0), 1.0)
    assert motion.stretch_axis((10, 10), (13, 14)) == ((0.6, 0.8), 5.0)


def test_stretch_map_moves_nothing_at_the_pin_and_all_past_the_grab():
    mx, my = motion.stretch_map((60, 20), (10, 50), (10, 30), (3, -10))
    assert (mx[50, 10], my[50, 10]) == (10, 50)
    # 10 px above the grab the output shows the grabbed point
    assert (mx[20, 10], my[20, 10]) == pytest.approx((7, 30))
    # nothing before the pin moves
    assert (my[55:, :] == np.arange(55, 60)[:, None]).all()


def test_a_push_back_is_held_at_six_tenths_and_keeps_the_sideways_pull():
    pin, grab = (10, 50), (10, 30)
    held = motion.stretch_map((60, 20), pin, grab, (4, 12))  # 0.6 of the 20 px axis
    pushed = motion.stretch_map((60, 20), pin, grab, (4, 30))
    assert np.allclose(held[0], pushed[0]) and np.allclose(held[1], pushed[1])


def test_even_drops_an_odd_last_row_and_column():
    assert encoding.even(np.zeros((5, 7, 3))).shape == (4, 6, 3)
    assert encoding.even(np.zeros((4, 6, 3))).shape == (4, 6, 3)


@pytest.mark.parametrize("make", [
    lambda img, m: motion.move_frames(img, m, [[20, 20], [45, 30], [10, 50]], 7, 6, "run"),
    lambda img, m: motion.stretch_frames(img, m, None, [[20, 20], [45, 30]], 7, 6),
])
def test_frames_drawn_on_several_threads_are_the_frames_drawn_on_one(monkeypatch, make):
    rng = np.random.default_rng(4)
    img = cv2.GaussianBlur(rng.integers(0, 256, (60, 70, 3), dtype=np.uint8), (5, 5), 0)
    mask = box(60, 70, 10, 30, 12, 28)
    drawn = {}
    for threads in (1, 3):
        monkeypatch.setattr(motion, "THREADS", threads)
        drawn[threads] = list(make(img, mask))
    assert len(drawn[1]) == 7 and all(np.array_equal(a, b) for a, b in zip(drawn[1], drawn[3]))


def test_in_order_keeps_the_order_and_only_a_few_ahead():
    started = []

    def make(i):
        started.append(i)
        time.sleep(0.001 * (i % 3))  # later ones may finish first
        return i
    got = motion.in_order(make, 20, lambda: False, threads=3)
    assert next(got) == 0
    assert len(started) <= 4
    assert list(got) == list(range(1, 20))


def test_in_order_hands_on_a_failure_in_its_place_and_sees_a_cancel():
    def make(i):
        if i == 2:
            raise MemoryError("out of memory")
        return i
    got = motion.in_order(make, 5, lambda: False, threads=2)
    assert [next(got), next(got)] == [0, 1]
    with pytest.raises(MemoryError, match="out of memory"):
        next(got)
    asked = iter([False, False, True])
    with pytest.raises(InterruptedError, match="cancelled"):
        list(motion.in_order(lambda i: i, 5, lambda: next(asked), threads=2))


def test_blend_is_the_plain_float_expression_cut_to_8_bits():
    rng = np.random.default_rng(2)
    back = rng.integers(0, 256, (30, 40, 3), dtype=np.uint8)
    picture = (rng.random((30, 40, 3)) * 256).astype(np.float32)
    alpha = rng.random((30, 40)).astype(np.float32)
    alpha[:5], alpha[5:10], alpha[10:12], alpha[12:14] = 0, 1, np.float32(1.0000001), 2
    picture[:, :4], picture[12:14] = 300, 0  # past both ends, where the clip matters
    a = alpha[..., None]
    want = np.clip(back.astype(np.float32) * (1.0 - a) + picture * a, 0, 255).astype(np.uint8)
    assert np.array_equal(motion._blend(back, picture.copy(), alpha), want)


def holes(h, w, *shapes):
    """A uint8 hole of filled ellipses (cx, cy, rx, ry) and rectangles (x0, y0, x1, y1, "box")."""
    hole = np.zeros((h, w), np.uint8)
    for s in shapes:
        if s[-1] == "box":
            cv2.rectangle(hole, s[:2], s[2:4], 255, -1)
        else:
            cv2.ellipse(hole, s[:2], s[2:], 0, 0, 360, 255, -1)
    return hole


@pytest.mark.parametrize("hole, radius", [
    (holes(120, 200, (30, 60, 12, 20), (160, 60, 12, 20)), 7),            # two far apart
    (holes(120, 200, (30, 60, 12, 20), (58, 60, 8, 10)), 7),              # two close: one cut
    (holes(120, 200, (0, 0, 10, 10), (199, 119, 10, 10), (100, 0, 120, 5, "box")), 7),  # on the edges
    (holes(90, 300, *[(15 + 25 * k, 20 + 25 * (k % 3), 4, 6) for k in range(12)]), 3),  # many, some near
    (holes(60, 80, (0, 30, 79, 31, "box")), 1),                           # a line across
])
def test_inpaint_paints_what_one_whole_inpaint_paints(hole, radius):
    rng = np.random.default_rng(5)
    img = cv2.GaussianBlur(rng.integers(0, 256, hole.shape + (3,), dtype=np.uint8), (5, 5), 0)
    want = cv2.inpaint(img, hole, radius, cv2.INPAINT_TELEA)
    assert np.array_equal(motion.inpaint(img, hole, radius), want)


def test_fill_behind_a_large_picture_changes_only_the_grown_hole():
    img = np.full((60, 1100, 3), 90, np.uint8)
    img[:, 550:] = 160
    hole = box(60, 1100, 20, 40, 100, 140)
    out = motion.fill_behind(img, hole)
    grown = box(60, 1100, 15, 45, 95, 145)  # grown by an 11 px square
    assert (out[~grown] == img[~grown]).all()
    assert np.abs(out[hole].astype(int) - 90).max() <= 2


@pytest.mark.parametrize("gait, bobs", [("still", False), ("glide", False), ("run", True)])
def test_a_move_on_the_spot_stays_in_place_and_bobs_with_its_gait(gait, bobs):
    img = np.full((60, 60, 3), 200, np.uint8)
    img[20:40, 20:40] = 30
    frames = list(motion.move_frames(img, box(60, 60, 20, 40, 20, 40), [[30, 30], [30, 30]], 9, 8, gait))
    moved = [not np.array_equal(f, frames[0]) for f in frames]
    assert any(moved) == bobs
    assert all(np.array_equal(f[:, :19], frames[0][:, :19]) for f in frames)


@pytest.mark.parametrize("make", [
    lambda img, m, **kw: motion.move_frames(img, m, [[0, 0], [5, 5]], 3, 3, **kw),
    lambda img, m, **kw: motion.stretch_frames(img, m, None, [[0, 0], [5, 5]], 3, 3, **kw),
])
def test_frame_makers_refuse_an_empty_selection_and_stop_when_cancelled(make):
    img = np.zeros((20, 20, 3), np.uint8)
    with pytest.raises(ValueError, match="the selection is empty"):
        make(img, np.zeros((20, 20), bool))
    asked = iter([False, True])
    done = []
    frames = make(img, box(20, 20, 5, 10, 5, 10), cancelled=lambda: next(asked), progress=done.append)
    assert next(frames).shape == (20, 20, 3)
    with pytest.raises(InterruptedError, match="cancelled"):
        next(frames)
    assert done == [pytest.approx(1 / 3)]


def frames_then(error):
    yield np.zeros((8, 8, 3), np.uint8)
    raise error


@pytest.mark.parametrize("frames, error", [
    ([], "there are no frames to write"),
    ([np.zeros((8, 8, 3), np.uint8), np.zeros((8, 10, 3), np.uint8)], "a frame of 10x8 in a movie of 8x8"),
    (frames_then(InterruptedError("cancelled")), "cancelled"),
    (frames_then(MemoryError("out of memory")), "out of memory"),
])
def test_a_movie_that_cannot_be_finished_leaves_no_file(tmp_path, frames, error):
    out = tmp_path / "movie.mp4"
    with pytest.raises(BaseException, match=error):
        encoding.write_mp4(frames, 24, str(out))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("frames, error", [
    ([], "there are no frames to write"),
    ([np.zeros((8, 12, 3), np.uint8)], "a frame of 12x8 in a movie of 10x8"),
])
def test_an_encoder_started_for_a_size_still_refuses_what_does_not_fit(tmp_path, frames, error):
    out = tmp_path / "movie.mp4"
    with pytest.raises(ValueError, match=error):
        encoding.write_mp4(frames, 24, str(out), (11, 9))  # odd sides lose their last row and column
    assert os.listdir(tmp_path) == []


def test_an_encoder_started_for_a_size_writes_the_same_movie(tmp_path):
    frames = [np.full((9, 11, 3), i * 20, np.uint8) for i in range(6)]
    encoding.write_mp4(frames, 12, str(tmp_path / "later.mp4"))
    encoding.write_mp4(iter(frames), 12, str(tmp_path / "at_once.mp4"), (11, 9))
    assert (tmp_path / "later.mp4").read_bytes() == (tmp_path / "at_once.mp4").read_bytes()


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the parent-death signal is Linux's")
def test_the_encoder_started_without_setpriv_writes_the_same_movie(tmp_path, monkeypatch):
    frames = [np.full((9, 11, 3), i * 20, np.uint8) for i in range(6)]
    encoding.write_mp4(frames, 12, str(tmp_path / "setpriv.mp4"))
    monkeypatch.setattr(encoding, "_setpriv", lambda: None)  # a system without it: the pre-exec hook
    command, how = encoding.quiet(["ffmpeg"])
    assert command == ["ffmpeg"] and "preexec_fn" in how
    encoding.write_mp4(frames, 12, str(tmp_path / "hook.mp4"))
    assert (tmp_path / "setpriv.mp4").read_bytes() == (tmp_path / "hook.mp4").read_bytes()


def test_write_mp4_replaces_an_older_movie_whole(tmp_path):
    out = tmp_path / "movie.mp4"
    out.write_bytes(b"an older movie")
    encoding.write_mp4([np.full((9, 11, 3), i * 20, np.uint8) for i in range(6)], 12, str(out))
    assert os.listdir(tmp_path) == ["movie.mp4"]
    assert probe(out)["nb_read_frames"] == "6"
