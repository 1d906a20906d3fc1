"""Vossel bridge server of the Chatterbox family: Chatterbox Turbo and Chatterbox Multilingual."""

import os
import sys

# Started with -I, which keeps this folder off the import path; the shared module lives here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vossel_bridge as vb  # noqa: E402


class Turbo(vb.Model):
    id = "chatterbox-turbo"
    name = "Chatterbox Turbo"
    # Turbo drifts past about 350 characters and stops at 1000 speech tokens (about 40 s).
    max_chars = 300
    # The library asserts on a prompt of 5 s or less.
    min_reference_seconds = 5.0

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
    max_chars = 300

    def check(self, args):
        if args.language is not None and args.language not in self.languages():
            raise vb.Rejection(400, f'This model does not speak the language "{args.language}". '
                                    f"It takes: {', '.join(sorted(self.languages()))}.")

    @staticmethod
    def languages():
        from chatterbox.mtl_tts import SUPPORTED_LANGUAGES

        return SUPPORTED_LANGUAGES

    def load(self, folder, device):
        from chatterbox.mtl_tts import ChatterboxMultilingualTTS

        return ChatterboxMultilingualTTS.from_local(folder, device)

    def speak(self, engine, text, args, reference):
        options = {}
        if reference is not None:
            options["audio_prompt_path"] = reference.wav_path()
        return engine.generate(text, language_id=args.language, **options), engine.sr


if __name__ == "__main__":
    vb.serve(vb.Family("chatterbox", [Turbo(), Multilingual()]))
