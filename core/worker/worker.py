"""The brindlecast worker: an HTTP server on 127.0.0.1 that does the picture and
movie work for the brindlecast server that started it.

The messages are described in docs/worker-protocol.md; the server side names
them in jobs/render_request.hpp. Only that server may use it: the server hands
it a secret in the environment and every request must carry it. Requests are
JSON objects; replies are JSON objects.
"""

import argparse
import base64
import hmac
import io
import itertools
import json
import os
import queue
import select
import sys
import threading
import time
import traceback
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
MODELS = {}
USED = {}
SHARED = set()
SAM_IMAGE = {}
SETTINGS_SEEN = {}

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


def with_room(work, need):
    # No big model can be loaded yet, so there is never anything to unload.
    return work()


def on_gpu(work, key):
    # The retry with CPU offload needs a loaded big model to offload.
    return work()


def _not_loadable(what, where):
    raise RuntimeError(f"this worker cannot load {what} yet ({where})")


def video_model(folder, kind):
    _not_loadable("the video model", folder)


def image_model(folder, kind):
    _not_loadable("the picture model", folder)


def director_model(folder, kind):
    _not_loadable("the understanding model", folder)


def sam_predictor(checkpoint, config):
    _not_loadable("the selection model", checkpoint)


def lama(path):
    _not_loadable("the fill model", path)


# ---- pictures

def load_rgb(path):
    with Image.open(path) as picture:
        return np.array(picture.convert("RGB"))


def data_url(kind, data):
    return f"data:image/{kind};base64," + base64.b64encode(data).decode("ascii")


def filler(path):
    """The fill routine for the fill model file, or the model-free fill without one."""
    if not path or not os.path.isfile(path):
        return motion.fill_behind
    return lambda img, hole: with_room(lambda: lama(path), 3)


# ---- routes

def selection(req):
    """Selection at a click and object finding: both stand on the selection model."""
    return sam_predictor(req["checkpoint"], req["config"])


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


def extend(req):
    img = load_rgb(req["image_path"])
    canvas, hole = extend_sides(img, int(req["width"]), int(req["height"]))
    if hole is None:
        out, painted = img, "nothing"
    elif req.get("image_model"):
        out, painted = image_model(req["image_model"], req.get("image_kind") or "zimage"), "z-image"
    else:
        out, painted = filler(req.get("fill_model"))(canvas, hole), "fill"
    buf = io.BytesIO()
    Image.fromarray(out).save(buf, "PNG")
    return {"picture": data_url("png", buf.getvalue()), "painted": painted}


def plan(req):
    return director_model(req["director_model"], req.get("director_kind") or "qwen-vl")


def direct(req):
    with RENDER_LOCK:
        return plan(req)


def make_image(req):
    set_progress(req["id"], 0.02, "loading the picture model (the first time takes a minute or two)")
    return image_model(req["image_model"], req.get("image_kind") or "zimage")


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


def wan_scene(req, img, objects, frames, seconds, job_id):
    raise RuntimeError("this worker cannot film scenes with the video model yet")


def render_scene(req, img, job_id):
    """The scene movie: the layered movie, unless a final is filmed over by the video model."""
    objects = req["objects"]
    output_path = req["output_path"]
    frames = int(req["frames"])
    seconds = float(req["seconds"])
    fps = frames / seconds
    final = req.get("quality") == "final"
    filmed = final and bool(req.get("video_model")) and scene.number(req.get("realism"), 0.6) > 0
    if not final:
        img, objects, _ = scene.shrink(img, objects, 854)
    if filmed:
        out = wan_scene(req, img, objects, frames, seconds, job_id)
    else:
        set_progress(job_id, 0.02, "painting what is behind the moved objects")
        out = scene.stream_frames(
            img, objects, frames, fps, req.get("camera") or {}, req.get("surroundings") or 0,
            req.get("lighting") is not False, filler(req.get("fill_model")), lambda: is_cancelled(job_id),
            lambda fraction: set_progress(job_id, 0.9 * fraction, "moving the objects"),
            found_objects(req["image_path"], img.shape))
    out = video_size(out, int(req.get("width") or 0), int(req.get("height") or 0), 0 if final else 854)
    out = _then(out, lambda: set_progress(job_id, 0.95, "writing the movie"))
    motion.write_mp4(ahead(out), fps, output_path)
    set_progress(job_id, 1, "done")
    return {"ok": True}


