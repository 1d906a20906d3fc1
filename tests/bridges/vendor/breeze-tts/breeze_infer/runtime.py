"""Stand-in for Breeze TTS's breeze_infer/runtime.py."""

import os
from types import SimpleNamespace

from ._standin import Tensor, cut_short, offline, record, tone

MAX_SECONDS = 60  # 750 codec tokens


def resolve_device():
    return os.environ.get("BREEZE_DEVICE", "cpu")


class BreezeModel:
    def __init__(self):
        self.config = SimpleNamespace(codec_config=SimpleNamespace(sampling_rate=24000))
        self.generation_config = SimpleNamespace()
        self.depth_decoder = SimpleNamespace(generation_config=SimpleNamespace())

    def generate(self, output_audio=False, audio_tokenizer=None, repetition_penalty=1.0, **inputs):
        assert output_audio and audio_tokenizer is not None
        request = inputs["requests"][0]
        record(model="breeze-tts-2", call="generate", template=inputs["template"], text=request["text"],
               instruction=request.get("instruction"), ref_text=request.get("ref_text"),
               guidance_scale=inputs["guidance_scale"], cut=cut_short(request["text"], MAX_SECONDS))
        return [Tensor(tone(request["text"], 24000))]


def load_runtime(ckpt_dir, *, device, attn_implementation, dtype=None):
    import torch

    if device.startswith("cuda"):
        torch.cuda.set_device(device)
    if dtype is None:  # as upstream: bfloat16 on any GPU
        dtype = torch.float32 if device == "cpu" else torch.bfloat16
    if not (ckpt_dir / "audio_tokenizer").is_dir():
        raise FileNotFoundError(f"{ckpt_dir}/audio_tokenizer is missing")
    record(model="breeze-tts-2", call="load_runtime", folder=str(ckpt_dir), device=str(device), dtype=repr(dtype),
           offline=offline())
    return object(), BreezeModel(), object()


def update_generation_config_for_breeze(model, generation_config=None):
    vars(model.depth_decoder.generation_config).update({"_from_model_config": False, "top_k": 50})
    vars(model.generation_config).update(generation_config or {"max_new_tokens": 750})


def set_all_seeds(seed):
    pass
