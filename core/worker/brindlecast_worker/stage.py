"""The scene's stage: where flat cards stand and how they turn, the things that stay in front, the
light of a new place, the objects' masks read at the size a scene is laid out at, and the backdrops
that plates leave for the scene renders that follow them."""
import hashlib
import math
import os
import threading
from collections import OrderedDict
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache
from typing import NamedTuple

import cv2
import numpy as np

from . import motion
from .encoding import level_size

MAX_OBJECTS = 12
HORIZON = 0.38
NEARER = 0.95


def lerp(a, b, e):
    return a + (b - a) * e


def number(value, default):
    # JSON numbers only: a missing or mistyped member takes its default.
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return float(default)
    return float(value)


def clip(v, lo, hi):
    return min(hi, max(lo, v))


def translate(x, y):
    return np.array([[1.0, 0.0, x], [0.0, 1.0, y], [0.0, 0.0, 1.0]])


def _scaling(sx, sy):
    return np.array([[sx, 0.0, 0.0], [0.0, sy, 0.0], [0.0, 0.0, 1.0]])


def _turn(radians):
    c, s = math.cos(radians), math.sin(radians)
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


# What stays the same from frame to frame (an object's anchor and cut) is built once: the same
# arrays, so every product gives the same numbers. Callers never write into them. (Never zero,
# so no -0.0 can come back as 0.0.)
fixed_translate = lru_cache(maxsize=256)(translate)
_MIRROR = np.diag([-1.0, 1.0, 1.0])
_SAME = np.eye(3)


@lru_cache(maxsize=64)
def card_corners(src_win):
    """The corners of a cut as rows (x, y, 1)."""
    sx0, sy0, sx1, sy1 = src_win
    return np.hstack([np.array([(sx0, sy0), (sx1, sy0), (sx0, sy1), (sx1, sy1)], float), np.ones((4, 1))])


def card(yaw, pitch, f):
    """The homography of a flat card turned by yaw and pitch (degrees), seen from distance f."""
    y, p = math.radians(yaw), math.radians(pitch)
    ry = np.array([[math.cos(y), 0.0, math.sin(y)], [0.0, 1.0, 0.0], [-math.sin(y), 0.0, math.cos(y)]])
    rx = np.array([[1.0, 0.0, 0.0], [0.0, math.cos(p), -math.sin(p)], [0.0, math.sin(p), math.cos(p)]])
    r = ry @ rx
    # (the same arrays as np.diag and np.column_stack make, built without their overhead)
    m = _scaling(f, f) @ np.array([[r[0, 0], r[0, 1], 0.0], [r[1, 0], r[1, 1], 0.0], [r[2, 0], r[2, 1], f]])
    return m / m[2, 2]


def natural_turn(yaw, distortion):
    """The yaw a flat picture can show, and whether it shows its mirror image."""
    yaw = (yaw + 180.0) % 360.0 - 180.0
    mirrored = abs(yaw) > 90
    if mirrored:
        yaw = -math.copysign(180.0 - abs(yaw), yaw)
    limit = 30.0 + 60.0 * distortion
    return clip(yaw, -limit, limit), mirrored


def placement(anchor, dx, dy, rot, scale, yaw, pitch, f, squash=(1.0, 1.0, 0.0), mirrored=False):
    """The 3x3 matrix from picture to frame for an object anchored at anchor."""
    ax, ay = anchor
    sa, sb, a = squash
    ra = _turn(a)
    sq = ra @ _scaling(sa, sb) @ ra.T
    flip = _MIRROR if mirrored else _SAME
    return (translate(ax + dx, ay + dy) @ sq @ _turn(math.radians(rot)) @ _scaling(scale, scale)
            @ card(yaw, pitch, f) @ flip @ fixed_translate(-ax, -ay))


def ground_depth(foot_y, h):
    yh = HORIZON * h
    return clip((h - yh) / max(0.02 * h, foot_y - yh), 0.5, 8.0)


def orbit_point(pos, main, theta):
    """A ground position (x over f, depth) carried around the main actor by theta degrees."""
    x, z = pos
    xm, zm = main
    big_x, big_xm = x * z, xm * zm
    ddx, ddz = big_x - big_xm, z - zm
    th = math.radians(theta)
    x2 = big_xm + ddx * math.cos(th) + ddz * math.sin(th)
    z2 = max(0.35, zm - ddx * math.sin(th) + ddz * math.cos(th))
    return x2 / z2, z2


