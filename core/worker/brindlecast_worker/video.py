"""The video model: a final move filmed from the picture and words, and a final scene filmed over its
layered movie piece by piece, each frame checked against its layout."""

import bisect
import math
import time

import cv2
import numpy as np
from PIL import Image

from . import jobs, memory, motion, scene, stage
from .director import plan
from .fill import filler
from .loaders import video_model
from .log import log
from .pictures import inference, seeded
from .selection import found_objects

WAN_FPS = 24
WAN_AREA = 1280 * 704
WAN_MIN_SIDE = 256
WAN_CHUNK = 121
NEGATIVE = ("blurry, distorted, deformed, extra limbs, extra fingers, bad hands, bad face, static, frozen, "
            "low quality, jpeg artifacts, watermark, subtitles, morphing, flicker, three legs, walking backwards")


def scene_prompt(req, objects):
    """The words a filmed scene is made from: the user's own when they say enough."""
    prompt = str(req.get("prompt") or "").strip()
    if len(prompt.split()) >= 12:
        return prompt
    objects = [o for o in objects or [] if isinstance(o, dict)]
    names = [o["name"] for o in objects if isinstance(o.get("name"), str) and o["name"]]
    who = ", ".join(names) or "the people and things in the picture"
    camera = req.get("camera") if isinstance(req.get("camera"), dict) else {}
    if abs(stage.number(camera.get("orbit"), 0)) > 5:
        view = "the camera slowly circles around"
    elif stage.number(camera.get("follow"), 0) > 0.2:
        view = "the camera follows smoothly"
    else:
        view = "steady camera"
    gaits = {o["gait"] if isinstance(o.get("gait"), str) else "glide" for o in objects}
    how = "walking naturally" if "walk" in gaits else "running naturally" if "run" in gaits else "moving naturally"
    return ((prompt + ", " if prompt else "") + f"{who} {how} to their new places, {view}, realistic, "
            "natural body proportions, consistent faces, consistent lighting, sharp detail in every frame")


def pick_even(made, wanted):
    """Indexes of `wanted` frames spread evenly over `made` (frames may repeat)."""
    if wanted <= 1:
        return [0] * wanted
    return [round(j * (made - 1) / (wanted - 1)) for j in range(wanted)]


def wan_frames(frames):
    # the model makes 4k + 1 frames, 17 to 121
    return max(17, min(WAN_CHUNK, 4 * round((frames - 1) / 4) + 1))


def wan_move(req, img, mask, frames, fps, cancelled):
    """The final move filmed by the video model, given frame by frame; the prompt carries the motion."""
    import torch

    job_id = req.id
    folder = req.video_model.folder
    prompt = str(req.get("prompt") or "").strip()
    if req.director_model and req.director_model.folder and len(prompt.split()) < 12:
        jobs.table.set_progress(job_id, 0.01, "understanding the picture")
        the_plan = plan(dict(req.as_json(), words=prompt))
        prompt = the_plan.get("prompt") or prompt
        jobs.table.keep_plan(job_id, the_plan)
    if len(prompt.split()) < 12:
        what = prompt or "the person"
        how = motion.describe(req.params["path"], req.get("gait") or "walk")
        prompt = f"{what}, {how}, natural motion, steady camera, realistic, high detail"
    jobs.table.set_progress(job_id, 0.02, "loading the video model (the first time takes a few minutes)")
    h, w = img.shape[:2]
    W, H = (1280, 704) if w >= h else (704, 1280)
    picture = Image.fromarray(img).resize((W, H), Image.LANCZOS)
    n = wan_frames(frames)
    steps = int(req.get("steps") or 0) or 50
    key = ("video", folder)

    def step_end(pipe, step, timestep, tensors):
        if cancelled():
            raise InterruptedError("cancelled")
        jobs.table.set_progress(job_id, 0.05 + 0.85 * (step + 1) / steps, f"filming: step {step + 1} of {steps}")
        return tensors

    def work():
        pipe = video_model(folder, req.video_model.kind or "wan")
        return pipe(image=picture, prompt=prompt, negative_prompt=NEGATIVE, height=H, width=W,
                    num_frames=n, guidance_scale=5.0, num_inference_steps=steps,
                    generator=torch.Generator("cpu").manual_seed(int(req.get("seed") or 0)),
                    output_type="np", callback_on_step_end=step_end).frames[0]

    jobs.table.set_progress(job_id, 0.05, "filming")
    began = time.time()
    made = memory.models.on_gpu(work, key)
    log(f"worker: video {W}x{H}, {n} frames, {steps} steps in {time.time() - began:.1f} s")
    # one frame at a time to the encoder: the frames asked for may be many more than made
    for j in pick_even(len(made), frames):
        yield cv2.resize(np.clip(made[j] * 255, 0, 255).astype(np.uint8), (w, h), interpolation=cv2.INTER_LANCZOS4)


