"""Vossel bridge server of the qwen3 family: Qwen3-TTS Base and Voice Design, SparkTTS and
Breeze TTS 2. Spark and Breeze run from source folders (VOSSEL_SPARKTTS_SRC, BREEZE_SRC)."""

import os
import sys
from pathlib import Path

# Started with -I, which keeps this folder off the import path; the shared module lives here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vossel_bridge as vb  # noqa: E402

# The languages the Qwen3-TTS 12 Hz models take; anything else raises in the library.
QWEN_LANGUAGES = ["Chinese", "English", "Japanese", "Korean", "German", "French", "Russian", "Portuguese",
                  "Spanish", "Italian"]


def qwen_language(name):
    """The page's name ("English (US)") as the library's ("English"); None lets it detect."""
    if name is None:
        return "Auto"
    base = name.split(" (", 1)[0].strip()
    for language in QWEN_LANGUAGES:
        if language.lower() == base.lower():
            return language
    raise vb.Rejection(400, f'This model does not speak the language "{name}". '
                            f"It takes: {', '.join(QWEN_LANGUAGES)}.")


def qwen_token_limit(text):
    # The model can run on after a short text; 12.5 codec frames a second leave room for slow speech.
    return min(2048, 125 + 4 * len(text))


def load_qwen(folder, device):
    import torch
    from qwen_tts import Qwen3TTSModel

    if device == "cuda":
        return Qwen3TTSModel.from_pretrained(folder, device_map="cuda:0", dtype=torch.bfloat16)
    return Qwen3TTSModel.from_pretrained(folder, device_map="cpu", dtype=torch.float32)


class QwenBase(vb.Model):
    id = "qwen3-base"
    name = "Qwen3-TTS Base"
    max_chars = 600

    def check(self, args):
        self.needs(args, "ref_audio_path", "a reference recording")
        self.needs(args, "ref_text", "the transcript of the reference recording")
        qwen_language(args.language)

    def load(self, folder, device):
        return load_qwen(folder, device)

    def speak(self, engine, text, args, reference):
        wavs, rate = engine.generate_voice_clone(
            text=text, language=qwen_language(args.language),
            ref_audio=(reference.samples, reference.sample_rate), ref_text=args.ref_text,
            max_new_tokens=qwen_token_limit(text))
        return wavs[0], rate


class QwenVoiceDesign(vb.Model):
    id = "qwen3-voice-design"
    name = "Voice Design"
    max_chars = 600

    def check(self, args):
        self.needs(args, "voice_design_prompt", "a description of the voice")
        qwen_language(args.language)

    def load(self, folder, device):
        return load_qwen(folder, device)

    def speak(self, engine, text, args, reference):
        wavs, rate = engine.generate_voice_design(
            text=text, instruct=args.voice_design_prompt, language=qwen_language(args.language),
            max_new_tokens=qwen_token_limit(text))
        return wavs[0], rate


def source_folder(variable, marker):
    """The vendor source folder named by `variable`, put on the import path."""
    folder = os.environ.get(variable, "")
    if not folder or not os.path.isfile(os.path.join(folder, marker)):
        shown = folder or f"(the variable {variable} is not set)"
        raise vb.Rejection(503, f"This model needs its source folder, which was not found: {shown}")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return folder


class Spark(vb.Model):
    id = "spark"
    name = "SparkTTS"
    # 3000 semantic tokens (about 60 s) per call, and long texts fall silent after about 30 s.
    max_chars = 250

    def check(self, args):
        source_folder("VOSSEL_SPARKTTS_SRC", os.path.join("cli", "SparkTTS.py"))
        self.needs(args, "ref_audio_path", "a reference recording")

    def load(self, folder, device):
        import torch

        source_folder("VOSSEL_SPARKTTS_SRC", os.path.join("cli", "SparkTTS.py"))
        from cli.SparkTTS import SparkTTS

        return SparkTTS(Path(folder), torch.device("cuda:0" if device == "cuda" else "cpu"))

    def speak(self, engine, text, args, reference):
        audio = engine.inference(text, prompt_speech_path=reference.wav_path(), prompt_text=args.ref_text)
        return audio, getattr(engine, "sample_rate", 16000)


class Breeze(vb.Model):
    id = "breeze-tts-2"
    name = "Breeze TTS 2"
    # The runtime's 750 codec tokens hold about 60 s of speech.
    max_chars = 500

    def check(self, args):
        source_folder("BREEZE_SRC", os.path.join("breeze_infer", "runtime.py"))
        if args.ref_audio_path is not None:
            self.needs(args, "ref_text", "the transcript of the reference recording")

    def load(self, folder, device):
        source_folder("BREEZE_SRC", os.path.join("breeze_infer", "runtime.py"))
        os.environ["BREEZE_DEVICE"] = "cuda:0" if device == "cuda" else "cpu"
        from breeze_infer.runtime import load_runtime, resolve_device, update_generation_config_for_breeze

        tokenizer, model, audio_tokenizer = load_runtime(Path(folder), device=resolve_device(),
                                                         attn_implementation="eager", dtype=None)
        update_generation_config_for_breeze(model)
        return tokenizer, model, audio_tokenizer

    def speak(self, engine, text, args, reference):
        from breeze_infer.templates import get_template, prepare_inputs, select_template_name

        tokenizer, model, audio_tokenizer = engine
        request = {"text": text, "speaker": "S0"}
        # One instruction per request: with a reference it directs delivery, without one it
        # describes the voice.
        if reference is not None:
            instruction = args.style_instruction
            request["ref_audio_path"] = reference.wav_path()
            request["ref_text"] = args.ref_text
        else:
            instruction = args.voice_design_prompt or args.style_instruction
        if instruction:
            request["instruction"] = instruction
        # Upstream advises 4 for design and direction; the plain and clone templates take only 1.
        inputs = prepare_inputs(tokenizer, audio_tokenizer, model, [request],
                                get_template(select_template_name(request)),
                                guidance_scale=4.0 if instruction else 1.0,
                                guidance_scale_ref=None, guidance_scale_ins=None)
        audio = model.generate(**inputs, output_audio=True, audio_tokenizer=audio_tokenizer,
                               repetition_penalty=1.1)[0]
        return audio, model.config.codec_config.sampling_rate


if __name__ == "__main__":
    vb.serve(vb.Family("qwen3", [QwenBase(), QwenVoiceDesign(), Spark(), Breeze()]))
