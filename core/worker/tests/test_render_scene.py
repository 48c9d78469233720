"""The scene render without a video model: the movie, the found objects, its helpers."""

import json
import threading
import time

import numpy as np
import pytest

from brindlecast_worker import encoding, fill, jobs, motion, renders, selection, stage, video
from brindlecast_worker.request import RenderRequest
from helpers import probe, read_frames, save_picture
from scenes import ellipse, keep_background, obj, paint, picture, rect


def scene_request(job_id, image_path, output, objects, **more):
    req = {"id": job_id, "mode": "scene", "image_path": image_path, "output_path": str(output),
           "objects": objects, "frames": 3, "seconds": 1, "quality": "preview"}
    req.update(more)
    return req


@pytest.fixture
def process(worker):
    """The real worker process of the session (the module worker is imported by that name too)."""
    return worker


def test_a_tall_preview_comes_out_at_480x854(process, tmp_path):
    img = picture(1920, 1080)
    walker = ellipse(1920, 1080, 540, 1300, 120, 260)
    paint(img, walker, (200, 40, 40))
    path = save_picture(tmp_path, "tall.png", img)
    out = tmp_path / "tall.mp4"
    req = scene_request("tall", path, out, [obj(walker, dx=200, dy=-100, gait="walk")])
    assert process.post("/render", req) == (200, {"ok": True})
    assert process.post("/progress", {"id": "tall"}) == (200, {"progress": 1, "message": "done"})
    assert probe(out) == {"codec_name": "h264", "width": 480, "height": 854, "pix_fmt": "yuv420p",
                          "r_frame_rate": "3/1", "nb_read_frames": "3"}


def study(path, w, h, things):
    """Writes the objects file that the analysis would leave beside the picture."""
    objects = []
    for mask, parent in things:
        x0, y0, x1, y1 = stage.bbox(mask)
        objects.append({"bbox": [x0, y0, x1 - x0, y1 - y0], "area": int(mask.sum()), "parent": parent,
                        "mask": motion.encode_mask(mask[y0:y1, x0:x1])})
    with open(path + ".objects.json", "w") as f:
        json.dump({"width": w, "height": h, "objects": objects}, f)


@pytest.fixture
def progress_seen(monkeypatch):
    seen = []
    real = jobs.table.set_progress
    monkeypatch.setattr(jobs.table, "set_progress", lambda job, share, message: seen.append(message) or
                        real(job, share, message))
    return seen


def test_a_final_scene_without_filming_is_the_layered_movie_with_found_things_in_front(tmp_path, progress_seen):
    h, w = 150, 200
    img = picture(h, w)
    dog, walker = rect(h, w, 90, 120, 120, 150), rect(h, w, 10, 50, 60, 100)
    paint(img, dog, (250, 250, 0))
    paint(img, walker, (0, 0, 250))
    path = save_picture(tmp_path, "yard.png", img)
    study(path, w, h, [(dog, None), (walker, None)])
    out = tmp_path / "yard.mp4"
    # the walker ends behind the dog, its feet on the bottom edge and 10% farther away
    objects = [obj(walker, dx=70, dy=50, depth=1.1, scale=1.1)]
    req = scene_request("yard", path, out, objects, quality="final", realism=0, video_model="/models/wan",
                        lighting=False)
    assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    last = read_frames(out)[-1].astype(int)
    assert last.shape == (h, w, 3)
    assert np.abs(last[135, 105] - (250, 250, 0)).max() < 20  # the dog stays in front
    assert np.abs(last[110, 100] - (0, 0, 250)).max() < 20   # the walker shows above it
    assert progress_seen[:2] == ["reading the picture", "painting what is behind the moved objects"]
    assert progress_seen[2:-2] == ["moving the objects"] * 3
    assert progress_seen[-2:] == ["writing the movie", "done"]


