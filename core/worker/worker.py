"""The brindlecast worker: an HTTP server on 127.0.0.1 that does the picture and
movie work for the brindlecast server that started it.

The messages are described in docs/worker-protocol.md; the server side names
them in jobs/render_request.hpp. Only that server may use it: the server hands
it a secret in the environment and every request must carry it. Requests are
JSON objects; replies are JSON objects.
"""

import argparse
import base64
import bisect
import functools
import gc
import hmac
import importlib
import io
import itertools
import json
import math
import os
import queue
import re
import select
import socket
import struct
import sys
import threading
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

import motion  # noqa: E402
import scene  # noqa: E402

SECRET_ENV = "BRINDLECAST_WORKER_SECRET"
SECRET_HEADER = "x-bc-worker"
SECRET = b""

DEVICE = "cpu"
GPU = None
PROGRESS = {}
CANCEL = set()
TABLES = threading.Lock()  # guards every single read or write of PROGRESS and CANCEL
RENDER_LOCK = threading.Lock()
SAM_LOCK = threading.Lock()  # the selection predictor holds one picture: one click at a time
MODELS = {}
USED = {}
SHARED = set()
SAM_IMAGE = {}
SETTINGS_SEEN = {}

CONNECTION_TIMEOUT = 10  # seconds a connection may stay silent
MAX_CONNECTIONS = 64

MAX_OBJECTS = scene.MAX_OBJECTS  # one limit for the plate and the scene
# Above this an extended canvas, its hole and the fill's copies no longer fit comfortably in memory.
EXTEND_MAX_PIXELS = 64_000_000
WAN_CHUNK = 121
NEGATIVE = ("blurry, distorted, deformed, extra limbs, extra fingers, bad hands, bad face, static, frozen, "
            "low quality, jpeg artifacts, watermark, subtitles, morphing, flicker, three legs, walking backwards")


def log(message):
    print(time.strftime("%Y-%m-%dT%H:%M:%S") + " " + message, flush=True)


# ---- progress and cancel tables

def set_progress(job_id, share, message):
    with TABLES:
        PROGRESS[job_id] = {"progress": round(share, 4), "message": message}


def progress_of(job_id):
    with TABLES:
        entry = PROGRESS.get(job_id)
        plan = PROGRESS.get(job_id + ":plan") if isinstance(job_id, str) else None
    reply = dict(entry) if entry else {"progress": 0, "message": "waiting"}
    if plan is not None:
        reply["plan"] = plan
    return reply


def keep_plan(job_id, plan):
    with TABLES:
        PROGRESS.setdefault(job_id + ":plan", plan)


def cancel(job_id):
    with TABLES:
        CANCEL.add(job_id)


def forget_cancel(job_id):
    with TABLES:
        CANCEL.discard(job_id)


def is_cancelled(job_id):
    with TABLES:
        return job_id in CANCEL


# ---- device and models

def device():
    import torch

    if torch.cuda.is_available():
        return "cuda"
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        return "mps"
    return "cpu"


def gpu_setup():
    if DEVICE != "cuda":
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


# ---- model memory

BIG = ("video", "image", "director")
LOADING = threading.Lock()  # small models (selection, fill) load one at a time
# Loaders read only the folder the server names, never the network, and never
# a pickled checkpoint or code shipped with a model.
SAFE = {"use_safetensors": True, "local_files_only": True}


class MissingPackage(RuntimeError):
    """A Python package that a model needs is not in this runtime."""


class ModelError(RuntimeError):
    """A model that is missing or cannot be loaded from its files."""


def out_of_memory(error):
    import torch

    oom = getattr(torch.cuda, "OutOfMemoryError", None)
    if oom is not None and isinstance(error, oom):
        return True
    text = str(error)
    return isinstance(error, RuntimeError) and ("CUDA out of memory" in text or "MPS backend out of memory" in text)


def free_gb():
    if DEVICE != "cuda":
        return 0.0
    import torch

    return torch.cuda.mem_get_info()[0] / 1e9


def _hand_back():
    gc.collect()
    if DEVICE == "cuda":
        import torch

        torch.cuda.empty_cache()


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


def unload(key):
    MODELS.pop(key, None)
    USED.pop(key, None)
    _hand_back()


def touch(key):
    loaded = MODELS.get(key)
    if loaded is not None:
        USED[key] = time.time()
    return loaded


def _big_loaded(but=None):
    return [k for k in list(MODELS) if k[0] in BIG and k != but]


def make_room(key, need):
    if DEVICE != "cuda":
        for other in _big_loaded(but=key):
            unload(other)
        return
    _hand_back()
    while free_gb() < need:
        others = sorted(_big_loaded(but=key), key=lambda k: (USED.get(k, 0), str(k[0]), str(k[1])))
        if not others:
            return
        unload(others[0])


def place(pipe, key, need):
    make_room(key, need)
    if DEVICE == "cuda" and (free_gb() < need or key in SHARED):
        pipe.enable_model_cpu_offload()
    else:
        pipe.to(DEVICE)
    return pipe


def _let_go(error):
    """Frees what the failed attempt's frames hold, even while someone keeps the error itself."""
    traceback.clear_frames(error.__traceback__)


def with_room(work, need):
    """Small GPU work: room made first; after running out of memory, once more with no big model loaded."""
    if DEVICE != "cuda":
        return work()
    make_room(("small", None), need)
    try:
        return work()
    except Exception as error:
        if not out_of_memory(error):
            raise
        _let_go(error)
    log("worker: out of GPU memory; unloading the big models and trying again")
    for key in _big_loaded():
        unload(key)
    _hand_back()  # also when no big model was loaded
    return work()


def on_gpu(work, key):
    """Big-model work: after running out of memory, once more with the model sharing system memory."""
    try:
        return work()
    except Exception as error:
        if not out_of_memory(error):
            raise
        _let_go(error)
    log(f"worker: {key[1]} ran out of GPU memory; sharing it with system memory")
    SHARED.add(key)
    unload(key)
    return work()


# ---- model loaders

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


def _from(module_name, name, what):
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
        if out_of_memory(error):
            raise
        raise ModelError(f"{what} ({ident}) could not be loaded ({_reason(error)}): repair it from the Models "
                         f"screen or with `brindlecast reinstall {ident}`") from error


def _dtype():
    import torch

    return torch.bfloat16 if DEVICE in ("cuda", "mps") else torch.float32


def _big_model(kind, folder, what, load, need=None):
    """A big model: loaded on first use, placed on the device (need given), counted as used."""
    key = (kind, folder)
    loaded = touch(key)
    if loaded is not None:
        return loaded
    if DEVICE != "cuda":
        make_room(key, 0)  # without CUDA one big model at a time, in system memory too
    pipe = _loading(what, folder, load)
    loaded = MODELS[key] = place(pipe, key, need()) if need else pipe
    USED[key] = time.time()
    return loaded  # even if a selection beside it has already made room again


def _tiled(pipe):
    vae = getattr(pipe, "vae", None)
    if vae is not None and hasattr(vae, "enable_tiling"):
        vae.enable_tiling()  # decoded in tiles: far less memory, the same picture
    return pipe


def video_model(folder, kind):
    loaded = touch(("video", folder))
    if loaded is not None:
        return loaded
    what = "the video model"
    if kind == "wan":
        pipeline = _from("diffusers", "WanImageToVideoPipeline", what)
        autoencoder = _from("diffusers", "AutoencoderKLWan", what)
    else:
        pipeline = _from("diffusers", "DiffusionPipeline", what)

    def load():
        import torch

        if kind == "wan":
            vae = autoencoder.from_pretrained(folder, subfolder="vae", dtype=torch.float32, **SAFE)
            return _tiled(pipeline.from_pretrained(folder, vae=vae, dtype=_dtype(), **SAFE))
        return _tiled(pipeline.from_pretrained(folder, dtype=_dtype(), trust_remote_code=False, **SAFE))

    # about 8 GB to work in at 720p
    return _big_model("video", folder, what, load, lambda: weights_gb(folder) + 8)


