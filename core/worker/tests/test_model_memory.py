"""Model memory and the loaders: weights from file headers, making room, the retries after running
out of GPU memory, and what each loader asks of its package (stand-in packages that check every argument)."""

import gc
import json
import os
import pickle
import struct
import sys
import types
import weakref

import pytest
import torch

from brindlecast_worker import loaders, memory
from helpers import clean_state


@pytest.fixture(autouse=True)
def clean_tables(monkeypatch):
    clean_state(monkeypatch)


class FakeGpu:
    """CUDA as the memory rules see it: a total, and what each loaded big model takes."""

    def __init__(self, monkeypatch, total, sizes):
        self.total, self.sizes = total, sizes
        monkeypatch.setattr(memory.models, "device", "cuda")
        monkeypatch.setattr(memory.models, "hand_back", gc.collect)
        monkeypatch.setattr(memory.models, "free_gb", self.free)

    def free(self):
        return self.total - sum(self.sizes.get(k, 0) for k in memory.models.keys())


def safetensors(path, entries, header=None):
    body = header if header is not None else json.dumps(entries).encode()
    path.write_bytes(struct.pack("<Q", len(body)) + body + b"\0" * 64)


def test_weights_count_at_16_bits_from_the_headers(tmp_path):
    safetensors(tmp_path / "a.safetensors", {"__metadata__": {"format": "pt"},
                                             "w": {"dtype": "F32", "shape": [10, 100], "data_offsets": [0, 0]},
                                             "q": {"dtype": "I8", "shape": [1000], "data_offsets": [0, 0]},
                                             "s": {"dtype": "BF16", "shape": [], "data_offsets": [0, 0]}})
    (tmp_path / "sub").mkdir()
    safetensors(tmp_path / "sub" / "broken.safetensors", None, header=b"{not json")
    (tmp_path / "sub" / "old.bin").write_bytes(b"x" * 500)
    (tmp_path / "net.pt").write_bytes(b"x" * 70)
    (tmp_path / "notes.txt").write_bytes(b"x" * 10_000)
    broken_size = os.path.getsize(tmp_path / "sub" / "broken.safetensors")
    assert memory.weights_gb(tmp_path) * 1e9 == pytest.approx(2000 + 1000 + 2 + broken_size + 500 + 70)


def test_a_folder_without_weights_weighs_nothing(tmp_path):
    assert memory.weights_gb(tmp_path) == 0
    assert memory.weights_gb(tmp_path / "missing") == 0


def test_without_cuda_one_big_model_stays_and_small_ones_stay_too():
    for key in [("video", "/v"), ("director", "/d"), ("image", "/i"), ("sam", "/s.pt"), ("fill", "/f.pt")]:
        memory.models.put(key, object())
    memory.models.make_room(("image", "/i"), 100)
    assert sorted(memory.models.keys()) == [("fill", "/f.pt"), ("image", "/i"), ("sam", "/s.pt")]


def test_on_cuda_the_least_recently_used_goes_first_and_only_while_needed(monkeypatch):
    sizes = {("image", "/i"): 10, ("director", "/d"): 10, ("video", "/v"): 10, ("video", "/w"): 10}
    gpu = FakeGpu(monkeypatch, 40, sizes)
    used = {("image", "/i"): 5.0, ("director", "/d"): 3.0, ("video", "/v"): 3.0}
    for k in sizes:
        memory.models.put(k, object(), used=used.get(k))
    # ("video", "/w") was never touched: it goes first; then of the two used at time 3 the first by key
    memory.models.make_room(("image", "/i"), 15)
    assert sorted(memory.models.keys()) == [("image", "/i"), ("video", "/v")] and gpu.free() == 20
    # nothing else may go but the model itself: the caller goes on with what is free
    memory.models.make_room(("image", "/i"), 100)
    assert memory.models.keys() == [("image", "/i")]


@pytest.mark.parametrize("free, shared, want", [(30, False, "cuda"), (5, False, "offload"), (30, True, "offload")])
def test_place_offloads_only_what_does_not_fit_or_ran_out_once(monkeypatch, free, shared, want):
    FakeGpu(monkeypatch, free, {})
    key = ("video", "/v")
    if shared:
        memory.models.share(key)
    pipe = types.SimpleNamespace(where=None)
    pipe.to = lambda device: setattr(pipe, "where", device)
    pipe.enable_model_cpu_offload = lambda: setattr(pipe, "where", "offload")
    assert memory.models.place(pipe, key, 20) is pipe
    assert pipe.where == want