@pytest.mark.parametrize("objects, cancel, error", [
    ([{"mask": ""}], False, "move at least one object"),
    (None, True, "cancelled"),
])
def test_a_scene_that_stops_leaves_no_movie(tmp_path, objects, cancel, error):
    img = picture(60, 80)
    path = save_picture(tmp_path, "p.png", img)
    objects = objects or [obj(ellipse(60, 80, 40, 30, 10, 10), dx=10)]
    out = tmp_path / "p.mp4"
    if cancel:
        jobs.table.cancel("stopped")
    try:
        with pytest.raises((ValueError, InterruptedError), match=error):
            renders.render(RenderRequest.from_json(scene_request("stopped", path, out, objects)))
    finally:
        jobs.table.forget_cancel("stopped")
    assert list(tmp_path.iterdir()) == [tmp_path / "p.png"]


def test_found_objects_come_at_the_movie_size_with_their_parents(tmp_path):
    dog = rect(100, 200, 40, 50, 60, 80)
    ground = rect(100, 200, 0, 40, 200, 100)
    strip = rect(100, 200, 100, 90, 190, 95)
    path = str(tmp_path / "pic.png")
    study(path, 200, 100, [(ground, None), (dog, 0), (strip, 0)])
    found = selection.found_objects(path, (50, 100))
    assert [f["parent"] for f in found] == [None, 0, 0]
    assert found[0]["mask"] is None and found[2]["mask"] is None  # too big; a flat strip
    assert found[1]["box"] == (20, 25, 30, 40) and found[1]["mask"].all()
    kept = stage.standing(found, [np.zeros((50, 100), bool)], 50, 100)  # its parent was not kept
    assert [k["box"] for k in kept] == [(17, 22, 33, 43)]


@pytest.mark.parametrize("text", [None, b"", b'{"width": 200, "height": 100, "objects": [{"bb', b"\xff\xfe\x00junk",
                                  b"[]", b"null", b'{"objects": []}', b'{"width": "200", "height": 100}',
                                  b'{"width": 0, "height": 100}'])
def test_a_picture_never_studied_or_with_a_damaged_study_has_no_found_objects(tmp_path, text):
    path = tmp_path / "pic.png"
    if text is not None:
        (tmp_path / "pic.png.objects.json").write_bytes(text)
    assert selection.found_objects(str(path), (50, 100)) is None


def test_a_scene_beside_a_damaged_study_renders_as_without_one(tmp_path):
    img = picture(120, 160)
    walker = ellipse(120, 160, 60, 70, 15, 30)
    paint(img, walker, (200, 40, 40))
    path = save_picture(tmp_path, "p.png", img)
    movies = []
    for study_text in (None, b'{"width": 160, "height": 120, "objects": [{"bbox": [1, 2'):
        if study_text is not None:
            (tmp_path / "p.png.objects.json").write_bytes(study_text)
        out = tmp_path / f"{len(movies)}.mp4"
        req = scene_request("damaged", path, out, [obj(walker, dx=30)])
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
        movies.append(out.read_bytes())
    assert movies[0] == movies[1]


def test_video_size_takes_frames_as_they_are_made():
    made = []

    def frames():
        for i in range(3):
            made.append(i)
            yield np.full((48, 64, 3), i, np.uint8)
    out = renders.video_size(frames(), 128, 96)
    assert made == [0]  # only the first is looked at before the writer asks
    assert [f.shape for f in out] == [(96, 128, 3)] * 3
    assert renders.video_size(iter([]), 128, 96) == []


def test_masks_read_beside_the_picture_or_after_it_make_the_same_movie(tmp_path, monkeypatch):
    img = picture(300, 400)
    a, b = ellipse(300, 400, 100, 150, 30, 60), ellipse(300, 400, 300, 140, 25, 50)
    paint(img, a, (200, 40, 40))
    path = save_picture(tmp_path, "two.png", img)
    objects = [obj(a, dx=60, dy=-20, yaw=30, gait="walk"), obj(b, dx=-50, scale=1.2)]
    movies = []
    for pixels in (stage.SIDE_BY_SIDE_PIXELS, 0):
        monkeypatch.setattr(stage, "SIDE_BY_SIDE_PIXELS", pixels)
        out = tmp_path / f"two-{pixels}.mp4"
        req = scene_request("two", path, out, objects, frames=6, camera={"follow": 0.5}, surroundings=0.5,
                            width=320, height=200)
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
        movies.append(out.read_bytes())
    assert movies[0] == movies[1]
    assert probe(tmp_path / "two-0.mp4")["width"] == 320


