"""Fills: the hole a moved thing leaves (the fill network or the model-free fill), the plate with
every selected object taken out, and a picture extended to the video's shape."""

import io
import os

import cv2
import numpy as np
from PIL import Image

from . import drawing, memory, motion, stage
from .director import describe_setting
from .loaders import image_model, lama, member_of
from .log import log
from .pictures import data_url, inference, load_rgb, seeded
from .stage import MAX_OBJECTS

# Above this an extended canvas, its hole and the fill's copies no longer fit comfortably in memory.
EXTEND_MAX_PIXELS = 64_000_000


def lama_fill(path, img, hole):
    """The fill network paints the grown hole; everything outside it stays as it was."""
    import torch

    net = lama(path)
    h, w = hole.shape
    side = max(5, int(0.012 * max(w, h)))
    grown = cv2.dilate(hole.astype(np.uint8), np.ones((side, side), np.uint8)) > 0
    f = min(1.0, 2048 / max(w, h))
    if f < 1:
        size = (round(w * f), round(h * f))
        work = cv2.resize(img, size, interpolation=cv2.INTER_AREA)
        work_hole = cv2.resize(grown.astype(np.uint8), size, interpolation=cv2.INTER_NEAREST)
    else:
        work, work_hole = img, grown.astype(np.uint8)
    wh, ww = work_hole.shape
    pad = ((0, -wh % 8), (0, -ww % 8))
    # mirrored with the edge repeated, as the network saw in training
    work = np.pad(work, pad + ((0, 0),), mode="symmetric")
    work_hole = np.pad(work_hole, pad, mode="symmetric")
    device = memory.models.device
    picture = torch.from_numpy(np.ascontiguousarray(work)).permute(2, 0, 1)[None].float().div(255).to(device)
    mask = torch.from_numpy(np.ascontiguousarray(work_hole))[None, None].float().to(device)
    with inference():
        painted = net(picture, mask)[0]
        painted = (painted.clamp(0, 1) * 255).to(torch.uint8).permute(1, 2, 0).cpu().numpy()
    painted = painted[:wh, :ww]
    if f < 1:
        painted = cv2.resize(painted, (w, h), interpolation=cv2.INTER_LINEAR)
    out = img.copy()
    out[grown] = painted[grown]
    return out


def filler(path):
    """The fill routine for the fill model file, or the model-free fill without one."""
    if not path or not os.path.isfile(path):
        return motion.fill_behind
    return lambda img, hole: memory.models.with_room(lambda: lama_fill(path, img, hole), 3)


def plate_picture(img, masks, fill, seen=None):
    """The picture with what the first MAX_OBJECTS masks select filled; itself when they select nothing.

    seen(text, mask) is told of each mask decoded.
    """
    hole = np.zeros(img.shape[:2], bool)
    for text in list(masks)[:MAX_OBJECTS]:
        mask = motion.decode_mask(text, img.shape)
        if mask is not None:
            hole |= mask
            if seen is not None:
                seen(text, mask)
    return fill(img, hole) if hole.any() else img


def plate(req):
    path, masks, fill_model = req["image_path"], list(req.get("masks") or [])[:MAX_OBJECTS], req.get("fill_model")
    img = load_rgb(path)
    fill, side, at = filler(fill_model), stage.scene_side(img.shape, final=False), {}

    def seen(text, mask):
        at[stage.mask_digest(text)] = stage.layout_mask(mask, img.shape, side)

    out = plate_picture(img, masks, fill, seen)
    if out is not img:
        # The scene preview of these moves fills the same hole at its own size: that is made on a thread
        # of its own while this answer goes, so that a render that follows starts from it, and draws
        # with processes started meanwhile.
        parts = stage.backdrop_parts(img, at, side)
        key = stage.backdrop_key(path, masks, side, fill_model)
        stage.backdrops.make(key, lambda: stage.make_backdrop(*parts, fill))
        drawing.spares.warm()
    buf = io.BytesIO()
    Image.fromarray(out).save(buf, "JPEG", quality=90)
    return {"plate": data_url("jpeg", buf.getvalue())}


def extend_canvas(w, h, vw, vh):
    """(width, height, x0, y0): the picture's size grown to the video's shape, the picture in the middle."""
    if w * vh < h * vw:
        cw, ch = round(h * vw / vh), h
    else:
        cw, ch = w, round(w * vh / vw)
    return cw, ch, (cw - w) // 2, (ch - h) // 2


