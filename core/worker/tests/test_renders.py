"""The render's pieces that need no model process: movie size, the final move's
frame picking and prompt (with a stand-in video model), plate and extend without models."""

import base64
import io

import numpy as np
import pytest
import torch
from PIL import Image

from brindlecast_worker import fill, jobs, motion, renders, video
from brindlecast_worker.request import RenderRequest
from helpers import save_picture


def blank(w, h):
    return np.zeros((h, w, 3), np.uint8)


@pytest.mark.parametrize("size, W, H, max_side, want", [
    ((854, 480), 1080, 1920, 854, (480, 854)),  # a tall phone video of a wide preview
    ((1920, 1080), 1920, 1080, 854, (854, 480)),
    ((100, 50), 200, 200, 0, (200, 200)),
    ((100, 50), 0, 200, 0, (100, 50)),
    ((100, 50), 100, 50, 0, (100, 50)),
    ((100, 50), 3, 3, 2, (2, 2)),
])
def test_video_size(size, W, H, max_side, want):
    out = list(renders.video_size([blank(*size)] * 2, W, H, max_side))
    assert [f.shape for f in out] == [(want[1], want[0], 3)] * 2


def test_video_size_cuts_from_the_middle():
    frame = blank(100, 50)
    frame[:, 49:51] = 255  # a white line down the middle
    out = next(iter(renders.video_size([frame], 200, 200)))
    assert out[:, 98:102].mean() > 200
    assert out[:, :80].max() == 0 and out[:, 120:].max() == 0


@pytest.mark.parametrize("frames, made", [(241, 121), (49, 49), (18, 17), (2, 17), (1, 17)])
def test_the_final_move_picks_its_frames_evenly(frames, made):
    assert video.wan_frames(frames) == made
    picks = video.pick_even(made, frames)
    assert len(picks) == frames and picks[0] == 0
    if frames > 1:
        assert picks[-1] == made - 1
        assert picks == sorted(picks)
    if frames >= made:
        assert set(picks) == set(range(made))


class StandInVideoModel:
    """Stands where the video model loader gives its pipeline; checks every argument."""

    def __init__(self, steps, seed, cancel_at=None):
        self.steps, self.seed, self.cancel_at = steps, seed, cancel_at
        self.calls = []
        self.seen = []

    def __call__(self, **kw):
        self.calls.append(kw)
        n = kw["num_frames"]
        assert (kw["image"].size, kw["width"], kw["height"]) == ((1280, 704), 1280, 704)
        assert kw["negative_prompt"] == video.NEGATIVE
        assert kw["guidance_scale"] == 5.0 and kw["output_type"] == "np"
        assert kw["num_inference_steps"] == self.steps
        assert kw["generator"].initial_seed() == self.seed
        for step in range(self.steps):
            if step == self.cancel_at:
                jobs.table.cancel("final")
            kw["callback_on_step_end"](self, step, 999, {"latents": None})
            self.seen.append(jobs.table.progress_of("final")["message"])
        # frame k holds the value k, so the picked frames can be told apart
        made = np.arange(n, dtype=np.float32)[:, None, None, None] / 255 * np.ones((1, 4, 4, 3), np.float32)
        return type("Output", (), {"frames": made[None]})()


@pytest.fixture
def stand_in(monkeypatch):
    def install(**kw):
        model = StandInVideoModel(**kw)
        loaded = []
        monkeypatch.setattr(video, "video_model", lambda folder, kind: loaded.append((folder, kind)) or model)
        model.loaded = loaded
        return model
    jobs.table.forget_cancel("final")
    yield install
    jobs.table.forget_cancel("final")


def final_move(**more):
    req = {"id": "final", "mode": "move", "quality": "final", "video_model": "/models/wan",
           "path": [[0, 0], [10, 0]], "gait": "run", "prompt": "a dog"}
    req.update(more)
    return req


TWELVE = "a small brown dog runs quickly across the green lawn toward the house"


@pytest.mark.parametrize("prompt, gait, want", [
    ("  a dog ", "run", "a dog, running to the right, natural motion, steady camera, realistic, high detail"),
    ("", None, "the person, walking to the right, natural motion, steady camera, realistic, high detail"),
    (TWELVE, "run", TWELVE),
])
def test_final_move_prompt(stand_in, prompt, gait, want):
    model = stand_in(steps=50, seed=0)
    list(video.wan_move(RenderRequest.from_json(final_move(prompt=prompt, gait=gait)), blank(40, 30), None, 3, 24,
                        lambda: False))
    assert model.calls[0]["prompt"] == want
    assert model.loaded == [("/models/wan", "wan")]


