"""The real worker process with tiny models of the real architectures (random weights) run by the real
model packages: every model route over its HTTP, with the reply shapes."""

import base64
import io

import numpy as np
import pytest
from PIL import Image

from brindlecast_worker import motion
from helpers import probe, read_frames, save_picture, start_worker

GREY, RED, BLUE = (200, 200, 200), (200, 30, 30), (30, 30, 200)
# Real models on a CPU: a bound for a slow machine, not a speed goal.
SLOW = 900


def ask(served, path, body):
    return served.post(path, body, timeout=SLOW)


def decode_picture(url):
    return np.array(Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))).convert("RGB"))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    w = start_worker(tmp_path_factory.mktemp("real-worker"))
    yield w
    w.stop()


@pytest.fixture(scope="module")
def shapes(tmp_path_factory):
    """200 x 150, grey, a red box (x 30..89, y 40..119) and a blue square (x 120..169, y 20..69)."""
    img = np.full((150, 200, 3), GREY, np.uint8)
    img[40:120, 30:90] = RED
    img[20:70, 120:170] = BLUE
    red = np.zeros(img.shape[:2], bool)
    red[40:120, 30:90] = True
    return {"path": save_picture(tmp_path_factory.mktemp("pictures"), "shapes.png", img), "img": img, "red": red}


def selection(models):
    return {"checkpoint": str(models / "sam2.1-small" / "sam2.1_hiera_small.pt"),
            "config": "configs/sam2.1/sam2.1_hiera_s.yaml"}


def test_segment_answers_three_masks_largest_first(served, models, shapes):
    status, reply = ask(served, "/segment", dict(selection(models), image_path=shapes["path"], x=60.0, y=100.0))
    assert status == 200
    assert (reply["width"], reply["height"]) == (200, 150)
    assert reply["areas"] == sorted(reply["areas"], reverse=True) and len(reply["scores"]) == 3
    masks = [motion.decode_mask(m, (150, 200)) for m in reply["masks"]]
    assert [int(m.sum()) for m in masks] == reply["areas"]


def test_analyze_answers_the_objects_largest_first_each_cut_to_its_box(served, models, shapes):
    status, reply = ask(served, "/analyze", dict(selection(models), image_path=shapes["path"]))
    assert status == 200
    assert (reply["width"], reply["height"]) == (200, 150)
    objects = reply["objects"]
    assert objects and [o["id"] for o in objects] == list(range(len(objects)))
    assert [o["area"] for o in objects] == sorted((o["area"] for o in objects), reverse=True)
    for o in objects:
        x, y, w, h = o["bbox"]
        assert 0 <= x and x + w <= 200 and 0 <= y and y + h <= 150
        assert Image.open(io.BytesIO(base64.b64decode(o["mask"].split(",")[1]))).size == (w, h)
        assert int(motion.decode_mask(o["mask"], (h, w)).sum()) == o["area"]
        assert o["parent"] is None or o["parent"] < o["id"]


def test_plate_with_the_fill_model_paints_only_behind_the_mask(served, models, shapes):
    status, reply = ask(served, "/plate", {"image_path": shapes["path"], "masks": [motion.encode_mask(shapes["red"])],
                                           "fill_model": str(models / "big-lama" / "big-lama.pt")})
    assert status == 200 and reply["plate"].startswith("data:image/jpeg;base64,")
    plate = decode_picture(reply["plate"]).astype(int)
    inside = plate[50:110, 40:80]
    assert np.abs(inside - RED).mean() > 30  # painted over
    far = plate[130:, 100:]
    assert np.abs(far - GREY).max() < 8  # JPEG, else unchanged


def test_extend_with_the_picture_model_asks_the_place_once(served, models, shapes):
    req = {"image_path": shapes["path"], "width": 1920, "height": 1080,
           "image_model": str(models / "z-image-turbo"), "image_kind": "zimage",
           "director_model": str(models / "qwen3-vl-4b"), "director_kind": "qwen-vl"}
    for _ in range(2):
        status, reply = ask(served, "/extend", req)
        assert status == 200 and reply["painted"] == "z-image"
    picture = decode_picture(reply["picture"])
    assert picture.shape == (150, 267, 3)
    assert np.array_equal(picture[:, 33 + 20:33 + 180], shapes["img"][:, 20:180])  # the picture stays
    # the model's answer is the place's words, asked once
    assert served.log().count("worker: extending; the place: 'Here is the plan: {\"subject\": \"the red box\"") == 2


def test_a_picture_from_words(served, models, tmp_path):
    out = tmp_path / "picture.png"
    req = {"id": "words", "kind": "image", "prompt": "a plain wall", "width": 330, "height": 200,
           "image_model": str(models / "z-image-turbo"), "image_kind": "zimage", "output_path": str(out)}
    assert ask(served, "/render", req) == (200, {"ok": True, "width": 320, "height": 192})
    assert Image.open(out).size == (320, 192)
    assert ask(served, "/progress", {"id": "words"}) == (200, {"progress": 1, "message": "done"})
    assert "worker: picture 320x192, 9 steps in " in served.log()


def test_direct_answers_a_plan(served, models, shapes):
    req = {"image_path": shapes["path"], "mask": motion.encode_mask(shapes["red"]), "path": [[60, 80], [150, 100]],
           "director_model": str(models / "qwen3-vl-4b"), "gait": "jog", "words": "the red box"}
    status, plan = ask(served, "/direct", req)
    assert status == 200
    assert list(plan) == ["subject", "action", "prompt", "gait", "mode", "notes"]
    # the model's gait is none of the render's, its mode "stretch it", its notes null
    assert plan["subject"] == "the red box" and plan["gait"] == "jog" and plan["mode"] == "stretch"
    assert plan["notes"] == ""