def image_model(folder, kind):
    loaded = touch(("image", folder))
    if loaded is not None:
        return loaded
    what = "the picture model"
    pipeline = _from("diffusers", "ZImagePipeline" if kind == "zimage" else "DiffusionPipeline", what)

    def load():
        if kind == "zimage":
            return pipeline.from_pretrained(folder, dtype=_dtype(), low_cpu_mem_usage=False, **SAFE)
        return pipeline.from_pretrained(folder, dtype=_dtype(), trust_remote_code=False, **SAFE)

    return _big_model("image", folder, what, load, lambda: weights_gb(folder) + 1.5)


def director_model(folder, kind):
    """The understanding model and its processor; the kind is not used, every one loads the same way."""
    loaded = touch(("director", folder))
    if loaded is not None:
        return loaded
    what = "the understanding model"
    automodel = _from("transformers", "AutoModelForImageTextToText", what)
    autoprocessor = _from("transformers", "AutoProcessor", what)
    key = ("director", folder)

    def load():
        need = weights_gb(folder) + 2.5  # room to think
        make_room(key, need)
        if DEVICE == "cuda":
            where = "cuda" if free_gb() >= need else "auto"  # auto: split between the GPU and system memory
        else:
            where = DEVICE
        model = automodel.from_pretrained(folder, dtype=_dtype(), device_map=where,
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
    """The selection model's image predictor; one checkpoint in memory at a time. Call under SAM_LOCK."""
    key = ("sam", checkpoint)
    loaded = MODELS.get(key)
    if loaded is not None:
        return loaded
    what = "the selection model"
    build = _from("sam2.build_sam", "build_sam2", what)
    predictor = _from("sam2.sam2_image_predictor", "SAM2ImagePredictor", what)
    if not _config_name(config):
        raise ModelError(f"{what} ({model_id(checkpoint, True)}) has no usable configuration name ({config!r}): "
                         "repair it from the Models screen")
    for other in [k for k in list(MODELS) if k[0] == "sam"]:
        MODELS.pop(other, None)
    SAM_IMAGE.clear()

    def load():
        import torch

        model = build(config, None, device=DEVICE)
        state = torch.load(checkpoint, map_location="cpu", weights_only=True)
        model.load_state_dict(state["model"] if isinstance(state, dict) and "model" in state else state)
        model.eval()
        return predictor(model)

    MODELS[key] = _loading(what, checkpoint, load, is_file=True)
    return MODELS[key]


def lama(path):
    """The fill network (TorchScript), loaded once and kept."""
    key = ("fill", path)
    loaded = MODELS.get(key)
    if loaded is not None:
        return loaded
    with LOADING:
        loaded = MODELS.get(key)
        if loaded is None:
            import torch

            def load():
                net = torch.jit.load(path, map_location=DEVICE)
                net.eval()
                return net

            loaded = MODELS[key] = _loading("the fill model", path, load, is_file=True)
    return loaded


# ---- pictures

def load_rgb(path):
    with Image.open(path) as picture:
        if _plain_png(path) and not getattr(picture, "is_animated", False):
            # OpenCV decodes these to the very values Pillow does, a little faster and without holding
            # the GIL, so that the masks read beside the picture go on meanwhile.
            img = cv2.imdecode(np.fromfile(path, np.uint8), cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION)
            if img is not None and img.shape[:2] == (picture.height, picture.width):
                return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
        return np.array(picture.convert("RGB"))


def _plain_png(path):
    """Whether the file is a PNG of 8-bit RGB or RGBA pixels (from its header)."""
    with open(path, "rb") as f:
        head = f.read(26)
    return (len(head) == 26 and head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
            and head[24] == 8 and head[25] in (2, 6))


def data_url(kind, data):
    return f"data:image/{kind};base64," + base64.b64encode(data).decode("ascii")


def fit_within(img, side):
    """The picture scaled down (never up) to fit side x side, its shape kept."""
    h, w = img.shape[:2]
    f = min(1.0, side / max(w, h))
    if f >= 1:
        return img
    return cv2.resize(img, (max(1, round(w * f)), max(1, round(h * f))), interpolation=cv2.INTER_AREA)


def seeded(seed):
    import torch

    return torch.Generator("cpu").manual_seed(int(seed or 0))


def inference():
    import torch

    return torch.inference_mode()


# ---- selection and object finding

def _points(value):
    """[[x, y], ...] as (x, y) pairs of numbers; anything else gives none."""
    out = []
    for p in value if isinstance(value, list) else []:
        if isinstance(p, (list, tuple)) and len(p) >= 2:
            out.append((float(p[0]), float(p[1])))
    return out


def segment(req):
    """Three nested selections at a click: the whole thing, a part, a small part (largest first).

    `negative` (optional, [[x, y], ...]) names points that must stay out of the selection.
    """
    checkpoint, config, path = req["checkpoint"], req["config"], req["image_path"]
    clicks = [(float(req["x"]), float(req["y"]))]
    outside = _points(req.get("negative"))
    coords = np.array(clicks + outside, np.float32)
    labels = np.array([1] * len(clicks) + [0] * len(outside), np.int32)
    # The predictor keeps the embedding of one picture: the embedding and the click
    # that uses it must not interleave with another request's.
    with SAM_LOCK:
        predictor = sam(checkpoint, config)
        if SAM_IMAGE.get("key") != path:
            SAM_IMAGE.clear()
            img = load_rgb(path)
            with inference():
                predictor.set_image(img)
            SAM_IMAGE.update(key=path, size=(img.shape[1], img.shape[0]))
        width, height = SAM_IMAGE["size"]
        with inference():
            masks, scores, _ = predictor.predict(point_coords=coords, point_labels=labels, multimask_output=True)
    masks = [np.asarray(m) > 0 for m in masks]
    areas = [int(m.sum()) for m in masks]
    order = sorted(range(len(masks)), key=lambda i: -areas[i])
    scores = [float(s) for s in np.asarray(scores).reshape(-1)]
    return {"masks": [motion.encode_mask(masks[i]) for i in order], "areas": [areas[i] for i in order],
            "scores": [scores[i] for i in order], "width": width, "height": height}


MAX_FOUND = 400
STUDY_PIXELS = 1_500_000


def _box_cut(small, cols, rows):
    """A found mask at full size, cut to its box: (x0, y0, cut) or None when empty.

    cols and rows give the working picture's column and row of every full-size one,
    so only the box is ever scaled up: hundreds of full-size masks would not fit.
    """
    ys = np.flatnonzero(small.any(axis=1))
    xs = np.flatnonzero(small.any(axis=0))
    if len(xs) == 0:
        return None
    c0, c1 = np.searchsorted(cols, [xs[0], xs[-1] + 1])
    r0, r1 = np.searchsorted(rows, [ys[0], ys[-1] + 1])
    cut = small[rows[r0:r1]][:, cols[c0:c1]]
    ys = np.flatnonzero(cut.any(axis=1))
    xs = np.flatnonzero(cut.any(axis=0))
    if len(xs) == 0:
        return None
    return int(c0 + xs[0]), int(r0 + ys[0]), cut[ys[0]:ys[-1] + 1, xs[0]:xs[-1] + 1]


def nest(found):
    """Each object's parent: the smallest larger one whose box holds it and whose mask covers 90% of it."""
    for i, o in enumerate(found):
        o["parent"] = None
        x0, y0, cut = o["cut"]
        x1, y1 = x0 + cut.shape[1], y0 + cut.shape[0]
        for j in range(i - 1, -1, -1):
            jx0, jy0, jcut = found[j]["cut"]
            if jx0 > x0 or jy0 > y0 or jx0 + jcut.shape[1] < x1 or jy0 + jcut.shape[0] < y1:
                continue
            both = np.count_nonzero(jcut[y0 - jy0:y1 - jy0, x0 - jx0:x1 - jx0] & cut)
            if both >= 0.9 * o["area"]:
                o["parent"] = j
                break


def analyze(req):
    """Every object of the picture, largest first, each with its mask cut to its box and its parent."""
    generator = _from("sam2.automatic_mask_generator", "SAM2AutomaticMaskGenerator", "the selection model")
    with SAM_LOCK:
        predictor = sam(req["checkpoint"], req["config"])
    img = load_rgb(req["image_path"])
    h, w = img.shape[:2]
    f = min(1.0, math.sqrt(STUDY_PIXELS / (w * h)))
    work = img if f >= 1 else cv2.resize(img, (round(w * f), round(h * f)), interpolation=cv2.INTER_LANCZOS4)
    finder = generator(predictor.model, points_per_side=32, points_per_batch=128 if DEVICE == "cuda" else 32,
                       pred_iou_thresh=0.7, stability_score_thresh=0.88,
                       min_mask_region_area=int(60 * f * f) + 1, multimask_output=True)
    with inference():
        masks = finder.generate(work)
    masks = sorted(masks, key=lambda m: -m["area"])[:MAX_FOUND]
    sh, sw = work.shape[:2]
    cols, rows = np.arange(w) * sw // w, np.arange(h) * sh // h
    found = []
    for m in masks:
        boxed = _box_cut(np.asarray(m["segmentation"]).astype(bool), cols, rows)
        m["segmentation"] = None  # let each full mask go as soon as it is cut
        if boxed is None:
            continue
        found.append({"cut": boxed, "area": int(np.count_nonzero(boxed[2])),
                      "score": round(float(m["predicted_iou"]), 3)})
    nest(found)
    objects = []
    for i, o in enumerate(found):
        x0, y0, cut = o["cut"]
        objects.append({"id": i, "bbox": [x0, y0, cut.shape[1], cut.shape[0]], "area": o["area"],
                        "score": o["score"], "mask": motion.encode_mask(cut), "parent": o["parent"]})
    return {"width": w, "height": h, "objects": objects}


# ---- fill

def lama_fill(path, img, hole):
    """The fill network paints the grown hole; everything outside it stays as it was."""
    import torch

    net = lama(path)
    h, w = hole.shape
    side = max(5, int(0.012 * max(w, h)))
    grown = cv2.dilate(hole.astype(np.uint8), np.ones((side, side), np.uint8)) > 0
    f = min(1.0, 2048 / max(w, h))
    if f < 1:
        size = (round(w * f), round(h * f))
        work = cv2.resize(img, size, interpolation=cv2.INTER_AREA)
        work_hole = cv2.resize(grown.astype(np.uint8), size, interpolation=cv2.INTER_NEAREST)
    else:
        work, work_hole = img, grown.astype(np.uint8)
    wh, ww = work_hole.shape
    pad = ((0, -wh % 8), (0, -ww % 8))
    # mirrored with the edge repeated, as the network saw in training
    work = np.pad(work, pad + ((0, 0),), mode="symmetric")
    work_hole = np.pad(work_hole, pad, mode="symmetric")
    picture = torch.from_numpy(np.ascontiguousarray(work)).permute(2, 0, 1)[None].float().div(255).to(DEVICE)
    mask = torch.from_numpy(np.ascontiguousarray(work_hole))[None, None].float().to(DEVICE)
    with inference():
        painted = net(picture, mask)[0]
        painted = (painted.clamp(0, 1) * 255).to(torch.uint8).permute(1, 2, 0).cpu().numpy()
    painted = painted[:wh, :ww]
    if f < 1:
        painted = cv2.resize(painted, (w, h), interpolation=cv2.INTER_LINEAR)
    out = img.copy()
    out[grown] = painted[grown]
    return out


def filler(path):
    """The fill routine for the fill model file, or the model-free fill without one."""
    if not path or not os.path.isfile(path):
        return motion.fill_behind
    return lambda img, hole: with_room(lambda: lama_fill(path, img, hole), 3)


def plate_picture(img, masks, fill):
    """The picture with what the first MAX_OBJECTS masks select filled; itself when they select nothing."""
    hole = np.zeros(img.shape[:2], bool)
    for text in list(masks)[:MAX_OBJECTS]:
        mask = motion.decode_mask(text, img.shape)
        if mask is not None:
            hole |= mask
    return fill(img, hole) if hole.any() else img


def plate(req):
    img = load_rgb(req["image_path"])
    out = plate_picture(img, req.get("masks") or [], filler(req.get("fill_model")))
    buf = io.BytesIO()
    Image.fromarray(out).save(buf, "JPEG", quality=90)
    return {"plate": data_url("jpeg", buf.getvalue())}


# ---- extend

def extend_canvas(w, h, vw, vh):
    """(width, height, x0, y0): the picture's size grown to the video's shape, the picture in the middle."""
    if w * vh < h * vw:
        cw, ch = round(h * vw / vh), h
    else:
        cw, ch = w, round(w * vh / vw)
    return cw, ch, (cw - w) // 2, (ch - h) // 2


def extend_sides(img, vw, vh):
    """The canvas with the picture mirrored into its new sides, and the hole to paint (None: no new side)."""
    h, w = img.shape[:2]
    cw, ch, x0, y0 = extend_canvas(w, h, vw, vh)
    if cw * ch > EXTEND_MAX_PIXELS:
        raise ValueError(f"the extended picture would be {cw}x{ch} pixels, more than the "
                         f"{EXTEND_MAX_PIXELS // 1_000_000} megapixels the worker can hold")
    if (cw, ch) == (w, h):
        return img, None
    canvas = cv2.copyMakeBorder(img, y0, ch - h - y0, x0, cw - w - x0, cv2.BORDER_REFLECT_101)
    hole = np.ones((ch, cw), bool)
    hole[y0:y0 + h, x0:x0 + w] = False
    return canvas, hole


def paint_size(cw, ch):
    """(ww, wh, band, f): where the picture model paints the sides, and the band of the picture it repaints."""
    f = min(1.0, 1280 / max(cw, ch))
    ww = max(256, round(cw * f / 16) * 16)
    wh = max(256, round(ch * f / 16) * 16)
    return ww, wh, max(8, int(0.03 * max(ww, wh))), f


SIDES_WORDS = "A photo, realistic, sharp, high detail, the same light and colours, no people, no text"


def paint_sides(req, img, canvas, hole):
    """The new sides painted by the picture model, blended into the picture over a soft seam."""
    ch, cw = hole.shape
    ww, wh, band, f = paint_size(cw, ch)
    work = cv2.resize(canvas, (ww, wh), interpolation=cv2.INTER_AREA)
    work_mask = cv2.resize(hole.astype(np.uint8) * 255, (ww, wh), interpolation=cv2.INTER_NEAREST)
    work_mask = cv2.dilate(work_mask, np.ones((band, band), np.uint8))
    place_words = str(req.get("prompt") or "").strip() or describe_setting(req, img)
    log(f"worker: extending; the place: {place_words!r}")
    # People are left out of the words, or the model paints more of them.
    prompt = (place_words + ". " if place_words else "The same place continued naturally to the edges. ") + SIDES_WORDS
    folder, kind = req["image_model"], req.get("image_kind") or "zimage"

    def work_on_model():
        pipe = image_model(folder, kind)
        if kind == "zimage":
            inpaint = _from("diffusers", "ZImageInpaintPipeline", "the picture model")
            # the loaded parts themselves: a copy would be converted to float32, twice the memory
            pipe = inpaint(scheduler=pipe.scheduler, vae=pipe.vae, text_encoder=pipe.text_encoder,
                           tokenizer=pipe.tokenizer, transformer=pipe.transformer)
        return pipe(prompt=prompt, image=Image.fromarray(work), mask_image=Image.fromarray(work_mask),
                    strength=1.0, height=wh, width=ww, num_inference_steps=9, guidance_scale=0.0,
                    generator=seeded(req.get("seed"))).images[0]

    painted = on_gpu(work_on_model, ("image", folder))
    painted = cv2.resize(np.asarray(painted.convert("RGB")), (cw, ch), interpolation=cv2.INTER_LANCZOS4)
    soft = cv2.dilate(hole.astype(np.uint8), np.ones((3, 3), np.uint8)).astype(np.float32)
    soft = cv2.GaussianBlur(soft, (0, 0), max(2.0, band / f / 3))
    a = np.maximum(soft, hole.astype(np.float32))[..., None]
    return np.clip(a * painted + (1 - a) * canvas, 0, 255).astype(np.uint8)


def extend(req):
    img = load_rgb(req["image_path"])
    canvas, hole = extend_sides(img, int(req["width"]), int(req["height"]))
    if hole is None:
        out, painted = img, "nothing"
    elif req.get("image_model"):
        out, painted = paint_sides(req, img, canvas, hole), "z-image"
    else:
        out, painted = filler(req.get("fill_model"))(canvas, hole), "fill"
    buf = io.BytesIO()
    Image.fromarray(out).save(buf, "PNG")
    return {"picture": data_url("png", buf.getvalue()), "painted": painted}


# ---- understanding

ORANGE = (245, 158, 11)
GAIT_NAMES = ("still", "glide", "walk", "jog", "run")
LEVELS = {
    0: "The selection is the whole thing.",
    1: "The selection is a part of something (for example a head).",
    2: "The selection is a small part (for example a nose).",
}
DIRECT_ASK = "\n".join([
    "You plan a short video made from this picture with an AI video model.",
    "In the picture, the user selected the area tinted orange (outlined) and dragged it along the orange arrow: "
    "from the dot to the arrow head.",
    "{level}",
    "The user's motion choice: {mode}. Gait: {gait}. Length: {seconds} seconds.",
    'The user\'s own words (may be empty): "{words}"',
    "",
    "Answer with JSON only, no other text:",
    '{"subject": "what is selected, in a few words",',
    '  "action": "what it should do, in one short sentence",',
    '  "prompt": "the video model prompt: one paragraph of 40 to 80 words describing the scene, the subject\'s '
    "look, exactly how it moves (direction in the picture, speed, body motion, the gait), the camera (steady) "
    'and the light; realistic",',
    '  "gait": "one of still, walk, jog, run, glide",',
    '  "mode": "move (the whole thing travels) or stretch (a part of it grows longer, like a long neck or nose)",',
    '  "notes": "anything the user should know, or an empty string"}',
])
SETTING_ASK = ("Describe only the place in this photo in one sentence of at most 40 words, for a painter who must "
               "extend the photo beyond its edges: the ground, what is above (sky, ceiling, trees), what is far "
               "away, the light, the season and the kind of photo. Do not mention any people or animals. "
               "Only the sentence.")
PLAN_MEMBERS = ("subject", "action", "prompt", "gait", "mode", "notes")


def ask(model, processor, picture, text, most):
    """The understanding model's answer about the picture, greedy, at most `most` new tokens."""
    messages = [{"role": "user", "content": [{"type": "image", "image": Image.fromarray(picture)},
                                             {"type": "text", "text": text}]}]
    inputs = processor.apply_chat_template(messages, tokenize=True, add_generation_prompt=True, return_dict=True,
                                           return_tensors="pt").to(model.device)
    with inference():
        out = model.generate(**inputs, max_new_tokens=most, do_sample=False)
    return processor.batch_decode(out[:, inputs["input_ids"].shape[1]:], skip_special_tokens=True)[0]


def describe_setting(req, img):
    """One sentence about the picture's place, asked once per picture; "" without an understanding model."""
    if not req.get("director_model"):
        return ""
    path = req["image_path"]
    seen = SETTINGS_SEEN.get(path)
    if seen is not None:
        return seen
    model, processor = director_model(req["director_model"], req.get("director_kind") or "qwen-vl")
    answer = ask(model, processor, fit_within(img, 1024), SETTING_ASK, 90)
    sentence = answer.strip(" \t\n").replace("\n", " ")[:400]
    SETTINGS_SEEN[path] = sentence
    return sentence


def arrow_start(pts, t):
    """Where the arrow head's line starts: some way back along the path, so that the head is big enough to see."""
    k = len(pts) - 2
    while k > 0 and math.dist(pts[k], pts[-1]) < 12 * t:
        k -= 1
    return k


def overlay(img, mask, path):
    """The picture as the understanding model sees it: the selection tinted and outlined, the drag an arrow."""
    out = img.copy()
    h, w = img.shape[:2]
    t = max(2, int(0.004 * max(w, h)))
    out[mask] = (0.55 * out[mask] + 0.45 * np.array(ORANGE, np.float32)).astype(np.uint8)
    contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    cv2.drawContours(out, contours, -1, ORANGE, t)
    pts = [(float(p[0]), float(p[1])) for p in path]
    if len(pts) >= 2:
        whole = [(round(x), round(y)) for x, y in pts]
        cv2.polylines(out, [np.array(whole, np.int32)], False, ORANGE, 2 * t)
        k = arrow_start(pts, t)
        length = math.dist(pts[k], pts[-1])
        cv2.arrowedLine(out, whole[k], whole[-1], ORANGE, 2 * t, tipLength=min(1.0, 6 * t / max(1.0, length)))
        cv2.circle(out, whole[0], 3 * t, ORANGE, -1)
    return out


def parse_json(text):
    start, end = text.find("{"), text.rfind("}")
    if start < 0 or end <= start:
        raise ValueError("the understanding model did not answer in JSON: " + text[:200])
    return json.loads(text[start:end + 1])


def _plan_text(value):
    if value is None:  # null means nothing to say, never "None"
        return ""
    return (value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)).strip()


