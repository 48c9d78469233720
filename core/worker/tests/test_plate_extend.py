"""Plate and extend without models: what the fill may touch and the extended canvas."""

import cv2
import numpy as np
import pytest

from brindlecast_worker import fill, motion
from scenes import ellipse, paint, picture, rect


def test_the_plate_changes_only_what_lies_behind_the_masks():
    h, w = 120, 160
    img = picture(h, w)
    a, b = ellipse(h, w, 40, 60, 15, 25), rect(h, w, 100, 30, 130, 90)
    paint(img, a, (255, 0, 0))
    paint(img, b, (0, 255, 0))
    plate = fill.plate_picture(img, [motion.encode_mask(a), "", motion.encode_mask(b)], motion.fill_behind)
    # the fill grows the hole by a pixel or two, never further
    near = cv2.dilate((a | b).astype(np.uint8), np.ones((5, 5), np.uint8)) > 0
    assert np.array_equal(plate[~near], img[~near])
    assert (plate[a][:, 0] < 200).all() and (plate[b][:, 1] < 200).all()  # the objects are gone


@pytest.mark.parametrize("picture_size, video, canvas, x0, y0", [
    ((1000, 1000), (1920, 1080), (1778, 1000), 389, 0),    # 389 new columns left, 389 right
    ((1920, 1080), (1080, 1920), (1920, 3413), 0, 1166),   # 1166 new rows above, 1167 below
    ((640, 360), (1920, 1080), (640, 360), 0, 0),          # the same shape: nothing new
    ((1000, 1000), (1080, 1080), (1000, 1000), 0, 0),
])
def test_extend_geometry(picture_size, video, canvas, x0, y0):
    assert fill.extend_canvas(*picture_size, *video) == (*canvas, x0, y0)


def test_extend_mirrors_the_picture_into_the_new_sides():
    img = picture(30, 40)
    canvas, hole = fill.extend_sides(img, 1920, 1080)
    assert canvas.shape == (30, 53, 3)
    assert np.array_equal(canvas[:, 6:46], img)
    assert np.array_equal(canvas[:, 5], img[:, 1])  # the edge column is not repeated
    assert np.array_equal(canvas[:, 46], img[:, -2])
    assert hole[:, :6].all() and hole[:, 46:].all() and not hole[:, 6:46].any()


def test_extend_refuses_a_canvas_too_big_to_hold():
    tall = np.zeros((9000, 100, 3), np.uint8)
    with pytest.raises(ValueError, match="would be 16000x9000 pixels, more than the 64 megapixels"):
        fill.extend_sides(tall, 1920, 1080)
