"""Stand-in for qwen-tts 0.1.1."""

import os

import numpy as np

from ._standin import cut_short, need_file, offline, record, tone

CODEC_FRAMES_PER_SECOND = 12.5

LANGUAGES = ["auto", "chinese", "english", "japanese", "korean", "german", "french", "russian", "portuguese",
             "spanish", "italian"]


class Qwen3TTSModel:
    def __init__(self, folder):
        self.folder = folder
        self.kind = "VoiceDesign" if "VoiceDesign" in folder else "Base"

    @classmethod
    def from_pretrained(cls, path, **kwargs):
        need_file(path, "model.safetensors")
        need_file(path, os.path.join("speech_tokenizer", "config.json"))
        record(model="qwen3", call="from_pretrained", folder=str(path), device_map=kwargs.get("device_map"),
               dtype=repr(kwargs.get("dtype")), offline=offline())
        return cls(str(path))

    @staticmethod
    def _cut(text, gen_kwargs):
        return cut_short(text, gen_kwargs.get("max_new_tokens", 2048) / CODEC_FRAMES_PER_SECOND)

    @staticmethod
    def _check_language(language):
        if language is not None and language.lower() not in LANGUAGES:
            raise ValueError(f"Unsupported languages: {language}")

    def generate_voice_clone(self, text, language=None, ref_audio=None, ref_text=None, x_vector_only_mode=False,
                             voice_clone_prompt=None, non_streaming_mode=False, **gen_kwargs):
        if self.kind != "Base":
            raise ValueError("voice clone needs a Base model")
        self._check_language(language)
        samples, rate = ref_audio
        assert isinstance(samples, np.ndarray) and rate > 0
        if ref_text is None and not x_vector_only_mode:
            raise ValueError("ref_text is required")
        record(model="qwen3-base", call="generate_voice_clone", text=text, language=language, ref_text=ref_text,
               ref_seconds=len(samples) / rate, max_new_tokens=gen_kwargs.get("max_new_tokens"),
               cut=self._cut(text, gen_kwargs))
        return [tone(text, 24000)], 24000

    def generate_voice_design(self, text, instruct, language=None, non_streaming_mode=True, **gen_kwargs):
        if self.kind != "VoiceDesign":
            raise ValueError("voice design needs the VoiceDesign model")
        self._check_language(language)
        record(model="qwen3-voice-design", call="generate_voice_design", text=text, instruct=instruct,
               language=language, max_new_tokens=gen_kwargs.get("max_new_tokens"), cut=self._cut(text, gen_kwargs))
        return [tone(text, 24000)], 24000