def plan_from(answer, req):
    """The plan's six texts from the model's answer, with a gait and a mode the render knows."""
    found = parse_json(answer)
    found = found if isinstance(found, dict) else {}
    the_plan = {name: _plan_text(found.get(name)) for name in PLAN_MEMBERS}
    if the_plan["gait"] not in GAIT_NAMES:
        the_plan["gait"] = req.get("gait") or "walk"
    the_plan["mode"] = "stretch" if the_plan["mode"].startswith("stretch") else "move"
    return the_plan


def direct_question(req):
    seconds = req.get("seconds")
    seconds = seconds if isinstance(seconds, (int, float)) and not isinstance(seconds, bool) else 2
    filled = {"level": LEVELS.get(req.get("level", 0) or 0, ""), "mode": str(req.get("mode") or "move"),
              "gait": str(req.get("gait") or "walk"), "seconds": str(seconds),
              "words": str(req.get("words") or "")[:300].replace('"', "'")}
    # one pass, so that words in braces are never taken for a placeholder
    return re.sub(r"\{(level|mode|gait|seconds|words)\}", lambda m: filled[m.group(1)], DIRECT_ASK)


def plan(req):
    """The understanding model's plan for a selection dragged along a path; the caller holds the render lock."""
    model, processor = director_model(req["director_model"], req.get("director_kind") or "qwen-vl")
    img = load_rgb(req["image_path"])
    mask = motion.decode_mask(req["mask"], img.shape)
    if mask is None or not mask.any():
        raise ValueError("the selection is empty")
    seen = fit_within(overlay(img, mask, req["path"]), 1280)
    return plan_from(ask(model, processor, seen, direct_question(req), 400), req)


