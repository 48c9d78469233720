"""Selection at a click and object finding, with stand-in predictors and mask generators in the model table."""

import base64
import sys
import threading
import time
import types

import cv2
import numpy as np
import pytest

from brindlecast_worker import loaders, memory, motion, selection
from helpers import clean_state, save_picture

CHECKPOINT = "/models/sam2.1-small/sam2.1_hiera_small.pt"
CONFIG = "configs/sam2.1/sam2.1_hiera_s.yaml"


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


def square_picture(folder, name, colour, x0, y0, side, size=(80, 60)):
    img = np.full((size[1], size[0], 3), 200, np.uint8)
    img[y0:y0 + side, x0:x0 + side] = colour
    return save_picture(folder, name, img), img


class StandInPredictor:
    """Answers three masks made from the embedded picture: the masks tell which picture was used."""

    def __init__(self, embed_pause=0.0):
        self.embedded = []
        self.image = None
        self.pause = embed_pause
        self.model = object()

    def set_image(self, image):
        assert image.dtype == np.uint8 and image.ndim == 3 and image.shape[2] == 3
        self.image = None
        time.sleep(self.pause)
        self.image = image
        self.embedded.append(image.shape)

    def predict(self, point_coords, point_labels, multimask_output):
        self.asked = (point_coords.tolist(), point_labels.tolist())
        assert multimask_output is True and point_coords.dtype == np.float32
        time.sleep(self.pause)
        dark = self.image.sum(axis=2) < 300
        half = dark.copy()
        half[: dark.shape[0] // 2] = False
        one = np.zeros_like(dark)
        one[int(point_coords[0][1]), int(point_coords[0][0])] = True
        # small, whole, part: not in size order
        return np.stack([one, dark, half]).astype(np.float32), np.array([0.5, 0.9, 0.7]), None


def segment(req=None, **more):
    return selection.segment(dict({"checkpoint": CHECKPOINT, "config": CONFIG}, **(req or {}), **more))


def test_a_click_answers_three_masks_largest_first_with_their_scores(tmp_path):
    path, img = square_picture(tmp_path, "a.png", (10, 10, 10), 20, 10, 30)
    predictor = memory.models.put(("sam", CHECKPOINT), StandInPredictor())
    reply = segment(image_path=path, x=25.5, y=30)
    assert predictor.asked == ([[25.5, 30.0]], [1])
    assert (reply["width"], reply["height"]) == (80, 60)
    assert reply["areas"] == [900, 300, 1] and reply["scores"] == [0.9, 0.7, 0.5]
    whole = motion.decode_mask(reply["masks"][0], img.shape)
    assert whole.sum() == 900 and whole[10:40, 20:50].all()


def test_points_to_leave_out_are_negative_points(tmp_path):
    path, _ = square_picture(tmp_path, "a.png", (10, 10, 10), 20, 10, 30)
    predictor = memory.models.put(("sam", CHECKPOINT), StandInPredictor())
    segment(image_path=path, x=25, y=30, negative=[[40, 12], [45.5, 20], "junk"])
    assert predictor.asked == ([[25.0, 30.0], [40.0, 12.0], [45.5, 20.0]], [1, 0, 0])


def test_the_picture_is_embedded_once_for_many_clicks(tmp_path):
    a, _ = square_picture(tmp_path, "a.png", (10, 10, 10), 20, 10, 30)
    b, _ = square_picture(tmp_path, "b.png", (10, 10, 10), 5, 5, 10, size=(40, 30))
    predictor = memory.models.put(("sam", CHECKPOINT), StandInPredictor())
    for x in (21, 22, 23):
        segment(image_path=a, x=x, y=20)
    assert predictor.embedded == [(60, 80, 3)]
    assert segment(image_path=b, x=6, y=6)["width"] == 40
    assert predictor.embedded == [(60, 80, 3), (30, 40, 3)]


def test_clicks_on_two_pictures_at_once_never_get_the_other_pictures_masks(tmp_path):
    a, _ = square_picture(tmp_path, "a.png", (10, 10, 10), 0, 0, 10)      # 100 dark pixels
    b, _ = square_picture(tmp_path, "b.png", (10, 10, 10), 0, 0, 20)      # 400 dark pixels
    memory.models.put(("sam", CHECKPOINT), StandInPredictor(embed_pause=0.05))
    answers, failures = [], []

    def click(path, want):
        try:
            for _ in range(4):
                answers.append((segment(image_path=path, x=1, y=1)["areas"][0], want))
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=click, args=(p, n)) for p, n in ((a, 100), (b, 400))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert len(answers) == 8 and all(got == want for got, want in answers)


