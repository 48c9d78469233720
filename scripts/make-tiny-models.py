"""Makes one tiny model of each kind the built-in catalog installs, for tests.

    python make-tiny-models.py MODELS_DIR

Each is made with the model packages' own classes at the real architectures with
tiny sizes and random weights (fixed seeds), saved with their own save functions
into a folder shaped like the real repository, with its model.json, under the
catalog ids. Tokenizers and processors are made here; nothing is downloaded.
MODELS_DIR is left alone when it already holds what this script makes with these
package versions (a stamp keyed by the script's bytes and the versions).
"""

import fcntl
import hashlib
import importlib.metadata
import json
import os
import shutil
import sys

import torch

IDS = ("wan2.2-ti2v-5b", "z-image-turbo", "qwen3-vl-4b", "sam2.1-small", "big-lama")
REPOS = {
    "wan2.2-ti2v-5b": "Wan-AI/Wan2.2-TI2V-5B-Diffusers",
    "z-image-turbo": "Tongyi-MAI/Z-Image-Turbo",
    "qwen3-vl-4b": "Qwen/Qwen3-VL-4B-Instruct",
    "sam2.1-small": "facebook/sam2.1-hiera-small",
    "big-lama": "fashn-ai/LaMa",
}
PACKAGES = ("torch", "diffusers", "transformers", "tokenizers", "sam2")
STAMP = ".tiny-models"

# Words the tokenizers know whole; anything else falls back to letters or bytes.
WORDS = ("a the of and to in on with is it this that what where how from at as by for or no not "
         "photo picture video scene place sky ground light camera steady realistic high detail person "
         "red box slides right left walk jog run glide still move stretch subject action prompt gait mode "
         "notes answer json only one short sentence user selected orange arrow dot head motion").split()
PUNCTUATION = list(".,:;!?'\"()[]{}-_/")

# What the understanding model says, whatever it is asked: a plan whose gait is no gait,
# whose mode has words after it, and whose notes are null.
ANSWER = ('Here is the plan: {"subject": "the red box", "action": "it slides to the right", '
          '"prompt": "a red box slides to the right on a light ground, steady camera, realistic", '
          '"gait": "trot", "mode": "stretch it", "notes": null}')

QWEN_SPECIAL = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>",
                "<|image_pad|>", "<|video_pad|>"]
# The real chat format, the picture as its vision tokens.
QWEN_CHAT = (
    "{%- for message in messages -%}"
    "<|im_start|>{{ message['role'] }}\n"
    "{%- if message['content'] is string -%}{{ message['content'] }}"
    "{%- else -%}{%- for part in message['content'] -%}"
    "{%- if part['type'] == 'image' -%}<|vision_start|><|image_pad|><|vision_end|>"
    "{%- elif part['type'] == 'video' -%}<|vision_start|><|video_pad|><|vision_end|>"
    "{%- elif part['type'] == 'text' -%}{{ part['text'] }}{%- endif -%}"
    "{%- endfor -%}{%- endif -%}<|im_end|>\n"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}<|im_start|>assistant\n{%- endif -%}")


def seed(n):
    torch.manual_seed(n)


def byte_letters():
    """The byte-level BPE alphabet: each of the 256 bytes as a printable character."""
    kept = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + \
        list(range(ord("®"), ord("ÿ") + 1))
    letters, extra = [], 0
    for b in range(256):
        if b in kept:
            letters.append(chr(b))
        else:
            letters.append(chr(256 + extra))
            extra += 1
    return letters


def qwen_tokenizer():
    """A byte-level BPE tokenizer of the Qwen kind: every byte, a few merges, the chat's special tokens."""
    from transformers import Qwen2Tokenizer

    letters = byte_letters()
    vocab = {c: i for i, c in enumerate(letters)}
    merges = []
    for word in WORDS:
        for piece in (word, "Ġ" + word):
            if len(piece) < 2:
                continue
            # one merge at a time from the left, so the whole word becomes one token
            left = piece[0]
            for c in piece[1:]:
                if left + c not in vocab:
                    merges.append((left, c))
                    vocab[left + c] = len(vocab)
                left += c
    tok = Qwen2Tokenizer(vocab=vocab, merges=merges, unk_token=None, eos_token="<|im_end|>",
                         pad_token="<|endoftext|>")
    tok.add_special_tokens({"additional_special_tokens": QWEN_SPECIAL})
    tok.chat_template = QWEN_CHAT
    return tok


