"""The layered 2.5D scene movie: moved objects as flat cards on a stage, a camera, light.

Everything here is model-free; the filmed scene uses these frames as its guide.
"""
import math
from concurrent.futures import ThreadPoolExecutor
from functools import lru_cache

import cv2
import numpy as np

from . import motion
from .easing import ease
from .encoding import BIG_FRAME, macroblocks
from .stage import (HORIZON, MAX_OBJECTS, NEARER, bbox, blend, card_corners, clip, fixed_translate, ground_depth,
                    lerp, mask_of, match_light, natural_turn, number, orbit_point, paste, placement, soft_cut,
                    standing, translate, window)


def prepare(img, objects, fill=None):
    """The usable objects and the background with every one of them taken out."""
    fill = fill or motion.fill_behind
    hole = np.zeros(img.shape[:2], bool)
    prepared = []
    for o in list(objects or [])[:MAX_OBJECTS]:
        o = o if isinstance(o, dict) else {}
        mask = mask_of(o.get("mask"), img.shape)
        if mask is None or not mask.any():
            continue
        parent = mask_of(o.get("parent_mask"), img.shape)
        end = o.get("end") if isinstance(o.get("end"), dict) else {}
        x0, y0, x1, y1 = bbox(mask)
        easing, gait = o.get("easing"), o.get("gait")
        prepared.append({
            "mask": mask, "parent": parent, "box": (x0, y0, x1, y1), "height": y1 - y0,
            "anchor": ((x0 + x1) / 2, (y0 + y1) / 2),
            "dx": number(end.get("dx"), 0), "dy": number(end.get("dy"), 0), "rot": number(end.get("rot"), 0),
            "scale": max(0.05, number(end.get("scale"), 1)), "depth": clip(number(end.get("depth"), 1), 0.2, 10),
            "yaw": number(end.get("yaw"), 0), "pitch": number(end.get("pitch"), 0),
            "easing": easing if isinstance(easing, str) else "smooth",
            "gait": gait if isinstance(gait, str) else "glide",
            "distortion": clip(number(o.get("distortion"), 0), 0, 1),
            "main": o.get("main") is True,
            "part": parent is not None and bool((parent & ~mask).any()),
        })
        hole |= mask
    background = fill(img, hole) if hole.any() else img.copy()
    if prepared and not any(p["main"] for p in prepared):
        prepared[0]["main"] = True
    return prepared, background


def _part_pose(ob):
    """What a part's turn and stretch are at the end of the move; fixed for the whole render."""
    if "pose" not in ob:
        ys, xs = np.nonzero(ob["mask"])
        grab = (float(xs.mean()), float(ys.mean()))
        pin = motion.pin_point(ob["mask"], ob["parent"], grab)
        p = (grab[0] - pin[0], grab[1] - pin[1])
        q = (grab[0] + ob["dx"] - pin[0], grab[1] + ob["dy"] - pin[1])
        lp, lq = max(1.0, math.hypot(*p)), max(1.0, math.hypot(*q))
        d = ob["distortion"]
        turn = math.degrees(math.atan2(q[1], q[0]) - math.atan2(p[1], p[0]))
        turn = clip((turn + 180.0) % 360.0 - 180.0, -(25 + 155 * d), 25 + 155 * d)
        ob["pose"] = {"pin": pin, "p": p, "lp": lp, "turn": turn, "stretch": 1 + (lq / lp - 1) * d}
    return ob["pose"]


