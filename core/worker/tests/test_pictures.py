"""Pictures from words and extend with the picture model, with stand-in pipelines in the model table."""

import sys
import types

import numpy as np
import pytest
from PIL import Image

from brindlecast_worker import fill, jobs, memory, renders
from brindlecast_worker.director import SETTING_ASK
from brindlecast_worker.request import RenderRequest
from helpers import clean_state, save_picture
from scenes import picture

FOLDER = "/models/z-image-turbo"


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


class StandInPainter:
    """The picture pipeline: checks every argument it gets and calls the step callback as diffusers does."""

    def __init__(self, expect, cancel_at=None, job="pic"):
        self.expect, self.cancel_at, self.job = expect, cancel_at, job
        self.seen = []

    def __call__(self, **kw):
        callback = kw.pop("callback_on_step_end")
        generator = kw.pop("generator")
        assert generator.initial_seed() == self.expect.pop("seed") and generator.device.type == "cpu"
        assert kw == self.expect, kw
        for i in range(kw["num_inference_steps"]):
            if i == self.cancel_at:
                jobs.table.cancel(self.job)
            assert callback(self, i, 1000 - i, {"latents": i}) == {"latents": i}
            self.seen.append(jobs.table.progress_of(self.job))
        return types.SimpleNamespace(images=[Image.new("RGB", (kw["width"], kw["height"]), (10, 200, 30))])


def picture_request(tmp_path, **more):
    req = {"id": "pic", "kind": "image", "prompt": "a red barn", "image_model": FOLDER, "image_kind": "zimage",
           "output_path": str(tmp_path / "out.png"), "seed": 42}
    req.update(more)
    return req


@pytest.mark.parametrize("more, size, steps, guidance", [
    ({}, (1280, 720), 9, True),
    ({"width": 1920, "height": 1080}, (1920, 1072), 9, True),
    ({"width": 1000, "height": 1000, "steps": 4}, (992, 992), 4, True),
    ({"image_kind": "sdxl"}, (1280, 720), 30, False),
])
def test_a_picture_from_words(tmp_path, more, size, steps, guidance):
    expect = {"prompt": "a red barn", "width": size[0], "height": size[1], "num_inference_steps": steps, "seed": 42}
    if guidance:
        expect["guidance_scale"] = 0.0
    painter = StandInPainter(expect)
    req = picture_request(tmp_path, **more)
    memory.models.put(("image", FOLDER), painter)
    assert renders.make_image(RenderRequest.from_json(req)) == {"ok": True, "width": size[0], "height": size[1]}
    assert Image.open(tmp_path / "out.png").size == size
    assert painter.seen[0] == {"progress": round(0.1 + 0.85 / steps, 4), "message": f"painting: step 1 of {steps}"}
    assert painter.seen[-1] == {"progress": 0.95, "message": f"painting: step {steps} of {steps}"}
    assert jobs.table.progress_of("pic") == {"progress": 1, "message": "done"}


def test_a_picture_cancelled_during_its_steps_writes_nothing(tmp_path):
    jobs.table.forget_cancel("pic")
    painter = StandInPainter({"prompt": "a red barn", "width": 1280, "height": 720, "num_inference_steps": 9,
                              "guidance_scale": 0.0, "seed": 42}, cancel_at=3)
    memory.models.put(("image", FOLDER), painter)
    with pytest.raises(InterruptedError):
        renders.make_image(RenderRequest.from_json(picture_request(tmp_path)))
    jobs.table.forget_cancel("pic")
    assert len(painter.seen) == 3 and list(tmp_path.iterdir()) == []


def test_the_first_progress_is_the_loading_message(tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(renders, "image_model", lambda folder, kind: seen.append(jobs.table.progress_of("pic")) or
                        StandInPainter({"prompt": "a red barn", "width": 1280, "height": 720, "guidance_scale": 0.0,
                                        "num_inference_steps": 9, "seed": 42}))
    renders.make_image(RenderRequest.from_json(picture_request(tmp_path)))
    assert seen == [{"progress": 0.1, "message": "painting"}]


# ---- extend with the picture model

class StandInInpaint:
    """The inpainting pipeline made of the loaded picture pipeline's own parts."""

    made = []

    def __init__(self, scheduler, vae, text_encoder, tokenizer, transformer):
        self.parts = (scheduler, vae, text_encoder, tokenizer, transformer)
        StandInInpaint.made.append(self)

    def __call__(self, **kw):
        self.kw = kw
        picture = np.array(kw["image"])
        picture[np.array(kw["mask_image"]) > 127] = (0, 0, 255)
        return types.SimpleNamespace(images=[Image.fromarray(picture)])


class StandInDirector:
    """The understanding model and its processor: one answer, and what it was asked."""

    def __init__(self, answer):
        self.answer, self.asked = answer, []
        self.device = "cpu"

    def apply_chat_template(self, messages, **kw):
        import torch

        assert kw == {"tokenize": True, "add_generation_prompt": True, "return_dict": True, "return_tensors": "pt"}
        (message,) = messages
        image, text = message["content"]
        assert message["role"] == "user" and image["type"] == "image" and text["type"] == "text"
        self.asked.append((image["image"].size, text["text"]))
        ids = torch.tensor([[1, 2, 3]])
        features = {"input_ids": ids, "attention_mask": torch.ones_like(ids)}
        return types.SimpleNamespace(to=lambda device: features if device == "cpu" else None)

    def generate(self, input_ids, attention_mask, max_new_tokens, do_sample):
        import torch

        assert (max_new_tokens, do_sample) == (self.most, False)
        return torch.cat([input_ids, torch.tensor([[7, 8]])], dim=1)

    def batch_decode(self, ids, skip_special_tokens):
        assert ids.tolist() == [[7, 8]] and skip_special_tokens
        return [self.answer, "a second answer"]


@pytest.fixture
def inpainting(monkeypatch):
    module = types.ModuleType("diffusers")
    module.ZImageInpaintPipeline = StandInInpaint
    monkeypatch.setitem(sys.modules, "diffusers", module)
    StandInInpaint.made = []
    parts = {name: object() for name in ("scheduler", "vae", "text_encoder", "tokenizer", "transformer")}
    memory.models.put(("image", FOLDER), types.SimpleNamespace(**parts))
    return tuple(parts.values())


def extend(path, **more):
    req = {"image_path": path, "width": 1920, "height": 1080, "image_model": FOLDER, "image_kind": "zimage",
           "seed": 5}
    req.update(more)
    return fill.extend(req)


def decoded(url):
    import base64
    import io

    return np.array(Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))))


