"""Requests: the members of a /generate or /install body, checked before anything is done with
them, and the refusal every module raises."""

import json
import math

class Rejection(Exception):
    """A request the server refuses; `detail` is shown to the user unchanged."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail



def describe(error):
    text = str(error).strip()
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


class GenerateArgs:
    """The members of a /generate or /install body, checked for type."""

    def __init__(self, body, with_text):
        if not isinstance(body, dict):
            raise Rejection(400, "The request body must be a JSON object.")
        self.model_id = _text(body, "modelID", required=True)
        self.repo_id = _text(body, "repoID", required=True)
        revision = _text(body, "revision")
        self.revision = "main" if revision is None else revision
        self.allow_patterns = _text_list(body, "allowPatterns")
        if not with_text:
            return
        self.text = _text(body, "text", required=True)
        if not self.text.strip():
            raise Rejection(400, "The request has no text to speak.")
        self.language = _optional(body, "language")
        self.ref_audio_path = _optional(body, "refAudioPath")
        self.ref_text = _optional(body, "refText")
        self.voice_design_prompt = _optional(body, "voiceDesignPrompt")
        self.style_instruction = _optional(body, "styleInstruction")
        self.speed = _number(body, "speed")


def _text(body, key, required=False):
    if key not in body or body[key] is None:
        if required:
            raise Rejection(400, f'The request has no "{key}".')
        return None
    value = body[key]
    if not isinstance(value, str):
        raise Rejection(400, f'"{key}" must be text.')
    _check_unicode(key, value)
    return value


def _check_unicode(key, value):
    # JSON may carry a lone surrogate ("\ud800"), which no reply, path or model can encode.
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise Rejection(400, f'"{key}" holds text that is not valid Unicode.') from None


def _optional(body, key):
    """Optional text; blank counts as absent."""
    value = _text(body, key)
    if value is None or not value.strip():
        return None
    return value.strip()


def _text_list(body, key):
    value = body.get(key)
    if value is None:
        return []
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise Rejection(400, f'"{key}" must be a list of texts.')
    for item in value:
        _check_unicode(key, item)
    return value


def _number(body, key):
    value = body.get(key)
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise Rejection(400, f'"{key}" must be a number or null.')
    try:
        number = float(value)  # an integer of hundreds of digits overflows here
    except OverflowError:
        number = math.inf
    if not math.isfinite(number):
        raise Rejection(400, f'"{key}" must be a number or null.')
    return number


def parse_body(raw, with_text):
    try:
        body = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise Rejection(400, f"The request body is not JSON: {error}") from None
    except RecursionError:
        raise Rejection(400, "The request body is nested too deeply.") from None
    return GenerateArgs(body, with_text)
