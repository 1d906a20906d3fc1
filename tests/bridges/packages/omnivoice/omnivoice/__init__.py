"""Stand-in for omnivoice 0.2.1."""

from ._standin import need_file, offline, read_audio, record, tone


class OmniVoice:
    sampling_rate = 24000

    @classmethod
    def from_pretrained(cls, name_or_path, device_map=None, dtype=None, load_asr=True, **kwargs):
        need_file(name_or_path, "model.safetensors")
        record(model="omnivoice", call="from_pretrained", folder=str(name_or_path), device_map=device_map,
               dtype=repr(dtype), load_asr=load_asr, offline=offline())
        return cls()

    def generate(self, text, language=None, ref_text=None, ref_audio=None, voice_clone_prompt=None, instruct=None,
                 duration=None, speed=None, generation_config=None, normalize_text=False, **config_fields):
        if ref_audio is not None:
            if ref_text is None:
                raise RuntimeError("would download openai/whisper-large-v3-turbo to transcribe the reference")
            read_audio(ref_audio)
        record(model="omnivoice", call="generate", text=text, language=language, ref_text=ref_text,
               ref_audio=ref_audio, speed=speed, offline=offline())
        return [tone(text, self.sampling_rate)]
