"""Stand-in for the transformers package: an understanding model that answers plans and places.

Tokens are the UTF-8 bytes of the text, so the model reads the question it was
asked and the processor decodes exactly the bytes the model answered.
"""

import json
import os
import re

import torch


def _check_loading(folder, kw):
    if not os.path.isdir(folder):
        raise OSError(f"no model in {folder}")
    if kw.get("local_files_only") is not True or kw.get("trust_remote_code") is not False:
        raise AssertionError(f"the model must load from this computer without remote code: {kw}")


class BatchFeature(dict):
    def to(self, device):
        return self


class AutoProcessor:
    @classmethod
    def from_pretrained(cls, folder, **kw):
        _check_loading(folder, kw)
        return cls()

    def apply_chat_template(self, messages, tokenize=True, add_generation_prompt=True, return_dict=True,
                            return_tensors="pt", **kw):
        (message,) = messages
        pictures = [c for c in message["content"] if c["type"] == "image"]
        text = "".join(c["text"] for c in message["content"] if c["type"] == "text")
        if len(pictures) != 1 or not (tokenize and add_generation_prompt and return_dict and return_tensors == "pt"):
            raise AssertionError("one picture, tokenised, with the generation prompt, as PyTorch tensors")
        ids = torch.tensor([list(text.encode("utf-8"))])
        return BatchFeature(input_ids=ids, attention_mask=torch.ones_like(ids))

    def batch_decode(self, ids, skip_special_tokens=True, **kw):
        return [bytes(int(t) for t in row).decode("utf-8", "replace") for row in ids]


def answer(question):
    if "Answer with JSON only" not in question:
        return "A plain studio floor under soft even light, photographed straight on."
    gait = re.search(r"Gait: (\w+)\.", question)
    words = re.search(r'own words \(may be empty\): "(.*)"', question)
    what = (words.group(1) if words else "") or "the selected thing"
    plan = {"subject": what, "action": f"{what} moves along the arrow",
            "prompt": f"{what} moves steadily along the arrow across the plain picture, "
                      "a calm natural motion, steady camera, soft even light, realistic",
            "gait": gait.group(1) if gait else "walk", "mode": "move", "notes": None}
    return "Here is the plan:\n" + json.dumps(plan) + "\nThat is all."


class AutoModelForImageTextToText:
    device = torch.device("cpu")

    @classmethod
    def from_pretrained(cls, folder, dtype=None, device_map=None, attn_implementation=None, **kw):
        _check_loading(folder, kw)
        if kw.get("use_safetensors") is not True:
            raise AssertionError("weights must come from safetensors files")
        return cls()

    def generate(self, input_ids, attention_mask=None, max_new_tokens=20, do_sample=True, **kw):
        if do_sample:
            raise AssertionError("the plan is made greedily")
        question = bytes(int(t) for t in input_ids[0]).decode("utf-8")
        said = list(answer(question).encode("utf-8"))[:max_new_tokens]
        return torch.cat([input_ids, torch.tensor([said], dtype=input_ids.dtype)], dim=1)
