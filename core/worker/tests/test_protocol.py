"""The worker's HTTP protocol, against the real worker process."""

import os
import re
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from brindlecast_worker import server
from helpers import move_request, start_worker, wait_until

PROTOCOL = Path(__file__).resolve().parents[3] / "docs" / "worker-protocol.md"

TWELVE = "a small brown dog runs quickly across the green lawn toward the old house"
FORBIDDEN = {"error": "forbidden"}
NOT_FOUND = {"error": "not found"}


@pytest.mark.parametrize("method, path, headers, secret", [
    ("GET", "/health", {}, False),
    ("POST", "/progress", {}, False),
    ("POST", "/render", {"x-bc-worker": "a-wrong-secret"}, False),
    ("POST", "/cancel", {"x-bc-worker": "a-test-secre"}, False),
    ("GET", "/no-such-route", {}, False),
    # the right secret, but sent by a web page
    ("GET", "/health", {"Origin": "http://127.0.0.1:7542"}, True),
    ("POST", "/progress", {"Origin": "null"}, True),
])
def test_refuses_requests_without_the_secret_or_from_a_page(worker, method, path, headers, secret):
    status, reply, _ = worker.call(method, path, {} if method == "POST" else None, headers=headers, secret=secret)
    assert (status, reply) == (403, FORBIDDEN)


def test_health_answers_the_device_and_closes_the_connection(worker):
    status, reply, headers = worker.call("GET", "/health")
    assert (status, reply) == (200, {"ok": True, "device": "cpu", "gpu": None})
    assert headers["content-type"] == "application/json"
    assert headers["connection"] == "close"
    assert int(headers["content-length"]) > 0


@pytest.mark.parametrize("method, path", [
    ("GET", "/render"),
    ("GET", "/health/"),
    ("GET", "/health?x=1"),
    ("POST", "/health"),
    ("POST", "/segment?x=1"),
    ("POST", "/nothing"),
])
def test_paths_that_match_no_route_answer_404(worker, method, path):
    status, reply, _ = worker.call(method, path, {} if method == "POST" else None)
    assert (status, reply) == (404, NOT_FOUND)


@pytest.mark.parametrize("path, status, reply", [
    ("/progress", 200, {"progress": 0, "message": "waiting"}),
    ("/cancel", 200, {"ok": True}),
    ("/segment", 500, {"error": "KeyError: 'checkpoint'"}),
    ("/render", 500, {"error": "KeyError: 'id'"}),
])
def test_an_empty_body_is_an_empty_object(worker, path, status, reply):
    assert worker.post(path, b"") == (status, reply)


def test_a_body_that_is_not_json_fails_with_the_parser_error(worker):
    status, reply = worker.post("/progress", b"{not json")
    assert status == 500
    assert reply["error"].startswith("JSONDecodeError: ")


@pytest.fixture(scope="module")
def bare_worker(tmp_path_factory):
    """A worker whose Python finds none of the model packages: each is shadowed by one that is not there."""
    hidden = tmp_path_factory.mktemp("hidden")
    for name in ("diffusers", "transformers", "sam2"):
        (hidden / name).mkdir()
        (hidden / name / "__init__.py").write_text(
            f"raise ModuleNotFoundError(\"No module named '{name}'\", name={name!r})\n")
    w = start_worker(tmp_path_factory.mktemp("bare-worker"), env_more={"PYTHONPATH": str(hidden)})
    yield w
    w.stop()


def setup_again(what, package):
    return (f"MissingPackage: {what} needs the Python package {package}, which is not installed: "
            "set up the Python runtime again (brindlecast setup)")


@pytest.mark.parametrize("path, body, error", [
    ("/segment", {"x": 1, "y": 1, "checkpoint": "/m/sam/s.pt", "config": "c.yaml"},
     setup_again("the selection model", "sam2")),
    ("/analyze", {"checkpoint": "/m/sam/s.pt", "config": "c.yaml"}, setup_again("the selection model", "sam2")),
    ("/extend", {"width": 1920, "height": 1080, "prompt": "a field", "image_model": "/m/zimage"},
     setup_again("the picture model", "diffusers")),
    ("/direct", {"mask": "", "path": [[1, 1]], "director_model": "/m/qwen"},
     setup_again("the understanding model", "transformers")),
    ("/render", {"id": "pic", "kind": "image", "prompt": "a cat", "image_model": "/m/zimage", "output_path": "/x.png"},
     setup_again("the picture model", "diffusers")),
    ("/render", {"id": "fin", "mode": "move", "quality": "final", "video_model": "/m/wan", "prompt": TWELVE,
                 "path": [[1, 1], [5, 1]], "frames": 3, "seconds": 1}, setup_again("the video model", "diffusers")),
])
def test_without_the_model_packages_a_route_names_what_is_missing(bare_worker, square, tmp_path, path, body, error):
    worker = bare_worker
    body = dict(body, image_path=square["path"])
    if "output_path" in body or path == "/render":
        body.setdefault("mask", square["mask_text"])
        body["output_path"] = str(tmp_path / "out.png")
    assert worker.post(path, body) == (500, {"error": error})
    assert os.listdir(tmp_path) == []
    # the worker carries on: model-free work still runs
    assert worker.call("GET", "/health")[0] == 200
    assert worker.post("/plate", {"image_path": square["path"], "masks": [square["mask_text"]],
                                  "fill_model": "/m/no-such/big-lama.pt"})[0] == 200


