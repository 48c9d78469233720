"""The understanding model: the picture it sees, the question, reading its answer into a plan."""

import numpy as np
import pytest

from brindlecast_worker import memory, motion, server
from brindlecast_worker.director import (LEVELS, ORANGE, arrow_start, direct_question, overlay, parse_json, plan,
                                         plan_from)
from helpers import clean_state, save_picture
from test_pictures import StandInDirector


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


def grey(h, w):
    return np.full((h, w, 3), 100, np.uint8)


def test_the_overlay_on_a_full_hd_picture():
    img = grey(1080, 1920)
    mask = np.zeros((1080, 1920), bool)
    mask[400:600, 400:600] = True
    # the points within 84 pixels of the end are skipped: the head starts at (1000, 500)
    path = [[500, 500], [1000, 500], [1100, 500], [1150, 500]]
    out = overlay(img, mask, path)
    inside = out[500, 450].astype(int)
    assert list(inside) == [int(0.55 * 100 + 0.45 * c) for c in ORANGE]
    def orange_run(line):
        return int((line == ORANGE).all(axis=1).sum())
    # the outline is 7 pixels wide, the path 14, the dot's radius 21 (drawn lines may take two more pixels)
    assert orange_run(out[450, 380:420]) in (7, 8, 9)
    assert orange_run(out[480:520, 800]) in (14, 15, 16)
    assert orange_run(out[470:530, 470]) == 0 and orange_run(out[470:530, 500]) in (42, 43, 44)
    # the head starts from (1000, 500), the point nearest the end at least 84 pixels from it: its tip is
    # min(1, 42 / 150) of that line, so its barbs reach beyond the 14-pixel path about 1130 pixels in
    assert orange_run(out[480:540, 1130]) > 20 and orange_run(out[480:540, 1060]) in (14, 15, 16)
    assert np.array_equal(img, grey(1080, 1920))  # drawn on a copy


@pytest.mark.parametrize("path, start", [
    ([[0, 0], [500, 0], [1000, 0], [1100, 0], [1150, 0]], 2),   # 150 from the end: the first far enough
    ([[0, 0], [1000, 0], [1066, 0], [1100, 0], [1150, 0]], 2),  # 84 exactly is far enough
    ([[1000, 0], [1100, 0], [1150, 0]], 0),                      # none: the first point
    ([[1000, 0], [1150, 0]], 0),
])
def test_the_arrow_head_starts_at_least_twelve_units_back(path, start):
    assert arrow_start([tuple(p) for p in path], 7) == start


def test_a_one_point_path_draws_only_the_tint_and_outline():
    img = grey(100, 100)
    mask = np.zeros((100, 100), bool)
    mask[40:60, 40:60] = True
    out = overlay(img, mask, [[20, 20]])
    assert (out[:30, :30] == 100).all()


@pytest.mark.parametrize("text, want", [
    ('Sure! {"subject": "a dog"} Hope this helps {', {"subject": "a dog"}),
    ('{"a": {"b": 1}}', {"a": {"b": 1}}),
])
def test_parse_json_reads_from_the_first_brace_to_the_last(text, want):
    assert parse_json(text) == want


@pytest.mark.parametrize("text", ["no json at all " * 20, "} backwards {"])
def test_an_answer_without_json_fails_with_its_start(text):
    with pytest.raises(ValueError) as caught:
        parse_json(text)
    assert str(caught.value) == "the understanding model did not answer in JSON: " + text[:200]


@pytest.mark.parametrize("answer, want", [
    ({"subject": " a dog ", "action": "runs", "prompt": "p", "gait": "run", "mode": "move", "notes": "n",
      "extra": 1}, {"subject": "a dog", "action": "runs", "prompt": "p", "gait": "run", "mode": "move", "notes": "n"}),
    ({"gait": "Walk", "mode": "stretch (the neck grows)"}, {"gait": "jog", "mode": "stretch"}),
    ({"gait": "glide", "mode": "Stretch"}, {"gait": "glide", "mode": "move"}),
    ({"subject": None, "notes": None, "prompt": 12, "action": ["a", "b"]},
     {"subject": "", "notes": "", "prompt": "12", "action": '["a", "b"]'}),
])
def test_the_plan_from_an_answer(answer, want):
    import json

    plan = plan_from("Here: " + json.dumps(answer) + " done", {"gait": "jog"})
    assert list(plan) == ["subject", "action", "prompt", "gait", "mode", "notes"]
    assert {k: plan[k] for k in want} == want
    if "notes" not in answer:
        assert plan["notes"] == ""


def test_the_question(tmp_path):
    q = direct_question({"level": 3, "mode": "stretch", "gait": "run", "seconds": 2.5,
                         "words": 'say "hi"' + "x" * 400})
    lines = q.split("\n")
    assert len(lines) == 13 and lines[2] == "" and lines[5] == ""
    assert lines[3] == "The user's motion choice: stretch. Gait: run. Length: 2.5 seconds."
    assert lines[4] == "The user's own words (may be empty): \"say 'hi'" + "x" * 292 + '"'
    assert direct_question({"seconds": 4}).split("\n")[3].endswith("Length: 4 seconds.")
    assert direct_question({"level": 1}).split("\n")[2] == LEVELS[1]


def test_a_plan_from_the_model(tmp_path):
    director = StandInDirector('{"subject": "the box", "action": "slides", "prompt": "a box slides", '
                               '"gait": "glide", "mode": "move", "notes": null}')
    director.most = 400
    memory.models.put(("director", "/models/qwen"), (director, director))
    img = grey(1500, 3000)
    mask = np.zeros((1500, 3000), bool)
    mask[100:200, 100:300] = True
    req = {"image_path": save_picture(tmp_path, "p.png", img), "mask": motion.encode_mask(mask),
           "path": [[200, 150], [900, 150]], "director_model": "/models/qwen", "words": "the box", "gait": "walk"}
    assert server.POST_ROUTES["/direct"](req) == {"subject": "the box", "action": "slides",
                                                  "prompt": "a box slides", "gait": "glide", "mode": "move",
                                                  "notes": ""}
    ((size, text),) = director.asked
    assert size == (1280, 640) and text == direct_question(req)


def test_an_empty_selection_fails(tmp_path):
    director = StandInDirector("{}")
    memory.models.put(("director", "/models/qwen"), (director, director))
    req = {"image_path": save_picture(tmp_path, "p.png", grey(10, 10)), "mask": "", "path": [[1, 1]],
           "director_model": "/models/qwen"}
    with pytest.raises(ValueError, match="the selection is empty"):
        plan(req)


@pytest.mark.parametrize("path, error", [
    ([[1, 1], [1e12, 1]], "path: the point (1000000000000.0, 1) lies too far outside the 10x10 picture"),
    ([[1, 1], [5, -1e308]], "path: the point (5, -1e+308) lies too far outside the 10x10 picture"),
    ([[1, 1], ["far", 1]], "path: every point must be a pair of numbers"),
])
def test_a_path_far_outside_the_picture_fails_naming_it(tmp_path, path, error):
    director = StandInDirector("{}")
    memory.models.put(("director", "/models/qwen"), (director, director))
    mask = np.ones((10, 10), bool)
    req = {"image_path": save_picture(tmp_path, "p.png", grey(10, 10)), "mask": motion.encode_mask(mask),
           "path": path, "director_model": "/models/qwen"}
    with pytest.raises(ValueError) as failure:
        plan(req)
    assert str(failure.value) == error and director.asked == []
