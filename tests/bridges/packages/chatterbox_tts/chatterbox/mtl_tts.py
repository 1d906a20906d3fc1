from ._standin import Tensor, need_file, read_audio, record, tone

SUPPORTED_LANGUAGES = {code: code for code in
                       "ar da de el en es fi fr he hi it ja ko ms nl no pl pt ru sv sw tr zh".split()}


class ChatterboxMultilingualTTS:
    sr = 24000

    def __init__(self, device):
        self.device = device

    @classmethod
    def from_local(cls, ckpt_dir, device):
        for name in ("ve.pt", "t3_mtl23ls_v2.safetensors", "s3gen.pt", "grapheme_mtl_merged_expanded_v1.json"):
            need_file(ckpt_dir, name)
        record(model="chatterbox", call="from_local", folder=str(ckpt_dir), device=device)
        return cls(device)

    def generate(self, text, language_id, audio_prompt_path=None, exaggeration=0.5, cfg_weight=0.5,
                 temperature=0.8, repetition_penalty=2.0, min_p=0.05, top_p=1.0):
        if language_id and language_id.lower() not in SUPPORTED_LANGUAGES:
            raise ValueError(f"Unsupported language_id '{language_id}'")
        if audio_prompt_path is not None:
            read_audio(audio_prompt_path)
        record(model="chatterbox", call="generate", text=text, language_id=language_id,
               audio_prompt_path=audio_prompt_path)
        return Tensor(tone(text, self.sr)[None, :])
