import math

import cv2
import numpy as np
import pytest

from brindlecast_worker import easing, scene, stage
from scenes import ellipse, keep_background, obj, paint, picture, rect

H, W = 120, 160


@pytest.mark.parametrize("name", sorted(easing.EASINGS))
def test_every_easing_starts_at_0_and_ends_at_1(name):
    assert easing.ease(name, 0) == pytest.approx(0, abs=1e-9)
    assert easing.ease(name, 1) == pytest.approx(1, abs=1e-9)
    assert easing.ease(name, 2) == easing.ease(name, 1)  # t is held within 0..1


def test_easing_shapes():
    assert max(easing.ease("overshoot", t / 100) for t in range(101)) > 1.05
    assert easing.ease("bounce", 1) == 1.0
    assert easing.ease("no such curve", 0.3) == easing.ease("smooth", 0.3)
    assert easing.ease("fast-to-slow", 0.5) > 0.5 > easing.ease("slow-to-fast", 0.5)


@pytest.mark.parametrize("yaw, distortion, shown, mirrored", [
    (120, 0, -30, True),   # the mirror image turned by -60, held at the limit
    (120, 1, -60, True),
    (45, 0, 30, False),
    (-200, 0, -20, True),  # wrapped to 160 first
    (360, 0, 0, False),
])
def test_natural_turn(yaw, distortion, shown, mirrored):
    got = stage.natural_turn(yaw, distortion)
    assert got[0] == pytest.approx(shown) and got[1] == mirrored


def test_placement_moves_the_anchor_and_keeps_a_default_object_in_place():
    assert np.allclose(stage.placement((50, 40), 0, 0, 0, 1, 0, 0, 160), np.eye(3))
    m = stage.placement((50, 40), 10, -5, 30, 2, 20, 10, 160)
    p = m @ [50, 40, 1]
    assert p[:2] / p[2] == pytest.approx([60, 35])


@pytest.mark.parametrize("foot, depth", [(100, 1.0), (38, 8.0), (10, 8.0), (200, 0.5), (69, 2.0)])
def test_ground_depth(foot, depth):
    assert stage.ground_depth(foot, 100) == pytest.approx(depth)


def two_walkers(**camera_free):
    img = picture(H, W)
    a, b = ellipse(H, W, 40, 60, 12, 20), ellipse(H, W, 115, 80, 10, 18)
    paint(img, a, (230, 40, 40))
    paint(img, b, (30, 30, 220))
    objects = [obj(a, dx=30, dy=15, depth=1.5, main=True),
               obj(b, dx=-40, dy=-10, depth=0.8, rot=20, gait="walk")]
    return img, objects


def test_full_orbit_returns_every_object_to_its_place():
    img, objects = two_walkers()
    still = list(scene.stream_frames(img, objects, 5, 10, fill=keep_background))
    orbit = list(scene.stream_frames(img, objects, 5, 10, camera={"orbit": 360}, surroundings=1, fill=keep_background))
    assert np.abs(orbit[2].astype(int) - still[2]).max() > 50  # half way round things are elsewhere
    assert np.abs(orbit[-1].astype(int) - still[-1]).max() <= 1


def test_a_nearer_object_is_drawn_in_front_of_a_farther_one():
    img = picture(H, W)
    near, far = ellipse(H, W, 40, 80, 15, 25), ellipse(H, W, 120, 80, 15, 25)
    paint(img, near, (250, 0, 0))
    paint(img, far, (0, 0, 250))
    # The farther one comes last in the list, so only its depth keeps it behind.
    objects = [obj(near, dx=30), obj(far, dx=-30, depth=1.6, scale=1.6)]
    last = list(scene.stream_frames(img, objects, 3, 10, lighting=False, fill=keep_background))[-1]
    assert tuple(last[80, 80]) == (250, 0, 0)
    objects = [obj(near, dx=30, depth=1.6, scale=1.6), obj(far, dx=-30)]
    last = list(scene.stream_frames(img, objects, 3, 10, lighting=False, fill=keep_background))[-1]
    assert tuple(last[80, 80]) == (0, 0, 250)


