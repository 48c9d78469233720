"""Frame makers for the drawing processes that fail, imported there by name (the tests put this folder
on their PYTHONPATH)."""
import os

import numpy as np


def _plain(img):
    return np.zeros(img.shape[:2] + (3,), np.uint8)


def raises_at_frame_5(img, *_):
    def frame_at(i):
        if i == 5:
            raise ValueError("no frame 5 here")
        return _plain(img)
    return frame_at


def dies_at_frame_5(img, *_):
    def frame_at(i):
        if i == 5:
            os._exit(3)
        return _plain(img)
    return frame_at


def cannot_set_up(*_):
    raise MemoryError("no room for the set-up")
