"""What the stand-in models see in a picture: its solid-colour shapes.

Test pictures are plain shapes of one colour each on a plain background, so
every connected region of one exact colour is one thing.
"""

import cv2
import numpy as np


def regions(img, smallest=1):
    """Every connected region of one colour, largest first: a list of boolean masks."""
    img = np.asarray(img)
    packed = (img[..., 0].astype(np.int32) << 16) | (img[..., 1].astype(np.int32) << 8) | img[..., 2]
    found = []
    for colour in np.unique(packed):
        count, labels = cv2.connectedComponents((packed == colour).astype(np.uint8), connectivity=4)
        for label in range(1, count):
            mask = labels == label
            if mask.sum() >= smallest:
                found.append(mask)
    found.sort(key=lambda m: -int(m.sum()))
    return found


def region_at(img, x, y):
    """The region under a point, or an empty mask when the point is outside the picture."""
    img = np.asarray(img)
    h, w = img.shape[:2]
    xi, yi = int(x), int(y)
    if not (0 <= xi < w and 0 <= yi < h):
        return np.zeros((h, w), bool)
    same = np.all(img == img[yi, xi], axis=2).astype(np.uint8)
    _, labels = cv2.connectedComponents(same, connectivity=4)
    return labels == labels[yi, xi]


def box(mask):
    ys, xs = np.nonzero(mask)
    return int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1


def upper_half(mask):
    """The part of a shape above the middle of its box: a stand-in for "a part"."""
    if not mask.any():
        return mask
    _, y0, _, y1 = box(mask)
    out = mask.copy()
    out[(y0 + y1) // 2:] = False
    return out


def near(mask, x, y, share=0.2):
    """The part of a shape close to a point: a stand-in for "a small part"."""
    if not mask.any():
        return mask
    x0, y0, x1, y1 = box(mask)
    r = max(2.0, share * min(x1 - x0, y1 - y0))
    yy, xx = np.mgrid[0:mask.shape[0], 0:mask.shape[1]]
    return mask & ((xx - x) ** 2 + (yy - y) ** 2 <= r * r)
