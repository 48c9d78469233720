"""The model loaders' rules on the real model packages, with tiny models of the real architectures
(random weights, made by scripts/make-tiny-models.py): the CPU's float32, one big model at a time,
the retry after running out of memory, safetensors only, and no code shipped with a model run."""

import importlib.metadata
import json
import os
import pickle
import shutil
from pathlib import Path

import numpy as np
import pytest
import torch

from brindlecast_worker import loaders, memory, renders, video
from brindlecast_worker.request import RenderRequest
from helpers import clean_state
from PIL import Image

SAM_CONFIG = "configs/sam2.1/sam2.1_hiera_s.yaml"

REQUIREMENTS = Path(__file__).resolve().parents[1] / "requirements.txt"


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


def copy_model(models, ident, folder):
    """A model folder of the test's own, to change."""
    return Path(shutil.copytree(models / ident, folder / ident))


def dtypes(module):
    return {p.dtype for p in module.parameters()}


def test_on_the_cpu_every_big_model_loads_in_float32_and_the_video_model_decodes_in_tiles(models):
    video = loaders.video_model(str(models / "wan2.2-ti2v-5b"), "wan")
    assert type(video).__name__ == "WanImageToVideoPipeline" and video.config.expand_timesteps
    assert dtypes(video.vae) == dtypes(video.transformer) == dtypes(video.text_encoder) == {torch.float32}
    assert video.vae.use_tiling

    picture = loaders.image_model(str(models / "z-image-turbo"), "zimage")
    assert type(picture).__name__ == "ZImagePipeline"
    assert dtypes(picture.transformer) == dtypes(picture.vae) == dtypes(picture.text_encoder) == {torch.float32}

    model, processor = loaders.director_model(str(models / "qwen3-vl-4b"), "qwen-vl")
    assert type(model).__name__ == "Qwen3VLForConditionalGeneration" and model.device.type == "cpu"
    assert dtypes(model) == {torch.float32}
    assert type(processor).__name__ == "Qwen3VLProcessor"


def test_on_the_cpu_one_big_model_at_a_time_and_the_small_ones_stay(models):
    sam = str(models / "sam2.1-small" / "sam2.1_hiera_small.pt")
    fill = str(models / "big-lama" / "big-lama.pt")
    loaders.sam(sam, SAM_CONFIG)
    loaders.lama(fill)
    loads = [("video", loaders.video_model, "wan2.2-ti2v-5b", "wan"),
             ("image", loaders.image_model, "z-image-turbo", "zimage"),
             ("director", loaders.director_model, "qwen3-vl-4b", "qwen-vl"),
             ("video", loaders.video_model, "wan2.2-ti2v-5b", "wan")]
    for role, loader, ident, kind in loads:
        loader(str(models / ident), kind)
        assert sorted(memory.models.keys()) == sorted([(role, str(models / ident)), ("sam", sam), ("fill", fill)])


def test_a_picture_that_runs_out_of_memory_is_made_again_with_the_model_sharing_memory(models, tmp_path, monkeypatch):
    folder = str(models / "z-image-turbo")
    pipe = loaders.image_model(folder, "zimage")
    cls = type(pipe.transformer)
    real_forward = cls.forward
    failed = []

    def forward(self, *args, **kw):
        if not failed:
            failed.append(True)
            raise torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")
        return real_forward(self, *args, **kw)

    monkeypatch.setattr(cls, "forward", forward)
    out = tmp_path / "picture.png"
    reply = renders.make_image(RenderRequest.from_json({"id": "p1", "image_model": folder, "prompt": "a red box",
                                                        "width": 256, "height": 256, "steps": 2,
                                                        "output_path": str(out)}))
    assert reply == {"ok": True, "width": 256, "height": 256} and failed
    assert memory.models.is_shared(("image", folder))
    assert memory.models.get(("image", folder)) is not pipe  # let go and loaded again
    with Image.open(out) as made:
        assert made.size == (256, 256) and made.format == "PNG"


def test_weights_only_in_pickled_files_are_refused(models, tmp_path):
    folder = copy_model(models, "z-image-turbo", tmp_path)
    weights = folder / "transformer" / "diffusion_pytorch_model.safetensors"
    from safetensors.torch import load_file

    torch.save(load_file(str(weights)), folder / "transformer" / "diffusion_pytorch_model.bin")
    weights.unlink()
    with pytest.raises(loaders.ModelError, match=r"^the picture model \(z-image-turbo\) could not be loaded \(.*\): "
                                                r"repair it from the Models screen"):
        loaders.image_model(str(folder), "zimage")


