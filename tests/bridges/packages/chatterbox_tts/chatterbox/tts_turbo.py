from ._standin import Tensor, cut_short, need_file, offline, read_audio, record, tone

MAX_SECONDS = 40  # 1000 speech tokens


class ChatterboxTurboTTS:
    def __init__(self, folder, device):
        self.sr = 24000
        self.folder = folder
        self.device = device

    @classmethod
    def from_local(cls, ckpt_dir, device):
        for name in ("ve.safetensors", "t3_turbo_v1.safetensors", "s3gen_meanflow.safetensors"):
            need_file(ckpt_dir, name)
        record(model="chatterbox-turbo", call="from_local", folder=str(ckpt_dir), device=device, offline=offline())
        return cls(ckpt_dir, device)

    def generate(self, text, repetition_penalty=1.2, min_p=0.0, top_p=0.95, audio_prompt_path=None,
                 exaggeration=0.0, cfg_weight=0.0, temperature=0.8, top_k=1000, norm_loudness=True):
        seconds = None
        if audio_prompt_path:
            seconds = read_audio(audio_prompt_path)
            assert seconds > 5.0, "Audio prompt must be longer than 5 seconds!"
        else:
            need_file(self.folder, "conds.pt")
        record(model="chatterbox-turbo", call="generate", text=text, audio_prompt_path=audio_prompt_path,
               ref_seconds=seconds,
               cut=cut_short(text, MAX_SECONDS), offline=offline())
        # The library squeezes and unsqueezes: what nothing was made of comes back as shape (1, 0).
        return Tensor(tone(text, self.sr)[None, :])