@pytest.mark.parametrize("nearer, drawn_over", [(0.04, False), (0.06, True)])
def test_a_thing_that_stayed_is_drawn_over_a_moved_one_only_when_clearly_nearer(nearer, drawn_over):
    img = picture(H, W)
    dog = rect(H, W, 70, 96, 94, 120)  # feet on the bottom edge: depth 1
    walker = rect(H, W, 10, 40, 50, 80)
    paint(img, dog, (255, 255, 0))
    paint(img, walker, (0, 0, 255))
    # The walker ends with its feet on the bottom edge, behind the dog, at depth 1 / (1 - nearer).
    depth = 1 / (1 - nearer)
    objects = [obj(walker, dx=62, dy=40, depth=depth, scale=depth)]
    found = [{"mask": dog, "parent": None}, {"mask": walker, "parent": None}]
    last = list(scene.stream_frames(img, objects, 2, 10, lighting=False, fill=keep_background, found=found))[-1]
    assert tuple(last[110, 82]) == ((255, 255, 0) if drawn_over else (0, 0, 255))


def test_standing_keeps_only_things_that_can_stand_in_front():
    moved = [rect(H, W, 0, 0, 30, 30)]
    found = [
        {"mask": rect(H, W, 60, 60, 80, 90), "parent": None},    # 0 kept
        {"mask": rect(H, W, 0, 50, 160, 120), "parent": None},   # 1 ground: too big
        {"mask": rect(H, W, 40, 100, 120, 110), "parent": None},  # 2 a flat strip
        {"mask": rect(H, W, 5, 5, 25, 25), "parent": None},      # 3 the moved object itself
        {"mask": rect(H, W, 65, 62, 75, 70), "parent": 0},       # 4 a part of a kept thing
        {"mask": rect(H, W, 0, 0, 2, 2), "parent": None},        # 5 a speck
        {"mask": rect(H, W, 100, 20, 120, 40), "parent": 1},     # 6 its parent was not kept
    ]
    kept = stage.standing(found, moved, H, W)
    assert [k["box"] for k in kept] == [(57, 57, 83, 93), (97, 17, 123, 43)]
    assert kept[0]["z"] == pytest.approx(stage.ground_depth(90, H))
    assert kept[0]["alpha"].shape == (36, 26)


def test_an_object_left_at_its_defaults_is_drawn_where_it_was_and_never_bobs():
    img = picture(H, W)
    m = ellipse(H, W, 80, 60, 20, 30)
    frames = list(scene.stream_frames(img, [obj(m, gait="run", distortion=1)], 4, 10, fill=keep_background))
    for frame in frames:
        assert np.array_equal(frame, img)


@pytest.mark.parametrize("surroundings", [0, 1])
def test_a_following_camera_keeps_the_main_actor_in_place(surroundings):
    img = picture(H, W)
    actor, other = ellipse(H, W, 40, 60, 10, 15), ellipse(H, W, 120, 60, 10, 15)
    paint(img, actor, (250, 0, 0))
    paint(img, other, (0, 0, 250))
    objects = [obj(actor, dx=40, main=True), obj(other)]
    last = list(scene.stream_frames(img, objects, 3, 10, camera={"follow": 1}, surroundings=surroundings,
                                    lighting=False, fill=keep_background))[-1]
    assert tuple(last[60, 40]) == (250, 0, 0)  # the actor stays where it started on screen
    assert tuple(last[60, 80]) == (0, 0, 250)  # the rest shifts against it
    # still surroundings stay put; full ones pan with the camera
    assert np.array_equal(last[:30], img[:30] if surroundings == 0 else img[:30, np.r_[40:W, W - 2:W - 42:-1]])


def test_a_one_frame_movie_shows_the_start():
    img = picture(H, W)
    m = ellipse(H, W, 80, 60, 20, 30)
    paint(img, m, (0, 200, 0))
    frames = list(scene.stream_frames(img, [obj(m, dx=40, dy=-20, yaw=50, scale=2)], 1, 10, fill=keep_background))
    assert len(frames) == 1 and np.array_equal(frames[0], img)


def test_an_edge_on_card_draws_nothing_in_that_frame():
    img = picture(H, W)
    m = ellipse(H, W, 80, 60, 20, 30)
    paint(img, m, (255, 0, 255))
    objects = [obj(m, yaw=90, distortion=1, easing="constant")]
    prepared, background = scene.prepare(img, objects)
    frames = list(scene.stream_frames(img, objects, 3, 10, lighting=False))
    assert tuple(frames[1][60, 80]) == (255, 0, 255)  # 45 degrees: still seen
    assert np.array_equal(frames[2], background)


