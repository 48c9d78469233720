"""Final renders with the video model: the model-free helpers on real arrays, and filming over a
guide with a stand-in video model that checks everything it receives."""

import types

import numpy as np
import pytest
import torch
from PIL import Image

from brindlecast_worker import jobs, memory, video
from brindlecast_worker.request import RenderRequest
from helpers import clean_state
from scenes import ellipse, obj, picture


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


# ---- model-free helpers

@pytest.mark.parametrize("seconds, n, plan", [
    (5, 121, [(0, 121)]),
    (10, 241, [(0, 121), (120, 241)]),
    (0.1, 17, [(0, 17)]),
    (5.5, 133, [(0, 121), (120, 133)]),
])
def test_the_pieces_of_a_filmed_scene(seconds, n, plan):
    assert video.scene_frame_count(seconds) == n
    assert video.pieces(n) == plan
    assert all((b - a - 1) % 4 == 0 for a, b in plan)


@pytest.mark.parametrize("size, want", [
    ((1920, 1080), (1280, 704)),
    ((1080, 1920), (704, 1280)),
    ((1000, 1000), (960, 960)),
    ((1600, 1200), (1088, 832)),
    ((5000, 100), (6720, 256)),
])
def test_the_video_models_size(size, want):
    W, H = video.wan_size(*size)
    assert (W, H) == want and W % 32 == 0 and H % 32 == 0


def test_the_latent_mask_of_121_frames_at_1280x704():
    still = np.zeros((704, 1280), np.uint8)
    moving = still.copy()
    moving[300, 600] = 255
    movers = [still] * 121
    movers[6] = moving  # frame 6 is in latent frame 2 (frames 5 to 8)
    m = video.latent_mask(movers)
    assert m.shape == (1, 1, 31, 44, 80) and m.dtype == torch.float32
    assert m[0, 0, [0, 1, 3, 30]].max() == 0
    cells = m[0, 0, 2]
    # grown by 57 pixels: cells 36..39 across and 17..19 down are touched; the blur spreads one cell more
    assert cells[18, 37] == 1 and cells[18, 33] == 0 and cells[18, 42] == 0
    assert 0 < cells[18, 35] < 1 and float(cells.max()) == 1.0


def test_the_latent_mask_reads_float_maps_too():
    maps = [np.zeros((64, 128), np.float32) for _ in range(5)]
    maps[0][10:20, 10:20] = 0.04  # below the threshold
    maps[3][30:34, 60:64] = 0.5
    m = video.latent_mask(maps)
    assert m.shape == (1, 1, 2, 4, 8)
    assert m[0, 0, 0].max() == 0 and m[0, 0, 1].max() > 0


def smooth_frames(count, h=352, w=640):
    base = picture(h, w)
    return [base.copy() for _ in range(count)]


def test_the_frame_check_fails_a_displaced_frame_but_never_the_first():
    guide = smooth_frames(9)
    for g in guide:
        g[100:200, 100:200] = (250, 250, 250)
    filmed = [g.copy() for g in guide]
    for i in (0, 4):
        filmed[i] = np.roll(guide[i], 120, axis=1)
    scores, failed = video.frame_check(filmed, guide)
    assert failed == [4] and scores[0] > 18 and scores[4] > 18
    assert max(scores[1:4] + scores[5:]) < 1


def test_the_frame_check_of_a_very_wide_frame():
    guide = smooth_frames(3, 64, 1280)
    scores, failed = video.frame_check(guide, guide)
    assert scores == [0, 0, 0] and failed == []


def test_mending():
    frames = [np.full((2, 2, 3), v, np.uint8) for v in (0, 10, 20, 30, 40, 50)]
    out = video.mend(frames, [1, 2, 5])
    assert [int(f[0, 0, 0]) for f in out] == [0, 10, 20, 30, 40, 40]
    frames[3] = np.full((2, 2, 3), 10, np.uint8)
    out = video.mend(frames, [1, 2])  # between 0 and 10: a third and two thirds, truncated
    assert [int(f[0, 0, 0]) for f in out[:4]] == [0, 3, 6, 10]
    assert out[5] is frames[5]


# ---- filming over a guide