def test_final_move_films_and_picks_its_frames(stand_in):
    model = stand_in(steps=3, seed=7)
    req = final_move(steps=3, seed=7, video_kind="other")
    out = list(video.wan_move(RenderRequest.from_json(req), blank(40, 30), None, 9, 24,
                              lambda: jobs.table.is_cancelled("final")))
    assert model.calls[0]["num_frames"] == 17
    assert model.loaded == [("/models/wan", "other")]
    assert model.seen == ["filming: step 1 of 3", "filming: step 2 of 3", "filming: step 3 of 3"]
    assert jobs.table.progress_of("final")["progress"] == pytest.approx(0.9)
    assert [f.shape for f in out] == [(30, 40, 3)] * 9
    assert [int(f[0, 0, 0]) for f in out] == [0, 2, 4, 6, 8, 10, 12, 14, 16]


def test_a_final_move_stops_at_the_step_after_a_cancel(stand_in):
    model = stand_in(steps=5, seed=0, cancel_at=2)
    with pytest.raises(InterruptedError, match="cancelled"):
        list(video.wan_move(RenderRequest.from_json(final_move(steps=5)), blank(40, 30), None, 3, 24,
                            lambda: jobs.table.is_cancelled("final")))
    assert model.seen == ["filming: step 1 of 5", "filming: step 2 of 5"]


def test_a_short_prompt_is_replaced_by_the_plan_which_progress_carries(stand_in, monkeypatch):
    the_plan = {"subject": "dog", "action": "runs", "prompt": TWELVE, "gait": "run", "mode": "move", "notes": ""}
    asked = []
    monkeypatch.setattr(video, "plan", lambda req: asked.append(req) or the_plan)
    model = stand_in(steps=50, seed=0)
    list(video.wan_move(RenderRequest.from_json(final_move(director_model="/models/qwen")), blank(40, 30), None, 3,
                        24, lambda: False))
    assert asked[0]["words"] == "a dog"
    assert model.calls[0]["prompt"] == TWELVE
    assert jobs.table.progress_of("final")["plan"] == the_plan


def decode_picture(url, kind):
    head = f"data:image/{kind};base64,"
    assert url.startswith(head)
    return np.asarray(Image.open(io.BytesIO(base64.b64decode(url[len(head):]))).convert("RGB")).astype(int)


@pytest.fixture
def spotted(tmp_path):
    """13 dark spots on a light picture, and a mask for each."""
    img = np.full((40, 140, 3), 220, np.uint8)
    masks = []
    for i in range(13):
        img[15:25, 10 * i + 2:10 * i + 8] = 20
        m = np.zeros(img.shape[:2], bool)
        m[15:25, 10 * i + 2:10 * i + 8] = True
        masks.append(motion.encode_mask(m))
    return save_picture(tmp_path, "spots.png", img), masks


def test_plate_fills_behind_at_most_twelve_masks(spotted):
    path, masks = spotted
    out = decode_picture(fill.plate({"image_path": path, "masks": masks + ["", None],
                                     "fill_model": "/no/such/big-lama.pt"})["plate"], "jpeg")
    assert out[15:25, 2:118].min() > 180
    assert out[15:25, 122:128].max() < 70


def test_plate_without_masks_is_the_picture(spotted):
    path, _ = spotted
    out = decode_picture(fill.plate({"image_path": path})["plate"], "jpeg")
    assert out.shape == (40, 140, 3)
    assert out[15:25, 2:8].max() < 70


@pytest.mark.parametrize("size, video, canvas, at, painted", [
    ((100, 100), (192, 108), (178, 100), (39, 0), "fill"),
    ((192, 108), (108, 192), (192, 341), (0, 116), "fill"),
    ((192, 108), (1920, 1080), (192, 108), (0, 0), "nothing"),
])
def test_extend_without_a_picture_model(tmp_path, size, video, canvas, at, painted):
    rng = np.random.default_rng(1)
    img = rng.integers(0, 255, (size[1], size[0], 3), dtype=np.uint8)
    path = save_picture(tmp_path, "p.png", img)
    reply = fill.extend({"image_path": path, "width": video[0], "height": video[1]})
    out = decode_picture(reply["picture"], "png")
    assert reply["painted"] == painted
    assert out.shape == (canvas[1], canvas[0], 3)
    # the fill may repaint a pixel of the picture's edge, never more
    x, y = at
    inside = np.s_[1:-1, 1:-1]
    assert (out[y:y + size[1], x:x + size[0]][inside] == img[inside]).all()
