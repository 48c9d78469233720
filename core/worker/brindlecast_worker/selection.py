"""Selection at a click, the study of a picture's objects, and reading that study back for a movie."""

import json
import math
import threading
import weakref

import cv2
import numpy as np

from . import loaders, memory, motion
from .pictures import inference, load_rgb


class Embedding:
    """The picture the selection predictor holds. It holds one: the embedding and the click that uses
    it must not interleave with another request's, so one click at a time."""

    def __init__(self):
        self.lock = threading.Lock()
        self._predictor = None  # a weak reference: a predictor let go takes its picture with it
        self._path = None
        self._size = None

    def size_for(self, predictor, path):
        """The picture's (width, height), embedded first when the predictor holds another. Call under lock."""
        if self._predictor is None or self._predictor() is not predictor or self._path != path:
            self._predictor = self._path = None
            img = load_rgb(path)
            with inference():
                predictor.set_image(img)
            self._predictor, self._path, self._size = weakref.ref(predictor), path, (img.shape[1], img.shape[0])
        return self._size


embedding = Embedding()


def _points(value):
    """[[x, y], ...] as (x, y) pairs of numbers; anything else gives none."""
    out = []
    for p in value if isinstance(value, list) else []:
        if isinstance(p, (list, tuple)) and len(p) >= 2:
            out.append((float(p[0]), float(p[1])))
    return out


def segment(req):
    """Three nested selections at a click: the whole thing, a part, a small part (largest first).

    `negative` (optional, [[x, y], ...]) names points that must stay out of the selection.
    """
    checkpoint, config, path = req["checkpoint"], req["config"], req["image_path"]
    clicks = [(float(req["x"]), float(req["y"]))]
    outside = _points(req.get("negative"))
    coords = np.array(clicks + outside, np.float32)
    labels = np.array([1] * len(clicks) + [0] * len(outside), np.int32)
    with embedding.lock:
        predictor = loaders.sam(checkpoint, config)
        width, height = embedding.size_for(predictor, path)
        with inference():
            masks, scores, _ = predictor.predict(point_coords=coords, point_labels=labels, multimask_output=True)
    masks = [np.asarray(m) > 0 for m in masks]
    areas = [int(m.sum()) for m in masks]
    order = sorted(range(len(masks)), key=lambda i: -areas[i])
    scores = [float(s) for s in np.asarray(scores).reshape(-1)]
    return {"masks": [motion.encode_mask(masks[i]) for i in order], "areas": [areas[i] for i in order],
            "scores": [scores[i] for i in order], "width": width, "height": height}


MAX_FOUND = 400
STUDY_PIXELS = 1_500_000


def _box_cut(small, cols, rows):
    """A found mask at full size, cut to its box: (x0, y0, cut) or None when empty.

    cols and rows give the working picture's column and row of every full-size one,
    so only the box is ever scaled up: hundreds of full-size masks would not fit.
    """
    ys = np.flatnonzero(small.any(axis=1))
    xs = np.flatnonzero(small.any(axis=0))
    if len(xs) == 0:
        return None
    c0, c1 = np.searchsorted(cols, [xs[0], xs[-1] + 1])
    r0, r1 = np.searchsorted(rows, [ys[0], ys[-1] + 1])
    cut = small[rows[r0:r1]][:, cols[c0:c1]]
    ys = np.flatnonzero(cut.any(axis=1))
    xs = np.flatnonzero(cut.any(axis=0))
    if len(xs) == 0:
        return None
    return int(c0 + xs[0]), int(r0 + ys[0]), cut[ys[0]:ys[-1] + 1, xs[0]:xs[-1] + 1]


def nest(found):
    """Each object's parent: the smallest larger one whose box holds it and whose mask covers 90% of it."""
    for i, o in enumerate(found):
        o["parent"] = None
        x0, y0, cut = o["cut"]
        x1, y1 = x0 + cut.shape[1], y0 + cut.shape[0]
        for j in range(i - 1, -1, -1):
            jx0, jy0, jcut = found[j]["cut"]
            if jx0 > x0 or jy0 > y0 or jx0 + jcut.shape[1] < x1 or jy0 + jcut.shape[0] < y1:
                continue
            both = np.count_nonzero(jcut[y0 - jy0:y1 - jy0, x0 - jx0:x1 - jx0] & cut)
            if both >= 0.9 * o["area"]:
                o["parent"] = j
                break