@pytest.mark.parametrize("w, h, W, H, most", [
    (64, 48, 0, 0, 854), (64, 48, 128, 96, 0), (64, 48, 64, 48, 854), (480, 854, 1080, 1920, 854),
    (100, 100, 3000, 1000, 854), (5000, 2000, 6000, 3000, 0),
])
def test_movie_size_is_the_size_video_size_makes(w, h, W, H, most):
    out = list(renders.video_size(iter([np.zeros((h, w, 3), np.uint8)]), W, H, most))
    assert renders.movie_size(w, h, W, H, most) == (out[0].shape[1], out[0].shape[0])


@pytest.mark.parametrize("req, objects, words", [
    ({"prompt": "one two three four five six seven eight nine ten eleven twelve"}, [],
     "one two three four five six seven eight nine ten eleven twelve"),
    ({"prompt": " a dog ", "camera": {"orbit": -10}}, [{"name": "dog", "gait": "run"}, {"name": ""}],
     "a dog, dog running naturally to their new places, the camera slowly circles around, realistic, "),
    ({"camera": {"follow": 0.5}}, [{"gait": "run"}, {"gait": "walk"}],
     "the people and things in the picture walking naturally to their new places, the camera follows smoothly, "),
    ({}, [{}], "the people and things in the picture moving naturally to their new places, steady camera, "),
])
def test_scene_prompt(req, objects, words):
    got = video.scene_prompt(req, objects)
    assert got.startswith(words)
    if len(words.split()) < 12:
        assert got.endswith("consistent faces, consistent lighting, sharp detail in every frame")


def test_ahead_gives_every_frame_in_order():
    assert list(renders.ahead(iter(range(50)), depth=2)) == list(range(50))


def test_ahead_hands_a_failure_to_the_writer():
    def frames():
        yield 1
        raise InterruptedError("cancelled")
    got = renders.ahead(frames())
    assert next(got) == 1
    with pytest.raises(InterruptedError, match="cancelled"):
        next(got)


def test_ahead_stops_making_when_the_writer_gives_up():
    made = []

    def frames():
        for i in range(1000):
            made.append(i)
            yield i
    before = threading.active_count()
    got = renders.ahead(frames(), depth=2)
    next(got)
    got.close()  # the writer failed: the maker must end, not wait on a full queue
    count = len(made)
    time.sleep(0.3)
    assert len(made) == count < 10
    assert threading.active_count() == before


def test_ahead_sets_up_before_the_first_frame_is_asked_for_and_the_writer_stops_it(tmp_path):
    began = threading.Event()

    def frames():
        began.set()  # the set-up of the first frame
        yield np.zeros((8, 8, 3), np.uint8)
        for _ in range(1000):
            yield np.zeros((6, 6, 3), np.uint8)  # a wrong size: the writer fails
    before = threading.active_count()
    got = renders.ahead(frames(), depth=2)
    assert began.wait(5)
    with pytest.raises(ValueError, match="a frame of 6x6 in a movie of 8x8"):
        encoding.write_mp4(got, 12, str(tmp_path / "broken.mp4"), (8, 8))
    assert threading.active_count() == before
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def backdrops(monkeypatch):
    kept = stage.Backdrops()
    monkeypatch.setattr(stage, "backdrops", kept)
    return kept


@pytest.fixture
def picture_reads(monkeypatch):
    reads = []
    real = renders.load_rgb
    monkeypatch.setattr(renders, "load_rgb", lambda path: reads.append(path) or real(path))
    return reads