def oom():
    return torch.cuda.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 GiB")


class Held:
    """Stands for GPU memory held by a failed attempt's frames."""


def failing_once(error, seen):
    def work():
        held = Held()
        seen.append(weakref.ref(held))
        if len(seen) == 1:
            raise error
        assert seen[0]() is None, "the retry runs while the failed attempt's memory is still held"
        return "done"
    return work


def test_small_work_that_runs_out_of_memory_is_retried_with_no_big_model(monkeypatch, capsys):
    FakeGpu(monkeypatch, 40, {})
    for key in [("video", "/v"), ("sam", "/s.pt")]:
        memory.models.put(key, object())
    seen = []
    assert memory.models.with_room(failing_once(oom(), seen), 2) == "done"
    assert len(seen) == 2 and memory.models.keys() == [("sam", "/s.pt")]
    assert "worker: out of GPU memory; unloading the big models and trying again" in capsys.readouterr().out


def test_a_big_model_that_runs_out_of_memory_shares_system_memory_from_then_on(monkeypatch, capsys):
    key = ("video", "/models/wan")
    memory.models.put(key, object())
    seen = []
    assert memory.models.on_gpu(failing_once(RuntimeError("CUDA out of memory. Tried"), seen), key) == "done"
    assert memory.models.is_shared(key) and key not in memory.models.keys()
    assert "worker: /models/wan ran out of GPU memory; sharing it with system memory" in capsys.readouterr().out


@pytest.mark.parametrize("retry", [memory.models.on_gpu, lambda work, key: memory.models.with_room(work, 2)])
def test_a_second_failure_or_another_error_goes_to_the_caller(monkeypatch, retry):
    FakeGpu(monkeypatch, 40, {})
    calls = []

    def always():
        calls.append(1)
        raise oom()
    with pytest.raises(torch.cuda.OutOfMemoryError):
        retry(always, ("video", "/v"))
    assert len(calls) == 2

    def broken():
        calls.append(2)
        raise ValueError("no")
    with pytest.raises(ValueError):
        retry(broken, ("video", "/v"))
    assert calls.count(2) == 1


# ---- the loaders, against stand-in packages that check every argument

class Recorder:
    def __init__(self):
        self.calls = []


def stand_in_module(monkeypatch, name, **attrs):
    module = types.ModuleType(name)
    module.__dict__.update(attrs)
    monkeypatch.setitem(sys.modules, name, module)
    return module


class StandInPipe:
    def __init__(self, log):
        self.log, self.vae = log, types.SimpleNamespace(enable_tiling=lambda: log.append("tiling"))

    def to(self, device):
        self.log.append(("to", device))
        return self

    def enable_model_cpu_offload(self):
        self.log.append("offload")


def pipeline_class(log, expected):
    class Pipeline:
        @classmethod
        def from_pretrained(cls, folder, **kw):
            log.append(("from_pretrained", cls.__name__, folder))
            want = dict(expected)
            if "vae" in want:
                assert kw.pop("vae") is want.pop("vae")
            assert kw == want, f"{cls.__name__}: {kw}"
            return StandInPipe(log)
    return Pipeline


SAFE = {"use_safetensors": True, "local_files_only": True}


def test_the_wan_video_model_loads_its_vae_in_float32_and_tiles_it(monkeypatch, tmp_path):
    log, vae = [], object()

    class Autoencoder:
        @classmethod
        def from_pretrained(cls, folder, **kw):
            assert (folder, kw) == (str(tmp_path), dict(subfolder="vae", torch_dtype=torch.float32, **SAFE))
            return vae

    wan = pipeline_class(log, dict(vae=vae, torch_dtype=torch.float32, **SAFE))
    wan.__name__ = "WanImageToVideoPipeline"
    stand_in_module(monkeypatch, "diffusers", WanImageToVideoPipeline=wan, AutoencoderKLWan=Autoencoder)
    pipe = loaders.video_model(str(tmp_path), "wan")
    assert log == [("from_pretrained", "WanImageToVideoPipeline", str(tmp_path)), "tiling", ("to", "cpu")]
    assert loaders.video_model(str(tmp_path), "wan") is pipe and len(log) == 3  # loaded once
    assert memory.models.used_at(("video", str(tmp_path))) is not None


