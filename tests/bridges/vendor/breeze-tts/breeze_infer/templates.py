"""Stand-in for Breeze TTS's breeze_infer/templates.py at the pinned commit (daa6cb2)."""

from ._standin import read_audio


def select_template_name(request):
    has_ref = bool(request.get("ref_audio_path"))
    if has_ref != bool(request.get("ref_text")):
        raise ValueError("ref_audio_path and ref_text must be provided together")
    instruction = request.get("instruction")
    has_instruction = isinstance(instruction, str) and bool(instruction.strip())
    if has_ref:
        return "ref_edit_tata" if has_instruction else "ref_clone_tata"
    return "tts_instruction" if has_instruction else "tts_plain"


class TemplateSpec:
    def __init__(self, name):
        self.name = name


def get_template(name):
    return TemplateSpec(name)


def prepare_inputs(tokenizer, audio_tokenizer, model, requests, template, *, guidance_scale, guidance_scale_ref,
                   guidance_scale_ins):
    if template.name in ("ref_clone_tata", "tts_plain") and guidance_scale != 1.0:
        raise ValueError(f"Template '{template.name}' does not define a negative prompt but cfg_scale={guidance_scale}")
    for request in requests:
        if "ref_audio_path" in request:
            read_audio(request["ref_audio_path"])
    return {"requests": requests, "template": template.name, "guidance_scale": guidance_scale}
