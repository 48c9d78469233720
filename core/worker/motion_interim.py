"""Stand-in for the motion routines that scene.py builds on, until motion.py lands."""
import base64
import io

import cv2
import numpy as np
from PIL import Image

GAITS = {"still": (0.0, 0.0), "glide": (0.0, 0.0), "walk": (1.8, 0.015), "jog": (2.6, 0.03), "run": (3.2, 0.05)}


def decode_mask(text, shape):
    if not text:
        return None
    if "," in text[:100]:
        text = text.split(",", 1)[1]
    grey = Image.open(io.BytesIO(base64.b64decode(text))).convert("L")
    h, w = shape[:2]
    if grey.size != (w, h):
        grey = grey.resize((w, h), Image.NEAREST)
    return np.asarray(grey) > 127


def encode_mask(mask):
    buf = io.BytesIO()
    Image.fromarray(mask.astype(np.uint8) * 255, "L").save(buf, "PNG", optimize=True)
    return "data:image/png;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


def ease(t):
    return t * t * (3 - 2 * t)


def bob(gait, seconds, height):
    rate, share = GAITS.get(gait, (0.0, 0.0))
    return -abs(np.sin(np.pi * rate * seconds)) * share * height


def fill_behind(img, mask):
    h, w = mask.shape
    grow = max(3, int(0.01 * max(h, w)))
    hole = cv2.dilate(mask.astype(np.uint8) * 255, np.ones((grow, grow), np.uint8))
    if max(h, w) <= 1024:
        return cv2.inpaint(img, hole, 7, cv2.INPAINT_TELEA)
    small = cv2.resize(img, None, fx=0.5, fy=0.5, interpolation=cv2.INTER_AREA)
    small_hole = cv2.resize(hole, (small.shape[1], small.shape[0]), interpolation=cv2.INTER_NEAREST)
    filled = cv2.resize(cv2.inpaint(small, small_hole, 7, cv2.INPAINT_TELEA), (w, h), interpolation=cv2.INTER_LINEAR)
    out = img.copy()
    out[hole > 0] = filled[hole > 0]
    return out


def soft(mask, px=2):
    k = 2 * px + 1
    return cv2.GaussianBlur(mask.astype(np.float32), (k, k), 0)


def pin_point(part, parent, grab):
    if parent is not None:
        rest = parent & ~part
        if rest.any():
            square = np.ones((5, 5), np.uint8)
            border = (cv2.dilate(part.astype(np.uint8), square) > 0) & (cv2.dilate(rest.astype(np.uint8), square) > 0)
            if border.any():
                ys, xs = np.nonzero(border)
                return float(xs.mean()), float(ys.mean())
    ys, xs = np.nonzero(part)
    c = np.array([xs.mean(), ys.mean()])
    g = np.asarray(grab, float)
    v = c - g
    n = np.hypot(*v)
    if n < 1e-6:
        return float(c[0]), float(c[1])
    proj = (xs - c[0]) * v[0] / n + (ys - c[1]) * v[1] / n
    i = int(np.argmax(proj))
    return float(xs[i]), float(ys[i])


def stretch_axis(pin, grab):
    ax, ay = grab[0] - pin[0], grab[1] - pin[1]
    length = float(np.hypot(ax, ay))
    if length >= 1:
        return (ax / length, ay / length), length
    return (0.0, -1.0), 1.0


def stretch_map(shape, pin, grab, d):
    h, w = shape[:2]
    (ux, uy), length = stretch_axis(pin, grab)
    dx, dy = float(d[0]), float(d[1])
    k = (dx * ux + dy * uy) / length
    if k < -0.6:
        dx += (-0.6 - k) * length * ux
        dy += (-0.6 - k) * length * uy
        k = -0.6
    t = np.linspace(0.0, 1.0, 1024)
    e = ease(t)
    g = t + k * e
    xs = np.arange(w, dtype=np.float64)[None, :]
    ys = np.arange(h, dtype=np.float64)[:, None]
    tau = ((xs - pin[0]) * ux + (ys - pin[1]) * uy) / length
    ee = np.interp(tau, g, e)
    return (xs - ee * dx).astype(np.float32), (ys - ee * dy).astype(np.float32)