def direct(req):
    with RENDER_LOCK:
        return plan(req)


# ---- pictures from words

def _save_picture(picture, path):
    """Written whole under its name, or not at all."""
    folder, name = os.path.split(os.path.abspath(path))
    kind = Image.registered_extensions().get(os.path.splitext(name)[1].lower(), "PNG")
    part = os.path.join(folder, f".{name}.{os.getpid()}.part")
    try:
        picture.save(part, kind)
        os.replace(part, path)
    except BaseException:
        if os.path.exists(part):
            os.remove(part)
        raise


def picture_size(req):
    """The picture's size: the request's (default 1280 x 720), each side down to a multiple of 16."""
    return int(req.get("width") or 1280) // 16 * 16, int(req.get("height") or 720) // 16 * 16


def make_image(req):
    job_id = req["id"]
    set_progress(job_id, 0.02, "loading the picture model (the first time takes a minute or two)")
    folder, kind = req["image_model"], req.get("image_kind") or "zimage"
    W, H = picture_size(req)
    turbo = kind == "zimage"  # 9 steps, 8 passes of the model, no guidance
    steps = int(req.get("steps") or 0) or (9 if turbo else 30)

    def step_end(pipe, i, timestep, tensors):
        if is_cancelled(job_id):
            raise InterruptedError("cancelled")
        set_progress(job_id, 0.1 + 0.85 * (i + 1) / steps, f"painting: step {i + 1} of {steps}")
        return tensors

    args = {"prompt": req["prompt"], "height": H, "width": W, "num_inference_steps": steps,
            "callback_on_step_end": step_end, "generator": seeded(req.get("seed"))}
    if turbo:
        args["guidance_scale"] = 0.0
    set_progress(job_id, 0.1, "painting")
    began = time.time()
    picture = on_gpu(lambda: image_model(folder, kind)(**args).images[0], ("image", folder))
    log(f"worker: picture {W}x{H}, {steps} steps in {time.time() - began:.1f} s")
    _save_picture(picture, req["output_path"])
    set_progress(job_id, 1, "done")
    return {"ok": True, "width": picture.width, "height": picture.height}


