"""Vossel bridge server of the qwen3 family: Qwen3-TTS Base and Voice Design, SparkTTS and
Breeze TTS 2. Spark and Breeze run from source folders (VOSSEL_SPARKTTS_SRC, BREEZE_SRC), which
/install fetches at their pinned commits when they are not shipped."""

import inspect
import os
import sys
from pathlib import Path

# Started with -I, which keeps this folder off the import path; the shared module lives here.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import vossel_bridge as vb  # noqa: E402
import vossel_sources  # noqa: E402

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


# Qwen3-TTS, Spark-TTS (given a transcript) and Breeze TTS 2 put every frame of the reference in
# the prompt, whatever its length, and a transcript must match the whole clip, so a longer one is
# refused rather than cut: 20 s, where OmniVoice stops taking the whole of a reference, leaves
# room for the speech in each model's sequence.
REFERENCE_SECONDS = 20


def qwen_token_limit(text):
    # The model can run on after a short text; 12.5 codec frames a second leave room for slow speech.
    return min(2048, 125 + 4 * len(text))


def cuda_dtype(torch):
    """bfloat16 where the GPU has it; older GPUs (before Ampere) get float16. Without the
    argument torch also says yes for a GPU that only emulates bfloat16, slowly."""
    return torch.bfloat16 if torch.cuda.is_bf16_supported(including_emulation=False) else torch.float16


def load_qwen(folder, device):
    import torch
    from qwen_tts import Qwen3TTSModel

    if device == "cuda":
        return Qwen3TTSModel.from_pretrained(folder, device_map="cuda:0", dtype=cuda_dtype(torch))
    return Qwen3TTSModel.from_pretrained(folder, device_map="cpu", dtype=torch.float32)


class QwenBase(vb.Model):
    id = "qwen3-base"
    name = "Qwen3-TTS Base"
    # 2048 codec tokens (about 160 s) per call at most.
    max_seconds = 40

    def check(self, args):
        self.needs(args, "ref_audio_path", "a reference recording")
        self.needs(args, "ref_text", "the transcript of the reference recording")
        qwen_language(args.language)

    def reference_limit(self, args):
        return REFERENCE_SECONDS, False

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
    max_seconds = 40
    uses_reference = False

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


class SourceModel(vb.Model):
    """A model whose code comes from a source folder: shipped, or fetched by /install."""

    source = ""      # its name in sources.json and below vendor/
    variable = ""    # the environment variable naming its folder
    marker = ""      # a file every copy of the source holds

    def source_folder(self):
        """The folder, checked and put on the import path."""
        folder = os.environ.get(self.variable, "")
        if not folder:
            raise vb.Rejection(503, f"This model needs its source folder, which was not found: "
                                    f"(the variable {self.variable} is not set)")
        try:
            ready = vossel_sources.usable(folder, vossel_sources.pins(self.source), self.marker)
        except vossel_sources.SourceError as error:
            raise vb.Rejection(503, f"{error} Download the model again.") from None
        if not ready:
            raise vb.Rejection(503, f"This model needs its source folder, which was not found: {folder}. "
                                    "Download the model again.")
        if folder not in sys.path:
            sys.path.insert(0, folder)
        return folder

    def before_download(self):
        folder = os.environ.get(self.variable, "")
        if not folder:
            raise vb.Rejection(500, f"The variable {self.variable} is not set, so the source has no folder.")
        pin = vossel_sources.pins(self.source)
        try:
            if vossel_sources.usable(folder, pin, self.marker):
                return
        except vossel_sources.SourceError:
            pass  # fetched before but damaged: fetched again
        yield vb.progress_line("fetching", None, f"Fetching the {pin['name']} source at commit {pin['commit'][:12]}")
        try:
            for done, total in vossel_sources.fetch(folder, pin):
                yield vb.progress_line("fetching", None, f"Fetching the {pin['name']} source: {done} of {total} files")
        except vossel_sources.SourceError as error:
            raise vb.Rejection(500, str(error)) from None
        yield vb.progress_line("fetching", None, f"The {pin['name']} source is ready")


class Spark(SourceModel):
    id = "spark"
    name = "SparkTTS"
    # 3000 semantic tokens (about 60 s) per call, and long texts fall silent after about 30 s.
    max_seconds = 16
    source = "spark-tts"
    variable = "VOSSEL_SPARKTTS_SRC"
    marker = os.path.join("cli", "SparkTTS.py")

    def check(self, args):
        self.source_folder()
        self.needs(args, "ref_audio_path", "a reference recording")

    def reference_limit(self, args):
        # Without a transcript only the reference's first seconds make the voice (get_ref_clip).
        return REFERENCE_SECONDS, args.ref_text is None

    def load(self, folder, device):
        import torch

        self.source_folder()
        from cli.SparkTTS import SparkTTS

        return SparkTTS(Path(folder), torch.device("cuda:0" if device == "cuda" else "cpu"))

    def speak(self, engine, text, args, reference):
        audio = engine.inference(text, prompt_speech_path=reference.wav_path(), prompt_text=args.ref_text)
        return audio, getattr(engine, "sample_rate", 16000)


def accepted(function, options):
    """The members of `options` that `function` takes: the pinned runtime picks its own dtype,
    later ones take it as an argument."""
    parameters = inspect.signature(function).parameters
    if any(parameter.kind is inspect.Parameter.VAR_KEYWORD for parameter in parameters.values()):
        return dict(options)
    return {key: value for key, value in options.items() if key in parameters}


NO_CUDA = ("Breeze TTS 2 needs an NVIDIA GPU with CUDA, and this computer has none that Vossel can use "
           "(on the processor its 3 billion parameters would take about 12 GB of memory).")


class Breeze(SourceModel):
    id = "breeze-tts-2"
    name = "Breeze TTS 2"
    # The runtime's 750 codec tokens hold about 60 s of speech.
    max_seconds = 30
    source = "breeze-tts"
    variable = "BREEZE_SRC"
    marker = os.path.join("breeze_infer", "runtime.py")

    def check(self, args):
        if vb.torch_device() != "cuda":
            raise vb.Rejection(503, NO_CUDA)
        self.source_folder()
        if args.ref_audio_path is not None:
            self.needs(args, "ref_text", "the transcript of the reference recording")

    def reference_limit(self, args):
        return REFERENCE_SECONDS, False

    def before_download(self):
        if vb.torch_device() != "cuda":
            raise vb.Rejection(503, NO_CUDA + " Its source and weights were not downloaded.")
        yield from super().before_download()

    def load(self, folder, device):
        import torch

        self.source_folder()
        from breeze_infer.runtime import load_runtime, update_generation_config_for_breeze

        options = {"device": "cuda:0", "attn_implementation": "eager", "dtype": cuda_dtype(torch)}
        tokenizer, model, audio_tokenizer = load_runtime(Path(folder), **accepted(load_runtime, options))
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
