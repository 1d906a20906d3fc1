from ._standin import Tensor, need_file, read_audio, record, tone


class ChatterboxTurboTTS:
    sr = 24000

    def __init__(self, folder, device):
        self.folder = folder
        self.device = device

    @classmethod
    def from_local(cls, ckpt_dir, device):
        for name in ("ve.safetensors", "t3_turbo_v1.safetensors", "s3gen_meanflow.safetensors"):
            need_file(ckpt_dir, name)
        record(model="chatterbox-turbo", call="from_local", folder=str(ckpt_dir), device=device)
        return cls(ckpt_dir, device)

    def generate(self, text, repetition_penalty=1.2, min_p=0.0, top_p=0.95, audio_prompt_path=None,
                 exaggeration=0.0, cfg_weight=0.0, temperature=0.8, top_k=1000, norm_loudness=True):
        if audio_prompt_path is not None:
            seconds = read_audio(audio_prompt_path)
            assert seconds > 5.0, "Audio prompt must be longer than 5 seconds!"
        else:
            need_file(self.folder, "conds.pt")
        record(model="chatterbox-turbo", call="generate", text=text, audio_prompt_path=audio_prompt_path)
        return Tensor(tone(text, self.sr)[None, :])