def test_region_drawing_matches_a_full_frame_drawing(monkeypatch):
    img = picture(H, W)
    body, head = ellipse(H, W, 50, 80, 16, 30), ellipse(H, W, 50, 42, 10, 10)
    walker, runner = ellipse(H, W, 120, 70, 14, 24), ellipse(H, W, 150, 100, 12, 16)
    dog = rect(H, W, 86, 98, 108, 118)
    paint(img, walker, (220, 120, 60))
    paint(img, dog, (200, 190, 60))
    objects = [
        obj(walker, dx=-25, dy=20, rot=15, scale=1.3, depth=1.2, yaw=35, pitch=-15, distortion=0.6,
            gait="walk", main=True),
        obj(head, parent=body | head, dx=30, dy=-10, distortion=1, easing="overshoot"),
        obj(runner, dx=40, dy=-5, yaw=130, gait="run", easing="bounce"),  # leaves the frame, mirrored
    ]
    found = [{"mask": dog, "parent": None}]
    kwargs = dict(camera={"follow": 0.5, "orbit": 40}, surroundings=0.7, found=found)

    def render():
        movers = []
        frames = list(scene.stream_frames(img, objects, 6, 12, movers=movers, **kwargs))
        return frames, movers

    frames, movers = render()
    monkeypatch.setattr(scene, "window", lambda x0, y0, x1, y1, w, h: (0, 0, w, h))
    whole, whole_movers = render()
    for got, want in zip(frames, whole):
        assert np.abs(got.astype(int) - want).max() <= 1
    for got, want in zip(movers, whole_movers):
        assert np.abs(got - want).max() < 0.01
    assert any(m.max() > 0.9 for m in movers)


def part_alpha(img, ob, e):
    """The part's alpha at eased progress e, as its layer draws it, over the whole frame."""
    h, w = img.shape[:2]
    return scene._part_region(img, ob, e, (0, 0, w, h), scene.motion.soft(ob["mask"]))[1]


def test_a_part_turns_rigidly_at_distortion_0_and_stretches_at_1():
    img = picture(H, W)
    body, head = ellipse(H, W, 80, 85, 20, 30), ellipse(H, W, 80, 45, 10, 12)
    area = {}
    for d in (0, 1):
        prepared, _ = scene.prepare(img, [obj(head, parent=body | head, dx=60, dy=-30, distortion=d)])
        ob = prepared[0]
        assert ob["part"]
        area[d] = part_alpha(img, ob, 1.0).sum()
        rest = part_alpha(img, ob, 0.0)
        assert np.abs(rest - scene.motion.soft(head)).max() < 1e-3  # at the start it is where it was
    assert area[0] == pytest.approx(scene.motion.soft(head).sum(), rel=0.02)
    assert area[1] > 1.3 * area[0]