def bbox(mask):
    x, y, w, h = cv2.boundingRect(mask.astype(np.uint8))
    return x, y, x + w, y + h


def _clipped(x0, y0, x1, y1, w, h):
    return (max(0, int(math.floor(x0))), max(0, int(math.floor(y0))),
            min(w, int(math.ceil(x1))), min(h, int(math.ceil(y1))))


def _grown(box, pad, w, h):
    x0, y0, x1, y1 = box
    return _clipped(x0 - pad, y0 - pad, x1 + pad, y1 + pad, w, h)


def window(x0, y0, x1, y1, w, h):
    """The part of a w x h frame that one drawing step works on: outside it nothing changes."""
    return _clipped(x0, y0, x1, y1, w, h)


def soft_cut(mask, win):
    # The soft edge reaches 2 pixels, so cut with a margin of 4 it equals the cut of the whole.
    x0, y0, x1, y1 = win
    return motion.soft(mask[y0:y1, x0:x1])


def _found_cut(obj):
    """A found object's mask cut to the box of its pixels, and that box in the frame."""
    mask = obj.get("mask")
    if mask is None:
        return None, None
    ox, oy = obj["box"][:2] if obj.get("box") else (0, 0)
    x0, y0, x1, y1 = bbox(mask)
    if x0 >= x1 or y0 >= y1:
        return None, None
    return mask[y0:y1, x0:x1], (x0 + ox, y0 + oy, x1 + ox, y1 + oy)


def standing(found, moved, h, w):
    """The things of the picture that stay put and may stand in front of moved objects.

    A found mask covers the whole frame, or only its "box" when it has one.
    """
    hw = h * w
    moved_counts = [int(m.sum()) for m in moved]
    kept = {}
    for i, obj in enumerate(found):
        cut, box = _found_cut(obj)
        if cut is None:
            continue
        count = int(cut.sum())
        if count < 0.0005 * hw or count > 0.15 * hw:
            continue
        x0, y0, x1, y1 = box
        if x1 - x0 > 3.5 * (y1 - y0):
            continue
        if any(int((cut & m[y0:y1, x0:x1]).sum()) > 0.1 * min(count, mc) for m, mc in zip(moved, moved_counts)):
            continue
        grown = _grown(box, 3, w, h)
        gx0, gy0, gx1, gy1 = grown
        canvas = np.zeros((gy1 - gy0, gx1 - gx0), bool)
        canvas[y0 - gy0:y1 - gy0, x0 - gx0:x1 - gx0] = cut
        kept[i] = {"box": grown, "alpha": motion.soft(canvas), "z": ground_depth(y1, h), "parent": obj.get("parent")}
    return [{k: v for k, v in s.items() if k != "parent"} for s in kept.values()
            if not (isinstance(s["parent"], int) and s["parent"] in kept)]


def paste(frame, img, s, shift):
    """Draws a kept thing over the frame, moved with the background by shift."""
    sx, sy = round(shift[0]), round(shift[1])
    x0, y0, x1, y1 = s["box"]
    h, w = frame.shape[:2]
    cx0, cy0, cx1, cy1 = max(0, x0 + sx), max(0, y0 + sy), min(w, x1 + sx), min(h, y1 + sy)
    if cx0 >= cx1 or cy0 >= cy1:
        return
    blend(frame[cy0:cy1, cx0:cx1], img[cy0 - sy:cy1 - sy, cx0 - sx:cx1 - sx],
          s["alpha"][cy0 - sy - y0:cy1 - sy - y0, cx0 - sx - x0:cx1 - sx - x0])


def blend(region, pic, alpha):
    """region = region * (1 - alpha) + pic * alpha, in one pass, rounded back into the 8-bit frame."""
    region[...] = cv2.blendLinear(region, pic, 1 - alpha, alpha)


def _lab_mean(img, box):
    h, w = img.shape[:2]
    bw, bh = box[2] - box[0], box[3] - box[1]
    x0, y0, x1, y1 = _grown(box, int(0.25 * max(bw, bh)) + 4, w, h)
    if x0 >= x1 or y0 >= y1:
        return None
    lab = cv2.cvtColor(np.ascontiguousarray(img[y0:y1, x0:x1]), cv2.COLOR_RGB2LAB)
    # The mean of each channel: its sum (whole numbers, exact) over the count, as numpy's mean gives it,
    # summed without holding the GIL.
    return np.array(cv2.sumElems(lab)[:3]) / ((y1 - y0) * (x1 - x0))


