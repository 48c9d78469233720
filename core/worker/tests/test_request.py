"""The render request as a type: read once from the server's JSON, nothing lost on the way."""

import pytest

from brindlecast_worker.request import ModelRef, RenderRequest

MOVE = {"id": "a", "output_path": "/o/a.mp4", "image_path": "/p.png", "mode": "move", "mask": "data:x",
        "path": [[1, 2], [3, 4]], "frames": 24, "seconds": 1, "quality": "final", "unknown": {"kept": True},
        "video_model": "/m/wan", "video_kind": "wan", "director_model": "/m/qwen", "director_kind": None}
PICTURE = {"id": "b", "output_path": "/o/b.png", "kind": "image", "prompt": "a cat", "image_model": "/m/z"}
SCENE = {"id": "c", "output_path": "/o/c.mp4", "image_path": "/p.png", "mode": "scene", "objects": [],
         "fill_model": "/m/lama/big-lama.pt", "frames": 10, "seconds": 1}


@pytest.mark.parametrize("body", [MOVE, PICTURE, SCENE], ids=["move", "picture", "scene"])
def test_the_json_comes_back_whole(body):
    req = RenderRequest.from_json(body)
    assert {k: v for k, v in req.as_json().items() if v is not None} == {k: v for k, v in body.items() if v is not None}
    assert "id" not in req.params and "output_path" not in req.params


def test_the_members_the_server_adds_are_typed():
    move = RenderRequest.from_json(MOVE)
    assert (move.id, move.output_path, move.image_path) == ("a", "/o/a.mp4", "/p.png")
    assert move.video_model == ModelRef("/m/wan", "wan") and move.director_model == ModelRef("/m/qwen")
    assert move.image_model is None and move.fill_model is None
    assert move.get("frames") == 24 and move.get("missing", 3) == 3 and move.params["unknown"] == {"kept": True}
    assert RenderRequest.from_json(PICTURE).image_model == ModelRef("/m/z", None)
    assert RenderRequest.from_json(SCENE).fill_model == "/m/lama/big-lama.pt"


@pytest.mark.parametrize("body, missing", [
    ({}, "id"),
    ({"id": "a", "image_path": "/p.png"}, "output_path"),
    ({"id": "a", "output_path": "/o.mp4"}, "image_path"),
])
def test_what_a_movie_needs_fails_by_its_name(body, missing):
    with pytest.raises(KeyError) as caught:
        req = RenderRequest.from_json(body)
        req.output()
        req.picture()
    assert caught.value.args == (missing,)
