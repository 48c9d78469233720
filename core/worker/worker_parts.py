"""Model-free fill, plate and extend, and the scene render's helpers, until they join worker.py."""
import base64
import io
import json
import os
import queue
import threading

import cv2
import numpy as np
from PIL import Image

import motion_interim as motion
import scene

# Above this the canvas, its hole and the fill's copies no longer fit comfortably in memory.
EXTEND_MAX_PIXELS = 64_000_000


def plate_picture(img, masks, fill):
    """The picture with the first MAX_OBJECTS masks filled; untouched when no mask selects anything."""
    hole = np.zeros(img.shape[:2], bool)
    for text in list(masks)[:scene.MAX_OBJECTS]:
        mask = motion.decode_mask(text, img.shape)
        if mask is not None:
            hole |= mask
    return fill(img, hole) if hole.any() else img


def jpeg_data_url(img, quality=90):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "JPEG", quality=quality)
    return "data:image/jpeg;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def png_data_url(img):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, "PNG")
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def extend_canvas(w, h, video_w, video_h):
    """(canvas width, canvas height, x0, y0): the picture's size grown to the video's shape, picture centred."""
    if w * video_h < h * video_w:
        cw, ch = round(h * video_w / video_h), h
    else:
        cw, ch = w, round(w * video_h / video_w)
    return cw, ch, (cw - w) // 2, (ch - h) // 2


def extend_sides(img, video_w, video_h):
    """The canvas with the picture mirrored into the new sides, and the hole to paint (None when none)."""
    h, w = img.shape[:2]
    cw, ch, x0, y0 = extend_canvas(w, h, video_w, video_h)
    if cw * ch > EXTEND_MAX_PIXELS:
        raise ValueError(f"the extended picture would be {cw}x{ch} pixels, more than the "
                         f"{EXTEND_MAX_PIXELS // 1_000_000} megapixels the worker can hold")
    if (cw, ch) == (w, h):
        return img, None
    canvas = cv2.copyMakeBorder(img, y0, ch - h - y0, x0, cw - w - x0, cv2.BORDER_REFLECT_101)
    hole = np.ones((ch, cw), bool)
    hole[y0:y0 + h, x0:x0 + w] = False
    return canvas, hole


def found_objects(image_path, shape):
    """The objects found when the picture was studied, at the movie's size, or None if it never was.

    Each mask is kept cut to its box at the movie's size; objects that can never stand in front
    (specks, big areas, flat strips) keep only their parent, so that parent indexes stay right.
    """
    path = image_path + ".objects.json"
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        study = json.load(f)
    big_w, big_h = int(study["width"]), int(study["height"])
    h, w = shape[:2]
    # Nearest-neighbour source column and row of every movie column and row.
    cols = np.arange(w) * big_w // w
    rows = np.arange(h) * big_h // h
    found = []
    for o in study.get("objects") or []:
        parent = o.get("parent")
        x, y, bw, bh = (int(v) for v in o["bbox"])
        area = o.get("area", 0)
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


def video_size(frames, video_w, video_h, max_side=0):
    """The frames scaled to cover the chosen size and cut from the middle."""
    if not frames:
        return frames
    size = frame_sizer(frames[0].shape, video_w, video_h, max_side)
    return [size(fr) for fr in frames]


def frame_sizer(shape, video_w, video_h, max_side=0):
    """What video_size does to one frame of this shape, for frames that are written as they come."""
    h, w = shape[:2]
    if not video_w or not video_h:
        return lambda fr: fr
    if max_side and max(video_w, video_h) > max_side:
        f = max_side / max(video_w, video_h)
        video_w, video_h = max(2, round(video_w * f / 2) * 2), max(2, round(video_h * f / 2) * 2)
    if (w, h) == (video_w, video_h):
        return lambda fr: fr
    f = max(video_w / w, video_h / h)
    sw, sh = max(video_w, round(w * f)), max(video_h, round(h * f))
    x0, y0 = (sw - video_w) // 2, (sh - video_h) // 2
    how = cv2.INTER_AREA if f < 1 else cv2.INTER_LANCZOS4

    def size(fr):
        return np.ascontiguousarray(cv2.resize(fr, (sw, sh), interpolation=how)[y0:y0 + video_h, x0:x0 + video_w])
    return size


def scene_prompt(request, objects):
    """The words a filmed scene is made from: the user's own when they say enough."""
    prompt = str(request.get("prompt") or "").strip()
    if len(prompt.split()) >= 12:
        return prompt
    objects = [o for o in objects or [] if isinstance(o, dict)]
    names = [o["name"] for o in objects if isinstance(o.get("name"), str) and o["name"]]
    who = ", ".join(names) or "the people and things in the picture"
    camera = request.get("camera") if isinstance(request.get("camera"), dict) else {}
    if abs(scene._num(camera.get("orbit"), 0)) > 5:
        view = "the camera slowly circles around"
    elif scene._num(camera.get("follow"), 0) > 0.2:
        view = "the camera follows smoothly"
    else:
        view = "steady camera"
    gaits = {o["gait"] if isinstance(o.get("gait"), str) else "glide" for o in objects}
    how = "walking naturally" if "walk" in gaits else "running naturally" if "run" in gaits else "moving naturally"
    return ((prompt + ", " if prompt else "") + f"{who} {how} to their new places, {view}, realistic, "
            "natural body proportions, consistent faces, consistent lighting, sharp detail in every frame")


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
        except BaseException as failure:  # noqa: B902 - handed to the writer's thread
            hand_over(failure)

    maker = threading.Thread(target=make, daemon=True)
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
