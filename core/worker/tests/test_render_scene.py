import json
import threading
import time

import numpy as np
import pytest

import motion_interim as motion
import scene
import worker_parts as wp
from scenes import rect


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


def test_ahead_gives_every_frame_in_order():
    assert list(wp.ahead(iter(range(50)), depth=2)) == list(range(50))


def test_ahead_hands_a_failure_to_the_writer():
    def frames():
        yield 1
        raise InterruptedError("cancelled")
    got = wp.ahead(frames())
    assert next(got) == 1
    with pytest.raises(InterruptedError, match="cancelled"):
        next(got)


def test_ahead_stops_making_when_the_writer_gives_up():
    made = []

    def frames():
        for i in range(1000):
            made.append(i)
            yield i
    got = wp.ahead(frames(), depth=2)
    next(got)
    got.close()  # the writer failed: the maker must end, not hang on a full queue
    count = len(made)
    time.sleep(0.3)
    assert len(made) == count < 10
    assert threading.active_count() == 1