def test_a_broken_model_file_says_what_to_do(served, shapes, tmp_path):
    broken = tmp_path / "big-lama"
    broken.mkdir()
    (broken / "big-lama.pt").write_bytes(b"not a network")
    status, reply = ask(served, "/plate", {"image_path": shapes["path"], "masks": [motion.encode_mask(shapes["red"])],
                                           "fill_model": str(broken / "big-lama.pt")})
    assert status == 500
    error = reply["error"]
    assert error.startswith("ModelError: the fill model (big-lama) could not be loaded (")
    assert error.endswith("): repair it from the Models screen or with `brindlecast reinstall big-lama`")
    assert " at 0x" not in error


def scene_objects(shapes):
    return [{"mask": motion.encode_mask(shapes["red"]), "parent_mask": "", "end": {"dx": 40, "dy": 5},
             "gait": "walk", "name": "a red box"}]


@pytest.mark.parametrize("seconds, frames, realism", [(0.5, 12, None), (0.5, 12, 0)])
def test_final_scenes_with_the_video_and_fill_models(served, models, shapes, tmp_path, seconds, frames, realism):
    out = tmp_path / "scene.mp4"
    req = {"id": f"final-scene-{realism}", "mode": "scene", "quality": "final", "image_path": shapes["path"],
           "output_path": str(out), "objects": scene_objects(shapes), "frames": frames, "seconds": seconds,
           "video_model": str(models / "wan2.2-ti2v-5b"), "video_kind": "wan", "steps": 6,
           "fill_model": str(models / "big-lama" / "big-lama.pt")}
    if realism is not None:
        req["realism"] = realism
    filmed = "worker: piece 1/1 1088x832 17 frames, strength 0.88: frame check median"
    before = served.log().count(filmed)
    assert ask(served, "/render", req) == (200, {"ok": True})
    assert probe(out)["nb_read_frames"] == str(frames)
    assert served.log().count(filmed) == before + (realism is None)  # realism 0: the layered movie


def test_a_final_move_with_the_video_model(served, models, shapes, tmp_path):
    out = tmp_path / "move.mp4"
    req = {"id": "final-move", "mode": "move", "quality": "final", "image_path": shapes["path"],
           "output_path": str(out), "mask": motion.encode_mask(shapes["red"]), "path": [[60, 80], [150, 90]],
           "frames": 30, "seconds": 2, "gait": "walk", "prompt": "a red box", "steps": 4,
           "video_model": str(models / "wan2.2-ti2v-5b"), "director_model": str(models / "qwen3-vl-4b")}
    assert ask(served, "/render", req) == (200, {"ok": True})
    assert probe(out)["nb_read_frames"] == "30"
    reply = ask(served, "/progress", {"id": "final-move"})[1]
    assert reply["message"] == "done" and reply["plan"]["subject"] == "the red box"


@pytest.fixture(scope="module")
def phone_photo(tmp_path_factory):
    """A portrait photo as phones store it: landscape pixels and EXIF orientation 6 (turn right to show).

    Shown, it is 152 x 200 with a red box at x 32..95, y 48..127 on grey; every shape lies on whole
    8 x 8 blocks, so the JPEG keeps each one a single colour.
    """
    shown = np.full((200, 152, 3), GREY, np.uint8)
    shown[48:128, 32:96] = RED
    red = np.zeros(shown.shape[:2], bool)
    red[48:128, 32:96] = True
    exif = Image.Exif()
    exif[0x0112] = 6
    path = tmp_path_factory.mktemp("pictures") / "phone.jpg"
    Image.fromarray(np.rot90(shown)).save(path, "JPEG", quality=100, subsampling=0, exif=exif.tobytes())
    with Image.open(path) as stored:
        assert stored.size == (200, 152)
    return {"path": str(path), "red": red}


def test_a_phone_photo_is_studied_selected_and_filmed_upright(served, models, phone_photo, tmp_path):
    path, red = phone_photo["path"], phone_photo["red"]
    status, study = ask(served, "/analyze", dict(selection(models), image_path=path))
    assert status == 200 and (study["width"], study["height"]) == (152, 200)
    assert all(o["bbox"][0] + o["bbox"][2] <= 152 and o["bbox"][1] + o["bbox"][3] <= 200 for o in study["objects"])

    status, picked = ask(served, "/segment", dict(selection(models), image_path=path, x=60.0, y=110.0))
    assert status == 200 and (picked["width"], picked["height"]) == (152, 200)
    assert motion.decode_mask(picked["masks"][0], (200, 152)) is not None

    out = tmp_path / "phone.mp4"
    req = {"id": "phone", "mode": "scene", "quality": "preview", "image_path": path, "output_path": str(out),
           "objects": [{"mask": motion.encode_mask(red), "end": {"dx": 40, "dy": 0}}], "frames": 6, "seconds": 1}
    assert ask(served, "/render", req) == (200, {"ok": True})
    first, *_, last = read_frames(out)
    assert first.shape == (200, 152, 3)
    assert np.abs(first[60:120, 40:90].astype(int) - RED).max() < 30  # the box where it is shown
    assert np.abs(last[60:120, 80:130].astype(int) - RED).max() < 30  # and 40 to the right at the end