def test_another_checkpoint_replaces_the_loaded_one_and_its_picture(tmp_path, monkeypatch):
    import torch

    path, _ = square_picture(tmp_path, "a.png", (10, 10, 10), 20, 10, 30)
    memory.models.put(("sam", CHECKPOINT), StandInPredictor())
    segment(image_path=path, x=25, y=20)
    other = "/models/sam2.1-large/sam2.1_hiera_large.pt"
    fresh = StandInPredictor()
    model = types.SimpleNamespace(load_state_dict=lambda state: None, eval=lambda: None)
    monkeypatch.setattr(loaders, "member_of", lambda module, name, what: {
        "build_sam2": lambda config, ckpt, device: model, "SAM2ImagePredictor": lambda m: fresh}[name])
    monkeypatch.setattr(loaders, "_loading", lambda what, path, load, is_file=False: load())
    monkeypatch.setattr(torch, "load", lambda *a, **kw: {"model": {}})
    selection.segment({"checkpoint": other, "config": "configs/sam2.1/sam2.1_hiera_l.yaml", "image_path": path,
                       "x": 25, "y": 20})
    assert memory.models.keys() == [("sam", other)] and fresh.embedded == [(60, 80, 3)]


# ---- object finding

class StandInGenerator:
    """The automatic mask generator: checks its settings and the working picture, answers given masks."""

    expected = {}
    answer = []

    def __init__(self, model, **settings):
        assert model is memory.models.get(("sam", CHECKPOINT)).model
        assert settings == self.expected, settings

    def generate(self, image):
        assert image.shape[:2] == self.working
        return [dict(m) for m in self.answer]


@pytest.fixture
def finder(monkeypatch):
    monkeypatch.setitem(sys.modules, "sam2", types.ModuleType("sam2"))
    module = types.ModuleType("sam2.automatic_mask_generator")
    module.SAM2AutomaticMaskGenerator = StandInGenerator
    monkeypatch.setitem(sys.modules, "sam2.automatic_mask_generator", module)
    memory.models.put(("sam", CHECKPOINT), StandInPredictor())

    def use(working, smallest, answer):
        StandInGenerator.working = working
        StandInGenerator.expected = dict(points_per_side=32, points_per_batch=32, pred_iou_thresh=0.7,
                                         stability_score_thresh=0.88, min_mask_region_area=smallest,
                                         multimask_output=True)
        StandInGenerator.answer = answer
    return use


def found(h, w, x0, y0, x1, y1, area=None, iou=0.9):
    m = np.zeros((h, w), bool)
    m[y0:y1, x0:x1] = True
    return {"segmentation": m, "area": area if area is not None else int(m.sum()), "predicted_iou": iou}


def analyze(path):
    return selection.analyze({"image_path": path, "checkpoint": CHECKPOINT, "config": CONFIG})


def test_a_big_picture_is_studied_at_about_one_and_a_half_megapixels(tmp_path, finder):
    path = save_picture(tmp_path, "big.png", np.zeros((1500, 2000, 3), np.uint8))
    finder((1061, 1414), 31, [found(1061, 1414, 100, 200, 300, 400, iou=0.87654)])
    reply = analyze(path)
    assert (reply["width"], reply["height"]) == (2000, 1500)
    (o,) = reply["objects"]
    # columns 100..299 of 1414 are columns 142..424 of 2000 (nearest neighbour)
    assert o["bbox"] == [142, 283, 283, 283] and o["area"] == 283 * 283
    assert o["score"] == 0.877 and o["parent"] is None and o["id"] == 0
    assert motion.decode_mask(o["mask"], (283, 283)).all()
    assert cv2.imdecode(np.frombuffer(base64.b64decode(o["mask"].split(",")[1]), np.uint8),
                        cv2.IMREAD_UNCHANGED).shape == (283, 283)


def test_objects_are_sorted_largest_first_capped_and_empty_ones_take_no_id(tmp_path, finder):
    path = save_picture(tmp_path, "p.png", np.zeros((100, 100, 3), np.uint8))
    masks = [found(100, 100, 0, 0, 1, 1 + i % 50, area=i) for i in range(405)]
    masks.insert(3, found(100, 100, 0, 0, 0, 0, area=10_000))  # the largest by the generator's count, but empty
    finder((100, 100), 61, masks)
    objects = analyze(path)["objects"]
    assert len(objects) == 399  # the first 400 by area, less the empty one
    assert [o["id"] for o in objects] == list(range(399))
    assert objects[0]["bbox"] == [0, 0, 1, 1 + 404 % 50]


@pytest.mark.parametrize("inner, uncovered, parent", [
    ((20, 20, 30, 30), 0, 1),     # inside two: the smaller one holds it
    ((20, 20, 30, 30), 10, 1),    # covered 90% by the nearer one
    ((20, 20, 30, 30), 11, 0),    # covered 89%: the bigger one
    ((5, 20, 15, 30), 0, 0),      # pokes out of the nearer one's box by one pixel
])
def test_nesting(tmp_path, finder, inner, uncovered, parent):
    path = save_picture(tmp_path, "p.png", np.zeros((100, 100, 3), np.uint8))
    big = found(100, 100, 0, 0, 100, 100)
    mid = found(100, 100, 6, 6, 60, 60)
    x0, y0, x1, y1 = inner
    small = found(100, 100, x0, y0, x1, y1)
    ys, xs = np.mgrid[y0:y1, x0:x1]
    mid["segmentation"][ys.ravel()[:uncovered], xs.ravel()[:uncovered]] = False
    finder((100, 100), 61, [big, mid, small])
    objects = analyze(path)["objects"]
    assert [o["parent"] for o in objects] == [None, 0, parent]