def video_size(frames, W, H, max_side=0):
    """The frames scaled to cover W x H and cut from the middle (an iterable; frames may be made as they go)."""
    if not W or not H:
        return frames
    frames = iter(frames)
    first = next(frames, None)
    if first is None:
        return []
    frames = itertools.chain([first], frames)
    if max_side and max(W, H) > max_side:
        f = max_side / max(W, H)
        W = max(2, round(W * f / 2) * 2)
        H = max(2, round(H * f / 2) * 2)
    h, w = first.shape[:2]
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
    """The final move filmed by the video model; the prompt carries the motion."""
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
    return [cv2.resize(np.clip(made[j] * 255, 0, 255).astype(np.uint8), (w, h), interpolation=cv2.INTER_LANCZOS4)
            for j in pick_even(len(made), frames)]


def _then(frames, after):
    yield from frames
    after()


def ahead(frames, depth=4):
    """The frames made on a thread of their own, a few ahead, so that making and writing overlap.

    A failure while making (a cancel included) comes out where the writer takes the next frame.
    """
    made = queue.Queue(depth)
    stop = threading.Event()
    end = object()

    def hand_over(item):
        while not stop.is_set():
            try:
                made.put(item, timeout=0.1)
                return True
            except queue.Full:
                pass
        return False

    def make():
        try:
            for frame in frames:
                if not hand_over(frame):
                    return
            hand_over(end)
        except BaseException as failure:  # handed to the writer's thread
            hand_over(failure)

    maker = threading.Thread(target=make, name="frames", daemon=True)
    maker.start()
    try:
        while True:
            item = made.get()
            if item is end:
                return
            if isinstance(item, BaseException):
                raise item
            yield item
    finally:
        stop.set()
        maker.join()


def render(req):
    if req.get("kind") == "image":
        return make_image(req)
    job_id = req["id"]
    set_progress(job_id, 0, "reading the picture")
    img = load_rgb(req["image_path"])
    if req.get("mode") == "scene":
        return render_scene(req, img, job_id)
    output_path = req["output_path"]
    mask = motion.decode_mask(req["mask"], img.shape)
    parent = motion.decode_mask(req.get("parent_mask"), img.shape)
    path = req["path"]
    frames = int(req["frames"])
    seconds = float(req["seconds"])
    fps = frames / seconds

    def cancelled():
        return is_cancelled(job_id)

    def shown(message):
        return lambda fraction: set_progress(job_id, 0.9 * fraction, message)

    if req.get("mode") == "stretch":
        out = motion.stretch_frames(img, mask, parent, path, frames, fps, cancelled, shown("stretching"))
    elif req.get("quality") == "final":
        out = wan_move(req, img, mask, frames, fps, cancelled)
    else:
        out = motion.move_frames(img, mask, path, frames, fps, req.get("gait") or "walk",
                                 cancelled, shown("moving"))
    # Frames are drawn while the encoder takes them; what is left after the last is the writing.
    out = _then(out, lambda: set_progress(job_id, 0.95, "writing the video"))
    motion.write_mp4(out, fps, output_path)
    set_progress(job_id, 1, "done")
    return {"ok": True}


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
        return with_room(lambda: selection(req), 5)


def extend_locked(req):
    with RENDER_LOCK:
        return extend(req)


def progress_route(req):
    return progress_of(req.get("id"))


def cancel_route(req):
    cancel(req.get("id"))
    return {"ok": True}


POST_ROUTES = {
    "/segment": lambda req: with_room(lambda: selection(req), 2),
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
    server = Server(("127.0.0.1", args.port), Handler)
    log(f"worker: listening on 127.0.0.1:{args.port}, device {DEVICE}")
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
