"""Fixtures of the worker tests: one real worker for the protocol, generated pictures."""

import numpy as np
import pytest

from helpers import BACKGROUND, DARK_BLUE, DARK_RED, motion, save_picture, start_worker


@pytest.fixture(scope="session")
def worker(tmp_path_factory):
    w = start_worker(tmp_path_factory.mktemp("worker"))
    yield w
    w.stop()


@pytest.fixture(scope="session")
def square(tmp_path_factory):
    """A 161 x 121 picture (odd sides) with a dark 20 x 20 square at x 30..49, y 40..59."""
    folder = tmp_path_factory.mktemp("pictures")
    img = np.full((121, 161, 3), BACKGROUND, np.uint8)
    img[40:60, 30:50] = DARK_RED
    mask = np.zeros(img.shape[:2], bool)
    mask[40:60, 30:50] = True
    return {"path": save_picture(folder, "square.png", img), "img": img, "mask": mask,
            "mask_text": motion.encode_mask(mask), "centre": (39.5, 49.5)}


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
    return {"path": save_picture(folder, "neck.png", img), "img": img, "part": part, "parent": parent,
            "part_text": motion.encode_mask(part), "parent_text": motion.encode_mask(parent)}


@pytest.fixture(scope="session")
def big_picture(tmp_path_factory):
    """A 320 x 240 picture for renders that must last until they are cancelled."""
    folder = tmp_path_factory.mktemp("pictures")
    img = np.full((240, 320, 3), BACKGROUND, np.uint8)
    img[100:140, 100:140] = DARK_RED
    mask = np.zeros(img.shape[:2], bool)
    mask[100:140, 100:140] = True
    return {"path": save_picture(folder, "big.png", img), "mask_text": motion.encode_mask(mask)}