@pytest.mark.parametrize("role, kind, name, expected", [
    ("video", "diffusers-video", "DiffusionPipeline", dict(torch_dtype=torch.float32, trust_remote_code=False, **SAFE)),
    ("image", "zimage", "ZImagePipeline", dict(torch_dtype=torch.float32, low_cpu_mem_usage=False, **SAFE)),
    ("image", "diffusers-image", "DiffusionPipeline", dict(torch_dtype=torch.float32, trust_remote_code=False, **SAFE)),
])
def test_pipelines_load_in_float32_on_the_cpu(monkeypatch, tmp_path, role, kind, name, expected):
    log = []
    cls = pipeline_class(log, expected)
    cls.__name__ = name
    stand_in_module(monkeypatch, "diffusers", **{name: cls})
    loader = loaders.video_model if role == "video" else loaders.image_model
    loader(str(tmp_path), kind)
    assert log[0] == ("from_pretrained", name, str(tmp_path)) and log[-1] == ("to", "cpu")


def test_on_the_cpu_loading_the_picture_model_unloads_the_other_big_ones(monkeypatch, tmp_path):
    cls = pipeline_class([], dict(torch_dtype=torch.float32, low_cpu_mem_usage=False, **SAFE))
    stand_in_module(monkeypatch, "diffusers", ZImagePipeline=cls)
    for key in [("video", "/v"), ("director", "/d"), ("sam", "/s.pt"), ("fill", "/f.pt")]:
        memory.models.put(key, object())
    loaders.image_model(str(tmp_path), "zimage")
    assert sorted(memory.models.keys()) == [("fill", "/f.pt"), ("image", str(tmp_path)), ("sam", "/s.pt")]


@pytest.mark.parametrize("free, device_map", [(None, "cpu"), (50, "cuda"), (2, "auto")])
def test_the_understanding_model_and_its_device_map(monkeypatch, tmp_path, free, device_map):
    if free is not None:
        FakeGpu(monkeypatch, free, {})
        monkeypatch.setattr(loaders, "_dtype", lambda: torch.bfloat16)
    dtype = torch.float32 if free is None else torch.bfloat16
    model, processor = object(), object()

    class Model:
        @classmethod
        def from_pretrained(cls, folder, **kw):
            assert (folder, kw) == (str(tmp_path), dict(torch_dtype=dtype, device_map=device_map,
                                                        attn_implementation="sdpa", trust_remote_code=False, **SAFE))
            return model

    class Processor:
        @classmethod
        def from_pretrained(cls, folder, **kw):
            assert (folder, kw) == (str(tmp_path), dict(local_files_only=True, trust_remote_code=False))
            return processor

    stand_in_module(monkeypatch, "transformers", AutoModelForImageTextToText=Model, AutoProcessor=Processor)
    assert loaders.director_model(str(tmp_path), "qwen-vl") == (model, processor)


def test_a_package_without_the_class_asks_for_a_new_runtime(monkeypatch, tmp_path):
    stand_in_module(monkeypatch, "diffusers")
    with pytest.raises(loaders.MissingPackage, match=r"^the picture model needs ZImagePipeline of the Python package "
                                                     r"diffusers, which this version lacks: set up the Python"):
        loaders.image_model(str(tmp_path), "zimage")


@pytest.mark.parametrize("failure, reason", [
    (OSError("Error no file named diffusion_pytorch_model.safetensors found in directory /m/x/vae."),
     "Error no file named diffusion_pytorch_model.safetensors found in directory /m/x/vae."),
    (TypeError("expected <torch.nn.Module object at 0x7f00deadbeef>\nsecond line"), "expected an object"),
    (RuntimeError(""), "its files are damaged or incomplete"),
])
def test_a_model_that_will_not_load_says_which_and_what_to_do(monkeypatch, tmp_path, failure, reason):
    folder = tmp_path / "z-image-turbo"
    folder.mkdir()

    class Broken:
        @classmethod
        def from_pretrained(cls, folder, **kw):
            raise failure

    stand_in_module(monkeypatch, "diffusers", ZImagePipeline=Broken)
    with pytest.raises(loaders.ModelError) as caught:
        loaders.image_model(str(folder), "zimage")
    assert str(caught.value) == (f"the picture model (z-image-turbo) could not be loaded ({reason}): repair it "
                                 "from the Models screen or with `brindlecast reinstall z-image-turbo`")


