"""Generated pictures and objects for the scene tests."""
import cv2
import numpy as np

from brindlecast_worker import motion


def picture(h, w):
    """A smooth picture: gradients with no hard edges, so resampling differs only a little."""
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    return np.dstack([40 + 150 * xx / w, 60 + 120 * yy / h, 90 + 60 * np.sin(xx / 9.0) * np.cos(yy / 11.0)]).astype(
        np.uint8)


def ellipse(h, w, cx, cy, rx, ry):
    m = np.zeros((h, w), np.uint8)
    cv2.ellipse(m, (int(cx), int(cy)), (int(rx), int(ry)), 0, 0, 360, 1, -1)
    return m > 0


def rect(h, w, x0, y0, x1, y1):
    m = np.zeros((h, w), bool)
    m[y0:y1, x0:x1] = True
    return m


def paint(img, mask, colour):
    img[mask] = colour
    return img


def obj(mask, parent=None, **fields):
    end = {k: fields.pop(k) for k in ("dx", "dy", "rot", "scale", "depth", "yaw", "pitch") if k in fields}
    o = {"mask": motion.encode_mask(mask), "parent_mask": motion.encode_mask(parent) if parent is not None else "",
         "end": end}
    o.update(fields)
    return o


def keep_background(img, hole):
    """A fill that leaves the picture as it is, for tests that look at the moved objects only."""
    return img.copy()