def test_moved_objects_take_on_the_light_of_their_new_place():
    img = np.zeros((H, W, 3), np.uint8)
    img[:, W // 2:] = 200
    m = ellipse(H, W, 30, 60, 10, 10)
    paint(img, m, (100, 100, 100))
    lit = stage.match_light(img, m, img, stage.bbox(m), (110, 50, 130, 70), 1)
    assert lit[60, 30].mean() > 120
    assert np.array_equal(lit[~m], img[~m])
    assert stage.match_light(img, m, img, stage.bbox(m), (110, 50, 130, 70), 0) is img


def test_a_movie_needs_a_usable_object():
    img = picture(H, W)
    with pytest.raises(ValueError, match="move at least one object"):
        list(scene.stream_frames(img, [obj(np.zeros((H, W), bool)), {"mask": ""}], 3, 10))


def test_cancel_stops_before_the_first_frame():
    img = picture(H, W)
    seen = []
    with pytest.raises(InterruptedError, match="cancelled"):
        list(scene.stream_frames(img, [obj(ellipse(H, W, 80, 60, 10, 10), dx=5)], 3, 10, fill=keep_background,
                                 cancelled=lambda: True, progress=seen.append))
    assert seen == []


def test_objects_past_the_twelfth_are_ignored():
    img = picture(H, W)
    objects = [obj(ellipse(H, W, 10 + 10 * i, 60, 4, 4)) for i in range(13)]
    prepared, _ = scene.prepare(img, objects, keep_background)
    assert len(prepared) == stage.MAX_OBJECTS
    assert prepared[0]["main"] and not any(p["main"] for p in prepared[1:])


def test_a_tall_picture_is_shrunk_for_a_preview():
    img = picture(1920, 1080)
    m = ellipse(1920, 1080, 540, 1200, 100, 200)
    small, objects, factor = stage.shrink(img, [obj(m, dx=100, dy=-50)], 854)
    assert small.shape == (854, 480, 3)
    assert factor == pytest.approx(854 / 1920)
    assert objects[0]["end"]["dx"] == pytest.approx(100 * factor)
    assert objects[0]["parent_mask"] == ""
    frames = list(scene.stream_frames(small, objects, 2, 10, fill=keep_background))
    assert frames[0].shape == (854, 480, 3)


def test_shrink_leaves_a_small_picture_alone():
    img = picture(H, W)
    objects = [obj(ellipse(H, W, 80, 60, 10, 10), dx=5)]
    small, same, factor = stage.shrink(img, objects, 854)
    assert small is img and same is objects and factor == 1


def test_orbit_point_leaves_the_main_actor_in_place():
    assert stage.orbit_point((0.1, 2.0), (0.1, 2.0), 77) == pytest.approx((0.1, 2.0))
    x, z = stage.orbit_point((0.3, 1.0), (0.0, 1.0), 90)
    assert (x * z, z) == pytest.approx((0.0, 0.7))
    assert math.isclose(stage.orbit_point((0.3, 1.0), (0.0, 1.0), 360)[0], 0.3)


def test_frames_drawn_on_several_threads_are_the_frames_drawn_on_one(monkeypatch):
    img = picture(H, W)
    body, head = ellipse(H, W, 50, 80, 16, 30), ellipse(H, W, 50, 42, 10, 10)
    objects = [obj(ellipse(H, W, 120, 70, 14, 24), dx=-25, dy=20, yaw=35, gait="walk", distortion=0.6, main=True),
               obj(head, parent=body | head, dx=30, dy=-10, distortion=1),
               obj(ellipse(H, W, 150, 100, 12, 16), dx=40, yaw=130, easing="bounce")]
    drawn = {}
    for threads in (1, 3):
        monkeypatch.setattr(scene.motion, "THREADS", threads)
        movers = []
        frames = list(scene.stream_frames(img, objects, 9, 12, camera={"follow": 0.5, "orbit": 30},
                                          surroundings=0.7, movers=movers))
        drawn[threads] = frames, movers
    assert all(np.array_equal(a, b) for a, b in zip(drawn[1][0], drawn[3][0]))
    assert all(np.array_equal(a, b) for a, b in zip(drawn[1][1], drawn[3][1]))


def test_masks_read_once_are_the_masks_shrink_decodes():
    img = picture(1080, 1920)
    a, b = ellipse(1080, 1920, 500, 600, 80, 200), ellipse(1080, 1920, 1400, 500, 60, 120)
    objects = [obj(a, dx=100), obj(b, parent=a | b), {"mask": ""}]
    small, shrunk, _ = stage.shrink(img, objects, 854)
    read = stage.read_masks(objects, img.shape, 854)
    _, shrunk_read, _ = stage.shrink(img, read, 854)
    for o, want in zip(shrunk, [(a, None), (b, a | b), (None, None)]):
        for key, mask in zip(stage.MASK_KEYS, want):
            if mask is None:
                assert o[key] == ""
            else:
                resized = cv2.resize(mask.astype(np.uint8), (854, 480), interpolation=cv2.INTER_NEAREST) > 0
                assert np.array_equal(o[key], resized)
    for o, p in zip(shrunk, shrunk_read):
        assert o["end"] == p["end"]
        for key in stage.MASK_KEYS:
            if isinstance(o[key], str):
                assert o[key] == p[key] == ""
            else:
                assert np.array_equal(o[key], p[key])


@pytest.mark.parametrize("h, w, shifts", [
    (48, 64, [(0.5, 0.0), (0.0, -0.5), (1 / 64, 1 / 64), (-7.3, 3.9), (12.0, -0.015625), (-0.5, 0.5)]),
    (31, 47, [(3.33, -2.71), (-1 / 32, 0.0), (9.999, 9.999)]),   # odd sides
    (20, 30, [(0.25, 0.0), (25.0, 3.0)]),                         # past the picture: the warp itself
])
def test_the_background_shifts_to_the_warps_very_pixels(h, w, shifts):
    img = np.random.default_rng(h).integers(0, 256, (h, w, 3), np.uint8)
    shift = scene._background_shifter(img, shifts)
    for bx, by in shifts:
        got = shift(bx, by)
        assert got.flags.c_contiguous and got.shape == img.shape
        assert np.array_equal(got, scene._warp_shift(img, bx, by, w, h)), (bx, by)


def test_the_pinned_opencv_shifts_by_the_filter():
    # Else every shift falls back to the warp, with the same pixels but several times the time.
    assert scene.filter_shifts_match()
