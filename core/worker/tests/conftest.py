"""Fixtures of the worker tests: one real worker for the protocol, generated pictures."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from helpers import BACKGROUND, DARK_BLUE, DARK_RED, motion, save_picture, start_worker

from brindlecast_worker import drawing  # noqa: E402 (helpers finds the package)


@pytest.fixture(autouse=True)
def no_spare_drawers():
    """Drawing processes kept by one test's render or plate are not another test's."""
    yield
    drawing.spares.close()


@pytest.fixture(scope="session")
def models():
    """Tiny models of the real architectures under the catalog ids, made once into the repository's cache."""
    root = Path(__file__).resolve().parents[3]
    made = root / ".cache" / "tiny-models"
    subprocess.run([sys.executable, str(root / "scripts" / "make-tiny-models.py"), str(made)], check=True)
    return made


@pytest.fixture(scope="session")
def worker(tmp_path_factory):
    w = start_worker(tmp_path_factory.mktemp("worker"))
    yield w
    w.stop()


def dark_square(folder, name, width, height, x, y, side):
    """A light picture with one dark square, and the square's mask."""
    img = np.full((height, width, 3), BACKGROUND, np.uint8)
    img[y:y + side, x:x + side] = DARK_RED
    mask = np.zeros(img.shape[:2], bool)
    mask[y:y + side, x:x + side] = True
    return {"path": save_picture(folder, name, img), "mask_text": motion.encode_mask(mask),
            "centre": (x + (side - 1) / 2, y + (side - 1) / 2)}


@pytest.fixture(scope="session")
def square(tmp_path_factory):
    """161 x 121 (odd sides) with a dark 20 x 20 square at x 30..49, y 40..59."""
    return dark_square(tmp_path_factory.mktemp("pictures"), "square.png", 161, 121, 30, 40, 20)


@pytest.fixture(scope="session")
def big_picture(tmp_path_factory):
    """320 x 240, for renders that must last until they are cancelled."""
    return dark_square(tmp_path_factory.mktemp("pictures"), "big.png", 320, 240, 100, 100, 40)


@pytest.fixture(scope="session")
def neck(tmp_path_factory):
    """A body (x 60..99, y 70..109) with a neck on top (x 75..84, y 40..69): the neck is
    the part, body and neck together its parent."""
    folder = tmp_path_factory.mktemp("pictures")
    img = np.full((121, 161, 3), BACKGROUND, np.uint8)
    img[70:110, 60:100] = DARK_BLUE
    img[40:70, 75:85] = DARK_RED
    part = np.zeros(img.shape[:2], bool)
    part[40:70, 75:85] = True
    parent = part.copy()
    parent[70:110, 60:100] = True
    return {"path": save_picture(folder, "neck.png", img), "part_text": motion.encode_mask(part), "parent_text": motion.encode_mask(parent)}
