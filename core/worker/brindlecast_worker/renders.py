"""Renders: a picture from words, and the movies (a move, a stretch, a scene), model-free or filmed
by the video model, streamed into the encoder as they are made."""

import functools
import itertools
import queue
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import cv2

from . import drawing, encoding, jobs, memory, motion, scene, stage
from .fill import filler
from .loaders import image_model
from .log import log
from .pictures import load_rgb, save_picture, seeded, shown_size
from .selection import found_objects
from .video import wan_move, wan_scene


def picture_size(req):
    """The picture's size: the request's (default 1280 x 720), each side down to a multiple of 16."""
    return int(req.get("width") or 1280) // 16 * 16, int(req.get("height") or 720) // 16 * 16


def make_image(req):
    job_id = req.id
    jobs.table.set_progress(job_id, 0.02, "loading the picture model (the first time takes a minute or two)")
    folder, kind = req.image_model.folder, req.image_model.kind or "zimage"
    W, H = picture_size(req)
    turbo = kind == "zimage"  # 9 steps, 8 passes of the model, no guidance
    steps = int(req.get("steps") or 0) or (9 if turbo else 30)

    def step_end(pipe, i, timestep, tensors):
        if jobs.table.is_cancelled(job_id):
            raise InterruptedError("cancelled")
        jobs.table.set_progress(job_id, 0.1 + 0.85 * (i + 1) / steps, f"painting: step {i + 1} of {steps}")
        return tensors

    args = {"prompt": req.params["prompt"], "height": H, "width": W, "num_inference_steps": steps,
            "callback_on_step_end": step_end, "generator": seeded(req.get("seed"))}
    if turbo:
        args["guidance_scale"] = 0.0
    jobs.table.set_progress(job_id, 0.1, "painting")
    began = time.time()
    picture = memory.models.on_gpu(lambda: image_model(folder, kind)(**args).images[0], ("image", folder))
    log(f"worker: picture {W}x{H}, {steps} steps in {time.time() - began:.1f} s")
    save_picture(picture, req.output())
    jobs.table.set_progress(job_id, 1, "done")
    return {"ok": True, "width": picture.width, "height": picture.height}


def render_scene(req, shape, read, job_id):
    """The scene movie: the layered movie, unless a final is filmed over by the video model.

    shape is the picture's (height, width); read() gives the picture (at the layout's size when a plate's
    backdrop was found), the objects with their masks, and that backdrop or None.
    """
    output_path = req.output()
    frames = int(req.params["frames"])
    seconds = float(req.params["seconds"])
    fps = frames / seconds
    final = req.get("quality") == "final"
    filmed = final and bool(req.video_model and req.video_model.folder) and stage.number(req.get("realism"), 0.6) > 0
    side = scene_side(shape, req)
    W, H, most = int(req.get("width") or 0), int(req.get("height") or 0), 0 if final else 854
    if filmed:
        img, objects, _ = stage.shrink(*read()[:2], side, shape)
        out, size = video_size(wan_scene(req, img, objects, frames, seconds, job_id), W, H, most), None
        drawers = None
    else:
        w, h = stage.shrunk_size(shape[0], shape[1], side)
        # Spares, or started now, so that they start up while the picture is read and laid out.
        drawers = drawers_for(w, h)

        def layered():
            img, objects, backdrop = read()
            img, objects, _ = stage.shrink(img, objects, side, shape)
            jobs.table.set_progress(job_id, 0.02, "painting what is behind the moved objects")
            return video_size(scene.stream_frames(
                img, objects, frames, fps, req.get("camera") or {}, req.get("surroundings") or 0,
                req.get("lighting") is not False, stage.reusing(backdrop, filler(req.fill_model)),
                lambda: jobs.table.is_cancelled(job_id),
                lambda fraction: jobs.table.set_progress(job_id, 0.9 * fraction, "moving the objects"),
                found_objects(req.picture(), img.shape), drawers=drawers), W, H, most)

        # Read and laid out on the frames' thread, while the encoder starts: the size is the header's.
        out, size = _later(layered), movie_size(w, h, W, H, most)
    writing = _then(out, lambda: jobs.table.set_progress(job_id, 0.95, "writing the movie"))
    write_movie(writing, fps, output_path, size, drawers)
    jobs.table.set_progress(job_id, 1, "done")
    return {"ok": True}