# ---- renders

def found_objects(image_path, shape):
    """The objects found when the picture was studied, at the movie's size; None if it never was.

    Each mask comes cut to its box at the movie's size (its "box"), so that hundreds of them stay
    small. Objects that can never stand in front (specks, big areas, flat strips) keep only their
    parent, so that parent indexes stay right.
    """
    path = image_path + ".objects.json"
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        study = json.load(f)
    big_w, big_h = int(study["width"]), int(study["height"])
    h, w = shape[:2]
    # the nearest-neighbour source column and row of every movie column and row
    cols = np.arange(w) * big_w // w
    rows = np.arange(h) * big_h // h
    found = []
    for o in study.get("objects") or []:
        parent = o.get("parent")
        x, y, bw, bh = (int(v) for v in o["bbox"])
        area = o.get("area") or 0
        if area < 0.0005 * big_w * big_h or area > 0.15 * big_w * big_h or bw > 3.5 * bh:
            found.append({"mask": None, "parent": parent})
            continue
        mask = motion.decode_mask(o.get("mask"), (bh, bw))
        c0, c1 = np.searchsorted(cols, [x, x + bw])
        r0, r1 = np.searchsorted(rows, [y, y + bh])
        if mask is None or c0 >= c1 or r0 >= r1:
            found.append({"mask": None, "parent": parent})
            continue
        cut = mask[rows[r0:r1] - y][:, cols[c0:c1] - x]
        found.append({"mask": cut, "box": (int(c0), int(r0), int(c1), int(r1)), "parent": parent})
    return found


def scene_prompt(req, objects):
    """The words a filmed scene is made from: the user's own when they say enough."""
    prompt = str(req.get("prompt") or "").strip()
    if len(prompt.split()) >= 12:
        return prompt
    objects = [o for o in objects or [] if isinstance(o, dict)]
    names = [o["name"] for o in objects if isinstance(o.get("name"), str) and o["name"]]
    who = ", ".join(names) or "the people and things in the picture"
    camera = req.get("camera") if isinstance(req.get("camera"), dict) else {}
    if abs(scene.number(camera.get("orbit"), 0)) > 5:
        view = "the camera slowly circles around"
    elif scene.number(camera.get("follow"), 0) > 0.2:
        view = "the camera follows smoothly"
    else:
        view = "steady camera"
    gaits = {o["gait"] if isinstance(o.get("gait"), str) else "glide" for o in objects}
    how = "walking naturally" if "walk" in gaits else "running naturally" if "run" in gaits else "moving naturally"
    return ((prompt + ", " if prompt else "") + f"{who} {how} to their new places, {view}, realistic, "
            "natural body proportions, consistent faces, consistent lighting, sharp detail in every frame")


def render_scene(req, shape, read, job_id):
    """The scene movie: the layered movie, unless a final is filmed over by the video model.

    shape is the picture's (height, width); read() gives the picture and the objects with their masks.
    """
    output_path = req["output_path"]
    frames = int(req["frames"])
    seconds = float(req["seconds"])
    fps = frames / seconds
    final = req.get("quality") == "final"
    filmed = final and bool(req.get("video_model")) and scene.number(req.get("realism"), 0.6) > 0
    side = scene_side(shape, req)
    W, H, most = int(req.get("width") or 0), int(req.get("height") or 0), 0 if final else 854
    if filmed:
        img, objects, _ = scene.shrink(*read(), side)
        out, size = video_size(wan_scene(req, img, objects, frames, seconds, job_id), W, H, most), None
        drawers = None
    else:
        w, h = scene.shrunk_size(shape[0], shape[1], side)
        # Started now, so that they start up while the picture is read and laid out.
        drawers = drawers_for(w, h)

        def layered():
            img, objects, _ = scene.shrink(*read(), side)
            set_progress(job_id, 0.02, "painting what is behind the moved objects")
            return video_size(scene.stream_frames(
                img, objects, frames, fps, req.get("camera") or {}, req.get("surroundings") or 0,
                req.get("lighting") is not False, filler(req.get("fill_model")), lambda: is_cancelled(job_id),
                lambda fraction: set_progress(job_id, 0.9 * fraction, "moving the objects"),
                found_objects(req["image_path"], img.shape), drawers=drawers), W, H, most)

        # Read and laid out on the frames' thread, while the encoder starts: the size is the header's.
        out, size = _later(layered), movie_size(w, h, W, H, most)
    write_movie(_then(out, lambda: set_progress(job_id, 0.95, "writing the movie")), fps, output_path, size, drawers)
    set_progress(job_id, 1, "done")
    return {"ok": True}


def drawers_for(w, h):
    """Drawing processes for model-free frames of w x h, or None: past 1080p frames are drawn on a thread,
    and where processes cannot start, on threads."""
    n = motion.drawers_count()
    if n == 0 or motion._macroblocks(w, h) > motion.BIG_FRAME:
        return None
    try:
        return motion.Drawers(n, log)
    except OSError as why:
        log(f"worker: drawing on threads, as there is no shared memory for drawing processes ({why})")
        return None


def scene_side(shape, req):
    """The longest side that a scene is laid out at: a preview is made small; any movie within
    the frame size players take."""
    limit = max(motion.level_size(shape[1], shape[0]))
    return limit if req.get("quality") == "final" else min(854, limit)


def movie_size(w, h, W, H, max_side=0):
    """The size of the movie that video_size makes of w x h frames."""
    if not W or not H:
        return w, h
    if max_side and max(W, H) > max_side:
        f = max_side / max(W, H)
        W = max(2, round(W * f / 2) * 2)
        H = max(2, round(H * f / 2) * 2)
    return motion.level_size(W, H)


def video_size(frames, W, H, max_side=0):
    """The frames scaled to cover W x H and cut from the middle (an iterable; frames may be made as they go)."""
    if not W or not H:
        return frames
    frames = iter(frames)
    first = next(frames, None)
    if first is None:
        return []
    frames = itertools.chain([first], frames)
    h, w = first.shape[:2]
    W, H = movie_size(w, h, W, H, max_side)
    if (w, h) == (W, H):
        return frames
    f = max(W / w, H / h)
    sw, sh = max(W, round(w * f)), max(H, round(h * f))
    how = cv2.INTER_AREA if f < 1 else cv2.INTER_LANCZOS4
    x0, y0 = (sw - W) // 2, (sh - H) // 2
    return (cv2.resize(frame, (sw, sh), interpolation=how)[y0:y0 + H, x0:x0 + W] for frame in frames)


def pick_even(made, wanted):
    """Indexes of `wanted` frames spread evenly over `made` (frames may repeat)."""
    if wanted <= 1:
        return [0] * wanted
    return [round(j * (made - 1) / (wanted - 1)) for j in range(wanted)]


def wan_frames(frames):
    # the model makes 4k + 1 frames, 17 to 121
    return max(17, min(WAN_CHUNK, 4 * round((frames - 1) / 4) + 1))