def extend_sides(img, vw, vh):
    """The canvas with the picture mirrored into its new sides, and the hole to paint (None: no new side)."""
    h, w = img.shape[:2]
    cw, ch, x0, y0 = extend_canvas(w, h, vw, vh)
    if cw * ch > EXTEND_MAX_PIXELS:
        raise ValueError(f"the extended picture would be {cw}x{ch} pixels, more than the "
                         f"{EXTEND_MAX_PIXELS // 1_000_000} megapixels the worker can hold")
    if (cw, ch) == (w, h):
        return img, None
    canvas = cv2.copyMakeBorder(img, y0, ch - h - y0, x0, cw - w - x0, cv2.BORDER_REFLECT_101)
    hole = np.ones((ch, cw), bool)
    hole[y0:y0 + h, x0:x0 + w] = False
    return canvas, hole


def paint_size(cw, ch):
    """(ww, wh, band, f): where the picture model paints the sides, and the band of the picture it repaints."""
    f = min(1.0, 1280 / max(cw, ch))
    ww = max(256, round(cw * f / 16) * 16)
    wh = max(256, round(ch * f / 16) * 16)
    return ww, wh, max(8, int(0.03 * max(ww, wh))), f


SIDES_WORDS = "A photo, realistic, sharp, high detail, the same light and colours, no people, no text"


def paint_sides(req, img, canvas, hole):
    """The new sides painted by the picture model, blended into the picture over a soft seam."""
    ch, cw = hole.shape
    ww, wh, band, f = paint_size(cw, ch)
    work = cv2.resize(canvas, (ww, wh), interpolation=cv2.INTER_AREA)
    work_mask = cv2.resize(hole.astype(np.uint8) * 255, (ww, wh), interpolation=cv2.INTER_NEAREST)
    work_mask = cv2.dilate(work_mask, np.ones((band, band), np.uint8))
    place_words = str(req.get("prompt") or "").strip() or describe_setting(req, img)
    log(f"worker: extending; the place: {place_words!r}")
    # People are left out of the words, or the model paints more of them.
    prompt = (place_words + ". " if place_words else "The same place continued naturally to the edges. ") + SIDES_WORDS
    folder, kind = req["image_model"], req.get("image_kind") or "zimage"

    def work_on_model():
        pipe = image_model(folder, kind)
        if kind == "zimage":
            inpaint = member_of("diffusers", "ZImageInpaintPipeline", "the picture model")
            # the loaded parts themselves: a copy would be converted to float32, twice the memory
            pipe = inpaint(scheduler=pipe.scheduler, vae=pipe.vae, text_encoder=pipe.text_encoder,
                           tokenizer=pipe.tokenizer, transformer=pipe.transformer)
        return pipe(prompt=prompt, image=Image.fromarray(work), mask_image=Image.fromarray(work_mask),
                    strength=1.0, height=wh, width=ww, num_inference_steps=9, guidance_scale=0.0,
                    generator=seeded(req.get("seed"))).images[0]

    painted = memory.models.on_gpu(work_on_model, ("image", folder))
    painted = cv2.resize(np.asarray(painted.convert("RGB")), (cw, ch), interpolation=cv2.INTER_LANCZOS4)
    soft = cv2.dilate(hole.astype(np.uint8), np.ones((3, 3), np.uint8)).astype(np.float32)
    soft = cv2.GaussianBlur(soft, (0, 0), max(2.0, band / f / 3))
    a = np.maximum(soft, hole.astype(np.float32))[..., None]
    return np.clip(a * painted + (1 - a) * canvas, 0, 255).astype(np.uint8)


def extend(req):
    img = load_rgb(req["image_path"])
    canvas, hole = extend_sides(img, int(req["width"]), int(req["height"]))
    if hole is None:
        out, painted = img, "nothing"
    elif req.get("image_model"):
        out, painted = paint_sides(req, img, canvas, hole), "z-image"
    else:
        out, painted = filler(req.get("fill_model"))(canvas, hole), "fill"
    buf = io.BytesIO()
    Image.fromarray(out).save(buf, "PNG")
    return {"picture": data_url("png", buf.getvalue()), "painted": painted}