def drawers_for(w, h):
    """Drawing processes for model-free frames of w x h (the spare ones, when they fit), or None: past 1080p
    frames are drawn on a thread, and where processes cannot start, on threads."""
    n = drawing.drawers_count()
    if n == 0 or encoding.macroblocks(w, h) > encoding.BIG_FRAME:
        return None
    spare = drawing.spares.take(n)
    if spare is not None:
        return spare
    try:
        return drawing.Drawers(n, log)
    except OSError as why:
        log(f"worker: drawing on threads, as there is no shared memory for drawing processes ({why})")
        return None


def scene_side(shape, req):
    return stage.scene_side(shape, req.get("quality") == "final")


def movie_size(w, h, W, H, max_side=0):
    """The size of the movie that video_size makes of w x h frames."""
    if not W or not H:
        return w, h
    if max_side and max(W, H) > max_side:
        f = max_side / max(W, H)
        W = max(2, round(W * f / 2) * 2)
        H = max(2, round(H * f / 2) * 2)
    return encoding.level_size(W, H)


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
    job_id = req.id
    jobs.table.set_progress(job_id, 0, "reading the picture")
    if req.get("mode") == "scene":
        shape = shown_size(req.picture())
        side = scene_side(shape, req)
        objects = req.params["objects"]
        masks = functools.partial(stage.read_masks, objects, shape, side)
        key = stage.backdrop_key(req.picture(), stage.moved_masks(objects), side, req.fill_model)

        def read():
            # A plate for the same moves has most often just made the picture, masks and fill this needs.
            backdrop = stage.backdrops.find(key)
            if backdrop is not None:
                return backdrop.picture, masks(known=backdrop.masks), backdrop
            if shape[0] * shape[1] > stage.SIDE_BY_SIDE_PIXELS:
                img = load_rgb(req.picture())
                return img, masks(), None
            # The objects' masks are read while the picture is.
            with ThreadPoolExecutor(1) as pool:
                read_masks = pool.submit(masks)
                img = load_rgb(req.picture())
                return img, read_masks.result(), None

        return render_scene(req, shape, read, job_id)
    shape = shown_size(req.picture())
    output_path = req.output()

    def read():
        """The picture at its movie size, the path with it, and the selection and its parent."""
        img = load_rgb(req.picture())
        path = motion.path_points(req.params.get("path"), img.shape[1], img.shape[0])
        img, path = motion.working_picture(img, path)
        return (img, path, motion.decode_mask(req.params["mask"], img.shape),
                motion.decode_mask(req.get("parent_mask"), img.shape))

    frames = int(req.params["frames"])
    seconds = float(req.params["seconds"])
    fps = frames / seconds

    def cancelled():
        return jobs.table.is_cancelled(job_id)

    def shown(message):
        return lambda fraction: jobs.table.set_progress(job_id, 0.9 * fraction, message)

    # The model-free frames are of the picture's movie size, known from its header, so the encoder
    # starts while the picture is read and the frames are set up on their own thread.
    size = encoding.level_size(shape[1], shape[0])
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
    write_movie(_then(out, lambda: jobs.table.set_progress(job_id, 0.95, "writing the video")), fps, output_path, size)
    jobs.table.set_progress(job_id, 1, "done")
    return {"ok": True}


def write_movie(frames, fps, output_path, size, drawers=None):
    """The frames, made ahead on a thread of their own, written as the movie; the drawing processes that
    make them (if any) are started meanwhile, and kept for the next render once the movie is whole."""
    whole = False
    try:
        made = ahead(frames)
        if drawers is not None:
            drawers.start()  # while the picture is read
        encoding.write_mp4(made, fps, output_path, size)
        whole = True
    finally:
        if drawers is not None:
            if whole:
                drawing.spares.keep(drawers)
            else:
                drawers.close()