def _part_region(img, ob, e, src_win, alpha_cut):
    """A part turned about its pin (and stretched), drawn only over the window it reaches."""
    h, w = img.shape[:2]
    pose = _part_pose(ob)
    pin, turn, stretch = pose["pin"], pose["turn"], pose["stretch"]
    rot = np.vstack([cv2.getRotationMatrix2D(pin, -turn * e, 1.0), [0.0, 0.0, 1.0]])
    sx0, sy0, sx1, sy1 = src_win
    corners = _apply(rot, [(sx0, sy0), (sx1, sy0), (sx0, sy1), (sx1, sy1)])
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    pull = None
    if abs(stretch - 1) > 0.001:
        a = math.radians(turn * e)
        px, py = pose["p"]
        axis = (px * math.cos(a) - py * math.sin(a), px * math.sin(a) + py * math.cos(a))
        n = max(1e-6, math.hypot(*axis))
        grab_now = (pin[0] + axis[0], pin[1] + axis[1])
        k = pose["lp"] * (stretch - 1) * e / n
        pull = (axis[0] * k, axis[1] * k)
        lo, hi = np.minimum(lo, lo + pull), np.maximum(hi, hi + pull)
    win = window(lo[0] - 2, lo[1] - 2, hi[0] + 2, hi[1] + 2, w, h)
    x0, y0, x1, y1 = win
    if x0 >= x1 or y0 >= y1:
        return None
    # Warped through the full 3x3 path so that any window gives the same pixels.
    size = (x1 - x0, y1 - y0)
    pic = cv2.warpPerspective(img, translate(-x0, -y0) @ rot, size, flags=cv2.INTER_LINEAR,
                              borderMode=cv2.BORDER_REFLECT)
    alpha = cv2.warpPerspective(alpha_cut, translate(-x0, -y0) @ rot @ translate(sx0, sy0), size,
                                flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    if pull is not None:
        mx, my = motion.stretch_map((y1 - y0, x1 - x0), (pin[0] - x0, pin[1] - y0),
                                    (grab_now[0] - x0, grab_now[1] - y0), pull)
        pic = cv2.remap(pic, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
        alpha = cv2.remap(alpha, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    return pic, alpha, win


def _apply(m, points):
    pts = np.hstack([np.asarray(points, float), np.ones((len(points), 1))]) @ m.T
    return pts[:, :2] / pts[:, 2:3]


def _lit_source(ob, e):
    """The object's picture with the new place's light blended in by e, cut to 8 bits."""
    if ob["lit_cut"] is None:
        return ob["pic_cut"]
    mixed = cv2.addWeighted(ob["pic_float"], 1 - e, ob["lit_cut"], e, 0)
    if not 0 <= e <= 1:
        np.clip(mixed, 0, 255, out=mixed)  # overshoot easing takes the blend past 0..255
    return mixed.astype(np.uint8)


def _card_region(source, alpha, src_win, m, w, h):
    """An object's card warped by m, only over the window of the frame that it can reach."""
    if not np.all(np.isfinite(m)) or abs(np.linalg.det(m)) < 1e-12:
        return None  # seen edge-on: the card is a line and draws nothing
    sx0, sy0, sx1, sy1 = src_win
    corners = card_corners(src_win)
    depth = corners @ m[2]
    if np.all(depth > 1e-9):
        pts = corners @ m.T  # as _apply does
        pts = pts[:, :2] / pts[:, 2:3]
        lo, hi = pts.min(axis=0), pts.max(axis=0)
        win = window(lo[0] - 2, lo[1] - 2, hi[0] + 2, hi[1] + 2, w, h)
    else:
        win = (0, 0, w, h)  # part of the card is behind the camera: no finite bound
    x0, y0, x1, y1 = win
    if x0 >= x1 or y0 >= y1:
        return None
    mm = translate(-x0, -y0) @ m @ fixed_translate(sx0, sy0)
    size = (x1 - x0, y1 - y0)
    pic = cv2.warpPerspective(source, mm, size, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                              borderValue=0)
    a = cv2.warpPerspective(alpha, mm, size, flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=0)
    return pic, a, win


def _layer_box(alpha, win):
    x, y, bw, bh = cv2.boundingRect((alpha > 0.02).view(np.uint8))
    if bw == 0 or bh == 0:
        return None
    return win[0] + x, win[1] + y, win[0] + x + bw, win[1] + y + bh


def _overlaps(a, b):
    return b is not None and a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def in_front(layers, kept, shift):
    """Far to near: every layer, and each kept thing (moved with the background by shift) that is
    nearer than a layer by the NEARER rule and overlaps its box. A kept thing comes as {"z", "kept"}."""
    bx, by = shift
    drawn = list(layers)
    for k in kept:
        x0, y0, x1, y1 = k["box"]
        shifted = (x0 + bx, y0 + by, x1 + bx, y1 + by)
        if any(k["z"] < lay["z"] * NEARER and _overlaps(shifted, lay["box"]) for lay in layers):
            drawn.append({"z": k["z"], "kept": k})
    drawn.sort(key=lambda d: (-d["z"], 0 if "kept" in d else 1))
    return drawn


def stream_frames(img, objects, frames, fps, camera=None, surroundings=0, lighting=True, fill=None,
                  cancelled=None, progress=None, found=None, movers=None, drawers=None):
    """Prepares the scene now and gives its frames one at a time, so a writer can take them as made."""
    h, w = img.shape[:2]
    f = float(max(h, w))
    prepared, background = prepare(img, objects, fill)
    if not prepared:
        raise ValueError("move at least one object")
    kept = standing(found, [ob["mask"] for ob in prepared], h, w) if found else []
    camera = camera if isinstance(camera, dict) else {}
    view = {
        "follow": clip(number(camera.get("follow"), 0), 0, 1),
        "orbit": number(camera.get("orbit"), 0),
        "easing": camera.get("easing") if isinstance(camera.get("easing"), str) else "smooth",
        "surroundings": clip(number(surroundings, 0), 0, 1),
    }
    main = next(ob for ob in prepared if ob["main"])

    def cut(ob):
        x0, y0, x1, y1 = ob["box"]
        ob["src_win"] = window(x0 - 4, y0 - 4, x1 + 4, y1 + 4, w, h)
        sx0, sy0, sx1, sy1 = ob["src_win"]
        ob["alpha_cut"] = soft_cut(ob["mask"], ob["src_win"])
        ob["pic_cut"] = np.ascontiguousarray(img[sy0:sy1, sx0:sx1])
        ob["lit_cut"] = None
        if lighting and not ob["part"]:
            new = (int(x0 + ob["dx"]), int(y0 + ob["dy"]), int(x1 + ob["dx"]), int(y1 + ob["dy"]))
            lit = match_light(img, ob["mask"], background, ob["box"], new, 1, ob["src_win"])
            if lit is not img:
                ob["pic_float"] = ob["pic_cut"].astype(np.float32)
                ob["lit_cut"] = lit.astype(np.float32)
        if ob["part"]:
            ob["stands"] = bbox(ob["parent"])[3]
            _part_pose(ob)  # set once here: frames are drawn on several threads

    # Each object's cuts and light are its own: made two at a time (OpenCV lets go of the GIL, but each
    # cut is a few short calls that spread over its own threads: more side by side only take turns).
    with ThreadPoolExecutor(min(len(prepared), 2)) as pool:
        list(pool.map(cut, prepared))
    return _draw(img, background, prepared, kept, main, view, int(frames), float(fps), f,
                 cancelled or (lambda: False), progress, movers, drawers)


def _shift_filter(bx, by):
    """The whole-pixel offset and the 2 x 2 weights with which cv2.warpAffine (INTER_LINEAR) moves an
    8-bit picture by (bx, by): it takes each frame pixel from the picture at x - bx, y - by, rounded to
    1/32 of a pixel, and weighs the four neighbours by products of those 32nds, all whole numbers."""
    qx = (round(-float(np.float32(bx)) * 1024) + 16) >> 5
    qy = (round(-float(np.float32(by)) * 1024) + 16) >> 5
    ix, fx, iy, fy = qx >> 5, qx & 31, qy >> 5, qy & 31
    weights = np.array([[(32 - fx) * (32 - fy), fx * (32 - fy)], [(32 - fx) * fy, fx * fy]], np.float32)
    return ix, iy, weights / 1024


def _filter_shift(padded, margin, bx, by, w, h):
    """The picture (padded by margin, mirrored) moved by (bx, by) with a 2 x 2 filter.

    The filter's sums of 32768ths are exact in floats; a 65536th added makes its rounding go up at a
    half, as warpAffine's whole-number rounding does.
    """
    ix, iy, weights = _shift_filter(bx, by)
    cut = padded[margin + iy:margin + iy + h + 1, margin + ix:margin + ix + w + 1]

    def filtered(part):
        return cv2.filter2D(part, -1, weights, anchor=(0, 0), delta=2.0 ** -16)

    # The last row and column take their neighbours from past the cut, so they are filtered apart.
    out = filtered(cut[:h, :w])
    out[h - 1, :] = filtered(cut[h - 1:, :])[0, :w]
    out[:, w - 1] = filtered(cut[:, w - 1:])[:h, 0]
    return out


def _warp_shift(background, bx, by, w, h):
    return cv2.warpAffine(background, np.float32([[1, 0, bx], [0, 1, by]]), (w, h), flags=cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_REFLECT_101)


@lru_cache(maxsize=1)
def filter_shifts_match():
    """Whether this OpenCV's filter gives the very pixels of its warp (the warp's arithmetic is its own
    choice, and may change between versions): checked once on a test picture."""
    rng = np.random.default_rng(5)
    picture = rng.integers(0, 256, (61, 87, 3), np.uint8)
    margin = 12
    padded = cv2.copyMakeBorder(picture, margin, margin, margin, margin, cv2.BORDER_REFLECT_101)
    shifts = [(0.5, -0.5), (1 / 64, 3.0), (-7.23, 4.81), (10.0, -0.015625)] + \
        [tuple(v) for v in rng.uniform(-10, 10, (12, 2))]
    return all(np.array_equal(_filter_shift(padded, margin, bx, by, 87, 61), _warp_shift(picture, bx, by, 87, 61))
               for bx, by in shifts)


def _background_shifter(background, shifts):
    """shift(bx, by): the background moved as _warp_shift moves it, by a filter when that gives the same
    pixels (a few times faster); shifts are all the (bx, by) that will be asked for."""
    h, w = background.shape[:2]
    reach = max((max(abs(bx), abs(by)) for bx, by in shifts), default=0.0)
    if not math.isfinite(reach) or reach + 2 >= min(h, w) or not filter_shifts_match():
        return lambda bx, by: _warp_shift(background, bx, by, w, h)
    margin = int(math.ceil(reach)) + 2
    padded = cv2.copyMakeBorder(background, margin, margin, margin, margin, cv2.BORDER_REFLECT_101)
    return lambda bx, by: _filter_shift(padded, margin, bx, by, w, h)


def frame_maker(img, background, prepared, kept, main, view, n, fps, f, covers=False):
    """frame_at(i): frame i and, when covers, its movers map; frames depend on nothing but i and these."""
    h, w = img.shape[:2]
    cx = w / 2
    s = view["surroundings"]
    main = prepared[main] if isinstance(main, int) else main

    def camera_at(t):
        theta = view["orbit"] * ease(view["easing"], t)
        me = ease(main["easing"], t)
        cam = (main["dx"] * me * view["follow"], main["dy"] * me * view["follow"])
        swing = -math.sin(math.radians(theta)) * w * 0.2
        main_depth = lerp(1, main["depth"], me)
        bx = -cam[0] * s + (swing * s / main_depth) * 0.5
        by = -cam[1] * s
        return theta, me, cam, main_depth, bx, by

    shift = _background_shifter(background, [camera_at(i / max(1, n - 1))[4:] for i in range(n)])

    def frame_at(i):
        t = i / max(1, n - 1)
        theta, me, cam, main_depth, bx, by = camera_at(t)
        # The frame stays 8-bit; only the windows that objects reach are blended in floats.
        if bx or by:
            frame = shift(bx, by)
        else:
            frame = background.copy()
        mx0 = main["anchor"][0] + main["dx"] * me - cx
        mz = ground_depth(main["box"][3] + main["dy"] * me, h) * main_depth

        layers = []
        for ob in prepared:
            layer = _layer(img, ob, t, n, fps, f, theta, cam, (mx0, mz), ob is main)
            if layer is not None:
                layers.append(layer)

        cover = None
        if covers:
            cover = np.zeros((h, w), np.float32)
            for lay in layers:
                x0, y0, x1, y1 = lay["win"]
                np.maximum(cover[y0:y1, x0:x1], lay["alpha"], out=cover[y0:y1, x0:x1])

        if kept:  # only a kept thing asks where a layer lies
            for lay in layers:
                lay["box"] = _layer_box(lay["alpha"], lay["win"])
        for d in in_front(layers, kept, (bx, by)):
            if "kept" in d:
                paste(frame, img, d["kept"], (bx, by))
                continue
            x0, y0, x1, y1 = d["win"]
            blend(frame[y0:y1, x0:x1], d["pic"], d["alpha"])
        return frame, cover

    return frame_at


def drawn_frame(*args):
    """frame_maker's frames alone: what a drawing process makes of the set-up that _draw hands it."""
    frame_at = frame_maker(*args)
    return lambda i: frame_at(i)[0]


# What frame_at reads of an object: the rest (its masks) served the set-up only.
_DRAWN = ("part", "stands", "box", "height", "anchor", "dx", "dy", "rot", "scale", "depth", "yaw", "pitch",
          "easing", "gait", "distortion", "src_win", "alpha_cut", "pic_cut", "lit_cut", "pic_float", "pose")


def _draw(img, background, prepared, kept, main, view, n, fps, f, cancelled, progress, movers, drawers=None):
    h, w = img.shape[:2]
    if drawers is not None and movers is None and macroblocks(w, h) <= BIG_FRAME:
        slim = [{k: ob[k] for k in _DRAWN if k in ob} for ob in prepared]
        set_up = (img, background, slim, kept, next(k for k, ob in enumerate(prepared) if ob is main), view, n,
                  fps, f)

        frame_at = frame_maker(*set_up)

        def here(i):
            return frame_at(i)[0]

        def on_threads(start):
            return motion.in_order(lambda i: here(start + i), n - start, cancelled, motion.frame_threads(w, h))

        made = ((frame, None) for frame in drawers.frames(drawn_frame, set_up, n, (h, w, 3), cancelled, on_threads,
                                                          here))
    else:
        frame_at = frame_maker(img, background, prepared, kept, main, view, n, fps, f, movers is not None)
        made = motion.in_order(frame_at, n, cancelled, motion.frame_threads(w, h))
    for i, (frame, cover) in enumerate(made):
        if movers is not None:
            movers.append(cover)
        yield frame
        if progress:
            progress((i + 1) / n)


def _layer(img, ob, t, n, fps, f, theta, cam, main_pos, is_main):
    """One object's layer in this frame: its depth, its warped picture and alpha, and its window."""
    h, w = img.shape[:2]
    e = ease(ob["easing"], t)
    depth = lerp(1, ob["depth"], e)
    if ob["part"]:
        out = _part_region(img, ob, e, ob["src_win"], ob["alpha_cut"])
        z = ground_depth(ob["stands"], h) * depth
    else:
        dx, dy = ob["dx"] * e, ob["dy"] * e
        z = ground_depth(ob["box"][3] + dy, h) * depth
        scale = lerp(1, ob["scale"], e) / depth
        if theta != 0 and not is_main:
            foot = ob["box"][3] + dy
            z0 = ground_depth(foot, h) * depth
            x = ob["anchor"][0] + dx - w / 2
            x2, z2 = orbit_point((x / f, z0), (main_pos[0] / f, main_pos[1]), theta)
            x2 *= f
            near = z0 / z2
            dx += x2 - x
            dy += (foot - HORIZON * h) * (near - 1)
            scale *= near
            z = z2
        dx -= cam[0]
        dy -= cam[1]
        moves = ob["dx"] != 0 or ob["dy"] != 0
        if moves:
            dy += motion.bob(ob["gait"], t * n / max(fps, 1e-6), ob["height"])
        d = ob["distortion"]
        yaw, mirrored = natural_turn(lerp(0, ob["yaw"], e) + theta, d)
        pitch = clip(lerp(0, ob["pitch"], e), -(20 + 70 * d), 20 + 70 * d)
        squash = (1.0, 1.0, 0.0)
        if d > 0 and moves:
            dt = 1 / max(1, n - 1)
            speed = abs(ease(ob["easing"], min(1, t + dt)) - ease(ob["easing"], max(0, t - dt))) / (2 * dt)
            k = 1 + 0.35 * d * min(2, speed)
            squash = (k, 1 / k, math.atan2(ob["dy"], ob["dx"]))
        m = placement(ob["anchor"], dx, dy, lerp(0, ob["rot"], e), scale, yaw, pitch, f, squash, mirrored)
        out = _card_region(_lit_source(ob, e), ob["alpha_cut"], ob["src_win"], m, w, h)
    if out is None:
        return None
    pic, alpha, win = out
    return {"z": z, "pic": pic, "alpha": alpha, "win": win}
