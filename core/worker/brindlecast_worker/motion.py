"""Motion without a neural network: the quick move and stretch of a selection,
the fill behind a moved thing and the masks on the wire."""

import base64
import io
import math
import os
from collections import deque
from concurrent.futures import ThreadPoolExecutor

import cv2
import numpy as np
from PIL import Image

from . import easing
from .encoding import BIG_FRAME, level_size, macroblocks


# gait -> (steps per second, bob height as a share of the moving thing's height)
GAITS = {
    "still": (0.0, 0.0),
    "glide": (0.0, 0.0),
    "walk": (1.8, 0.015),
    "jog": (2.6, 0.03),
    "run": (3.2, 0.05),
}

MANNERS = {
    "walk": "walking",
    "jog": "jogging",
    "run": "running",
    "glide": "gliding smoothly",
    "still": "standing still",
}


# Threads for work split into independent pieces (fills, frames): a few, as the encoder needs the rest.
THREADS = max(1, min(4, (os.cpu_count() or 1) // 2))
# Before the first frame the encoder has nothing to do: set-up work may take every core.
SET_UP_THREADS = max(1, min(8, os.cpu_count() or 1))


def _never():
    return False


def _nothing(_fraction):
    pass


def _stop_if(cancelled):
    if cancelled():
        raise InterruptedError("cancelled")


def decode_mask(text, shape):
    """The mask text as an H x W boolean mask, or None when there is no text."""
    if not text:
        return None
    comma = text.find(",", 0, 100)
    if comma >= 0:
        text = text[comma + 1:]
    with Image.open(io.BytesIO(base64.b64decode(text))) as picture:
        grey = picture.convert("L")
    h, w = shape[0], shape[1]
    if grey.size != (w, h):
        grey = grey.resize((w, h), Image.NEAREST)
    return np.asarray(grey) > 127


def encode_mask(mask):
    buf = io.BytesIO()
    Image.fromarray(mask.astype(np.uint8) * 255).save(buf, "PNG", optimize=True)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


# How far outside the picture a point may lie, in picture sizes: past it a drag means nothing.
FAR_OUT = 10


def path_points(value, w, h, member="path"):
    """The path's points as [x, y] floats; a ValueError naming the member unless it is a list of pairs
    of finite numbers within FAR_OUT times the picture's size."""
    points = []
    for p in value if isinstance(value, list) and value else [None]:
        pair = p[:2] if isinstance(p, list) and len(p) >= 2 else []
        if len(pair) < 2 or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in pair):
            raise ValueError(f"{member}: every point must be a pair of numbers")
        x, y = float(pair[0]), float(pair[1])
        if not (abs(x) <= FAR_OUT * w and abs(y) <= FAR_OUT * h):
            raise ValueError(f"{member}: the point ({pair[0]}, {pair[1]}) lies too far outside the "
                             f"{w}x{h} picture")
        points.append([x, y])
    return points


def resample_path(path, n, smooth=True):
    """One (x, y) per frame, evenly spaced by distance along the path."""
    pts = np.asarray(path, dtype=np.float64).reshape(-1, 2)
    steps = np.hypot(*np.diff(pts, axis=0).T) if len(pts) > 1 else np.zeros(0)
    total = float(steps.sum())
    if len(pts) < 2 or total <= 1e-9:
        return np.repeat(pts[:1], n, axis=0)
    s = np.concatenate([[0.0], np.cumsum(steps)])
    # linspace gives [0] for a single frame, where i / (n - 1) would divide by zero
    t = np.linspace(0.0, 1.0, n)
    if smooth:
        t = easing.smooth(t)
    want = t * total
    return np.stack([np.interp(want, s, pts[:, 0]), np.interp(want, s, pts[:, 1])], axis=1)


def bob(gait, seconds, height):
    rate, share = GAITS.get(gait, (0.0, 0.0))
    return -abs(math.sin(math.pi * rate * seconds)) * share * height


def _apart(hole, reach):
    """The hole's parts that lie more than 2 * reach pixels apart, each as (box, its own pixels in the box)."""
    near = cv2.dilate(hole, np.ones((2 * reach + 1, 2 * reach + 1), np.uint8))
    count, labels, stats, _ = cv2.connectedComponentsWithStats(near, connectivity=8)
    h, w = hole.shape
    parts = []
    for k in range(1, count):
        x, y, bw, bh = stats[k, :4]
        x0, y0 = max(0, x - reach), max(0, y - reach)
        x1, y1 = min(w, x + bw + reach), min(h, y + bh + reach)
        own = (labels[y0:y1, x0:x1] == k) & (hole[y0:y1, x0:x1] > 0)
        parts.append(((x0, y0, x1, y1), own))
    return parts


def inpaint(img, hole, radius=7):
    """cv2.inpaint (Telea) of the hole, the same pixels, with far-apart parts painted side by side.

    The fast march paints each pixel from what lies within radius + 1 of it and marches over
    the ring within radius of the hole, so parts further apart than twice that reach do not
    see each other: each is painted in its own cut with that margin, on threads of their own
    (OpenCV lets go of the GIL), and only its own pixels are put back.
    """
    reach = radius + 3
    parts = _apart(hole, reach)
    if len(parts) <= 1:
        return cv2.inpaint(img, hole, radius, cv2.INPAINT_TELEA)

    def paint(part):
        (x0, y0, x1, y1), own = part
        return cv2.inpaint(img[y0:y1, x0:x1], own.astype(np.uint8), radius, cv2.INPAINT_TELEA)

    out = img.copy()
    with ThreadPoolExecutor(min(len(parts), SET_UP_THREADS)) as pool:
        for ((x0, y0, x1, y1), own), painted in zip(parts, pool.map(paint, parts)):
            out[y0:y1, x0:x1][own] = painted[own]
    return out


def fill_behind(img, mask):
    h, w = mask.shape
    grow = max(3, int(0.01 * max(h, w)))
    hole = cv2.dilate(mask.astype(np.uint8) * 255, np.ones((grow, grow), np.uint8))
    if max(h, w) <= 1024:
        return inpaint(img, hole)
    # Inpainting cost grows fast with size: paint at half size, put back only the hole.
    small = cv2.resize(img, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA)
    small_hole = cv2.resize(hole, (small.shape[1], small.shape[0]), interpolation=cv2.INTER_NEAREST)
    painted = inpaint(small, small_hole)
    painted = cv2.resize(painted, (w, h), interpolation=cv2.INTER_LINEAR)
    out = img.copy()
    inside = hole > 0
    out[inside] = painted[inside]
    return out


def soft(mask, px=2):
    k = 2 * px + 1
    return cv2.GaussianBlur(mask.astype(np.float32), (k, k), 0)


def _blend(back, picture, alpha):
    """back * (1 - alpha) + picture * alpha in float32, clipped, cut to 8 bits; picture is used up."""
    # The very float operations of that expression, each rounded the same, but in place and on an
    # alpha spread over the three channels: broadcasting it pixel by pixel is several times slower.
    a = cv2.merge((alpha, alpha, alpha))
    out = np.empty(back.shape, np.float32)
    np.subtract(1.0, a, out=out)
    out *= back
    picture *= a
    out += picture
    np.minimum(out, 255, out=out)
    np.maximum(out, 0, out=out)
    return out.astype(np.uint8)


def _support(alpha):
    """The box (x0, y0, x1, y1), ends exclusive, of the alpha's non-zero pixels."""
    ys = np.flatnonzero(alpha.any(axis=1))
    xs = np.flatnonzero(alpha.any(axis=0))
    return xs[0], ys[0], xs[-1] + 1, ys[-1] + 1


def frame_threads(w, h):
    """Threads to draw w x h frames on: two keep well ahead of the encoder, and more would only
    take its cores on a busy machine; past 1080p one, as the encoder is slow there anyway and
    every frame held ahead is big."""
    return 1 if macroblocks(w, h) > BIG_FRAME else min(2, THREADS)


def in_order(make, n, cancelled, threads=None):
    """make(0) .. make(n - 1), in that order, made on a few threads at most a few ahead.

    OpenCV and numpy let go of the GIL, so frames drawn side by side overlap; at most threads + 1
    are held at once. A cancel is asked for before each frame is handed on, as one at a time would.
    """
    threads = min(2, THREADS) if threads is None else threads
    if threads <= 1:
        for i in range(n):
            _stop_if(cancelled)
            yield make(i)
        return
    pool = ThreadPoolExecutor(threads, thread_name_prefix="frame")
    started = deque()
    asked = 0
    try:
        for _ in range(n):
            _stop_if(cancelled)
            while asked < n and len(started) <= threads:
                started.append(pool.submit(make, asked))
                asked += 1
            yield started.popleft().result()
    finally:
        for job in started:
            job.cancel()
        pool.shutdown(wait=True)


def _beside(fill, rest, shape):
    """fill() and rest(): the fill (OpenCV, without the GIL) on a thread beside the rest, unless the
    picture is past 1080p, where the two's temporaries at once would add up to too much memory."""
    if macroblocks(shape[1], shape[0]) > BIG_FRAME:
        filled = fill()
        return filled, rest()
    with ThreadPoolExecutor(1) as pool:
        filled = pool.submit(fill)
        others = rest()
        return filled.result(), others


def move_frames(img, mask, path, frames, fps, gait="walk", cancelled=_never, progress=_nothing):
    """The frames of the selection travelling along the path, drawn a few at a time (see in_order)."""
    if mask is None or not mask.any():
        raise ValueError("the selection is empty")

    def draw():
        # Set up where the first frame is asked for, so that a writer can start its encoder meanwhile.
        def rest():
            rows = np.flatnonzero(mask.any(axis=1))
            return rows[-1] - rows[0] + 1, soft(mask), img.astype(np.float32), resample_path(path, frames)

        back, (height, alpha, layer, pos) = _beside(lambda: fill_behind(img, mask), rest, img.shape)
        start = pos[0]
        h, w = mask.shape
        sx0, sy0, sx1, sy1 = _support(alpha)

        def frame_at(i):
            dx, dy = pos[i] - start
            dy += bob(gait, i / fps, height)
            frame = back.copy()
            # Outside the shifted alpha's box the blend gives the back unchanged,
            # so only that box is warped and blended.
            x0 = max(0, math.floor(sx0 + dx))
            y0 = max(0, math.floor(sy0 + dy))
            x1 = min(w, math.ceil(sx1 + dx) + 1)
            y1 = min(h, math.ceil(sy1 + dy) + 1)
            if x0 < x1 and y0 < y1:
                shift = np.float32([[1, 0, dx - x0], [0, 1, dy - y0]])
                size = (x1 - x0, y1 - y0)
                moved = cv2.warpAffine(layer, shift, size, flags=cv2.INTER_LINEAR,
                                       borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                a = cv2.warpAffine(alpha, shift, size, flags=cv2.INTER_LINEAR,
                                   borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                frame[y0:y1, x0:x1] = _blend(back[y0:y1, x0:x1], moved, a)
            return frame

        for i, frame in enumerate(in_order(frame_at, frames, cancelled, frame_threads(w, h))):
            yield frame
            progress((i + 1) / frames)

    return draw()


def pin_point(part, parent, grab):
    """Where the part is attached: the border with the rest of its parent, else its far end."""
    if parent is not None:
        rest = parent & ~part
        if rest.any():
            square = np.ones((5, 5), np.uint8)
            border = (cv2.dilate(part.astype(np.uint8), square) > 0) & \
                     (cv2.dilate(rest.astype(np.uint8), square) > 0)
            if border.any():
                ys, xs = np.nonzero(border)
                return float(xs.mean()), float(ys.mean())
    ys, xs = np.nonzero(part)
    cx, cy = float(xs.mean()), float(ys.mean())
    vx, vy = cx - grab[0], cy - grab[1]
    length = math.hypot(vx, vy)
    if length < 1e-6:
        return cx, cy
    reach = (xs - cx) * (vx / length) + (ys - cy) * (vy / length)
    j = int(np.argmax(reach))
    return float(xs[j]), float(ys[j])


def stretch_axis(pin, grab):
    ax, ay = grab[0] - pin[0], grab[1] - pin[1]
    length = math.hypot(ax, ay)
    if length >= 1:
        return (ax / length, ay / length), length
    return (0.0, -1.0), 1.0


_T = np.linspace(0.0, 1.0, 1024)
_E = easing.smooth(_T)


def stretch_map(shape, pin, grab, d):
    """Source coordinates of every output pixel when the grab point is pulled by d."""
    h, w = shape[0], shape[1]
    (ux, uy), length = stretch_axis(pin, grab)
    dx, dy = float(d[0]), float(d[1])
    k = (dx * ux + dy * uy) / length
    if k < -0.6:
        # Past this the squeeze would fold over itself; the sideways pull stays.
        dx += (-0.6 - k) * length * ux
        dy += (-0.6 - k) * length * uy
        k = -0.6
    g = _T + k * _E
    xs = np.arange(w, dtype=np.float32)[None, :]
    ys = np.arange(h, dtype=np.float32)[:, None]
    tau = ((xs - pin[0]) * ux + (ys - pin[1]) * uy) / length
    e = np.interp(tau, g, _E).astype(np.float32)
    return (xs - e * dx).astype(np.float32), (ys - e * dy).astype(np.float32)


def stretch_frames(img, part, parent, path, frames, fps, cancelled=_never, progress=_nothing):
    """The frames of the part stretching toward the drag, drawn a few at a time (see in_order)."""
    if part is None or not part.any():
        raise ValueError("the selection is empty")

    def draw():
        # Set up where the first frame is asked for, as in move_frames.
        def rest():
            pos = resample_path(path, frames)
            return pos, pin_point(part, parent, pos[0]), soft(part), img.astype(np.float32)

        back, (pos, pin, alpha, picture) = _beside(lambda: fill_behind(img, part), rest, img.shape)
        grab = pos[0]

        def frame_at(i):
            mx, my = stretch_map(img.shape, pin, grab, pos[i] - grab)
            warped = cv2.remap(picture, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
            a = cv2.remap(alpha, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
            return _blend(back, warped, a)

        threads = frame_threads(img.shape[1], img.shape[0])
        for i, frame in enumerate(in_order(frame_at, frames, cancelled, threads)):
            yield frame
            progress((i + 1) / frames)

    return draw()


# H.264 level 5.2's largest frame in 16x16 macroblocks (4096x2304, for one):
# players refuse bigger movies, and the encoder's memory grows with the frame.


def working_picture(img, path):
    """The picture made small enough for a movie frame, and the path's points with it."""
    h, w = img.shape[:2]
    sw, sh = level_size(w, h)
    if (sw, sh) == (w, h):
        return img, path
    small = cv2.resize(img, (sw, sh), interpolation=cv2.INTER_AREA)
    fx, fy = sw / w, sh / h
    return small, [[float(p[0]) * fx, float(p[1]) * fy] for p in path]


def describe(path, gait):
    """A few words on how and which way the thing moves, for a video model's prompt."""
    dx = path[-1][0] - path[0][0]
    dy = path[-1][1] - path[0][1]
    ways = []
    if abs(dx) > 0.25 * abs(dy):
        ways.append("to the right" if dx > 0 else "to the left")
    if abs(dy) > 0.25 * abs(dx):
        ways.append("toward the camera" if dy > 0 else "away from the camera")
    manner = MANNERS.get(gait, "moving")
    if ways and gait != "still":
        return manner + " " + " and ".join(ways)
    return manner