def test_a_square_picture_extended_to_a_wide_video(tmp_path, inpainting, capsys):
    img = picture(1000, 1000)
    path = save_picture(tmp_path, "square.png", img)
    reply = extend(path, prompt="  a quiet beach at noon ")
    assert reply["painted"] == "z-image"
    (pipe,) = StandInInpaint.made
    assert pipe.parts == inpainting  # the loaded parts themselves, not copies
    kw = pipe.kw
    assert kw["prompt"] == ("a quiet beach at noon. A photo, realistic, sharp, high detail, the same light and "
                            "colours, no people, no text")
    assert (kw["width"], kw["height"], kw["image"].size, kw["mask_image"].size) == (1280, 720, (1280, 720), (1280, 720))
    assert (kw["strength"], kw["num_inference_steps"], kw["guidance_scale"]) == (1.0, 9, 0.0)
    assert kw["generator"].initial_seed() == 5
    mask = np.array(kw["mask_image"]) > 127
    # the new sides (about 280 columns at this size) and a band of 38 around them
    assert mask[:, :280 + 18].all() and not mask[:, 280 + 20:1280 - 300].any()
    out = decoded(reply["picture"])
    assert out.shape == (1000, 1778, 3)
    assert np.array_equal(out[:, 389 + 200:389 + 800], img[:, 200:800])  # the middle stays the picture
    assert (out[:, :300] == (0, 0, 255)).all() and (out[:, -300:] == (0, 0, 255)).all()
    assert "worker: extending; the place: 'a quiet beach at noon'" in capsys.readouterr().out


def test_without_words_or_director_the_place_continues_naturally(tmp_path, inpainting):
    path = save_picture(tmp_path, "p.png", picture(100, 100))
    extend(path)
    assert StandInInpaint.made[0].kw["prompt"].startswith("The same place continued naturally to the edges. A photo")


def test_the_place_is_asked_once_per_picture(tmp_path, inpainting, capsys):
    director = StandInDirector("  A sandy beach under a\nclear sky.\n ")
    director.most = 90
    memory.models.put(("director", "/models/qwen"), (director, director))
    path = save_picture(tmp_path, "wide.png", picture(600, 1200))
    for _ in range(2):
        extend(path, width=1080, height=1920, director_model="/models/qwen")
    assert len(director.asked) == 1
    size, text = director.asked[0]
    assert size == (1024, 512) and text == SETTING_ASK
    assert StandInInpaint.made[1].kw["prompt"].startswith("A sandy beach under a clear sky.. A photo")
    assert capsys.readouterr().out.count("the place: 'A sandy beach under a clear sky.'") == 2


def test_another_kind_of_picture_model_is_called_itself(tmp_path, inpainting):
    calls = []
    memory.models.put(("image", "/models/other"), lambda **kw: calls.append(kw) or types.SimpleNamespace(
        images=[Image.new("RGB", (kw["width"], kw["height"]))]))
    path = save_picture(tmp_path, "p.png", picture(300, 400))
    assert extend(path, image_model="/models/other", image_kind="diffusers-image")["painted"] == "z-image"
    assert StandInInpaint.made == [] and calls[0]["strength"] == 1.0 and calls[0]["num_inference_steps"] == 9


def test_a_picture_of_the_videos_shape_is_left_alone(tmp_path, inpainting):
    img = picture(360, 640)
    reply = extend(save_picture(tmp_path, "p.png", img))
    assert reply["painted"] == "nothing" and np.array_equal(decoded(reply["picture"]), img)
    assert StandInInpaint.made == []


@pytest.mark.parametrize("canvas, want", [((1778, 1000), (1280, 720, 38)), ((1920, 3413), (720, 1280, 38)),
                                          ((300, 100), (304, 256, 9))])
def test_where_the_picture_model_paints(canvas, want):
    assert fill.paint_size(*canvas)[:3] == want
