"""Stand-in models for running the real worker in tests.

This folder holds stand-ins for the packages the worker's model loaders import
(diffusers, transformers, sam2). A worker whose Python has this folder on its
PYTHONPATH loads them through its real loaders:
- selection and object finding find the solid-colour shapes of the picture;
- the picture model paints a plain picture, and paints the new sides of an extend plainly;
- the video model films a still movie of the picture (through the real scheduler, VAE and latents contract);
- the understanding model answers a plan and a sentence about the place.
The fill model needs no stand-in package: it is a small TorchScript network.

    python standin_models.py MODELS_DIR [ID ...]

writes installed models (model.json and the files the loaders read) under the
built-in catalog ids into MODELS_DIR; without ids, all of them. Run it with a
Python that has torch (the test environment's).
"""

import json
import os
import sys

import torch

MODELS = {
    "wan2.2-ti2v-5b": ("vae/",),
    "z-image-turbo": (),
    "qwen3-vl-8b": (),
    "sam2.1-small": ("sam2.1_hiera_small.pt",),
    "sam2.1-large": ("sam2.1_hiera_large.pt",),
    "big-lama": ("big-lama.pt",),
}


class Paint(torch.nn.Module):
    """Fills the hole with the mean colour of what is around it; sides must be multiples of 8."""

    def forward(self, image, mask):
        if image.shape[2] % 8 != 0 or image.shape[3] % 8 != 0:
            raise ValueError("the sides must be multiples of 8")
        keep = 1 - mask
        mean = (image * keep).sum(dim=(2, 3), keepdim=True) / keep.sum(dim=(2, 3), keepdim=True).clamp(min=1)
        return image * keep + mean * mask


def save_fill_network(path):
    torch.jit.script(Paint()).save(path)


def install(models_dir, ids=None):
    for ident in ids or MODELS:
        folder = os.path.join(models_dir, ident)
        os.makedirs(folder, exist_ok=True)
        for name in MODELS[ident]:
            target = os.path.join(folder, name)
            if name.endswith("/"):
                os.makedirs(target, exist_ok=True)
            elif name.endswith("big-lama.pt"):
                save_fill_network(target)
            else:
                torch.save({"model": {"weight": torch.zeros(1)}}, target)
        with open(os.path.join(folder, "model.json"), "w") as f:
            json.dump({"id": ident, "standIn": True}, f)


if __name__ == "__main__":
    install(sys.argv[1], sys.argv[2:])