def wan_move(req, img, mask, frames, fps, cancelled):
    """The final move filmed by the video model, given frame by frame; the prompt carries the motion."""
    import torch

    job_id = req["id"]
    folder = req["video_model"]
    prompt = str(req.get("prompt") or "").strip()
    if req.get("director_model") and len(prompt.split()) < 12:
        set_progress(job_id, 0.01, "understanding the picture")
        the_plan = plan(dict(req, words=prompt))
        prompt = the_plan.get("prompt") or prompt
        keep_plan(job_id, the_plan)
    if len(prompt.split()) < 12:
        what = prompt or "the person"
        how = motion.describe(req["path"], req.get("gait") or "walk")
        prompt = f"{what}, {how}, natural motion, steady camera, realistic, high detail"
    set_progress(job_id, 0.02, "loading the video model (the first time takes a few minutes)")
    h, w = img.shape[:2]
    W, H = (1280, 704) if w >= h else (704, 1280)
    picture = Image.fromarray(img).resize((W, H), Image.LANCZOS)
    n = wan_frames(frames)
    steps = int(req.get("steps") or 0) or 50
    key = ("video", folder)

    def step_end(pipe, step, timestep, tensors):
        if cancelled():
            raise InterruptedError("cancelled")
        set_progress(job_id, 0.05 + 0.85 * (step + 1) / steps, f"filming: step {step + 1} of {steps}")
        return tensors

    def work():
        pipe = video_model(folder, req.get("video_kind") or "wan")
        return pipe(image=picture, prompt=prompt, negative_prompt=NEGATIVE, height=H, width=W,
                    num_frames=n, guidance_scale=5.0, num_inference_steps=steps,
                    generator=torch.Generator("cpu").manual_seed(int(req.get("seed") or 0)),
                    output_type="np", callback_on_step_end=step_end).frames[0]

    set_progress(job_id, 0.05, "filming")
    began = time.time()
    made = on_gpu(work, key)
    log(f"worker: video {W}x{H}, {n} frames, {steps} steps in {time.time() - began:.1f} s")
    # one frame at a time to the encoder: the frames asked for may be many more than made
    for j in pick_even(len(made), frames):
        yield cv2.resize(np.clip(made[j] * 255, 0, 255).astype(np.uint8), (w, h), interpolation=cv2.INTER_LANCZOS4)


# ---- the video model

WAN_FPS = 24
WAN_AREA = 1280 * 704
WAN_MIN_SIDE = 256


def wan_size(w, h, area=WAN_AREA):
    """The video model's (W, H) for a w x h picture: about `area` pixels, sides multiples of 32.

    Each side is the exact side of that area at the picture's shape, rounded to the nearest
    multiple of 32 on its own: 16:9 gives the model's own 1280 x 704 and 9:16 704 x 1280, and
    any other shape keeps its aspect within half a cell and its area within a few percent.
    No side goes below 256, where the model's 16-pixel latent cells leave too little to draw.
    """
    aspect = w / h
    W = max(WAN_MIN_SIDE, round(math.sqrt(area * aspect) / 32) * 32)
    H = max(WAN_MIN_SIDE, round(math.sqrt(area / aspect) / 32) * 32)
    return W, H


def scene_frame_count(seconds):
    """24 frames a second, 4k + 1 frames, at least 17."""
    return 4 * max(4, round(seconds * WAN_FPS / 4)) + 1


def pieces(n):
    """(first, end) of each piece of at most WAN_CHUNK frames; neighbours share one frame."""
    return [(a, min(n, a + WAN_CHUNK)) for a in range(0, n - 1, WAN_CHUNK - 1)]


