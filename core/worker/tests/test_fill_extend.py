import cv2
import numpy as np
import pytest

import motion_interim as motion
import worker_parts as wp
from scenes import ellipse, paint, picture, rect

H, W = 120, 160


def test_the_plate_changes_only_what_lies_behind_the_masks():
    img = picture(H, W)
    a, b = ellipse(H, W, 40, 60, 15, 25), rect(H, W, 100, 30, 130, 90)
    paint(img, a, (255, 0, 0))
    paint(img, b, (0, 255, 0))
    plate = wp.plate_picture(img, [motion.encode_mask(a), motion.encode_mask(b)], motion.fill_behind)
    near = cv2.dilate((a | b).astype(np.uint8), np.ones((5, 5), np.uint8)) > 0
    assert np.array_equal(plate[~near], img[~near])
    assert (plate[a][:, 0] < 200).all() and (plate[b][:, 1] < 200).all()  # the objects are gone


def test_a_plate_without_masks_is_the_picture():
    img = picture(H, W)
    fills = []
    for masks in ([], ["", None, motion.encode_mask(np.zeros((H, W), bool))]):
        assert wp.plate_picture(img, masks, lambda im, hole: fills.append(hole)) is img
    assert fills == []


def test_the_plate_uses_only_the_first_twelve_masks():
    img = picture(H, W)
    masks = [motion.encode_mask(rect(H, W, 10 * i, 0, 10 * i + 5, 5)) for i in range(13)]
    holes = []
    wp.plate_picture(img, masks, lambda im, hole: holes.append(hole) or im)
    assert holes[0][0, :120].any() and not holes[0][:, 120:].any()


@pytest.mark.parametrize("picture_size, video, canvas, x0, y0", [
    ((1000, 1000), (1920, 1080), (1778, 1000), 389, 0),
    ((1920, 1080), (1080, 1920), (1920, 3413), 0, 1166),  # 1166 rows above, 1167 below
    ((640, 360), (1920, 1080), (640, 360), 0, 0),
    ((1000, 1000), (1080, 1080), (1000, 1000), 0, 0),
])
def test_extend_geometry(picture_size, video, canvas, x0, y0):
    assert wp.extend_canvas(*picture_size, *video) == (*canvas, x0, y0)


def test_extend_mirrors_the_picture_into_the_new_sides():
    img = picture(30, 40)
    canvas, hole = wp.extend_sides(img, 1920, 1080)
    assert canvas.shape == (30, 53, 3)
    assert np.array_equal(canvas[:, 6:46], img)
    assert np.array_equal(canvas[:, 5], img[:, 1])  # the edge pixel is not repeated
    assert hole[:, :6].all() and hole[:, 46:].all() and not hole[:, 6:46].any()


def test_extend_to_the_same_shape_paints_nothing():
    img = picture(36, 64)
    canvas, hole = wp.extend_sides(img, 1920, 1080)
    assert canvas is img and hole is None


def test_extend_refuses_a_canvas_too_big_to_hold():
    tall = np.zeros((9000, 100, 3), np.uint8)
    with pytest.raises(ValueError, match="16000x9000 pixels, more than the 64 megapixels"):
        wp.extend_sides(tall, 1920, 1080)
