"""Stand-in for the diffusers package: pipelines that paint plain pictures and film still movies.

They keep the contract the worker relies on (from_pretrained, to, CPU offload,
VAE tiling, step-end callbacks, the video pipeline's scheduler, VAE and latents)
and refuse what the worker must never ask for (pickled weights, remote code,
the network). Each model step pauses a little, so that a test can cancel.
"""

import os
import time
from types import SimpleNamespace

import numpy as np
import torch
from PIL import Image

STEP_PAUSE = float(os.environ.get("STANDIN_STEP_PAUSE") or 0.02)  # seconds a model step lasts


def _check_loading(folder, kw):
    if not os.path.isdir(folder):
        raise OSError(f"no model in {folder}")
    if kw.get("use_safetensors") is not True or kw.get("local_files_only") is not True:
        raise AssertionError(f"weights must come from safetensors files on this computer: {kw}")
    if kw.get("trust_remote_code"):
        raise AssertionError("remote code is never trusted")


def _colour(prompt, generator):
    seed = generator.initial_seed() if generator is not None else 0
    n = (sum(prompt.encode()) * 31 + seed) % 997
    return (60 + n % 150, 60 + (n // 7) % 150, 60 + (n // 49) % 150)


class _Pipeline:
    def __init__(self, **parts):
        for name, part in parts.items():
            setattr(self, name, part)
        self.device, self.offloaded = "cpu", False

    @classmethod
    def from_pretrained(cls, folder, **kw):
        _check_loading(folder, kw)
        pipe = cls(scheduler=SimpleNamespace(), vae=SimpleNamespace(), text_encoder=SimpleNamespace(),
                   tokenizer=SimpleNamespace(), transformer=SimpleNamespace())
        pipe.folder, pipe.dtype = folder, kw.get("dtype")
        return pipe

    def to(self, device):
        self.device = str(device)
        return self

    def enable_model_cpu_offload(self):
        self.offloaded = True

    def _steps(self, steps, callback, tensors=None):
        tensors = tensors if tensors is not None else {}
        for i in range(steps):
            time.sleep(STEP_PAUSE)
            if callback is not None:
                tensors = callback(self, i, 1000 - i, tensors) or tensors
        return tensors


class ZImagePipeline(_Pipeline):
    def __call__(self, prompt, height=1024, width=1024, num_inference_steps=9, guidance_scale=5.0,
                 generator=None, callback_on_step_end=None, **kw):
        self._steps(num_inference_steps, callback_on_step_end)
        picture = Image.new("RGB", (width, height), _colour(prompt, generator))
        return SimpleNamespace(images=[picture])


DiffusionPipeline = ZImagePipeline


class ZImageInpaintPipeline(_Pipeline):
    def __init__(self, scheduler, vae, text_encoder, tokenizer, transformer):
        super().__init__(scheduler=scheduler, vae=vae, text_encoder=text_encoder, tokenizer=tokenizer,
                         transformer=transformer)

    def __call__(self, prompt, image, mask_image, strength=1.0, height=1024, width=1024, num_inference_steps=9,
                 guidance_scale=0.0, generator=None, callback_on_step_end=None, **kw):
        self._steps(num_inference_steps, callback_on_step_end)
        picture = np.array(image.convert("RGB").resize((width, height)))
        hole = np.array(mask_image.convert("L").resize((width, height))) > 127
        picture[hole] = _colour(prompt, generator)
        return SimpleNamespace(images=[Image.fromarray(picture)])


# ---- the video model

class FlowScheduler:
    """Noise levels from 1 down to 0, one step each."""

    def set_timesteps(self, num_inference_steps, device=None, **kw):
        self.sigmas = torch.linspace(1.0, 0.0, num_inference_steps + 1)
        self.timesteps = self.sigmas[:-1] * 1000


class AutoencoderKLWan:
    """Latents are the clip averaged over 16 x 16 pixels and over 4 frames after the first."""

    def __init__(self):
        self.config = SimpleNamespace(latents_mean=[0.1, -0.1, 0.05], latents_std=[0.5, 0.6, 0.7], z_dim=3)
        self.tiled = False

    @classmethod
    def from_pretrained(cls, folder, subfolder=None, dtype=None, **kw):
        _check_loading(os.path.join(folder, subfolder or ""), kw)
        if dtype is not torch.float32:
            raise AssertionError("the video model's VAE works in float32")
        return cls()

    def enable_tiling(self):
        self.tiled = True

    def encode(self, clip):
        _, c, f, h, w = clip.shape
        if c != 3 or (f - 1) % 4 or h % 16 or w % 16:
            raise ValueError(f"a clip of {tuple(clip.shape)} cannot be encoded")
        pooled = torch.nn.functional.avg_pool3d(clip[:, :, 1:], (4, 16, 16)) if f > 1 else clip[:, :, :0, ::16, ::16]
        first = torch.nn.functional.avg_pool2d(clip[:, :, 0], 16)[:, :, None]
        latent = torch.cat([first, pooled], dim=2).float()
        return SimpleNamespace(latent_dist=SimpleNamespace(mode=lambda: latent))

    def normalise(self, latent):
        mean = torch.tensor(self.config.latents_mean).view(1, 3, 1, 1, 1)
        std = torch.tensor(self.config.latents_std).view(1, 3, 1, 1, 1)
        return (latent - mean) / std

    def decode_frames(self, latents, frames, height, width):
        mean = torch.tensor(self.config.latents_mean).view(1, 3, 1, 1, 1)
        std = torch.tensor(self.config.latents_std).view(1, 3, 1, 1, 1)
        raw = latents.float() * std + mean
        index = torch.tensor([0] + [(j - 1) // 4 + 1 for j in range(1, frames)])
        clip = raw[0][:, index]  # 3, F, h, w
        big = torch.nn.functional.interpolate(clip.permute(1, 0, 2, 3), size=(height, width), mode="bilinear",
                                              align_corners=False)
        return ((big.permute(0, 2, 3, 1).clamp(-1, 1) + 1) / 2).numpy()[None]


class WanImageToVideoPipeline(_Pipeline):
    """Films a still movie of the picture: whatever it starts from, it ends at the picture."""

    @classmethod
    def from_pretrained(cls, folder, vae=None, dtype=None, **kw):
        _check_loading(folder, kw)
        if vae is None:
            raise AssertionError("the worker hands the pipeline its float32 VAE")
        pipe = cls(scheduler=FlowScheduler(), vae=vae)
        pipe.folder, pipe.dtype = folder, dtype
        return pipe

    def __call__(self, image, prompt, negative_prompt=None, height=480, width=832, num_frames=81,
                 guidance_scale=5.0, num_inference_steps=50, latents=None, generator=None,
                 callback_on_step_end=None, callback_on_step_end_tensor_inputs=("latents",), output_type="np", **kw):
        if output_type != "np" or (num_frames - 1) % 4 or height % 16 or width % 16:
            raise ValueError("cannot film that")
        picture = np.asarray(image.convert("RGB").resize((width, height)), np.float32) / 127.5 - 1
        cond = self.vae.normalise(self.vae.encode(torch.from_numpy(picture).permute(2, 0, 1)[None, :, None])
                                  .latent_dist.mode())
        shape = (1, 3, (num_frames - 1) // 4 + 1, height // 16, width // 16)
        if latents is None:
            latents = torch.randn(shape, generator=generator)
        elif tuple(latents.shape) != shape:
            raise ValueError(f"latents of {tuple(latents.shape)} for a clip of {shape}")
        self.scheduler.set_timesteps(num_inference_steps)
        sigmas = self.scheduler.sigmas
        for i, t in enumerate(self.scheduler.timesteps):
            time.sleep(STEP_PAUSE)
            sigma, after = float(sigmas[i]), float(sigmas[i + 1])
            guess = cond.expand(shape)
            noise = (latents - (1 - sigma) * guess) / max(sigma, 1e-3)
            latents = (1 - after) * guess + after * noise
            latents[:, :, :1] = cond  # the picture pinned as the first frame
            if callback_on_step_end is not None:
                latents = callback_on_step_end(self, i, t, {"latents": latents}).get("latents", latents)
        return SimpleNamespace(frames=self.vae.decode_frames(latents, num_frames, height, width))
