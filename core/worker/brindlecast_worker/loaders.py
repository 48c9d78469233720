"""The model loaders: each model read from the folder the server names, kept in model memory.

Model packages (diffusers, transformers, sam2, torch) are imported only here, when a model is
first needed, so that the worker starts without them.
"""

import importlib
import os
import re
import threading
import time

from . import memory

LOADING = threading.Lock()  # small models (selection, fill) load one at a time
# Loaders read only the folder the server names, never the network, and never
# a pickled checkpoint or code shipped with a model.
SAFE = {"use_safetensors": True, "local_files_only": True}


class MissingPackage(RuntimeError):
    """A Python package that a model needs is not in this runtime."""


class ModelError(RuntimeError):
    """A model that is missing or cannot be loaded from its files."""


def model_id(path, is_file=False):
    """The id of the installed model a folder, or a file inside it, belongs to (models/<id>/...)."""
    path = os.path.normpath(str(path))
    return os.path.basename(os.path.dirname(path) if is_file else path)


def _package(name, what):
    try:
        return importlib.import_module(name)
    except ImportError as error:
        top = name.split(".")[0]
        missing = getattr(error, "name", None) in (None, top, name)
        state = "is not installed" if missing else f"cannot be imported ({error})"
        raise MissingPackage(f"{what} needs the Python package {top}, which {state}: "
                             "set up the Python runtime again (brindlecast setup)") from None


def member_of(module_name, name, what):
    module = _package(module_name, what)
    try:
        return getattr(module, name)
    except Exception:
        top = module_name.split(".")[0]
        raise MissingPackage(f"{what} needs {name} of the Python package {top}, which this version lacks: "
                             "set up the Python runtime again (brindlecast setup)") from None


def _reason(error):
    lines = re.sub(r"<[^<>]* at 0x[0-9a-fA-F]+>", "an object", str(error)).strip().splitlines()
    return (lines[0].strip() if lines else "")[:200] or "its files are damaged or incomplete"


def _loading(what, path, load, is_file=False):
    """Runs a loader; a model that is missing or broken gets a message that says what to do."""
    ident = model_id(path, is_file)
    if not path or not os.path.exists(path):
        raise ModelError(f"{what} ({ident}) is not installed: install it from the Models screen")
    try:
        return load()
    except (MissingPackage, InterruptedError):
        raise
    except Exception as error:
        if memory.out_of_memory(error):
            raise
        raise ModelError(f"{what} ({ident}) could not be loaded ({_reason(error)}): repair it from the Models "
                         f"screen or with `brindlecast reinstall {ident}`") from error


def _dtype():
    import torch

    return torch.bfloat16 if memory.models.device in ("cuda", "mps") else torch.float32


def _big_model(kind, folder, what, load, need=None):
    """A big model: loaded on first use, placed on the device (need given), counted as used."""
    key = (kind, folder)
    models = memory.models
    loaded = models.touch(key)
    if loaded is not None:
        return loaded
    if models.device != "cuda":
        models.make_room(key, 0)  # without CUDA one big model at a time, in system memory too
    pipe = _loading(what, folder, load)
    loaded = models.put(key, models.place(pipe, key, need()) if need else pipe, used=time.time())
    return loaded  # even if a selection beside it has already made room again


def _tiled(pipe):
    vae = getattr(pipe, "vae", None)
    if vae is not None and hasattr(vae, "enable_tiling"):
        vae.enable_tiling()  # decoded in tiles: far less memory, the same picture
    return pipe


def video_model(folder, kind):
    loaded = memory.models.touch(("video", folder))
    if loaded is not None:
        return loaded
    what = "the video model"
    if kind == "wan":
        pipeline = member_of("diffusers", "WanImageToVideoPipeline", what)
        autoencoder = member_of("diffusers", "AutoencoderKLWan", what)
    else:
        pipeline = member_of("diffusers", "DiffusionPipeline", what)

    def load():
        import torch

        if kind == "wan":
            vae = autoencoder.from_pretrained(folder, subfolder="vae", torch_dtype=torch.float32, **SAFE)
            return _tiled(pipeline.from_pretrained(folder, vae=vae, torch_dtype=_dtype(), **SAFE))
        return _tiled(pipeline.from_pretrained(folder, torch_dtype=_dtype(), trust_remote_code=False, **SAFE))

    # about 8 GB to work in at 720p
    return _big_model("video", folder, what, load, lambda: memory.weights_gb(folder) + 8)


