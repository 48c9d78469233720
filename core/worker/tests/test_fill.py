"""The fill model: a tiny TorchScript network made here, loaded where the loader looks, run for real."""

import base64
import io

import cv2
import numpy as np
import pytest
import torch
from PIL import Image

from brindlecast_worker import fill, loaders, memory, motion, renders, stage
from brindlecast_worker.request import RenderRequest
from helpers import clean_state, save_picture
from scenes import ellipse, obj, picture


class Paint(torch.nn.Module):
    """Paints the hole with values outside 0..1 (red once clamped) and refuses sides not multiples of 8."""

    def forward(self, image, mask):
        if image.shape[2] % 8 != 0 or image.shape[3] % 8 != 0:
            raise ValueError("sides must be multiples of 8")
        if mask.shape[1] != 1 or image.shape[1] != 3 or image.min() < 0 or image.max() > 1:
            raise ValueError("a 1 x 3 x H x W picture of 0..1 and a 1 x 1 x H x W hole")
        red = torch.zeros_like(image)
        red[:, 0] = 2.0
        red[:, 1] = -1.0
        red[:, 2] = -1.0
        return image * (1 - mask) + red * mask


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    path = tmp_path_factory.mktemp("big-lama") / "big-lama.pt"
    torch.jit.script(Paint()).save(str(path))
    return str(path)


@pytest.fixture(autouse=True)
def cpu(monkeypatch):
    clean_state(monkeypatch)


def grown(hole, side):
    return cv2.dilate(hole.astype(np.uint8), np.ones((side, side), np.uint8)) > 0


@pytest.mark.parametrize("w, h, side", [
    (161, 121, 5),     # odd sides: padded to 168 x 128
    (600, 30, 7),      # 0.012 x 600
    (2100, 40, 25),    # worked at 2048 x 39 and put back
])
def test_only_the_grown_hole_is_painted(network, w, h, side):
    img = picture(h, w)
    hole = np.zeros((h, w), bool)
    hole[h // 3:h // 3 + 8, w // 2:w // 2 + 12] = True
    out = fill.lama_fill(network, img, hole)
    painted = grown(hole, side)
    assert np.array_equal(out[~painted], img[~painted])
    assert (out[painted] == (255, 0, 0)).all() if w <= 2048 else (out[hole] == (255, 0, 0)).all()


def test_padding_mirrors_the_edge_rows_and_columns(network, monkeypatch):
    """The network sees the padded picture: its added rows repeat the picture's last rows, edge first."""
    seen = {}
    real = loaders.lama

    def watching(path):
        net = real(path)

        def call(image, mask):
            seen["image"], seen["mask"] = image.clone(), mask.clone()
            return net(image, mask)
        return call

    monkeypatch.setattr(fill, "lama", watching)
    img = picture(13, 10)
    hole = np.zeros((13, 10), bool)
    hole[0, 0] = True
    fill.lama_fill(network, img, hole)
    got = (seen["image"][0].permute(1, 2, 0).numpy() * 255).round().astype(np.uint8)
    assert got.shape == (16, 16, 3)
    assert np.array_equal(got[13:, :10], img[[12, 11, 10]])
    assert np.array_equal(got[:13, 10], img[:, 9]) and np.array_equal(got[:13, 11], img[:, 8])
    assert seen["mask"].shape == (1, 1, 16, 16) and seen["mask"][0, 0].sum() == 9 and seen["mask"][0, 0, :3, :3].all()


def test_the_fill_model_is_loaded_once(network, monkeypatch):
    clean_state(monkeypatch)
    net = loaders.lama(network)
    assert loaders.lama(network) is net and memory.models.keys() == [("fill", network)]


def test_filler_uses_the_model_only_when_its_file_is_there(network, tmp_path):
    assert fill.filler("") is motion.fill_behind
    assert fill.filler(str(tmp_path / "big-lama.pt")) is motion.fill_behind
    img = picture(40, 50)
    hole = np.zeros((40, 50), bool)
    hole[10:20, 10:20] = True
    assert (fill.filler(network)(img, hole)[hole] == (255, 0, 0)).all()


def jpeg(url):
    return np.array(Image.open(io.BytesIO(base64.b64decode(url.split(",", 1)[1]))))


def test_plate_over_http_with_the_fill_model(worker_process, network, tmp_path):
    img = picture(90, 120)
    path = save_picture(tmp_path, "p.png", img)
    hole = np.zeros((90, 120), bool)
    hole[30:50, 40:70] = True
    status, reply = worker_process.post("/plate", {"image_path": path, "fill_model": network,
                                                   "masks": [motion.encode_mask(hole)]})
    assert status == 200
    plate = jpeg(reply["plate"]).astype(int)
    assert (plate[35:45, 45:65, 0] > 200).all() and (plate[35:45, 45:65, 1:] < 60).all()
    assert np.abs(plate[70:, :] - img[70:, :]).max() < 20


def test_a_scene_preview_renders_with_the_fill_model(worker_process, network, tmp_path):
    img = picture(120, 160)
    walker = ellipse(120, 160, 50, 70, 12, 25)
    path = save_picture(tmp_path, "scene.png", img)
    out = tmp_path / "scene.mp4"
    req = {"id": "filled-scene", "mode": "scene", "image_path": path, "output_path": str(out), "frames": 3,
           "seconds": 1, "quality": "preview", "fill_model": network, "objects": [obj(walker, dx=60, gait="walk")]}
    assert worker_process.post("/render", req) == (200, {"ok": True})
    assert out.is_file()


def test_a_scene_after_a_plate_with_the_fill_model_is_the_same_movie_without_painting_again(network, tmp_path,
                                                                                              monkeypatch):
    monkeypatch.setattr(stage, "backdrops", stage.Backdrops())
    img = picture(300, 1000)
    mask = ellipse(300, 1000, 400, 150, 40, 90)
    path = save_picture(tmp_path, "wide.png", img)
    objects = [obj(mask, dx=150, gait="walk")]
    movies = []
    for plated in (False, True):
        if plated:
            fill.plate({"image_path": path, "fill_model": network, "masks": [objects[0]["mask"]]})
            assert stage.backdrops.find(stage.backdrop_key(path, [objects[0]["mask"]], 854, network)) is not None
            painted = []
            real = fill.lama_fill
            monkeypatch.setattr(fill, "lama_fill", lambda *a: painted.append(1) or real(*a))
        out = tmp_path / f"{plated}.mp4"
        req = {"id": "plated", "mode": "scene", "image_path": path, "output_path": str(out), "frames": 4,
               "seconds": 1, "quality": "preview", "fill_model": network, "objects": objects}
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
        movies.append(out.read_bytes())
    assert movies[0] == movies[1] and painted == []


@pytest.fixture
def worker_process(worker):
    return worker
