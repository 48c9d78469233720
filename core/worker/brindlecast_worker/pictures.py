"""Reading and writing pictures, and the small torch helpers that every model's work uses."""

import base64
import os

import cv2
import numpy as np
from PIL import Image


def load_rgb(path):
    with Image.open(path) as picture:
        if _plain_png(path) and not getattr(picture, "is_animated", False):
            # OpenCV decodes these to the very values Pillow does, a little faster and without holding
            # the GIL, so that the masks read beside the picture go on meanwhile.
            img = cv2.imdecode(np.fromfile(path, np.uint8), cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION)
            if img is not None and img.shape[:2] == (picture.height, picture.width):
                return cv2.cvtColor(img, cv2.COLOR_BGR2RGB)
        return np.array(picture.convert("RGB"))


def _plain_png(path):
    """Whether the file is a PNG of 8-bit RGB or RGBA pixels (from its header)."""
    with open(path, "rb") as f:
        head = f.read(26)
    return (len(head) == 26 and head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
            and head[24] == 8 and head[25] in (2, 6))


def data_url(kind, data):
    return f"data:image/{kind};base64," + base64.b64encode(data).decode("ascii")


def fit_within(img, side):
    """The picture scaled down (never up) to fit side x side, its shape kept."""
    h, w = img.shape[:2]
    f = min(1.0, side / max(w, h))
    if f >= 1:
        return img
    return cv2.resize(img, (max(1, round(w * f)), max(1, round(h * f))), interpolation=cv2.INTER_AREA)


def seeded(seed):
    import torch

    return torch.Generator("cpu").manual_seed(int(seed or 0))


def inference():
    import torch

    return torch.inference_mode()


def save_picture(picture, path):
    """Written whole under its name, or not at all."""
    folder, name = os.path.split(os.path.abspath(path))
    kind = Image.registered_extensions().get(os.path.splitext(name)[1].lower(), "PNG")
    part = os.path.join(folder, f".{name}.{os.getpid()}.part")
    try:
        picture.save(part, kind)
        os.replace(part, path)
    except BaseException:
        if os.path.exists(part):
            os.remove(part)
        raise
