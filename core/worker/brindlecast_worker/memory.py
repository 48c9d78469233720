"""Model memory: the device the models run on, the models loaded, and making room for the next.

Big models (video, picture, understanding) take most of a GPU: without CUDA only one stays
loaded; on CUDA the least recently used go until the next one fits. Small ones (selection,
fill) stay loaded.
"""

import gc
import json
import math
import os
import struct
import time
import traceback

from .log import log

BIG = ("video", "image", "director")


def device():
    import torch

    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def gpu_setup(where):
    if where != "cuda":
        return
    import torch

    torch.backends.cuda.matmul.allow_tf32 = True
    torch.backends.cudnn.allow_tf32 = True
    torch.backends.cudnn.benchmark = True
    torch.set_float32_matmul_precision("high")


def gpu_info():
    import torch

    props = torch.cuda.get_device_properties(0)
    return {"name": props.name, "gb": round(props.total_memory / 1e9, 1)}


def out_of_memory(error):
    import torch

    oom = getattr(torch.cuda, "OutOfMemoryError", None)
    if oom is not None and isinstance(error, oom):
        return True
    text = str(error)
    return isinstance(error, RuntimeError) and ("CUDA out of memory" in text or "MPS backend out of memory" in text)


def _file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def _safetensors_bytes(path):
    """The tensors' bytes at 16 bits (8-bit and integer tensors at one byte a value), from the header alone."""
    try:
        with open(path, "rb") as f:
            n = struct.unpack("<Q", f.read(8))[0]
            if n > 100_000_000:  # no real header is that long
                return _file_size(path)
            header = json.loads(f.read(n))
        total = 0
        for name, entry in header.items():
            if name == "__metadata__":
                continue
            count = math.prod(int(d) for d in entry["shape"])
            total += count * (2 if entry["dtype"] in ("F32", "F16", "BF16", "F64") else 1)
        return total
    except Exception:
        return _file_size(path)


def weights_gb(folder):
    total = 0
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(".safetensors"):
                total += _safetensors_bytes(path)
            elif name.endswith((".bin", ".pt")):
                total += _file_size(path)
    return total / 1e9


def _let_go(error):
    """Frees what the failed attempt's frames hold, even while someone keeps the error itself."""
    traceback.clear_frames(error.__traceback__)


def _once_more_after_oom(work, recover):
    """Runs work; when it runs out of memory, recover() and one more try."""
    try:
        return work()
    except Exception as error:
        if not out_of_memory(error):
            raise
        _let_go(error)
    recover()
    return work()


class ModelMemory:
    """The loaded models by (kind, file or folder), when each was last used, and those that ran out of
    GPU memory once and share system memory from then on."""

    def __init__(self, device="cpu"):
        self.device = device
        self._loaded = {}
        self._used = {}
        self._shared = set()

    def get(self, key):
        return self._loaded.get(key)

    def put(self, key, model, used=None):
        """Keeps the model; used (a time) counts it as used then."""
        self._loaded[key] = model
        if used is not None:
            self._used[key] = used
        return model

    def drop(self, key):
        """Lets the model go without handing its memory back now."""
        self._loaded.pop(key, None)

    def keys(self):
        return list(self._loaded)

    def used_at(self, key):
        return self._used.get(key)

    def share(self, key):
        self._shared.add(key)

    def is_shared(self, key):
        return key in self._shared

    def free_gb(self):
        if self.device != "cuda":
            return 0.0
        import torch

        return torch.cuda.mem_get_info()[0] / 1e9

    def hand_back(self):
        gc.collect()
        if self.device == "cuda":
            import torch

            torch.cuda.empty_cache()

    def unload(self, key):
        self._loaded.pop(key, None)
        self._used.pop(key, None)
        self.hand_back()

    def touch(self, key):
        loaded = self._loaded.get(key)
        if loaded is not None:
            self._used[key] = time.time()
        return loaded

    def _big_loaded(self, but=None):
        return [k for k in list(self._loaded) if k[0] in BIG and k != but]

    def make_room(self, key, need):
        if self.device != "cuda":
            for other in self._big_loaded(but=key):
                self.unload(other)
            return
        self.hand_back()
        while self.free_gb() < need:
            others = sorted(self._big_loaded(but=key), key=lambda k: (self.used_at(k) or 0, str(k[0]), str(k[1])))
            if not others:
                return
            self.unload(others[0])

    def place(self, pipe, key, need):
        self.make_room(key, need)
        if self.device == "cuda" and (self.free_gb() < need or self.is_shared(key)):
            pipe.enable_model_cpu_offload()
        else:
            pipe.to(self.device)
        return pipe

    def with_room(self, work, need):
        """Small GPU work: room made first; after running out of memory, once more with no big model loaded."""
        if self.device != "cuda":
            return work()
        self.make_room(("small", None), need)

        def unload_big():
            log("worker: out of GPU memory; unloading the big models and trying again")
            for key in self._big_loaded():
                self.unload(key)
            self.hand_back()  # also when no big model was loaded

        return _once_more_after_oom(work, unload_big)

    def on_gpu(self, work, key):
        """Big-model work: after running out of memory, once more with the model sharing system memory."""

        def share():
            log(f"worker: {key[1]} ran out of GPU memory; sharing it with system memory")
            self.share(key)
            self.unload(key)

        return _once_more_after_oom(work, share)


# The worker's one model memory; the server sets it up for the device it finds.
models = ModelMemory()
