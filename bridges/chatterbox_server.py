"""Vossel bridge server of the Chatterbox family: Chatterbox Turbo and Chatterbox Multilingual."""

import os
import sys

# Started with -I, which keeps this folder off the import path; the shared module lives here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vossel_bridge as vb  # noqa: E402


class Turbo(vb.Model):
    id = "chatterbox-turbo"
    name = "Chatterbox Turbo"
    # Turbo drifts past about 350 characters (about 23 s) and stops at 1000 speech tokens (about 40 s).
    max_seconds = 20
    # The library asserts on a prompt of 5 s or less.
    min_reference_seconds = 5.0

    def reference_limit(self, args):
        # The library prompts with the first 15 s only (ENC_COND_LEN in tts_turbo.py).
        return 15.0, True

    def load(self, folder, device):
        from chatterbox.tts_turbo import ChatterboxTurboTTS

        return ChatterboxTurboTTS.from_local(folder, device)

    def speak(self, engine, text, args, reference):
        options = {}
        if reference is not None:
            options["audio_prompt_path"] = reference.wav_path()
        return engine.generate(text, **options), engine.sr


class Multilingual(vb.Model):
    id = "chatterbox"
    name = "Chatterbox Multilingual"
    # At most 1000 speech tokens (about 40 s) per call; upstream advises 30 s.
    max_seconds = 20

    def reference_limit(self, args):
        # The library prompts with the first 10 s only (DEC_COND_LEN in mtl_tts.py).
        return 10.0, True

    def check(self, args):
        if args.language is not None and args.language not in self.languages():
            raise vb.Rejection(400, f'This model does not speak the language "{args.language}". '
                                    f"It takes: {', '.join(sorted(self.languages()))}.")

    @staticmethod
    def languages():
        from chatterbox.mtl_tts import SUPPORTED_LANGUAGES

        return SUPPORTED_LANGUAGES

    def load(self, folder, device):
        import chatterbox.models.tokenizers.tokenizer as tokenizer
        from chatterbox.mtl_tts import ChatterboxMultilingualTTS

        # The tokenizer asks the hub for Cangjie5_TC.json with the snapshot folder as its cache
        # folder, which never holds it there; it is in the snapshot itself, where /install put it.
        fetch = tokenizer.hf_hub_download
        tokenizer.hf_hub_download = lambda repo_id, filename, **_: snapshot_file(folder, filename)
        try:
            return ChatterboxMultilingualTTS.from_local(folder, device)
        finally:
            tokenizer.hf_hub_download = fetch

    def speak(self, engine, text, args, reference):
        options = {}
        if reference is not None:
            options["audio_prompt_path"] = reference.wav_path()
        return engine.generate(text, language_id=args.language, **options), engine.sr


def snapshot_file(folder, name):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{name} is not in {folder}")
    return path


if __name__ == "__main__":
    vb.serve(vb.Family("chatterbox", [Turbo(), Multilingual()]))
