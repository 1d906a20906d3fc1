"""Stand-in for Spark-TTS's cli/SparkTTS.py."""

import os

from ._standin import cut_short, need_file, offline, read_audio, record, tone

# 3000 semantic tokens hold about 60 s, but the model falls silent after about 30 s.
MAX_SECONDS = 30


class SparkTTS:
    def __init__(self, model_dir, device=None):
        for name in ("config.yaml", os.path.join("BiCodec", "model.safetensors"), os.path.join("LLM", "config.json")):
            need_file(model_dir, name)
        assert hasattr(device, "type"), "device must be a torch.device"
        self.sample_rate = 16000
        record(model="spark", call="SparkTTS", folder=str(model_dir), device=str(device), source=__file__,
               offline=offline())

    def inference(self, text, prompt_speech_path=None, prompt_text=None, gender=None, pitch=None, speed=None,
                  temperature=0.8, top_k=50, top_p=0.95):
        seconds = read_audio(prompt_speech_path) if prompt_speech_path is not None else None
        record(model="spark", call="inference", text=text, prompt_speech_path=str(prompt_speech_path),
               prompt_text=prompt_text, ref_seconds=seconds, cut=cut_short(text, MAX_SECONDS))
        return tone(text, self.sample_rate)