def image_model(folder, kind):
    loaded = memory.models.touch(("image", folder))
    if loaded is not None:
        return loaded
    what = "the picture model"
    pipeline = member_of("diffusers", "ZImagePipeline" if kind == "zimage" else "DiffusionPipeline", what)

    def load():
        if kind == "zimage":
            return pipeline.from_pretrained(folder, torch_dtype=_dtype(), low_cpu_mem_usage=False, **SAFE)
        return pipeline.from_pretrained(folder, torch_dtype=_dtype(), trust_remote_code=False, **SAFE)

    return _big_model("image", folder, what, load, lambda: memory.weights_gb(folder) + 1.5)


def director_model(folder, kind):
    """The understanding model and its processor; the kind is not used, every one loads the same way."""
    loaded = memory.models.touch(("director", folder))
    if loaded is not None:
        return loaded
    what = "the understanding model"
    automodel = member_of("transformers", "AutoModelForImageTextToText", what)
    autoprocessor = member_of("transformers", "AutoProcessor", what)
    key = ("director", folder)

    def load():
        models = memory.models
        need = memory.weights_gb(folder) + 2.5  # room to think
        models.make_room(key, need)
        if models.device == "cuda":
            where = "cuda" if models.free_gb() >= need else "auto"  # auto: split between the GPU and system memory
        else:
            where = models.device
        model = automodel.from_pretrained(folder, torch_dtype=_dtype(), device_map=where,
                                          attn_implementation="sdpa", trust_remote_code=False, **SAFE)
        processor = autoprocessor.from_pretrained(folder, local_files_only=True, trust_remote_code=False)
        return model, processor

    return _big_model("director", folder, what, load)


def _config_name(config):
    """A configuration name inside the selection package, never a path elsewhere."""
    parts = config.replace("\\", "/").split("/") if isinstance(config, str) else []
    return bool(parts) and config == config.strip() and not os.path.isabs(config) and ".." not in parts and \
        config.endswith(".yaml")


def sam(checkpoint, config):
    """The selection model's image predictor; one checkpoint in memory at a time. The caller lets one
    request at a time use it."""
    key = ("sam", checkpoint)
    models = memory.models
    loaded = models.get(key)
    if loaded is not None:
        return loaded
    what = "the selection model"
    build = member_of("sam2.build_sam", "build_sam2", what)
    predictor = member_of("sam2.sam2_image_predictor", "SAM2ImagePredictor", what)
    if not _config_name(config):
        raise ModelError(f"{what} ({model_id(checkpoint, True)}) has no usable configuration name ({config!r}): "
                         "repair it from the Models screen")
    for other in [k for k in models.keys() if k[0] == "sam"]:
        models.drop(other)

    def load():
        import torch

        model = build(config, None, device=models.device)
        state = torch.load(checkpoint, map_location="cpu", weights_only=True)
        model.load_state_dict(state["model"] if isinstance(state, dict) and "model" in state else state)
        model.eval()
        return predictor(model)

    return models.put(key, _loading(what, checkpoint, load, is_file=True))


def lama(path):
    """The fill network (TorchScript), loaded once and kept."""
    key = ("fill", path)
    models = memory.models
    loaded = models.get(key)
    if loaded is not None:
        return loaded
    with LOADING:
        loaded = models.get(key)
        if loaded is None:
            import torch

            def load():
                net = torch.jit.load(path, map_location=models.device)
                net.eval()
                return net

            loaded = models.put(key, _loading("the fill model", path, load, is_file=True))
    return loaded