# ---- the video model


def wan_size(w, h, area=WAN_AREA):
    """The video model's (W, H) for a w x h picture: about `area` pixels, sides multiples of 32.

    Each side is the exact side of that area at the picture's shape, rounded to the nearest
    multiple of 32 on its own: 16:9 gives the model's own 1280 x 704 and 9:16 704 x 1280, and
    any other shape keeps its aspect within half a cell and its area within a few percent.
    No side goes below 256, where the model's 16-pixel latent cells leave too little to draw.
    """
    aspect = w / h
    W = max(WAN_MIN_SIDE, round(math.sqrt(area * aspect) / 32) * 32)
    H = max(WAN_MIN_SIDE, round(math.sqrt(area / aspect) / 32) * 32)
    return W, H


def scene_frame_count(seconds):
    """24 frames a second, 4k + 1 frames, at least 17."""
    return 4 * max(4, round(seconds * WAN_FPS / 4)) + 1


def pieces(n):
    """(first, end) of each piece of at most WAN_CHUNK frames; neighbours share one frame."""
    return [(a, min(n, a + WAN_CHUNK)) for a in range(0, n - 1, WAN_CHUNK - 1)]


def latent_mask(movers, grow=0.08):
    """Where things move, on the video model's latent grid: [1, 1, latent frames, h/16, w/16], 0..1.

    Maps of 8 bits count 255 as 1.
    """
    import torch

    h, w = np.asarray(movers[0]).shape[:2]
    k = max(3, int(grow * h) | 1)  # room for swinging arms and stepping legs
    kernel = np.ones((k, k), np.uint8)

    def moved(m):
        m = np.asarray(m)
        return cv2.dilate((m > (0.05 * 255 if m.dtype == np.uint8 else 0.05)).astype(np.uint8), kernel)

    groups = [[0]] + [list(range(i, min(i + 4, len(movers)))) for i in range(1, len(movers), 4)]
    cells = []
    for group in groups:
        m = moved(movers[group[0]])
        for i in group[1:]:
            np.maximum(m, moved(movers[i]), out=m)
        small = cv2.resize(m.astype(np.float32), (w // 16, h // 16), interpolation=cv2.INTER_AREA)
        cells.append(cv2.GaussianBlur(np.minimum(small * 3, 1), (3, 3), 0))  # any touch counts
    return torch.from_numpy(np.stack(cells))[None, None]


def _weights_device(module):
    try:
        return next(module.parameters()).device
    except Exception:
        return "cpu"


def film(pipe, picture, guide, prompt, strength, steps, seed, progress, movers=None, keep=0.4):
    """The guide filmed over by the video model, the picture pinned as frame 1.

    The guide is encoded, noised to `strength` and filmed from there. With movers, outside them
    the guide is put back at every step while the noise is above `keep`.
    """
    import torch

    count = len(guide)
    H, W = guide[0].shape[:2]
    vae = pipe.vae
    clip = torch.empty((1, 3, count, H, W), dtype=torch.float32)  # filled in place: no second copy
    for i, frame in enumerate(guide):
        clip[0, :, i] = torch.from_numpy(np.ascontiguousarray(frame)).permute(2, 0, 1)
    clip.div_(127.5).sub_(1)
    with inference():
        latent = vae.encode(clip.to(_weights_device(vae))).latent_dist.mode().float()
    del clip
    shape = (1, -1, 1, 1, 1)
    mean = torch.tensor(vae.config.latents_mean, dtype=torch.float32).view(shape).to(latent.device)
    std = torch.tensor(vae.config.latents_std, dtype=torch.float32).view(shape).to(latent.device)
    z = (latent - mean) / std
    del latent

    scheduler = pipe.scheduler
    scheduler.set_timesteps(steps)
    total = len(scheduler.timesteps)
    start = min(total - 1, max(0, round(total * (1 - strength))))
    sigmas = [float(s) for s in scheduler.sigmas][start:]
    generator = seeded(seed)
    noise = torch.randn(z.shape, generator=generator, dtype=torch.float32).to(z.device)
    latents = (1 - sigmas[0]) * z + sigmas[0] * noise
    inside = latent_mask(movers).to(z.device) if movers is not None else None
    runs = total - start

    def step_end(p, i, timestep, tensors):
        progress((i + 1) / runs)
        after = sigmas[i + 1] if i + 1 < len(sigmas) else 0.0
        if inside is not None and after > keep:
            now = tensors["latents"]
            laid = ((1 - after) * z + after * noise).to(now.device, now.dtype)
            m = inside.to(now.device, now.dtype)
            tensors["latents"] = m * now + (1 - m) * laid
        return tensors

    # For this call only, the pipeline's own set-up runs just the last steps; the scheduler
    # belongs to the loaded model and serves later renders, so the cut never outlives the call.
    own = "set_timesteps" in vars(scheduler)
    set_up = scheduler.set_timesteps

    def cut_set_up(*args, **kw):
        set_up(*args, **kw)
        scheduler.timesteps = scheduler.timesteps[start:]
        scheduler.sigmas = scheduler.sigmas[start:]

    scheduler.set_timesteps = cut_set_up
    try:
        made = pipe(image=Image.fromarray(picture), prompt=prompt, negative_prompt=NEGATIVE, height=H, width=W,
                    num_frames=count, guidance_scale=5.0, num_inference_steps=steps, latents=latents,
                    generator=generator, callback_on_step_end=step_end,
                    callback_on_step_end_tensor_inputs=["latents"], output_type="np").frames[0]
    finally:
        if own:
            scheduler.set_timesteps = set_up
        else:
            del scheduler.set_timesteps
    return [np.clip(f * 255, 0, 255).astype(np.uint8) for f in made]


def _thumb(frame):
    """Small, grey and blurred: only where things are counts, not detail."""
    h, w = frame.shape[:2]
    small = cv2.resize(frame, (128, 16 * max(1, round(8 * h / w))), interpolation=cv2.INTER_AREA)
    return cv2.GaussianBlur(cv2.cvtColor(small, cv2.COLOR_RGB2GRAY), (5, 5), 0).astype(np.float32)


def _worst_region(d, offset):
    d = d[offset:, offset:]
    rows, cols = d.shape[0] // 16, d.shape[1] // 16
    if rows == 0 or cols == 0:
        return 0.0  # a very wide frame leaves the half-shifted grid without a row: the other grid counts
    return float(d[:rows * 16, :cols * 16].reshape(rows, 16, cols, 16).mean(axis=(1, 3)).max())


def frame_check(filmed, guide):
    """(the score of every frame, the indexes of the frames that strayed from their layout)."""
    scores = []
    for made, laid in zip(filmed, guide):
        d = np.abs(_thumb(made) - _thumb(laid))
        # the half-shifted grid too, so that nothing falls between regions
        scores.append(max(_worst_region(d, 0), _worst_region(d, 8)))
    limit = max(18.0, 3 * float(np.median(scores)))
    return scores, [i for i, s in enumerate(scores) if i > 0 and s > limit]  # frame 0 is the pinned picture


def mend(frames, failed):
    """The failed frames replaced by a blend of the nearest good ones, or the last good one at the end."""
    bad = set(failed)
    good = [i for i in range(len(frames)) if i not in bad]
    out = list(frames)
    for i in sorted(bad):
        at = bisect.bisect(good, i)
        before = good[at - 1] if at > 0 else None
        after = good[at] if at < len(good) else None
        if before is not None and after is not None:
            t = (i - before) / (after - before)
            out[i] = ((1 - t) * frames[before].astype(np.float32) + t * frames[after].astype(np.float32)).astype(
                np.uint8)
        elif before is not None or after is not None:
            out[i] = frames[before if before is not None else after].copy()
    return out


def wan_scene(req, img, objects, frames, seconds, job_id):
    """The final scene: the layered movie at the video model's size, filmed over piece by piece.

    Frames come out as each piece is done, at the picture's size: the whole movie is never held.
    """
    began = time.time()
    h, w = img.shape[:2]
    W, H = wan_size(w, h)
    small, small_objects, _ = stage.shrink(img, objects, max(W, H))
    n = scene_frame_count(seconds)
    plan_of_pieces = pieces(n)
    K = len(plan_of_pieces)
    first_end = plan_of_pieces[0][1]
    folder, kind = req.video_model.folder, req.video_model.kind or "wan"

    def cancelled():
        return jobs.table.is_cancelled(job_id)

    def laying_out(fraction):
        # Later pieces are laid out while the movie is filmed: only the first one's share is shown.
        done = fraction * n / first_end
        if done <= 1:
            jobs.table.set_progress(job_id, 0.01 + 0.07 * done, "laying out the movie")

    jobs.table.set_progress(job_id, 0.01, "laying out the movie")
    movers = []
    layout = scene.stream_frames(
        small, small_objects, n, WAN_FPS, req.get("camera") or {}, req.get("surroundings") or 0,
        req.get("lighting") is not False, filler(req.fill_model), cancelled, laying_out,
        found_objects(req.picture(), small.shape), movers)

    def laid_out(count):
        """The next guide frames and their movers maps (as 8 bits), at the model's size."""
        got, moving = [], []
        for _ in range(count):
            got.append(cv2.resize(next(layout), (W, H), interpolation=cv2.INTER_AREA))
            cover = cv2.resize(movers.pop(0), (W, H), interpolation=cv2.INTER_LINEAR)
            moving.append(np.round(np.clip(cover, 0, 1) * 255).astype(np.uint8))
        return got, moving

    guide, moving = laid_out(first_end)
    prompt = req.get("film_prompt") or scene_prompt(req, objects)
    realism = stage.number(req.get("realism"), 0.6)
    regions = (req.get("film_mode") or "regions") == "regions"
    strength = stage.number(req.get("film_strength"), 0) or (
        0.7 + 0.3 * realism if regions else 0.35 + 0.5 * realism)
    keep = stage.number(req.get("film_keep"), 0.4)
    steps = int(req.get("steps") or 0) or 40
    seed = int(req.get("seed") or 0)
    jobs.table.set_progress(job_id, 0.08, "loading the video model (the first time takes a few minutes)")

    picks = pick_even(n, frames)
    given = made = 0
    first = guide[0]
    for k, (a, b) in enumerate(plan_of_pieces):
        if k > 0:
            more, more_moving = laid_out(b - a - 1)
            guide, moving = [first] + more, [moving[-1]] + more_moving
        else:
            guide = [first] + guide[1:]
        message = f"filming piece {k + 1} of {K}" if K > 1 else "filming"

        def progress(fraction, k=k, message=message):
            if cancelled():
                raise InterruptedError("cancelled")
            jobs.table.set_progress(job_id, 0.1 + 0.83 * (k + fraction) / K, message)

        def attempt(s, attempt_seed):
            filmed = memory.models.on_gpu(
                lambda: film(video_model(folder, kind), first, guide, prompt, s, steps, attempt_seed, progress,
                             moving if regions else None, keep), ("video", folder))
            scores, failed = frame_check(filmed, guide)
            log(f"worker: piece {k + 1}/{K} {W}x{H} {len(filmed)} frames, strength {s:.2f}: "
                f"frame check median {float(np.median(scores)):.1f}, max {max(scores):.1f}, {len(failed)} failed")
            return filmed, failed

        progress(0)
        filmed, failed = attempt(strength, seed + k)
        if len(failed) > 0.1 * len(filmed):
            # closer to the layout; the second result stands whatever its check
            filmed, failed = attempt(max(0.25, strength - 0.2), seed + k + 1000)
        filmed = mend(filmed, failed)
        new = filmed if k == 0 else filmed[1:]
        base, made = made, made + len(new)
        while given < len(picks) and picks[given] < made:
            yield cv2.resize(new[picks[given] - base], (w, h), interpolation=cv2.INTER_LANCZOS4)
            given += 1
        first = filmed[-1]
    layout.close()
    log(f"worker: scene filmed, {n} frames in {time.time() - began:.1f} s")