def analyze(req):
    """Every object of the picture, largest first, each with its mask cut to its box and its parent."""
    generator = loaders.member_of("sam2.automatic_mask_generator", "SAM2AutomaticMaskGenerator",
                                  "the selection model")
    with embedding.lock:
        predictor = loaders.sam(req["checkpoint"], req["config"])
    img = load_rgb(req["image_path"])
    h, w = img.shape[:2]
    f = min(1.0, math.sqrt(STUDY_PIXELS / (w * h)))
    work = img if f >= 1 else cv2.resize(img, (round(w * f), round(h * f)), interpolation=cv2.INTER_LANCZOS4)
    batch = 128 if memory.models.device == "cuda" else 32
    finder = generator(predictor.model, points_per_side=32, points_per_batch=batch,
                       pred_iou_thresh=0.7, stability_score_thresh=0.88,
                       min_mask_region_area=int(60 * f * f) + 1, multimask_output=True)
    with inference():
        masks = finder.generate(work)
    masks = sorted(masks, key=lambda m: -m["area"])[:MAX_FOUND]
    sh, sw = work.shape[:2]
    cols, rows = np.arange(w) * sw // w, np.arange(h) * sh // h
    found = []
    for m in masks:
        boxed = _box_cut(np.asarray(m["segmentation"]).astype(bool), cols, rows)
        m["segmentation"] = None  # let each full mask go as soon as it is cut
        if boxed is None:
            continue
        found.append({"cut": boxed, "area": int(np.count_nonzero(boxed[2])),
                      "score": round(float(m["predicted_iou"]), 3)})
    nest(found)
    objects = []
    for i, o in enumerate(found):
        x0, y0, cut = o["cut"]
        objects.append({"id": i, "bbox": [x0, y0, cut.shape[1], cut.shape[0]], "area": o["area"],
                        "score": o["score"], "mask": motion.encode_mask(cut), "parent": o["parent"]})
    return {"width": w, "height": h, "objects": objects}


def _study(path):
    """The saved study, or None when there is none or it is damaged (as the server takes it: a file that
    is not a JSON object, or that lacks the picture's size, is no study)."""
    try:
        with open(path, encoding="utf-8") as f:
            study = json.load(f)
    except (OSError, ValueError):  # none, unreadable, not text or not JSON
        return None
    if not isinstance(study, dict):
        return None
    size = study.get("width"), study.get("height")
    if not all(isinstance(v, int) and not isinstance(v, bool) and v > 0 for v in size):
        return None
    return study


def found_objects(image_path, shape):
    """The objects found when the picture was studied, at the movie's size; None if it never was.

    Each mask comes cut to its box at the movie's size (its "box"), so that hundreds of them stay
    small. Objects that can never stand in front (specks, big areas, flat strips) keep only their
    parent, so that parent indexes stay right.
    """
    study = _study(image_path + ".objects.json")
    if study is None:
        return None
    big_w, big_h = study["width"], study["height"]
    h, w = shape[:2]
    # the nearest-neighbour source column and row of every movie column and row
    cols = np.arange(w) * big_w // w
    rows = np.arange(h) * big_h // h
    found = []
    for o in study.get("objects") or []:
        parent = o.get("parent")
        x, y, bw, bh = (int(v) for v in o["bbox"])
        area = o.get("area") or 0
        if area < 0.0005 * big_w * big_h or area > 0.15 * big_w * big_h or bw > 3.5 * bh:
            found.append({"mask": None, "parent": parent})
            continue
        mask = motion.decode_mask(o.get("mask"), (bh, bw))
        c0, c1 = np.searchsorted(cols, [x, x + bw])
        r0, r1 = np.searchsorted(rows, [y, y + bh])
        if mask is None or c0 >= c1 or r0 >= r1:
            found.append({"mask": None, "parent": parent})
            continue
        cut = mask[rows[r0:r1] - y][:, cols[c0:c1] - x]
        found.append({"mask": cut, "box": (int(c0), int(r0), int(c1), int(r1)), "parent": parent})
    return found