@pytest.mark.parametrize("change, error", [
    ({"mask": None}, "KeyError: 'mask'"),
    ({"output_path": None}, "KeyError: 'output_path'"),
    ({"mask": ""}, "ValueError: the selection is empty"),
    ({"mode": "stretch", "mask": ""}, "ValueError: the selection is empty"),
    ({"path": [[40, 50], [1e308, 1e308]]}, "ValueError: path: the point (1e+308, 1e+308) lies too far outside the "
                                           "161x121 picture"),
    ({"mode": "stretch", "path": [[-1e12, 50]]}, "ValueError: path: the point (-1000000000000.0, 50) lies too far "
                                                 "outside the 161x121 picture"),
    ({"quality": "final", "path": [[40, 50], [1e308, 5]]}, "ValueError: path: the point (1e+308, 5) lies too far "
                                                           "outside the 161x121 picture"),
    ({"path": [[40, 50], [60]]}, "ValueError: path: every point must be a pair of numbers"),
    ({"path": []}, "ValueError: path: every point must be a pair of numbers"),
    ({"image_path": "/nonexistent/picture.png"},
     "FileNotFoundError: [Errno 2] No such file or directory: '/nonexistent/picture.png'"),
])
def test_a_failed_render_answers_500_and_leaves_no_file(worker, square, tmp_path, change, error):
    req = move_request("failing", square, tmp_path / "out.mp4")
    req.update(change)
    req = {k: v for k, v in req.items() if v is not None}
    assert worker.post("/render", req) == (500, {"error": error})
    assert os.listdir(tmp_path) == []


def test_a_cancel_before_the_render_is_forgotten(worker, square, tmp_path):
    assert worker.post("/cancel", {"id": "early"}) == (200, {"ok": True})
    out = tmp_path / "early.mp4"
    assert worker.post("/render", move_request("early", square, out)) == (200, {"ok": True})
    assert out.is_file()
    assert worker.post("/progress", {"id": "early"}) == (200, {"progress": 1, "message": "done"})


def endless(job_id, big_picture, folder):
    """A move that lasts far longer than any test: it is always cancelled."""
    return move_request(job_id, big_picture, folder / f"{job_id}.mp4", frames=20000, seconds=800)


def message(worker, job_id):
    return worker.post("/progress", {"id": job_id})[1]["message"]


def test_a_cancel_during_the_render_stops_it_and_writes_nothing(worker, big_picture, tmp_path):
    with ThreadPoolExecutor(1) as pool:
        running = pool.submit(worker.post, "/render", endless("long", big_picture, tmp_path))
        wait_until(lambda: message(worker, "long") == "moving", what="the render to draw")
        assert worker.post("/cancel", {"id": "long"}) == (200, {"ok": True})
        assert running.result(timeout=30) == (200, {"error": "cancelled"})
    assert os.listdir(tmp_path) == []
    assert message(worker, "long") == "moving"


def test_a_second_render_waits_while_health_and_progress_answer(worker, big_picture, square, tmp_path):
    with ThreadPoolExecutor(2) as pool:
        first = pool.submit(worker.post, "/render", endless("first", big_picture, tmp_path))
        wait_until(lambda: message(worker, "first") == "moving", what="the first render to draw")
        second = pool.submit(worker.post, "/render", move_request("second", square, tmp_path / "second.mp4"))
        wait_until(lambda: message(worker, "second") == "waiting for the previous render",
                   what="the second render to wait")
        time.sleep(0.3)
        # the first holds the render lock; the light routes still answer at once
        assert worker.call("GET", "/health", timeout=5)[0] == 200
        assert worker.post("/progress", {"id": "second"}, timeout=5) == (
            200, {"progress": 0, "message": "waiting for the previous render"})
        assert not first.done() and not second.done()

        worker.post("/cancel", {"id": "first"})
        assert first.result(timeout=30) == (200, {"error": "cancelled"})
        assert second.result(timeout=30) == (200, {"ok": True})
    assert sorted(os.listdir(tmp_path)) == ["second.mp4"]


def test_the_protocol_page_describes_every_route():
    described = set(re.findall(r"^## (?:GET|POST) (/\w+)(?: and (/\w+))?$", PROTOCOL.read_text(encoding="utf-8"), re.M))
    described = {path for pair in described for path in pair if path}
    assert described == set(server.POST_ROUTES) | {"/health"}