def test_a_model_folder_that_is_gone_asks_for_an_install(monkeypatch, tmp_path):
    stand_in_module(monkeypatch, "diffusers", ZImagePipeline=pipeline_class([], {}))
    with pytest.raises(loaders.ModelError, match=r"^the picture model \(z-image-turbo\) is not installed: install it "
                                                 r"from the Models screen$"):
        loaders.image_model(str(tmp_path / "z-image-turbo"), "zimage")


# ---- the selection model's checkpoint

class Sam(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.zeros(2))


@pytest.fixture
def sam2_stand_in(monkeypatch):
    built = []

    def build_sam2(config, ckpt_path=None, device="cuda", **kw):
        assert ckpt_path is None and device == "cpu" and not kw
        built.append(config)
        return Sam()

    class Predictor:
        def __init__(self, model):
            self.model = model

    stand_in_module(monkeypatch, "sam2")
    stand_in_module(monkeypatch, "sam2.build_sam", build_sam2=build_sam2)
    stand_in_module(monkeypatch, "sam2.sam2_image_predictor", SAM2ImagePredictor=Predictor)
    return built


def test_the_selection_checkpoint_loads_weights_only(tmp_path, sam2_stand_in):
    checkpoint = tmp_path / "sam2.1-small" / "sam2.1_hiera_small.pt"
    checkpoint.parent.mkdir()
    torch.save({"model": {"weight": torch.tensor([1.5, 2.5])}}, checkpoint)
    predictor = loaders.sam(str(checkpoint), "configs/sam2.1/sam2.1_hiera_s.yaml")
    assert predictor.model.weight.tolist() == [1.5, 2.5]
    assert sam2_stand_in == ["configs/sam2.1/sam2.1_hiera_s.yaml"]


class Planted:
    """Unpickling this runs a command: a checkpoint must never be unpickled whole."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.makedirs, (self.marker,))


def test_a_checkpoint_that_would_run_code_is_refused(tmp_path, sam2_stand_in):
    checkpoint = tmp_path / "sam2.1-small" / "sam2.1_hiera_small.pt"
    checkpoint.parent.mkdir()
    marker = tmp_path / "ran"
    torch.save({"model": {"weight": torch.zeros(2)}, "extra": Planted(str(marker))}, checkpoint,
               pickle_module=pickle)
    with pytest.raises(loaders.ModelError, match=r"^the selection model \(sam2.1-small\) could not be loaded .*"
                                                 r"brindlecast reinstall sam2.1-small`$"):
        loaders.sam(str(checkpoint), "configs/sam2.1/sam2.1_hiera_s.yaml")
    assert not marker.exists()


@pytest.mark.parametrize("config", ["../../../tmp/evil.yaml", "/etc/evil.yaml", None, "", "configs/x.json"])
def test_the_selection_configuration_must_name_one_of_the_package(tmp_path, sam2_stand_in, config):
    with pytest.raises(loaders.ModelError, match="has no usable configuration name"):
        loaders.sam(str(tmp_path / "s" / "s.pt"), config)
    assert sam2_stand_in == []


def test_a_package_that_cannot_be_imported_says_why(monkeypatch):
    monkeypatch.setitem(sys.modules, "diffusers", None)  # as if importing it failed
    with pytest.raises(loaders.MissingPackage, match=r"^the video model needs the Python package diffusers, which "):
        loaders.video_model("/models/wan", "wan")
    real_import = loaders.importlib.import_module

    def broken(name, *args):
        if name == "diffusers":
            raise ModuleNotFoundError("No module named 'safetensors'", name="safetensors")
        return real_import(name, *args)

    monkeypatch.setattr(loaders.importlib, "import_module", broken)
    with pytest.raises(loaders.MissingPackage) as caught:
        loaders.video_model("/models/wan", "wan")
    assert str(caught.value) == ("the video model needs the Python package diffusers, which cannot be imported "
                                 "(No module named 'safetensors'): set up the Python runtime again (brindlecast setup)")
