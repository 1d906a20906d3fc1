"""Vossel bridge server of OmniVoice."""

import os
import sys

# Started with -I, which keeps this folder off the import path; the shared module lives here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vossel_bridge as vb  # noqa: E402

MIN_SPEED = 0.5
MAX_SPEED = 2.0
# Names of the page that the library's language table spells otherwise.
LANGUAGE_NAMES = {"Arabic": "Standard Arabic"}
# Used by the library when the model repository holds no audio_tokenizer folder.
AUDIO_TOKENIZER_REPO = "eustlb/higgs-audio-v2-tokenizer"
# The library cuts a reference longer than this itself, but only without a transcript, which the
# cut clip would no longer match; it warns that longer ones harm the result.
REFERENCE_SECONDS = 20


class OmniVoice(vb.Model):
    id = "omnivoice"
    name = "OmniVoice"
    max_seconds = None  # the library cuts long text into 15 s pieces itself

    def check(self, args):
        # Without a transcript the library would fetch and run a Whisper model.
        if args.ref_audio_path is not None:
            self.needs(args, "ref_text", "the transcript of the reference recording")
        if args.speed is not None and not MIN_SPEED <= args.speed <= MAX_SPEED:
            raise vb.Rejection(400, f"This model takes a speed from {MIN_SPEED:g} to {MAX_SPEED:g}, "
                                    f"not {args.speed:g}.")

    def reference_limit(self, args):
        return REFERENCE_SECONDS, False

    def extra_downloads(self, folder):
        if os.path.isdir(os.path.join(folder, "audio_tokenizer")):
            return []
        return [(AUDIO_TOKENIZER_REPO, "main", [])]

    def load(self, folder, device):
        import torch
        from omnivoice import OmniVoice as Engine

        if device == "cuda":
            return Engine.from_pretrained(folder, device_map="cuda:0", dtype=torch.float16, load_asr=False)
        return Engine.from_pretrained(folder, device_map="cpu", dtype=torch.float32, load_asr=False)

    def speak(self, engine, text, args, reference):
        options = {"language": LANGUAGE_NAMES.get(args.language, args.language), "speed": args.speed}
        if reference is not None:
            options["ref_audio"] = reference.wav_path()
            options["ref_text"] = args.ref_text
        return engine.generate(text, **options)[0], engine.sampling_rate


if __name__ == "__main__":
    vb.serve(vb.Family("omnivoice", [OmniVoice()]))
