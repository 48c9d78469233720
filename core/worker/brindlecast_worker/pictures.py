"""Reading and writing pictures, and the small torch helpers that every model's work uses."""

import base64
import os
import struct

import cv2
import numpy as np
from PIL import Image

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ORIENTATION = 0x0112  # the EXIF tag
# Text chunks in which Pillow also looks for an orientation.
_ORIENTATION_TEXTS = (b"XML:com.adobe.xmp", b"Raw profile type exif")
# Each EXIF orientation as the turn or mirror that shows the stored pixels upright.
_UPRIGHT = {
    2: lambda a: a[:, ::-1],
    3: lambda a: a[::-1, ::-1],
    4: lambda a: a[::-1],
    5: lambda a: a.swapaxes(0, 1),
    6: lambda a: a.swapaxes(0, 1)[:, ::-1],
    7: lambda a: a[::-1, ::-1].swapaxes(0, 1),
    8: lambda a: a.swapaxes(0, 1)[::-1],
}


class _Png:
    """What a PNG file's chunks tell without decoding its pixels."""

    def __init__(self, f, head):
        self.width, self.height, self.depth, self.colour = struct.unpack(">IIBB", head[16:26])
        self.animated = self.may_turn = False
        f.seek(8)
        while True:
            size_kind = f.read(8)
            if len(size_kind) < 8:
                return
            size, kind = struct.unpack(">I4s", size_kind)
            if kind == b"IEND":
                return
            if kind == b"acTL":
                self.animated = True
            elif kind == b"eXIf":
                self.may_turn = True
            elif kind in (b"tEXt", b"zTXt", b"iTXt"):
                self.may_turn |= f.read(min(size, 80)).split(b"\0", 1)[0] in _ORIENTATION_TEXTS
                size -= min(size, 80)
            f.seek(size + 4, os.SEEK_CUR)  # the rest of the data, and the CRC


def _png_of(path):
    """The PNG's chunk summary, or None for another kind of file."""
    with open(path, "rb") as f:
        head = f.read(26)
        if len(head) < 26 or head[:8] != PNG_SIGNATURE or head[12:16] != b"IHDR":
            return None
        return _Png(f, head)


def _orientation(picture, png):
    """The picture's EXIF orientation (1 to 8) as Pillow reads it; 1 without one."""
    if png is not None and not png.may_turn:
        return 1  # reading it through Pillow would decode the whole picture
    try:
        value = picture.getexif().get(ORIENTATION, 1)
    except Exception:  # a damaged EXIF block: the picture as stored, as browsers show it
        return 1
    return value if value in _UPRIGHT else 1


def shown_size(path):
    """The picture's (height, width) as it is shown, its orientation applied; the pixels are not decoded."""
    png = _png_of(path)
    with Image.open(path) as picture:
        h, w = picture.height, picture.width
        turned = _orientation(picture, png) >= 5
    return (w, h) if turned else (h, w)


def upright(img, orientation):
    """The stored pixels shown as the EXIF orientation says (Pillow's exif_transpose)."""
    turn = _UPRIGHT.get(orientation)
    return img if turn is None else np.ascontiguousarray(turn(img))


def to_8_bits(values):
    """16-bit samples scaled to 8 bits, rounded."""
    return ((values.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8)


def _decoded_by_opencv(path, png):
    """The pixels of an 8-bit RGB(A) or any 16-bit PNG as RGB, or None for another file."""
    if png is None or png.animated or not (png.depth == 16 or (png.depth == 8 and png.colour in (2, 6))):
        return None
    # OpenCV decodes these to the very values Pillow does, a little faster and without holding
    # the GIL, so that the masks read beside the picture go on meanwhile; and only it keeps 16 bits.
    flags = cv2.IMREAD_IGNORE_ORIENTATION | (cv2.IMREAD_UNCHANGED if png.depth == 16 else cv2.IMREAD_COLOR)
    img = cv2.imdecode(np.fromfile(path, np.uint8), flags)
    if img is None or img.shape[:2] != (png.height, png.width):
        return None
    if img.dtype == np.uint16:
        img = to_8_bits(img)
    if img.ndim == 2:
        return cv2.cvtColor(img, cv2.COLOR_GRAY2RGB)
    return cv2.cvtColor(img, cv2.COLOR_BGRA2RGB if img.shape[2] == 4 else cv2.COLOR_BGR2RGB)


def _decoded_by_pillow(picture):
    if picture.mode.startswith("I"):  # 16-bit grey
        grey = to_8_bits(np.clip(np.asarray(picture), 0, 65535))
        return cv2.cvtColor(grey, cv2.COLOR_GRAY2RGB)
    return np.array(picture.convert("RGB"))


def load_rgb(path):
    """The picture as it is shown, whatever its kind: 8-bit RGB, its EXIF orientation applied, 16-bit
    samples scaled to 8 bits, alpha dropped. Every reader of a picture's pixels reads them here."""
    png = _png_of(path)
    with Image.open(path) as picture:
        orientation = _orientation(picture, png)
        img = _decoded_by_opencv(path, png)
        if img is None:
            img = _decoded_by_pillow(picture)
    return upright(img, orientation)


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