def two_movers(tmp_path, h, w):
    """A picture with two painted things, a part on one of them, and a study with a tree that stands in front."""
    img = picture(h, w)
    body = ellipse(h, w, w * 0.3, h * 0.55, w * 0.06, h * 0.2)
    arm = rect(h, w, int(w * 0.33), int(h * 0.4), int(w * 0.42), int(h * 0.46))
    other = ellipse(h, w, w * 0.7, h * 0.5, w * 0.05, h * 0.15)
    tree = ellipse(h, w, w * 0.5, h * 0.6, w * 0.04, h * 0.12)
    for mask, colour in ((body, (200, 40, 40)), (arm, (30, 200, 30)), (other, (40, 40, 220)), (tree, (90, 160, 90))):
        paint(img, mask, colour)
    path = save_picture(tmp_path, "movers.png", img)
    study(path, w, h, [(tree, None)])
    objects = [obj(arm, body | arm, dx=w * 0.05, dy=-h * 0.1, distortion=0.5),
               obj(other, dx=-w * 0.3, dy=h * 0.05, depth=1.4, yaw=30, gait="walk", main=True),
               obj(body, dx=w * 0.05, scale=1.1, rot=5)]
    return path, objects


def plate_for(path, objects, more_masks=()):
    masks = [o["mask"] for o in objects] + list(more_masks)
    reply = fill.plate({"image_path": path, "masks": masks, "fill_model": None})
    assert reply["plate"].startswith("data:image/jpeg;base64,")


@pytest.mark.parametrize("h, w, more", [
    (540, 960, {}),  # shrunk for the preview
    (200, 300, {"camera": {"orbit": 20, "follow": 0.5}, "surroundings": 0.6}),  # at its own size
    (540, 960, {"width": 320, "height": 320, "lighting": False}),
])
def test_a_scene_after_a_plate_for_the_same_moves_is_the_same_movie_made_without_its_reading_and_fill(
        tmp_path, backdrops, picture_reads, monkeypatch, h, w, more):
    path, objects = two_movers(tmp_path, h, w)
    movies = []
    fills = []
    for plated in (False, True):
        if plated:
            plate_for(path, objects[::-1], [""])  # in any order; no mask adds nothing
            monkeypatch.setattr(motion, "fill_behind", lambda *a: fills.append(1) or keep_background(*a))
            picture_reads.clear()
        out = tmp_path / f"{plated}.mp4"
        req = scene_request("plated", path, out, objects, frames=8, **more)
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
        movies.append(out.read_bytes())
    assert movies[0] == movies[1]
    assert picture_reads == [] and fills == []


@pytest.mark.parametrize("change", ["masks", "picture", "quality"])
def test_a_plate_for_other_moves_or_another_picture_is_not_used(tmp_path, backdrops, picture_reads, change):
    path, objects = two_movers(tmp_path, 540, 960)  # a final is laid out bigger than a preview
    plate_for(path, objects[:2] if change == "masks" else objects)
    if change == "picture":
        time.sleep(0.01)
        save_picture(tmp_path, "movers.png", np.ascontiguousarray(picture(540, 960)[:, ::-1]))
    req = scene_request("other", path, tmp_path / "other.mp4", objects,
                        **({"quality": "final", "realism": 0} if change == "quality" else {}))
    assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    assert picture_reads == [path]


def test_the_backdrops_kept_are_the_last_few_plates(tmp_path, backdrops, picture_reads):
    path, objects = two_movers(tmp_path, 120, 160)
    moves = [[o] for o in objects] + [objects[:2], objects[1:], objects]
    for move in moves:
        plate_for(path, move)
        assert len(backdrops) <= stage.Backdrops.MOST
    for k, move in enumerate(moves):
        picture_reads.clear()
        req = scene_request(f"kept{k}", path, tmp_path / f"{k}.mp4", move)
        assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
        assert picture_reads == ([path] if k < len(moves) - stage.Backdrops.MOST else [])


def test_a_backdrop_that_failed_leaves_the_render_to_fill_for_itself(tmp_path, backdrops, picture_reads):
    path, objects = two_movers(tmp_path, 120, 160)
    key = stage.backdrop_key(path, stage.moved_masks(objects), 160, None)

    def failing():
        raise MemoryError("no room")
    backdrops.make(key, failing)
    req = scene_request("failed", path, tmp_path / "failed.mp4", objects)
    assert renders.render(RenderRequest.from_json(req)) == {"ok": True}
    assert picture_reads == [path] and len(backdrops) == 0