def latent_mask(movers, grow=0.08):
    """Where things move, on the video model's latent grid: [1, 1, latent frames, h/16, w/16], 0..1.

    Maps of 8 bits count 255 as 1.
    """
    import torch

    h, w = np.asarray(movers[0]).shape[:2]
    k = max(3, int(grow * h) | 1)  # room for swinging arms and stepping legs
    kernel = np.ones((k, k), np.uint8)

    def moved(m):
        m = np.asarray(m)
        return cv2.dilate((m > (0.05 * 255 if m.dtype == np.uint8 else 0.05)).astype(np.uint8), kernel)

    groups = [[0]] + [list(range(i, min(i + 4, len(movers)))) for i in range(1, len(movers), 4)]
    cells = []
    for group in groups:
        m = moved(movers[group[0]])
        for i in group[1:]:
            np.maximum(m, moved(movers[i]), out=m)
        small = cv2.resize(m.astype(np.float32), (w // 16, h // 16), interpolation=cv2.INTER_AREA)
        cells.append(cv2.GaussianBlur(np.minimum(small * 3, 1), (3, 3), 0))  # any touch counts
    return torch.from_numpy(np.stack(cells))[None, None]


def _weights_device(module):
    try:
        return next(module.parameters()).device
    except Exception:
        return "cpu"


def film(pipe, picture, guide, prompt, strength, steps, seed, progress, movers=None, keep=0.4):
    """The guide filmed over by the video model, the picture pinned as frame 1.

    The guide is encoded, noised to `strength` and filmed from there. With movers, outside them
    the guide is put back at every step while the noise is above `keep`.
    """
    import torch

    count = len(guide)
    H, W = guide[0].shape[:2]
    vae = pipe.vae
    clip = torch.empty((1, 3, count, H, W), dtype=torch.float32)  # filled in place: no second copy
    for i, frame in enumerate(guide):
        clip[0, :, i] = torch.from_numpy(np.ascontiguousarray(frame)).permute(2, 0, 1)
    clip.div_(127.5).sub_(1)
    with inference():
        latent = vae.encode(clip.to(_weights_device(vae))).latent_dist.mode().float()
    del clip
    shape = (1, -1, 1, 1, 1)
    mean = torch.tensor(vae.config.latents_mean, dtype=torch.float32).view(shape).to(latent.device)
    std = torch.tensor(vae.config.latents_std, dtype=torch.float32).view(shape).to(latent.device)
    z = (latent - mean) / std
    del latent

    scheduler = pipe.scheduler
    scheduler.set_timesteps(steps)
    total = len(scheduler.timesteps)
    start = min(total - 1, max(0, round(total * (1 - strength))))
    sigmas = [float(s) for s in scheduler.sigmas][start:]
    generator = seeded(seed)
    noise = torch.randn(z.shape, generator=generator, dtype=torch.float32).to(z.device)
    latents = (1 - sigmas[0]) * z + sigmas[0] * noise
    inside = latent_mask(movers).to(z.device) if movers is not None else None
    runs = total - start

    def step_end(p, i, timestep, tensors):
        progress((i + 1) / runs)
        after = sigmas[i + 1] if i + 1 < len(sigmas) else 0.0
        if inside is not None and after > keep:
            now = tensors["latents"]
            laid = ((1 - after) * z + after * noise).to(now.device, now.dtype)
            m = inside.to(now.device, now.dtype)
            tensors["latents"] = m * now + (1 - m) * laid
        return tensors

    # For this call only, the pipeline's own set-up runs just the last steps; the scheduler
    # belongs to the loaded model and serves later renders, so the cut never outlives the call.
    own = "set_timesteps" in vars(scheduler)
    set_up = scheduler.set_timesteps

    def cut_set_up(*args, **kw):
        set_up(*args, **kw)
        scheduler.timesteps = scheduler.timesteps[start:]
        scheduler.sigmas = scheduler.sigmas[start:]

    scheduler.set_timesteps = cut_set_up
    try:
        made = pipe(image=Image.fromarray(picture), prompt=prompt, negative_prompt=NEGATIVE, height=H, width=W,
                    num_frames=count, guidance_scale=5.0, num_inference_steps=steps, latents=latents,
                    generator=generator, callback_on_step_end=step_end,
                    callback_on_step_end_tensor_inputs=["latents"], output_type="np").frames[0]
    finally:
        if own:
            scheduler.set_timesteps = set_up
        else:
            del scheduler.set_timesteps
    return [np.clip(f * 255, 0, 255).astype(np.uint8) for f in made]


def _thumb(frame):
    """Small, grey and blurred: only where things are counts, not detail."""
    h, w = frame.shape[:2]
    small = cv2.resize(frame, (128, 16 * max(1, round(8 * h / w))), interpolation=cv2.INTER_AREA)
    return cv2.GaussianBlur(cv2.cvtColor(small, cv2.COLOR_RGB2GRAY), (5, 5), 0).astype(np.float32)


def _worst_region(d, offset):
    d = d[offset:, offset:]
    rows, cols = d.shape[0] // 16, d.shape[1] // 16
    if rows == 0 or cols == 0:
        return 0.0  # a very wide frame leaves the half-shifted grid without a row: the other grid counts
    return float(d[:rows * 16, :cols * 16].reshape(rows, 16, cols, 16).mean(axis=(1, 3)).max())


def frame_check(filmed, guide):
    """(the score of every frame, the indexes of the frames that strayed from their layout)."""
    scores = []
    for made, laid in zip(filmed, guide):
        d = np.abs(_thumb(made) - _thumb(laid))
        # the half-shifted grid too, so that nothing falls between regions
        scores.append(max(_worst_region(d, 0), _worst_region(d, 8)))
    limit = max(18.0, 3 * float(np.median(scores)))
    return scores, [i for i, s in enumerate(scores) if i > 0 and s > limit]  # frame 0 is the pinned picture


def mend(frames, failed):
    """The failed frames replaced by a blend of the nearest good ones, or the last good one at the end."""
    bad = set(failed)
    good = [i for i in range(len(frames)) if i not in bad]
    out = list(frames)
    for i in sorted(bad):
        at = bisect.bisect(good, i)
        before = good[at - 1] if at > 0 else None
        after = good[at] if at < len(good) else None
        if before is not None and after is not None:
            t = (i - before) / (after - before)
            out[i] = ((1 - t) * frames[before].astype(np.float32) + t * frames[after].astype(np.float32)).astype(
                np.uint8)
        elif before is not None or after is not None:
            out[i] = frames[before if before is not None else after].copy()
    return out


def wan_scene(req, img, objects, frames, seconds, job_id):
    """The final scene: the layered movie at the video model's size, filmed over piece by piece.

    Frames come out as each piece is done, at the picture's size: the whole movie is never held.
    """
    began = time.time()
    h, w = img.shape[:2]
    W, H = wan_size(w, h)
    small, small_objects, _ = scene.shrink(img, objects, max(W, H))
    n = scene_frame_count(seconds)
    plan_of_pieces = pieces(n)
    K = len(plan_of_pieces)
    first_end = plan_of_pieces[0][1]
    folder, kind = req["video_model"], req.get("video_kind") or "wan"

    def cancelled():
        return is_cancelled(job_id)

    def laying_out(fraction):
        # Later pieces are laid out while the movie is filmed: only the first one's share is shown.
        done = fraction * n / first_end
        if done <= 1:
            set_progress(job_id, 0.01 + 0.07 * done, "laying out the movie")

    set_progress(job_id, 0.01, "laying out the movie")
    movers = []
    layout = scene.stream_frames(
        small, small_objects, n, WAN_FPS, req.get("camera") or {}, req.get("surroundings") or 0,
        req.get("lighting") is not False, filler(req.get("fill_model")), cancelled, laying_out,
        found_objects(req["image_path"], small.shape), movers)

    def laid_out(count):
        """The next guide frames and their movers maps (as 8 bits), at the model's size."""
        got, moving = [], []
        for _ in range(count):
            got.append(cv2.resize(next(layout), (W, H), interpolation=cv2.INTER_AREA))
            cover = cv2.resize(movers.pop(0), (W, H), interpolation=cv2.INTER_LINEAR)
            moving.append(np.round(np.clip(cover, 0, 1) * 255).astype(np.uint8))
        return got, moving

    guide, moving = laid_out(first_end)
    prompt = req.get("film_prompt") or scene_prompt(req, objects)
    realism = scene.number(req.get("realism"), 0.6)
    regions = (req.get("film_mode") or "regions") == "regions"
    strength = scene.number(req.get("film_strength"), 0) or (
        0.7 + 0.3 * realism if regions else 0.35 + 0.5 * realism)
    keep = scene.number(req.get("film_keep"), 0.4)
    steps = int(req.get("steps") or 0) or 40
    seed = int(req.get("seed") or 0)
    set_progress(job_id, 0.08, "loading the video model (the first time takes a few minutes)")

    picks = pick_even(n, frames)
    given = made = 0
    first = guide[0]
    for k, (a, b) in enumerate(plan_of_pieces):
        if k > 0:
            more, more_moving = laid_out(b - a - 1)
            guide, moving = [first] + more, [moving[-1]] + more_moving
        else:
            guide = [first] + guide[1:]
        message = f"filming piece {k + 1} of {K}" if K > 1 else "filming"

        def progress(fraction, k=k, message=message):
            if cancelled():
                raise InterruptedError("cancelled")
            set_progress(job_id, 0.1 + 0.83 * (k + fraction) / K, message)

        def attempt(s, attempt_seed):
            filmed = on_gpu(lambda: film(video_model(folder, kind), first, guide, prompt, s, steps, attempt_seed,
                                         progress, moving if regions else None, keep), ("video", folder))
            scores, failed = frame_check(filmed, guide)
            log(f"worker: piece {k + 1}/{K} {W}x{H} {len(filmed)} frames, strength {s:.2f}: "
                f"frame check median {float(np.median(scores)):.1f}, max {max(scores):.1f}, {len(failed)} failed")
            return filmed, failed

        progress(0)
        filmed, failed = attempt(strength, seed + k)
        if len(failed) > 0.1 * len(filmed):
            # closer to the layout; the second result stands whatever its check
            filmed, failed = attempt(max(0.25, strength - 0.2), seed + k + 1000)
        filmed = mend(filmed, failed)
        new = filmed if k == 0 else filmed[1:]
        base, made = made, made + len(new)
        while given < len(picks) and picks[given] < made:
            yield cv2.resize(new[picks[given] - base], (w, h), interpolation=cv2.INTER_LANCZOS4)
            given += 1
        first = filmed[-1]
    layout.close()
    log(f"worker: scene filmed, {n} frames in {time.time() - began:.1f} s")


def _later(make):
    """The frames of make(), which runs only when the first frame is asked for."""
    yield from make()


def _then(frames, after):
    yield from frames
    after()


class ahead:
    """The frames made on a thread of their own, a few ahead, so that making and writing overlap.

    The thread starts at once, so that setting up the first frame overlaps the encoder's start.
    A failure while making (a cancel included) comes out where the writer takes the next frame;
    close() (or the end of the frames) stops the thread and waits for it.
    """

    _END = object()

    def __init__(self, frames, depth=4):
        self._made = queue.Queue(depth)
        self._stop = threading.Event()
        self._maker = threading.Thread(target=self._make, args=(frames,), name="frames", daemon=True)
        self._maker.start()
        self._taken = self._take()

    def _hand_over(self, item):
        while not self._stop.is_set():
            try:
                self._made.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def _make(self, frames):
        try:
            for frame in frames:
                if not self._hand_over(frame):
                    return
            self._hand_over(self._END)
        except BaseException as failure:  # handed to the writer's thread
            self._hand_over(failure)

    def _take(self):
        try:
            while True:
                item = self._made.get()
                if item is self._END:
                    return
                if isinstance(item, BaseException):
                    raise item
                yield item
        finally:
            self._stop.set()
            self._maker.join()

    def __iter__(self):
        return self

    def __next__(self):
        return next(self._taken)

    def close(self):
        self._taken.close()
        self._stop.set()
        self._maker.join()


def render(req):
    if req.get("kind") == "image":
        return make_image(req)
    job_id = req["id"]
    set_progress(job_id, 0, "reading the picture")
    if req.get("mode") == "scene":
        with Image.open(req["image_path"]) as picture:
            shape = (picture.height, picture.width)
        masks = functools.partial(scene.read_masks, req["objects"], shape, scene_side(shape, req))

        def read():
            if shape[0] * shape[1] > scene.SIDE_BY_SIDE_PIXELS:
                img = load_rgb(req["image_path"])
                return img, masks()
            # The objects' masks are read while the picture is.
            with ThreadPoolExecutor(1) as pool:
                objects = pool.submit(masks)
                img = load_rgb(req["image_path"])
                return img, objects.result()

        return render_scene(req, shape, read, job_id)
    with Image.open(req["image_path"]) as picture:
        shape = (picture.height, picture.width)
    output_path = req["output_path"]

    def read():
        """The picture at its movie size, the path with it, and the selection and its parent."""
        img, path = motion.working_picture(load_rgb(req["image_path"]), req["path"])
        return (img, path, motion.decode_mask(req["mask"], img.shape),
                motion.decode_mask(req.get("parent_mask"), img.shape))

    frames = int(req["frames"])
    seconds = float(req["seconds"])
    fps = frames / seconds

    def cancelled():
        return is_cancelled(job_id)

    def shown(message):
        return lambda fraction: set_progress(job_id, 0.9 * fraction, message)

    # The model-free frames are of the picture's movie size, known from its header, so the encoder
    # starts while the picture is read and the frames are set up on their own thread.
    size = motion.level_size(shape[1], shape[0])
    if req.get("mode") == "stretch":
        def stretched():
            img, path, mask, parent = read()
            return motion.stretch_frames(img, mask, parent, path, frames, fps, cancelled, shown("stretching"))
        out = _later(stretched)
    elif req.get("quality") == "final":
        img, path, mask, _ = read()
        out, size = wan_move(req, img, mask, frames, fps, cancelled), None
    else:
        def moved():
            img, path, mask, _ = read()
            return motion.move_frames(img, mask, path, frames, fps, req.get("gait") or "walk",
                                      cancelled, shown("moving"))
        out = _later(moved)
    # Frames are drawn on a thread of their own while the encoder takes them, so
    # that neither waits for the other; what is left after the last is the writing.
    write_movie(_then(out, lambda: set_progress(job_id, 0.95, "writing the video")), fps, output_path, size)
    set_progress(job_id, 1, "done")
    return {"ok": True}


def write_movie(frames, fps, output_path, size, drawers=None):
    """The frames, made ahead on a thread of their own, written as the movie; the drawing processes that
    make them (if any) are started meanwhile, and ended with the movie."""
    try:
        made = ahead(frames)
        if drawers is not None:
            drawers.start()  # while the picture is read, and on this thread, which outlives them
        motion.write_mp4(made, fps, output_path, size)
    finally:
        if drawers is not None:
            drawers.close()


def render_locked(req):
    job_id = req["id"]
    forget_cancel(job_id)
    set_progress(job_id, 0, "waiting for the previous render")
    with RENDER_LOCK:
        try:
            return render(req)
        finally:
            forget_cancel(job_id)


def analyze_locked(req):
    with RENDER_LOCK:
        return with_room(lambda: analyze(req), 5)


def extend_locked(req):
    with RENDER_LOCK:
        return extend(req)


def progress_route(req):
    return progress_of(req.get("id"))


def cancel_route(req):
    cancel(req.get("id"))
    return {"ok": True}


POST_ROUTES = {
    "/segment": lambda req: with_room(lambda: segment(req), 2),
    "/analyze": analyze_locked,
    "/render": render_locked,
    "/plate": lambda req: with_room(lambda: plate(req), 3),
    "/extend": extend_locked,
    "/direct": direct,
    "/progress": progress_route,
    "/cancel": cancel_route,
}


def health():
    return {"ok": True, "device": DEVICE, "gpu": GPU}


# ---- HTTP

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The server sends each request whole at once: a connection that stays
    # silent this long is dropped, so idle ones cannot pile up.
    timeout = CONNECTION_TIMEOUT

    def log_message(self, *args):
        pass

    def answer(self, status, reply):
        body = json.dumps(reply).encode("utf-8")
        self.close_connection = True
        try:
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(len(body)))
            self.send_header("connection", "close")
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass  # the caller gave up; the work is done and the answer is lost

    def refused(self):
        # A browser always sends Origin on cross-site requests: no web page may drive the worker.
        if self.headers.get("origin") is not None:
            return True
        given = self.headers.get(SECRET_HEADER, "").encode("utf-8", "replace")
        return not hmac.compare_digest(given, SECRET)

    def do_GET(self):
        if self.refused():
            self.answer(403, {"error": "forbidden"})
        elif self.path == "/health":
            self.answer(200, health())
        else:
            self.answer(404, {"error": "not found"})

    def do_POST(self):
        if self.refused():
            self.answer(403, {"error": "forbidden"})
            return
        try:
            length = int(self.headers.get("content-length") or 0)
            if length < 0:
                raise ValueError(f"bad content-length {length}")
            body = self.rfile.read(length) if length else b""
            req = json.loads(body) if body else {}
            route = POST_ROUTES.get(self.path)
            if route is None:
                self.answer(404, {"error": "not found"})
            else:
                self.answer(200, route(req))
        except InterruptedError:
            self.answer(200, {"error": "cancelled"})
        except Exception as e:
            traceback.print_exc()
            sys.stderr.flush()
            self.answer(500, {"error": f"{type(e).__name__}: {e}"})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # On Windows this option would let a second worker take a port already in use.
    allow_reuse_address = os.name != "nt"
    request_queue_size = 128

    def __init__(self, address, handler, handed=None):
        # One thread per connection, so their number is bounded: past it a new
        # connection is closed at once.
        self.open_slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super().__init__(address, handler, bind_and_activate=handed is None)
        if handed is not None:
            # The server opened the socket and handed it over: serve on it as it is.
            self.socket.close()
            self.socket = handed
            self.server_address = handed.getsockname()

    def process_request(self, request, client_address):
        if not self.open_slots.acquire(blocking=False):
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.open_slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.open_slots.release()


# ---- parent watch

def watch_parent(pid):
    """Ends the worker at once when the server process ends."""
    if pid == 0:
        return
    if os.name == "nt":
        _watch_windows(pid)
    else:
        _watch_posix(pid)


def _watch_windows(pid):
    import ctypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.OpenProcess.restype = ctypes.c_void_p
    kernel32.WaitForSingleObject.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    synchronize = 0x00100000
    handle = kernel32.OpenProcess(synchronize, False, pid)
    if not handle:
        os._exit(0)
    kernel32.WaitForSingleObject(handle, 0xFFFFFFFF)
    os._exit(0)


def _watch_posix(pid):
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        os._exit(0)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        # a process descriptor becomes readable when the process ends
        select.select([fd], [], [])
        os._exit(0)
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            os._exit(0)
        except PermissionError:
            pass
        time.sleep(2)


# ---- start

def main(argv=None):
    global SECRET, DEVICE, GPU
    parser = argparse.ArgumentParser(description="The brindlecast worker.")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--home", default="")
    parser.add_argument("--parent", type=int, default=0)
    # A listening socket the server opened for us; without it we bind --port ourselves.
    parser.add_argument("--listen-fd", type=int, default=None)
    args = parser.parse_args(argv)

    secret = os.environ.pop(SECRET_ENV, "")
    if not secret:
        print(f"worker: {SECRET_ENV} is not set; the worker is started by the brindlecast server",
              file=sys.stderr, flush=True)
        return 2
    SECRET = secret.encode("utf-8")

    threading.Thread(target=watch_parent, args=(args.parent,), name="parent watch", daemon=True).start()
    DEVICE = device()
    gpu_setup()
    if DEVICE == "cuda":
        GPU = gpu_info()
    if args.listen_fd is not None:
        handed = socket.socket(fileno=args.listen_fd)
        os.set_inheritable(handed.fileno(), False)
        server = Server(("127.0.0.1", args.port), Handler, handed)
    else:
        server = Server(("127.0.0.1", args.port), Handler)
    log(f"worker: listening on 127.0.0.1:{server.server_address[1]}, device {DEVICE}")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