def match_light(rgb, mask, img, frm, to, amount, win=None):
    """The object lit like its new place: Lab shifts measured around the old and new boxes.

    Given win (x0, y0, x1, y1), around the object's box, only that cut of the lit picture comes back.
    The picture itself comes back when nothing changes."""
    if amount <= 0:
        return rgb
    before, after = _lab_mean(img, frm), _lab_mean(img, to)
    if before is None or after is None:
        return rgb
    shift = (np.array([0.5, 0.25, 0.25]) * amount * (after - before)).astype(np.float32)
    if not shift.any():
        return rgb  # the 8-bit Lab round trip alone would change the colours
    # Only the object's own pixels change, so only its box is converted.
    x0, y0, x1, y1 = bbox(mask)
    lab = cv2.cvtColor(np.ascontiguousarray(rgb[y0:y1, x0:x1]), cv2.COLOR_RGB2LAB).astype(np.float32)
    lab += shift
    lit = cv2.cvtColor(np.clip(lab, 0, 255).astype(np.uint8), cv2.COLOR_LAB2RGB)
    wx0, wy0, wx1, wy1 = win or (0, 0, rgb.shape[1], rgb.shape[0])
    out = rgb[wy0:wy1, wx0:wx1].copy()
    inside = mask[y0:y1, x0:x1]
    out[y0 - wy0:y1 - wy0, x0 - wx0:x1 - wx0][inside] = lit[inside]
    return out


MASK_KEYS = ("mask", "parent_mask")
# Masks of pictures up to this size are decoded several at once, and beside the picture itself.
SIDE_BY_SIDE_PIXELS = 16_000_000