class Scheduler:
    """Flow matching: noise levels from 1 down to 0 in `steps` steps."""

    def __init__(self):
        self.set_ups = []

    def set_timesteps(self, num_inference_steps, **kw):
        self.set_ups.append(num_inference_steps)
        self.sigmas = torch.linspace(1, 0, num_inference_steps + 1)
        self.timesteps = self.sigmas[:-1] * 1000


class Vae:
    """Latents: 2 channels, 16 x 16 cells, frame 0 alone and groups of 4 frames."""

    def __init__(self):
        self.config = types.SimpleNamespace(latents_mean=[0.5, -0.5], latents_std=[2.0, 4.0])

    def encode(self, clip):
        assert clip.dtype == torch.float32 and clip.shape[:2] == (1, 3)
        assert clip.min() >= -1 and clip.max() <= 1
        self.clip = clip.clone()
        _, _, f, h, w = clip.shape
        raw = torch.arange(2 * ((f - 1) // 4 + 1) * (h // 16) * (w // 16), dtype=torch.float32)
        self.latent = raw.reshape(1, 2, (f - 1) // 4 + 1, h // 16, w // 16)
        return types.SimpleNamespace(latent_dist=types.SimpleNamespace(mode=lambda: self.latent.to(torch.float64)))


class StandInWan:
    """The video pipeline's contract as `film` relies on it, checking every argument."""

    def __init__(self, fail_at=None):
        self.scheduler, self.vae = Scheduler(), Vae()
        self.fail_at = fail_at
        self.steps_seen = []

    def __call__(self, **kw):
        self.kw = kw
        assert set(kw) == {"image", "prompt", "negative_prompt", "height", "width", "num_frames", "guidance_scale",
                           "num_inference_steps", "latents", "generator", "callback_on_step_end",
                           "callback_on_step_end_tensor_inputs", "output_type"}
        assert kw["negative_prompt"] == video.NEGATIVE and kw["guidance_scale"] == 5.0
        assert kw["output_type"] == "np" and kw["callback_on_step_end_tensor_inputs"] == ["latents"]
        self.scheduler.set_timesteps(kw["num_inference_steps"])
        latents = kw["latents"]
        for i, t in enumerate(self.scheduler.timesteps):
            if i == self.fail_at:
                raise RuntimeError("the model broke")
            moved = latents + 1000.0  # a step that changes everything
            latents = kw["callback_on_step_end"](self, i, t, {"latents": moved})["latents"]
            self.steps_seen.append((float(self.scheduler.sigmas[i + 1]), moved, latents))
        h, w = kw["height"], kw["width"]
        return types.SimpleNamespace(frames=np.full((1, kw["num_frames"], h, w, 3), 0.5, np.float32)[None][0])


def guide_of(frames=9, h=32, w=64):
    return [np.full((h, w, 3), 20 * i, np.uint8) for i in range(frames)]


def test_film_noises_the_encoded_guide_and_runs_only_the_last_steps():
    pipe = StandInWan()
    guide = guide_of()
    seen = []
    out = video.film(pipe, guide[0], guide, "words", 0.88, 40, 7, seen.append)
    clip = pipe.vae.clip
    assert clip.shape == (1, 3, 9, 32, 64) and clip[0, :, 2].eq(40 / 127.5 - 1).all()
    z = (pipe.vae.latent.float() - torch.tensor([0.5, -0.5]).view(1, 2, 1, 1, 1)) / torch.tensor(
        [2.0, 4.0]).view(1, 2, 1, 1, 1)
    noise = torch.randn(z.shape, generator=torch.Generator("cpu").manual_seed(7))
    sigma = 1 - 5 / 40  # round(40 x 0.12) = 5 steps skipped
    assert torch.allclose(pipe.kw["latents"], (1 - sigma) * z + sigma * noise)
    assert pipe.kw["num_inference_steps"] == 40 and len(pipe.steps_seen) == 35
    assert seen == pytest.approx([(i + 1) / 35 for i in range(35)])
    assert pipe.kw["generator"].initial_seed() == 7
    assert (pipe.kw["height"], pipe.kw["width"], pipe.kw["num_frames"]) == (32, 64, 9)
    assert pipe.kw["image"].size == (64, 32) and pipe.kw["prompt"] == "words"
    assert len(out) == 9 and out[0].dtype == np.uint8 and (out[0] == 127).all()
    # the scheduler is the model's own again
    assert "set_timesteps" not in vars(pipe.scheduler)
    pipe.scheduler.set_timesteps(40)
    assert len(pipe.scheduler.timesteps) == 40


def test_outside_the_movers_the_guide_is_put_back_while_the_noise_is_above_keep():
    pipe = StandInWan()
    guide = guide_of(5, 32, 64)
    moving = np.zeros((32, 64), np.uint8)
    moving[:, :8] = 255  # the left edge moves in every frame
    movers = [moving] * 5
    video.film(pipe, guide[0], guide, "w", 1.0, 10, 3, lambda f: None, movers=movers, keep=0.45)
    z = (pipe.vae.latent.float() - torch.tensor([0.5, -0.5]).view(1, 2, 1, 1, 1)) / torch.tensor(
        [2.0, 4.0]).view(1, 2, 1, 1, 1)
    noise = torch.randn(z.shape, generator=torch.Generator("cpu").manual_seed(3))
    put_back = []
    for after, moved, latents in pipe.steps_seen:
        far = latents[..., -1]  # the last column of cells is far from the movers
        laid = ((1 - after) * z + after * noise)[..., -1]
        if torch.allclose(far, laid):
            put_back.append(after)
        else:
            assert torch.equal(latents, moved)
    # noise levels after each step: 0.9 ... 0.1, 0: put back while above 0.45
    assert put_back == pytest.approx([0.9, 0.8, 0.7, 0.6, 0.5])


def test_the_scheduler_is_restored_after_an_error():
    pipe = StandInWan(fail_at=2)
    guide = guide_of(5)
    with pytest.raises(RuntimeError, match="the model broke"):
        video.film(pipe, guide[0], guide, "w", 0.5, 10, 0, lambda f: None)
    assert "set_timesteps" not in vars(pipe.scheduler)


def test_a_cancel_between_steps_stops_filming_and_restores_the_scheduler():
    pipe = StandInWan()
    guide = guide_of(5)

    def progress(fraction):
        if fraction > 0.3:
            raise InterruptedError("cancelled")
    with pytest.raises(InterruptedError):
        video.film(pipe, guide[0], guide, "w", 0.5, 10, 0, progress)
    assert "set_timesteps" not in vars(pipe.scheduler) and len(pipe.steps_seen) == 1


# ---- the final scene, piece by piece

@pytest.fixture
def small_model(monkeypatch):
    """The video model works at 64 x 32 here, so that a 10 s scene of 241 frames stays small."""
    monkeypatch.setattr(video, "wan_size", lambda w, h: (64, 32))
    memory.models.put(("video", "/models/wan"), object())


def scene_request(**more):
    img = picture(60, 120)
    walker = ellipse(60, 120, 30, 30, 8, 15)
    req = {"id": "filmed", "image_path": "/nowhere/p.png", "objects": [obj(walker, dx=50, gait="walk")],
           "video_model": "/models/wan", "seed": 11, "quality": "final", "mode": "scene"}
    req.update(more)
    return req, img


def test_a_ten_second_scene_is_filmed_in_two_pieces_and_streamed(small_model, monkeypatch, capsys):
    calls, messages = [], []
    real_progress = jobs.table.set_progress
    monkeypatch.setattr(jobs.table, "set_progress", lambda job, share, message: messages.append((share, message)) or
                        real_progress(job, share, message))

    def fake_film(pipe, first, guide, prompt, strength, steps, seed, progress, movers=None, keep=0.4):
        calls.append({"first": first, "guide": len(guide), "strength": strength, "steps": steps, "seed": seed,
                      "movers": len(movers), "keep": keep, "prompt": prompt})
        progress(0.5)
        filmed = [g.copy() for g in guide]
        if len(calls) == 1:  # the first attempt at the first piece strays in 13 frames: filmed again
            for i in range(1, 14):
                filmed[i] = np.roll(filmed[i], 30, axis=1)
        return filmed

    monkeypatch.setattr(video, "film", fake_film)
    req, img = scene_request(seconds=10, steps=0, prompt="two words")
    frames = video.wan_scene(RenderRequest.from_json(req), img, req["objects"], 240, 10, "filmed")
    out = [next(frames)]
    assert len(calls) == 2  # the first piece's frames go out before the second piece is filmed
    out += list(frames)
    assert len(out) == 240 and out[0].shape == (60, 120, 3)
    assert [(c["guide"], c["seed"], round(c["strength"], 2), c["steps"], c["movers"]) for c in calls] == [
        (121, 11, 0.88, 40, 121), (121, 1011, 0.68, 40, 121), (121, 12, 0.88, 40, 121)]
    assert calls[0]["prompt"].startswith("two words, the people and things in the picture walking naturally")
    shown = [m for m in messages if m[1].startswith("filming")]
    assert shown[0] == (0.1, "filming piece 1 of 2") and shown[-1] == (pytest.approx(0.1 + 0.83 * 1.5 / 2),
                                                                       "filming piece 2 of 2")
    assert messages[0] == (0.01, "laying out the movie")
    assert (0.08, "loading the video model (the first time takes a few minutes)") in messages
    log = capsys.readouterr().out
    assert "worker: piece 1/2 64x32 121 frames, strength 0.88: frame check median" in log
    assert "worker: piece 1/2 64x32 121 frames, strength 0.68: " in log and "worker: scene filmed, 241 frames" in log


def test_the_second_piece_starts_from_the_first_ones_last_frame(small_model, monkeypatch):
    firsts, lasts = [], []

    def fake_film(pipe, first, guide, prompt, strength, steps, seed, progress, movers=None, keep=0.4):
        firsts.append(first.copy())
        filmed = [g.copy() for g in guide]
        filmed[-1] = np.clip(filmed[-1].astype(int) + len(firsts), 0, 255).astype(np.uint8)  # marked, not failed
        lasts.append(filmed[-1])
        return filmed

    monkeypatch.setattr(video, "film", fake_film)
    req, img = scene_request(film_mode="uniform", film_strength=0.3, film_prompt="the whole prompt")
    list(video.wan_scene(RenderRequest.from_json(req), img, req["objects"], 3, 10, "filmed"))
    assert len(firsts) == 2 and np.array_equal(firsts[1], lasts[0])


def test_the_scene_settings(small_model, monkeypatch):
    seen = []
    monkeypatch.setattr(video, "film", lambda pipe, first, guide, prompt, strength, steps, seed, progress,
                        movers=None, keep=0.4: seen.append((prompt, strength, steps, movers, keep)) or guide)
    req, img = scene_request(film_mode="uniform", realism=0.5, steps=12, film_keep=0.2, film_prompt="whole")
    assert len(list(video.wan_scene(RenderRequest.from_json(req), img, req["objects"], 5, 0.5, "filmed"))) == 5
    assert seen == [("whole", pytest.approx(0.6), 12, None, 0.2)]


def test_a_cancel_while_filming_stops_the_scene(small_model, monkeypatch):
    def fake_film(pipe, first, guide, prompt, strength, steps, seed, progress, movers=None, keep=0.4):
        jobs.table.cancel("filmed")
        progress(0.1)
        return guide

    monkeypatch.setattr(video, "film", fake_film)
    req, img = scene_request()
    try:
        with pytest.raises(InterruptedError):
            list(video.wan_scene(RenderRequest.from_json(req), img, req["objects"], 5, 0.5, "filmed"))
    finally:
        jobs.table.forget_cancel("filmed")


def test_the_final_move_gives_its_frames_one_at_a_time(monkeypatch):
    made = np.linspace(0, 1, 17, dtype=np.float32)[:, None, None, None] * np.ones((1, 4, 4, 3), np.float32)
    memory.models.put(("video", "/models/wan"), lambda **kw: types.SimpleNamespace(frames=made[None]))
    req = {"id": "move", "video_model": "/models/wan", "prompt": "x " * 12, "path": [[0, 0], [1, 0]]}
    frames = video.wan_move(RenderRequest.from_json(req), np.zeros((30, 40, 3), np.uint8), None, 2, 24, lambda: False)
    assert isinstance(frames, types.GeneratorType)
    first, last = list(frames)
    assert first.shape == (30, 40, 3) and first.max() == 0 and last.min() == 255
