"""A picture's pixels as the person sees them: every kind of PNG and JPEG, every EXIF orientation."""

import io
import struct
import zlib

import cv2
import numpy as np
import pytest
from PIL import Image, ImageOps

from brindlecast_worker import pictures

ORIENTATION = 0x0112


def exif_block(orientation):
    exif = Image.Exif()
    exif[ORIENTATION] = orientation
    return exif.tobytes()


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def with_chunk(png, kind, data, at_end=False):
    """The PNG's bytes with one more chunk: after the header, or just before the end."""
    where = len(png) - 12 if at_end else 33
    return png[:where] + chunk(kind, data) + png[where:]


def grain(h, w, channels, top):
    return np.random.default_rng(channels + top).integers(0, top + 1, (h, w, channels)).astype(
        np.uint16 if top > 255 else np.uint8)


def oracle(stored, orientation):
    """What Pillow's exif_transpose shows of 8-bit pixels stored with this orientation."""
    shown = Image.fromarray(stored)
    shown.getexif()[ORIENTATION] = orientation
    return np.array(ImageOps.exif_transpose(shown).convert("RGB"))


def write_png(path, mode, orientation, where):
    """Writes a 37 x 53 PNG of this mode with the orientation where asked; what it should read as."""
    if mode in ("I;16", "RGB;16"):
        values = grain(37, 53, 3 if mode == "RGB;16" else 1, 65535)
        if mode == "I;16":
            values = values[..., 0]
        # Only OpenCV writes 16-bit colour; both write the PNG's own big-endian samples.
        png = cv2.imencode(".png", values[..., ::-1] if values.ndim == 3 else values)[1].tobytes()
        eight = np.round(values / 257.0).astype(np.uint8)
        want = oracle(eight if eight.ndim == 3 else np.dstack([eight] * 3), orientation)
    else:
        source = Image.fromarray(grain(37, 53, 4, 255)).convert(mode)
        buf = io.BytesIO()
        source.save(buf, "PNG")
        png = buf.getvalue()
        want = oracle(np.array(source.convert("RGB")), orientation)
    if orientation != 1:
        if where == "xmp":
            xmp = f'<x:xmpmeta><rdf:Description tiff:Orientation="{orientation}"/></x:xmpmeta>'.encode()
            png = with_chunk(png, b"iTXt", b"XML:com.adobe.xmp\0\0\0\0\0" + xmp)
        else:
            png = with_chunk(png, b"eXIf", exif_block(orientation)[6:], at_end=where == "end")
    path.write_bytes(png)
    return want


@pytest.mark.parametrize("orientation", range(1, 9))
@pytest.mark.parametrize("mode", ["L", "LA", "P", "I;16", "RGB", "RGBA", "RGB;16"])
@pytest.mark.parametrize("where", ["head", "end", "xmp"])
def test_a_png_is_read_as_shown(tmp_path, mode, orientation, where):
    path = tmp_path / "p.png"
    want = write_png(path, mode, orientation, where)
    assert want.shape == ((53, 37, 3) if orientation >= 5 else (37, 53, 3))
    got = pictures.load_rgb(str(path))
    assert got.dtype == np.uint8 and got.flags.c_contiguous and np.array_equal(got, want)
    assert pictures.shown_size(str(path)) == want.shape[:2]


@pytest.mark.parametrize("orientation", range(1, 9))
def test_a_jpeg_is_read_as_shown(tmp_path, orientation):
    path = tmp_path / "p.jpg"
    Image.fromarray(grain(37, 53, 3, 255)).save(path, "JPEG", exif=exif_block(orientation))
    with Image.open(path) as opened:
        want = np.array(ImageOps.exif_transpose(opened).convert("RGB"))
    assert np.array_equal(pictures.load_rgb(str(path)), want)
    assert pictures.shown_size(str(path)) == want.shape[:2]


def test_a_16_bit_grey_png_keeps_its_values(tmp_path):
    ramp = np.linspace(0, 65535, 4 * 64).astype(np.uint16).reshape(4, 64)
    path = tmp_path / "grey16.png"
    Image.fromarray(ramp).save(path)
    with Image.open(path) as opened:
        assert opened.mode == "I;16"
    got = pictures.load_rgb(str(path))
    want = np.round(ramp / 257.0).astype(np.uint8)
    assert np.array_equal(got, np.dstack([want] * 3))
    assert got.min() == 0 and got.max() == 255 and len(np.unique(got)) > 200


def test_a_damaged_exif_block_shows_the_picture_as_stored(tmp_path):
    path = tmp_path / "p.jpg"
    stored = grain(20, 30, 3, 255)
    Image.fromarray(stored).save(path, "JPEG", exif=b"Exif\0\0MM\0*\xff\xff\xff\xff")
    assert pictures.load_rgb(str(path)).shape == (20, 30, 3)
    assert pictures.shown_size(str(path)) == (20, 30)


@pytest.mark.parametrize("mode, fmt, more", [
    ("RGB", "PNG", {}), ("RGBA", "PNG", {}), ("RGB", "PNG", {"transparency": (1, 2, 3)}),
    ("RGB;16", "PNG", {}), ("P", "PNG", {}), ("L", "PNG", {}), ("RGB", "JPEG", {}),
])
def test_opencv_decodes_8_bit_colour_and_16_bit_pngs(tmp_path, monkeypatch, mode, fmt, more):
    path = tmp_path / f"p.{fmt.lower()}"
    if mode == "RGB;16":
        write_png(path, mode, 1, "head")
    else:
        Image.fromarray(grain(37, 53, 4 if mode == "RGBA" else 3, 255)).convert(mode).save(path, fmt, **more)
    decoded = []
    real = pictures.cv2.imdecode
    monkeypatch.setattr(pictures.cv2, "imdecode", lambda *a: decoded.append(1) or real(*a))
    got = pictures.load_rgb(str(path))
    if mode != "RGB;16":
        with Image.open(path) as opened:
            assert np.array_equal(got, np.array(opened.convert("RGB")))
    assert bool(decoded) == (fmt == "PNG" and mode in ("RGB", "RGBA", "RGB;16"))