def plant(folder, marker):
    """Python beside the model's files that leaves a marker when it is imported."""
    (folder / "planted.py").write_text(f"import os\nos.makedirs({str(marker)!r}, exist_ok=True)\n"
                                       "from transformers import Qwen3VLForConditionalGeneration as Planted\n"
                                       "from diffusers import ZImagePipeline as PlantedPipeline\n")


def test_code_shipped_with_a_model_never_runs(models, tmp_path):
    marker = tmp_path / "ran"
    director = copy_model(models, "qwen3-vl-4b", tmp_path)
    plant(director, marker)
    config = json.loads((director / "config.json").read_text())
    config["auto_map"] = {"AutoModelForImageTextToText": "planted.Planted"}
    (director / "config.json").write_text(json.dumps(config))
    try:
        loaders.director_model(str(director), "qwen-vl")
    except loaders.ModelError:
        pass  # refusing is as good as loading the package's own class
    assert not marker.exists()

    picture = copy_model(models, "z-image-turbo", tmp_path)
    plant(picture, marker)
    index = json.loads((picture / "model_index.json").read_text())
    index["_class_name"] = ["planted", "PlantedPipeline"]
    (picture / "model_index.json").write_text(json.dumps(index))
    with pytest.raises(loaders.ModelError, match=r"^the picture model \(z-image-turbo\) could not be loaded"):
        loaders.image_model(str(picture), "diffusers-image")
    assert not marker.exists()


class Planted:
    """Unpickling this runs a command: a checkpoint must never be unpickled whole."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.makedirs, (self.marker,))


def test_the_selection_checkpoint_loads_its_weights_only(models, tmp_path):
    checkpoint = str(models / "sam2.1-small" / "sam2.1_hiera_small.pt")
    predictor = loaders.sam(checkpoint, SAM_CONFIG)
    assert type(predictor).__name__ == "SAM2ImagePredictor"
    saved = torch.load(checkpoint, map_location="cpu", weights_only=True)["model"]
    name = next(iter(saved))
    assert torch.equal(predictor.model.state_dict()[name], saved[name])

    planted = tmp_path / "sam2.1-small" / "sam2.1_hiera_small.pt"
    planted.parent.mkdir()
    marker = tmp_path / "ran"
    torch.save({"model": saved, "extra": Planted(str(marker))}, planted, pickle_module=pickle)
    with pytest.raises(loaders.ModelError, match=r"^the selection model \(sam2.1-small\) could not be loaded .*"
                                                r"brindlecast reinstall sam2.1-small`$"):
        loaders.sam(str(planted), SAM_CONFIG)
    assert not marker.exists()


def test_a_scene_piece_is_filmed_over_its_guide_at_its_size(models):
    """film() drives the real pipeline with its own latents and a cut schedule; the scheduler is left as it was."""
    pipe = loaders.video_model(str(models / "wan2.2-ti2v-5b"), "wan")
    guide = [np.full((256, 256, 3), 40 * i % 255, np.uint8) for i in range(17)]
    movers = [np.zeros((256, 256), np.uint8) for _ in guide]
    movers[5][100:150, 100:150] = 255
    seen = []
    frames = video.film(pipe, guide[0], guide, "a grey wall", 0.5, 8, 3, seen.append, movers=movers)
    assert len(frames) == 17 and all(f.shape == (256, 256, 3) and f.dtype == np.uint8 for f in frames)
    assert seen[-1] == 1 and len(seen) == 4  # half the steps, from half the noise
    assert "set_timesteps" not in vars(pipe.scheduler)
    pipe.scheduler.set_timesteps(8)
    assert len(pipe.scheduler.timesteps) == 8


def test_the_tests_run_on_the_versions_the_runtime_installs():
    """Every `name==version` of the runtime's requirements.txt is what this environment has."""
    pins = {}
    for line in REQUIREMENTS.read_text().splitlines():
        line = line.split("#")[0].strip()
        if "==" in line:
            name, version = (part.strip() for part in line.split("==", 1))
            pins[name] = version
    assert {"torch", "torchvision", "diffusers", "transformers", "sam2"} <= set(pins)
    have = {name: importlib.metadata.version(name).split("+")[0] for name in pins}
    assert have == pins