def t5_tokenizer():
    """A Unigram tokenizer of the T5 kind, without a sentencepiece file."""
    from transformers import T5Tokenizer

    pieces = [("<pad>", 0.0), ("</s>", 0.0), ("<unk>", 0.0), ("▁", -2.0)]
    pieces += [("▁" + w, -1.0) for w in WORDS]
    chars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + "".join(PUNCTUATION)
    pieces += [(c, -5.0) for c in chars]
    return T5Tokenizer(vocab=pieces, extra_ids=8)


def make_video(folder):
    from diffusers import AutoencoderKLWan, UniPCMultistepScheduler, WanPipeline, WanTransformer3DModel
    from transformers import UMT5Config, UMT5EncoderModel

    seed(1)
    tokenizer = t5_tokenizer()
    text_encoder = UMT5EncoderModel(UMT5Config(d_model=32, d_kv=8, d_ff=64, num_layers=2, num_heads=4,
                                               vocab_size=len(tokenizer)))
    # the 2.2 autoencoder: 48 latent channels, 16x in space and 4x in time, pixels in 2x2 patches
    vae = AutoencoderKLWan(base_dim=4, decoder_base_dim=4, z_dim=48, dim_mult=[1, 1, 1, 1], num_res_blocks=1,
                           temperal_downsample=[False, True, True], is_residual=True, in_channels=12,
                           out_channels=12, patch_size=2, scale_factor_spatial=16, scale_factor_temporal=4,
                           latents_mean=[round(0.1 * ((i % 7) - 3), 2) for i in range(48)],
                           latents_std=[round(1.0 + 0.1 * (i % 5), 2) for i in range(48)])
    transformer = WanTransformer3DModel(patch_size=(1, 2, 2), num_attention_heads=2, attention_head_dim=16,
                                        in_channels=48, out_channels=48, text_dim=32, freq_dim=32, ffn_dim=64,
                                        num_layers=2, cross_attn_norm=True, qk_norm="rms_norm_across_heads",
                                        rope_max_seq_len=1024)
    scheduler = UniPCMultistepScheduler(prediction_type="flow_prediction", use_flow_sigmas=True, flow_shift=5.0)
    pipe = WanPipeline(tokenizer=tokenizer, text_encoder=text_encoder, vae=vae, scheduler=scheduler,
                       transformer=transformer, transformer_2=None, boundary_ratio=None, expand_timesteps=True)
    pipe.save_pretrained(folder, safe_serialization=True)


def make_picture(folder):
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, ZImagePipeline, ZImageTransformer2DModel
    from transformers import Qwen3Config, Qwen3Model

    seed(2)
    tokenizer = qwen_tokenizer()
    # the pipeline reads the second-to-last hidden state: at least two layers
    text_encoder = Qwen3Model(Qwen3Config(vocab_size=len(tokenizer), hidden_size=32, intermediate_size=64,
                                          num_hidden_layers=2, num_attention_heads=4, num_key_value_heads=2,
                                          head_dim=8, max_position_embeddings=4096))
    vae = AutoencoderKL(in_channels=3, out_channels=3, latent_channels=16, layers_per_block=1,
                        down_block_types=["DownEncoderBlock2D"] * 4, up_block_types=["UpDecoderBlock2D"] * 4,
                        block_out_channels=[8, 8, 8, 8], norm_num_groups=4, scaling_factor=0.3611,
                        shift_factor=0.1159)
    transformer = ZImageTransformer2DModel(in_channels=16, dim=32, n_layers=2, n_refiner_layers=1, n_heads=2,
                                           n_kv_heads=2, cap_feat_dim=32, axes_dims=[4, 6, 6])
    with torch.no_grad():
        for name, p in transformer.named_parameters():
            if "pad_token" in name:
                p.normal_(0, 0.02)
    scheduler = FlowMatchEulerDiscreteScheduler(shift=3.0, use_dynamic_shifting=False)
    pipe = ZImagePipeline(scheduler=scheduler, vae=vae, text_encoder=text_encoder, tokenizer=tokenizer,
                          transformer=transformer)
    pipe.save_pretrained(folder, safe_serialization=True)


