"""Stand-in for Breeze TTS's breeze_infer/runtime.py."""

import os
from types import SimpleNamespace

from ._standin import Tensor, record, tone


def resolve_device():
    return os.environ.get("BREEZE_DEVICE", "cpu")


class BreezeModel:
    def __init__(self):
        self.config = SimpleNamespace(codec_config=SimpleNamespace(sampling_rate=24000))
        self.generation_config = SimpleNamespace()

    def generate(self, output_audio=False, audio_tokenizer=None, repetition_penalty=1.0, **inputs):
        assert output_audio and audio_tokenizer is not None
        request = inputs["requests"][0]
        record(model="breeze-tts-2", call="generate", template=inputs["template"], text=request["text"],
               instruction=request.get("instruction"), ref_text=request.get("ref_text"),
               guidance_scale=inputs["guidance_scale"])
        return [Tensor(tone(request["text"], 24000))]


def load_runtime(ckpt_dir, device=None, attn_implementation="eager", dtype=None):
    if not (ckpt_dir / "audio_tokenizer").is_dir():
        raise FileNotFoundError(f"{ckpt_dir}/audio_tokenizer is missing")
    record(model="breeze-tts-2", call="load_runtime", folder=str(ckpt_dir), device=str(device))
    return object(), BreezeModel(), object()


def update_generation_config_for_breeze(model):
    model.generation_config.max_new_tokens = 750


def set_all_seeds(seed):
    pass
