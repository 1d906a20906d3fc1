"""Stand-in for Breeze TTS's breeze_infer/runtime.py at the pinned commit (daa6cb2), whose
load_runtime has no dtype and loads bfloat16. FAKE_BREEZE_DTYPE=1 gives the later signature
with `dtype` (as on the MPS line, ab71035)."""

import os
from types import SimpleNamespace

from ._standin import Tensor, cut_short, offline, record, tone

MAX_SECONDS = 60  # 750 codec tokens


def resolve_device(explicit_device=None):
    return explicit_device or "cpu"


class BreezeModel:
    def __init__(self):
        self.config = SimpleNamespace(codec_config=SimpleNamespace(sampling_rate=24000))
        self.generation_config = SimpleNamespace()
        self.depth_decoder = SimpleNamespace(generation_config=SimpleNamespace())

    def generate(self, input_ids=None, input_values=None, input_values_cutoffs=None, generation_config=None,
                 logits_processor=None, stopping_criteria=None, synced_gpus=None, streamer=None,
                 output_audio=False, audio_tokenizer=None, **kwargs):
        if output_audio and audio_tokenizer is None:
            raise ValueError("audio_tokenizer is required when output_audio=True for Breeze.")
        request = kwargs["requests"][0]
        record(model="breeze-tts-2", call="generate", template=kwargs["template"], text=request["text"],
               instruction=request.get("instruction"), ref_text=request.get("ref_text"),
               guidance_scale=kwargs["guidance_scale"], repetition_penalty=kwargs.get("repetition_penalty"),
               cut=cut_short(request["text"], MAX_SECONDS))
        return [Tensor(tone(request["text"], 24000))]


def _load(ckpt_dir, device, attn_implementation, dtype):
    import torch

    if device.startswith("cuda"):
        torch.cuda.set_device(device)
    if not (ckpt_dir / "audio_tokenizer").is_dir():
        raise FileNotFoundError(f"{ckpt_dir}/audio_tokenizer is missing")
    record(model="breeze-tts-2", call="load_runtime", folder=str(ckpt_dir), device=str(device), dtype=repr(dtype),
           offline=offline())
    return object(), BreezeModel(), object()


if os.environ.get("FAKE_BREEZE_DTYPE") == "1":
    def load_runtime(ckpt_dir, *, device, attn_implementation, dtype=None):
        import torch

        if dtype is None:
            dtype = torch.float32 if device == "cpu" else torch.bfloat16
        return _load(ckpt_dir, device, attn_implementation, dtype)
else:
    def load_runtime(ckpt_dir, *, device, attn_implementation):
        import torch

        return _load(ckpt_dir, device, attn_implementation, torch.bfloat16)


def update_generation_config_for_breeze(model, generation_config=None):
    vars(model.depth_decoder.generation_config).update({"_from_model_config": False, "top_k": 50})
    vars(model.generation_config).update(generation_config or {"max_new_tokens": 750})


def set_all_seeds(seed):
    pass