def make_understanding(folder):
    from transformers import (GenerationConfig, Qwen2VLImageProcessor, Qwen3VLConfig,
                              Qwen3VLForConditionalGeneration, Qwen3VLProcessor, Qwen3VLVideoProcessor)

    seed(3)
    tokenizer = qwen_tokenizer()
    ids = {t: tokenizer.convert_tokens_to_ids(t) for t in QWEN_SPECIAL}
    config = Qwen3VLConfig(
        text_config={"vocab_size": len(tokenizer), "hidden_size": 32, "intermediate_size": 64,
                     "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8,
                     "max_position_embeddings": 4096, "pad_token_id": ids["<|endoftext|>"],
                     "rope_parameters": {"rope_type": "default", "rope_theta": 5000000.0,
                                         "mrope_section": [2, 1, 1], "mrope_interleaved": True}},
        vision_config={"depth": 2, "hidden_size": 32, "intermediate_size": 64, "num_heads": 4,
                       "out_hidden_size": 32, "patch_size": 16, "spatial_merge_size": 2,
                       "temporal_patch_size": 2, "num_position_embeddings": 64, "deepstack_visual_indexes": [0]},
        image_token_id=ids["<|image_pad|>"], video_token_id=ids["<|video_pad|>"],
        vision_start_token_id=ids["<|vision_start|>"], vision_end_token_id=ids["<|vision_end|>"])
    model = Qwen3VLForConditionalGeneration(config)
    # Random weights answer noise, never JSON: the generation settings bias greedy decoding
    # along one answer (each token's bias grows with the run before it), so the real
    # model still runs every step and the real rules parse what it says.
    answer = tokenizer.encode(ANSWER, add_special_tokens=False) + [ids["<|im_end|>"]]
    bias = [[answer[:k + 1], 100.0 * (k + 1)] for k in range(len(answer))]
    model.generation_config = GenerationConfig(eos_token_id=[ids["<|im_end|>"], ids["<|endoftext|>"]],
                                               pad_token_id=ids["<|endoftext|>"], do_sample=False,
                                               sequence_bias=bias)
    model.save_pretrained(folder, safe_serialization=True)
    # a small pixel budget keeps the picture's tokens few
    budget = {"shortest_edge": 64 * 64, "longest_edge": 256 * 256}
    images = Qwen2VLImageProcessor(patch_size=16, merge_size=2, temporal_patch_size=2, size=budget)
    videos = Qwen3VLVideoProcessor(patch_size=16, merge_size=2, temporal_patch_size=2, size=budget)
    Qwen3VLProcessor(image_processor=images, tokenizer=tokenizer, video_processor=videos,
                     chat_template=QWEN_CHAT).save_pretrained(folder)


def make_selection(folder):
    from sam2.build_sam import build_sam2

    seed(4)
    # the shipped small configuration, random weights, saved as the real checkpoints are
    model = build_sam2("configs/sam2.1/sam2.1_hiera_s.yaml", None, device="cpu")
    # Random masks sit near the threshold and random quality guesses near one half, so
    # object finding would keep nothing: the mask heads' last layers are scaled up and
    # the quality head's last bias raised, so that what it finds passes its filters.
    with torch.no_grad():
        decoder = model.sam_mask_decoder
        decoder.iou_prediction_head.layers[-1].bias.fill_(5.0)
        for mlp in decoder.output_hypernetworks_mlps:
            mlp.layers[-1].weight.mul_(100.0)
            mlp.layers[-1].bias.mul_(100.0)
    torch.save({"model": model.state_dict()}, os.path.join(folder, "sam2.1_hiera_small.pt"))


