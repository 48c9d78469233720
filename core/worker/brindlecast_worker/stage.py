"""The scene's stage: where flat cards stand and how they turn, the things that stay in front, the
light of a new place, and the objects' masks read at the size a scene is laid out at."""
import math
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

import cv2
import numpy as np

from . import motion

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


def read_masks(objects, shape, max_side):
    """The objects with their masks decoded once each, at the size shrink gives the picture.

    Several masks are decoded at once (the decoders let go of the GIL), unless the picture is so
    big that a few full-size masks at a time would take too much memory (SIDE_BY_SIDE_PIXELS).
    """
    h, w = shape[:2]
    factor, size = _shrunk(h, w, max_side)
    if factor >= 1:
        size = (w, h)
    out = [dict(o) if isinstance(o, dict) else {} for o in objects or []]
    todo = [(o, key) for o in out[:MAX_OBJECTS] for key in MASK_KEYS]

    def read(item):
        o, key = item
        return _mask_at(o.get(key), shape, size)

    threads = motion.THREADS if h * w <= SIDE_BY_SIDE_PIXELS else 1
    with ThreadPoolExecutor(threads) as pool:
        for (o, key), mask in zip(todo, pool.map(read, todo)):
            o[key] = "" if mask is None else mask
    return out


def shrink(img, objects, max_side):
    """The picture and the objects at most max_side pixels a side, and the factor used.

    Masks come back as boolean arrays (read_masks may have decoded them already), or "" for none.
    """
    h, w = img.shape[:2]
    factor, size = _shrunk(h, w, max_side)
    if factor >= 1:
        return img, objects, 1.0
    small = cv2.resize(img, size, interpolation=cv2.INTER_AREA)
    out = []
    for o in objects or []:
        o = dict(o) if isinstance(o, dict) else {}
        for key in MASK_KEYS:
            mask = _mask_at(o.get(key), img.shape, size)
            o[key] = "" if mask is None else mask
        end = dict(o["end"]) if isinstance(o.get("end"), dict) else {}
        for key in ("dx", "dy"):
            if key in end:
                end[key] = number(end[key], 0) * factor
        o["end"] = end
        out.append(o)
    return small, out, factor
