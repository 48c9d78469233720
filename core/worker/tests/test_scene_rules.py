"""The scene rules that the page's stage shares with the worker, on the cases both are checked on
(tests/geometry/scene_rules.json; the page's side is core/page/tests/geometry.test.js)."""

import json
import pathlib

import cv2
import numpy as np
import pytest

from brindlecast_worker import renders, scene, stage

RULES = json.loads((pathlib.Path(__file__).resolve().parents[3] / "tests/geometry/scene_rules.json").read_text())


@pytest.mark.parametrize("case", RULES["naturalTurn"], ids=lambda c: f"{c['yaw']}@{c['distortion']}")
def test_natural_turn(case):
    shown, mirrored = stage.natural_turn(case["yaw"], case["distortion"])
    assert shown == pytest.approx(case["shown"]) and mirrored == case["mirrored"]


@pytest.mark.parametrize("case", RULES["groundDepth"], ids=lambda c: f"{c['foot']}of{c['h']}")
def test_ground_depth(case):
    assert stage.ground_depth(case["foot"], case["h"]) == pytest.approx(case["depth"])


def _page_placement(case, f):
    """The worker's matrix for the page's moved object: the turn, the tilt limit and size over depth."""
    end, d = case["end"], case["distortion"] / 100
    yaw, mirrored = stage.natural_turn(end["yaw"], d)
    limit = 20 + 70 * d
    pitch = min(limit, max(-limit, end["pitch"]))
    return stage.placement(case["anchor"], end["dx"], end["dy"], end["rot"], end["scale"] / end["depth"],
                           yaw, pitch, f, mirrored=mirrored)


@pytest.mark.parametrize("case", RULES["placement"], ids=lambda c: json.dumps(c["end"]) + f"@{c['distortion']}")
def test_the_page_placement_is_the_card_near_its_anchor(case):
    # The page draws an affine card: where the anchor goes and how the card is turned, scaled and
    # squeezed around it must be the worker's; only the perspective away from the anchor differs.
    m = _page_placement(case, RULES["placementFocal"])
    a, b, c, d, e, f = case["matrix"]

    def at(x, y):
        p = m @ [x, y, 1.0]
        return p[:2] / p[2]

    ax, ay = case["anchor"]
    assert at(ax, ay) == pytest.approx([a * ax + c * ay + e, b * ax + d * ay + f], abs=1e-4)
    step = 1e-3
    jx = (at(ax + step, ay) - at(ax - step, ay)) / (2 * step)
    jy = (at(ax, ay + step) - at(ax, ay - step)) / (2 * step)
    assert [*jx, *jy] == pytest.approx([a, b, c, d], abs=1e-4)


def _box_mask(h, w, rect):
    x, y, bw, bh = rect
    mask = np.zeros((h, w), bool)
    mask[y:y + bh, x:x + bw] = True
    return mask


@pytest.mark.parametrize("case", RULES["standing"], ids=lambda c: c["what"])
def test_standing(case):
    h, w = case["h"], case["w"]
    found = [{"mask": np.ones((o["rect"][3], o["rect"][2]), bool),
              "box": (o["rect"][0], o["rect"][1], o["rect"][0] + o["rect"][2], o["rect"][1] + o["rect"][3]),
              "parent": o["parent"]} for o in case["found"]]
    moved = [_box_mask(h, w, r) for r in case["moved"]]
    got = [(s["box"], s["z"]) for s in stage.standing(found, moved, h, w)]

    def grown(i):
        x, y, bw, bh = case["found"][i]["rect"]
        return (max(0, x - 3), max(0, y - 3), min(w, x + bw + 3), min(h, y + bh + 3))

    assert [g[0] for g in got] == [grown(i) for i in case["kept"]]
    assert [g[1] for g in got] == pytest.approx(case["z"])


@pytest.mark.parametrize("case", RULES["drawOrder"], ids=lambda c: c["what"])
def test_draw_order(case):
    layers = [{"z": m["z"], "box": tuple(m["box"])} for m in case["moved"]]
    kept = [{"z": k["z"], "box": tuple(k["box"])} for k in case["kept"]]
    order = []
    for d in scene.in_front(layers, kept, (0, 0)):
        order.append(["kept", next(i for i, k in enumerate(kept) if k is d["kept"])] if "kept" in d
                     else ["moved", next(i for i, lay in enumerate(layers) if lay is d)])
    assert order == case["order"]


@pytest.mark.parametrize("case", [c for c in RULES["frame"] if "crop" not in c],
                         ids=lambda c: f"{c['w']}x{c['h']}in{c['W']}x{c['H']}")
def test_the_movie_shows_the_page_frame(case):
    # Each pixel holds its own picture position, so the movie's first and last columns and rows
    # tell which part of the picture it shows.
    w, h = case["w"], case["h"]
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    frame = cv2.merge([xs + 0.5, ys + 0.5])
    out = list(renders.video_size([frame], case["W"], case["H"]))[0]
    assert out.shape[:2] == (case["H"], case["W"])
    x, y, fw, fh = case["rect"]
    half = fw / case["W"] / 2  # half an output pixel, in picture pixels
    assert float(out[case["H"] // 2, 0, 0]) - half == pytest.approx(x, abs=1.5)
    assert float(out[case["H"] // 2, -1, 0]) + half == pytest.approx(x + fw, abs=1.5)
    assert float(out[0, case["W"] // 2, 1]) - half == pytest.approx(y, abs=1.5)
    assert float(out[-1, case["W"] // 2, 1]) + half == pytest.approx(y + fh, abs=1.5)