def _shrunk(h, w, max_side):
    """The factor and the (even) size that shrink gives a picture of h x w."""
    factor = min(1.0, max_side / max(h, w))
    return factor, (round(w * factor) // 2 * 2, round(h * factor) // 2 * 2)


def shrunk_size(h, w, max_side):
    """The (width, height) that shrink gives a picture of h x w."""
    factor, size = _shrunk(h, w, max_side)
    return size if factor < 1 else (w, h)


def mask_of(value, shape):
    """An object's mask: the text on the wire decoded at the picture's shape, or an array decoded before."""
    if isinstance(value, np.ndarray):
        return value
    return motion.decode_mask(value, shape)


def _mask_at(value, shape, size):
    """The mask of a picture of shape as a boolean array of size (w, h), as shrink makes it; None without one."""
    mask = mask_of(value, shape)
    if mask is None or mask.shape[:2] == (size[1], size[0]):
        return mask
    return cv2.resize(mask.astype(np.uint8), size, interpolation=cv2.INTER_NEAREST) > 0


def scene_side(shape, final):
    """The longest side that a scene is laid out at: a preview is made small; any movie within
    the frame size players take."""
    limit = max(level_size(shape[1], shape[0]))
    return limit if final else min(854, limit)


def read_masks(objects, shape, max_side, known=None):
    """The objects with their masks decoded once each, at the size shrink gives the picture.

    Several masks are decoded at once (the decoders let go of the GIL), unless the picture is so
    big that a few full-size masks at a time would take too much memory (SIDE_BY_SIDE_PIXELS).
    known holds masks at that size by their digests (a backdrop's): those are not decoded again.
    """
    h, w = shape[:2]
    size = shrunk_size(h, w, max_side)
    out = [dict(o) if isinstance(o, dict) else {} for o in objects or []]
    todo = [(o, key) for o in out[:MAX_OBJECTS] for key in MASK_KEYS]

    def read(item):
        o, key = item
        if known and key == "mask" and mask_digest(o.get(key)) in known:
            return known[mask_digest(o.get(key))]
        return _mask_at(o.get(key), shape, size)

    threads = motion.THREADS if h * w <= SIDE_BY_SIDE_PIXELS else 1
    with ThreadPoolExecutor(threads) as pool:
        for (o, key), mask in zip(todo, pool.map(read, todo)):
            o[key] = "" if mask is None else mask
    return out


def shrink(img, objects, max_side, shape=None):
    """The picture and the objects at most max_side pixels a side, and the factor used.

    Masks come back as boolean arrays (read_masks may have decoded them already), or "" for none.
    Given the picture's own shape, img may already be shrunk (a backdrop's picture): it is kept.
    """
    shape = shape or img.shape
    h, w = shape[:2]
    factor, size = _shrunk(h, w, max_side)
    if factor >= 1:
        return img, objects, 1.0
    small = img if img.shape[:2] == (size[1], size[0]) else cv2.resize(img, size, interpolation=cv2.INTER_AREA)
    out = []
    for o in objects or []:
        o = dict(o) if isinstance(o, dict) else {}
        for key in MASK_KEYS:
            mask = _mask_at(o.get(key), shape, size)
            o[key] = "" if mask is None else mask
        end = dict(o["end"]) if isinstance(o.get("end"), dict) else {}
        for key in ("dx", "dy"):
            if key in end:
                end[key] = number(end[key], 0) * factor
        o["end"] = end
        out.append(o)
    return small, out, factor


def mask_digest(text):
    """A mask's digest: that of its text on the wire, its data URL's head left out; None for no mask."""
    if not isinstance(text, str) or not text:
        return None
    return hashlib.sha256(text[text.find(",", 0, 100) + 1:].encode("utf-8")).hexdigest()


def moved_masks(objects):
    """The texts of the masks that a scene takes out of its background."""
    return [o.get("mask") for o in list(objects or [])[:MAX_OBJECTS] if isinstance(o, dict)]


def backdrop_key(path, mask_texts, side, fill_model):
    """What a backdrop is made of: the picture's file as it is now, the masks' digests, the side the
    scene is laid out at and the fill (its model file as it is now, or none)."""
    picture = os.stat(path)
    model = os.stat(fill_model) if fill_model and os.path.isfile(fill_model) else None
    return (os.path.realpath(path), picture.st_size, picture.st_mtime_ns, side,
            model and (os.path.realpath(fill_model), model.st_size, model.st_mtime_ns),
            frozenset(d for d in map(mask_digest, mask_texts) if d))


class Backdrop(NamedTuple):
    """A scene's background as its render makes it: the picture at the layout's size, the moved objects'
    masks there by digest, their union and the picture filled behind it."""

    picture: np.ndarray
    masks: dict
    hole: np.ndarray
    background: np.ndarray


def _kept(array):
    array.flags.writeable = False  # shared by every render that finds it
    return array


def layout_mask(mask, shape, side):
    """A mask of a picture of shape at the size the picture is laid out at, as read_masks makes it."""
    return _mask_at(mask, shape, shrunk_size(shape[0], shape[1], side))


def backdrop_parts(img, at, side):
    """The picture at the layout's size, the masks there (by digest: from layout_mask) and their union."""
    h, w = img.shape[:2]
    size = shrunk_size(h, w, side)
    small = img if size == (w, h) else cv2.resize(img, size, interpolation=cv2.INTER_AREA)
    hole = np.zeros((size[1], size[0]), bool)
    for m in at.values():
        if m is not None:
            hole |= m
    return small, at, hole


def make_backdrop(small, at, hole, fill):
    background = fill(small, hole) if hole.any() else small.copy()
    return Backdrop(_kept(small), {d: m if m is None else _kept(m) for d, m in at.items()}, _kept(hole),
                    _kept(background))


def reusing(backdrop, fill):
    """The fill, except that the backdrop's own hole in its own picture is its background at once."""
    if backdrop is None:
        return fill

    def reuse(img, hole):
        if img is backdrop.picture and np.array_equal(hole, backdrop.hole):
            return backdrop.background
        return fill(img, hole)
    return reuse


class Backdrops:
    """The backdrops that the last few plates left, by key. Each is made on a thread of its own after its
    plate answers; a render that finds one still being made waits for it, as it would make it itself."""

    MOST = 4

    def __init__(self):
        self._lock = threading.Lock()
        self._kept = OrderedDict()
        self._maker = ThreadPoolExecutor(1, thread_name_prefix="backdrop")

    def make(self, key, work):
        with self._lock:
            if key in self._kept:
                self._kept.move_to_end(key)
                return
            self._kept[key] = self._maker.submit(work)
            while len(self._kept) > self.MOST:
                self._kept.popitem(last=False)[1].cancel()  # not begun: never made

    def find(self, key):
        """The backdrop made for key, or None."""
        with self._lock:
            made = self._kept.get(key)
            if made is not None:
                self._kept.move_to_end(key)
        if made is None:
            return None
        try:
            return made.result()
        except Exception:  # the render fills for itself, and says why if it fails the same way
            with self._lock:
                if self._kept.get(key) is made:
                    del self._kept[key]
            return None

    def __len__(self):
        return len(self._kept)


backdrops = Backdrops()