class FourierUnit(torch.nn.Module):
    """A convolution over the picture's spectrum: every pixel sees the whole picture, as in the fill network."""

    def __init__(self, channels):
        super().__init__()
        self.conv = torch.nn.Conv2d(2 * channels, 2 * channels, 1)

    def forward(self, x):
        h, w = x.shape[-2], x.shape[-1]
        spectrum = torch.fft.rfft2(x, norm="ortho")
        both = torch.cat([spectrum.real, spectrum.imag], dim=1)
        both = torch.relu(self.conv(both))
        real, imag = torch.chunk(both, 2, dim=1)
        return torch.fft.irfft2(torch.complex(real, imag), s=(h, w), norm="ortho")


class Fill(torch.nn.Module):
    """A tiny fill network with the real one's contract: (picture 0..1, hole 0/1) -> picture 0..1."""

    def __init__(self):
        super().__init__()
        self.down = torch.nn.Sequential(torch.nn.Conv2d(4, 8, 3, padding=1), torch.nn.ReLU(),
                                        torch.nn.Conv2d(8, 16, 4, stride=2, padding=1), torch.nn.ReLU(),
                                        torch.nn.Conv2d(16, 16, 4, stride=2, padding=1), torch.nn.ReLU(),
                                        torch.nn.Conv2d(16, 16, 4, stride=2, padding=1), torch.nn.ReLU())
        self.spectral = FourierUnit(16)
        self.up = torch.nn.Sequential(torch.nn.ConvTranspose2d(16, 16, 4, stride=2, padding=1), torch.nn.ReLU(),
                                      torch.nn.ConvTranspose2d(16, 8, 4, stride=2, padding=1), torch.nn.ReLU(),
                                      torch.nn.ConvTranspose2d(8, 8, 4, stride=2, padding=1), torch.nn.ReLU(),
                                      torch.nn.Conv2d(8, 3, 3, padding=1))

    def forward(self, image, mask):
        kept = image * (1 - mask)
        x = self.down(torch.cat([kept, mask], dim=1))
        x = x + self.spectral(x)
        painted = torch.sigmoid(self.up(x))
        return kept + painted * mask


def make_fill(folder):
    seed(5)
    torch.jit.script(Fill().eval()).save(os.path.join(folder, "big-lama.pt"))


MAKERS = {"wan2.2-ti2v-5b": make_video, "z-image-turbo": make_picture, "qwen3-vl-4b": make_understanding,
          "sam2.1-small": make_selection, "big-lama": make_fill}


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def write_manifest(folder, ident):
    """model.json as an install writes it: the files with their sizes and checksums."""
    files = []
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            path = os.path.join(root, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            if rel != "model.json":
                files.append({"path": rel, "size": os.path.getsize(path), "sha256": sha256(path)})
    manifest = {"id": ident, "repo": REPOS[ident], "revision": "tiny", "installedAt": "2026-01-01T00:00:00Z",
                "files": sorted(files, key=lambda f: f["path"])}
    with open(os.path.join(folder, "model.json"), "w") as f:
        json.dump(manifest, f, indent=2)


def stamp():
    h = hashlib.sha256()
    with open(__file__, "rb") as f:
        h.update(f.read())
    for name in PACKAGES:
        h.update(f"{name}=={importlib.metadata.version(name)}\n".encode())
    return h.hexdigest()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make-tiny-models.py MODELS_DIR")
    models = os.path.abspath(sys.argv[1])
    os.makedirs(models, exist_ok=True)
    # tests started together make them once; the others wait and find them made
    lock = open(os.path.join(models, ".lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    want = stamp()
    stamp_path = os.path.join(models, STAMP)
    try:
        with open(stamp_path) as f:
            if f.read().strip() == want:
                return
    except OSError:
        pass
    if os.path.exists(stamp_path):
        os.remove(stamp_path)
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    for ident in IDS:
        folder = os.path.join(models, ident)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        MAKERS[ident](folder)
        write_manifest(folder, ident)
    with open(stamp_path, "w") as f:
        f.write(want + "\n")


if __name__ == "__main__":
    main()
