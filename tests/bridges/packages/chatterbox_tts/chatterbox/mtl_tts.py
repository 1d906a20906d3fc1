from pathlib import Path

import perth

from ._standin import Tensor, cut_short, need_file, offline, read_audio, record, tone
from .models.tokenizers import MTLTokenizer

SUPPORTED_LANGUAGES = {code: code for code in
                       "ar da de el en es fi fr he hi it ja ko ms nl no pl pt ru sv sw tr zh".split()}
MAX_SECONDS = 40  # 1000 speech tokens


class ChatterboxMultilingualTTS:
    def __init__(self, tokenizer, device):
        self.sr = 24000
        self.tokenizer = tokenizer
        self.device = device
        self.watermarker = perth.PerthImplicitWatermarker()

    @classmethod
    def from_local(cls, ckpt_dir, device):
        ckpt_dir = Path(ckpt_dir)
        for name in ("ve.pt", "t3_mtl23ls_v2.safetensors", "s3gen.pt"):
            need_file(ckpt_dir, name)
        tokenizer = MTLTokenizer(str(ckpt_dir / "grapheme_mtl_merged_expanded_v1.json"))
        record(model="chatterbox", call="from_local", folder=str(ckpt_dir), device=device, offline=offline())
        return cls(tokenizer, device)

    def generate(self, text, language_id, audio_prompt_path=None, exaggeration=0.5, cfg_weight=0.5,
                 temperature=0.8, repetition_penalty=2.0, min_p=0.05, top_p=1.0):
        if language_id and language_id.lower() not in SUPPORTED_LANGUAGES:
            raise ValueError(f"Unsupported language_id '{language_id}'")
        seconds = read_audio(audio_prompt_path) if audio_prompt_path else None
        tokens = self.tokenizer.encode(text, language_id=language_id.lower() if language_id else None)
        record(model="chatterbox", call="generate", text=text, language_id=language_id,
               audio_prompt_path=audio_prompt_path, ref_seconds=seconds, tokens=tokens, cut=cut_short(text, MAX_SECONDS), offline=offline())
        wav = self.watermarker.apply_watermark(tone(text, self.sr), sample_rate=self.sr)
        return Tensor(wav[None, :])
