"""The director: the understanding model's plan for a selection dragged along a path, and its
sentence about a picture's place."""

import json
import math
import re

import cv2
import numpy as np
from PIL import Image

from . import motion
from .loaders import director_model
from .pictures import fit_within, inference, load_rgb


ORANGE = (245, 158, 11)
GAIT_NAMES = ("still", "glide", "walk", "jog", "run")
LEVELS = {
    0: "The selection is the whole thing.",
    1: "The selection is a part of something (for example a head).",
    2: "The selection is a small part (for example a nose).",
}
DIRECT_ASK = "\n".join([
    "You plan a short video made from this picture with an AI video model.",
    "In the picture, the user selected the area tinted orange (outlined) and dragged it along the orange arrow: "
    "from the dot to the arrow head.",
    "{level}",
    "The user's motion choice: {mode}. Gait: {gait}. Length: {seconds} seconds.",
    'The user\'s own words (may be empty): "{words}"',
    "",
    "Answer with JSON only, no other text:",
    '{"subject": "what is selected, in a few words",',
    '  "action": "what it should do, in one short sentence",',
    '  "prompt": "the video model prompt: one paragraph of 40 to 80 words describing the scene, the subject\'s '
    "look, exactly how it moves (direction in the picture, speed, body motion, the gait), the camera (steady) "
    'and the light; realistic",',
    '  "gait": "one of still, walk, jog, run, glide",',
    '  "mode": "move (the whole thing travels) or stretch (a part of it grows longer, like a long neck or nose)",',
    '  "notes": "anything the user should know, or an empty string"}',
])
SETTING_ASK = ("Describe only the place in this photo in one sentence of at most 40 words, for a painter who must "
               "extend the photo beyond its edges: the ground, what is above (sky, ceiling, trees), what is far "
               "away, the light, the season and the kind of photo. Do not mention any people or animals. "
               "Only the sentence.")
PLAN_MEMBERS = ("subject", "action", "prompt", "gait", "mode", "notes")
# The sentence about each picture's place, by the picture's file: asked once.
SETTINGS_SEEN = {}


def ask(model, processor, picture, text, most):
    """The understanding model's answer about the picture, greedy, at most `most` new tokens."""
    messages = [{"role": "user", "content": [{"type": "image", "image": Image.fromarray(picture)},
                                             {"type": "text", "text": text}]}]
    inputs = processor.apply_chat_template(messages, tokenize=True, add_generation_prompt=True, return_dict=True,
                                           return_tensors="pt").to(model.device)
    with inference():
        out = model.generate(**inputs, max_new_tokens=most, do_sample=False)
    return processor.batch_decode(out[:, inputs["input_ids"].shape[1]:], skip_special_tokens=True)[0]


def describe_setting(req, img):
    """One sentence about the picture's place, asked once per picture; "" without an understanding model."""
    if not req.get("director_model"):
        return ""
    path = req["image_path"]
    seen = SETTINGS_SEEN.get(path)
    if seen is not None:
        return seen
    model, processor = director_model(req["director_model"], req.get("director_kind") or "qwen-vl")
    answer = ask(model, processor, fit_within(img, 1024), SETTING_ASK, 90)
    sentence = answer.strip(" \t\n").replace("\n", " ")[:400]
    SETTINGS_SEEN[path] = sentence
    return sentence


def arrow_start(pts, t):
    """Where the arrow head's line starts: some way back along the path, so that the head is big enough to see."""
    k = len(pts) - 2
    while k > 0 and math.dist(pts[k], pts[-1]) < 12 * t:
        k -= 1
    return k


def overlay(img, mask, path):
    """The picture as the understanding model sees it: the selection tinted and outlined, the drag an arrow."""
    out = img.copy()
    h, w = img.shape[:2]
    t = max(2, int(0.004 * max(w, h)))
    out[mask] = (0.55 * out[mask] + 0.45 * np.array(ORANGE, np.float32)).astype(np.uint8)
    contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    cv2.drawContours(out, contours, -1, ORANGE, t)
    pts = [(float(p[0]), float(p[1])) for p in path]
    if len(pts) >= 2:
        whole = [(round(x), round(y)) for x, y in pts]
        cv2.polylines(out, [np.array(whole, np.int32)], False, ORANGE, 2 * t)
        k = arrow_start(pts, t)
        length = math.dist(pts[k], pts[-1])
        cv2.arrowedLine(out, whole[k], whole[-1], ORANGE, 2 * t, tipLength=min(1.0, 6 * t / max(1.0, length)))
        cv2.circle(out, whole[0], 3 * t, ORANGE, -1)
    return out


def parse_json(text):
    start, end = text.find("{"), text.rfind("}")
    if start < 0 or end <= start:
        raise ValueError("the understanding model did not answer in JSON: " + text[:200])
    return json.loads(text[start:end + 1])


def _plan_text(value):
    if value is None:  # null means nothing to say, never "None"
        return ""
    return (value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)).strip()


def plan_from(answer, req):
    """The plan's six texts from the model's answer, with a gait and a mode the render knows."""
    found = parse_json(answer)
    found = found if isinstance(found, dict) else {}
    the_plan = {name: _plan_text(found.get(name)) for name in PLAN_MEMBERS}
    if the_plan["gait"] not in GAIT_NAMES:
        the_plan["gait"] = req.get("gait") or "walk"
    the_plan["mode"] = "stretch" if the_plan["mode"].startswith("stretch") else "move"
    return the_plan


def direct_question(req):
    seconds = req.get("seconds")
    seconds = seconds if isinstance(seconds, (int, float)) and not isinstance(seconds, bool) else 2
    filled = {"level": LEVELS.get(req.get("level", 0) or 0, ""), "mode": str(req.get("mode") or "move"),
              "gait": str(req.get("gait") or "walk"), "seconds": str(seconds),
              "words": str(req.get("words") or "")[:300].replace('"', "'")}
    # one pass, so that words in braces are never taken for a placeholder
    return re.sub(r"\{(level|mode|gait|seconds|words)\}", lambda m: filled[m.group(1)], DIRECT_ASK)


def plan(req):
    """The understanding model's plan for a selection dragged along a path; the caller lets one model
    work at a time."""
    model, processor = director_model(req["director_model"], req.get("director_kind") or "qwen-vl")
    img = load_rgb(req["image_path"])
    mask = motion.decode_mask(req["mask"], img.shape)
    if mask is None or not mask.any():
        raise ValueError("the selection is empty")
    path = motion.path_points(req.get("path"), img.shape[1], img.shape[0])
    seen = fit_within(overlay(img, mask, path), 1280)
    return plan_from(ask(model, processor, seen, direct_question(req), 400), req)
