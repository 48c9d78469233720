import json

import cv2
import numpy as np
import pytest

import motion_interim as motion
import scene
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


def studied(tmp_path, objects, size=(200, 100)):
    path = tmp_path / "pic.png"
    (tmp_path / "pic.png.objects.json").write_text(json.dumps({"width": size[0], "height": size[1],
                                                                "objects": objects}))
    return str(path)


def study_entry(mask, parent=None):
    x0, y0, x1, y1 = scene.bbox(mask)
    return {"bbox": [x0, y0, x1 - x0, y1 - y0], "area": int(mask.sum()), "parent": parent,
            "mask": motion.encode_mask(mask[y0:y1, x0:x1])}


def test_found_objects_come_at_the_movie_size_with_their_parents(tmp_path):
    dog = rect(100, 200, 40, 50, 60, 80)
    ground = rect(100, 200, 0, 40, 200, 100)
    strip = rect(100, 200, 100, 90, 190, 95)
    path = studied(tmp_path, [study_entry(ground), study_entry(dog, 0), study_entry(strip, 0)])
    found = wp.found_objects(path, (50, 100))
    assert [f["parent"] for f in found] == [None, 0, 0]
    assert found[0]["mask"] is None and found[2]["mask"] is None
    assert found[1]["box"] == (20, 25, 30, 40) and found[1]["mask"].all()
    kept = scene.standing(found, [np.zeros((50, 100), bool)], 50, 100)  # its parent was not kept
    assert [k["box"] for k in kept] == [(17, 22, 33, 43)]


def test_a_picture_never_studied_has_no_found_objects(tmp_path):
    assert wp.found_objects(str(tmp_path / "pic.png"), (50, 100)) is None


@pytest.mark.parametrize("frame, video, max_side, out", [
    ((480, 854), (1080, 1920), 854, (854, 480)),   # a tall video from a wide preview: covered and cut
    ((854, 480), (1080, 1920), 854, (854, 480)),   # a tall preview already at its size
    ((480, 854), (0, 1920), 854, (480, 854)),      # no size chosen: the picture's own
    ((480, 854), (1920, 1080), 0, (1080, 1920)),   # a final is not held to 854
])
def test_video_size(frame, video, max_side, out):
    frames = [np.full((*frame, 3), 7, np.uint8)]
    got = wp.video_size(frames, *video, max_side)
    assert got[0].shape == (*out, 3)


def test_video_size_cuts_from_the_middle():
    frame = np.zeros((480, 854, 3), np.uint8)
    frame[:, 427 - 50:427 + 50] = 255
    got = wp.video_size([frame], 1080, 1920, 854)[0]
    assert got[:, 240].min() == 255 and got[:, 0].max() == 0


@pytest.mark.parametrize("request_, objects, words", [
    ({"prompt": "one two three four five six seven eight nine ten eleven twelve"}, [],
     "one two three four five six seven eight nine ten eleven twelve"),
    ({"prompt": " a dog ", "camera": {"orbit": -10}}, [{"name": "dog", "gait": "run"}, {"name": ""}],
     "a dog, dog running naturally to their new places, the camera slowly circles around, realistic, "),
    ({"camera": {"follow": 0.5}}, [{"gait": "run"}, {"gait": "walk"}],
     "the people and things in the picture walking naturally to their new places, the camera follows smoothly, "),
    ({}, [{}], "the people and things in the picture moving naturally to their new places, steady camera, "),
])
def test_scene_prompt(request_, objects, words):
    got = wp.scene_prompt(request_, objects)
    assert got.startswith(words)
    if len(words.split()) < 12:
        assert got.endswith("consistent faces, consistent lighting, sharp detail in every frame")
