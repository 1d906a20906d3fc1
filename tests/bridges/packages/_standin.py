"""Shared by the stand-in models: a short tone per text and a log of every call (VOSSEL_FAKE_CALLS)."""

import json
import os
import unicodedata

import numpy as np
import soundfile as sf


# A text the stand-ins make no sound for, as a real model sometimes does.
SILENT_TEXT = "Say nothing."


def tone(text, sample_rate):
    """0.1 s plus 10 ms per character of a quiet 220 Hz tone; nothing for SILENT_TEXT."""
    count = 0 if text == SILENT_TEXT else int(sample_rate * (0.1 + 0.01 * len(text)))
    return (0.3 * np.sin(2 * np.pi * 220 * np.arange(count) / sample_rate)).astype(np.float32)


def speech_seconds(text):
    """How long a speaker takes over `text`: CJK at 4.5 characters a second, others at 15."""
    wide = sum(1 for char in text if unicodedata.east_asian_width(char) in "WF")
    return wide / 4.5 + (len(text) - wide) / 15


def cut_short(text, cap_seconds):
    """Whether the model's output cap ends the speech for `text` before its end; the real models
    then stop silently."""
    return speech_seconds(text) > cap_seconds


def offline():
    """The hub's offline flag as the libraries see it at this moment."""
    import huggingface_hub.constants

    return bool(huggingface_hub.constants.HF_HUB_OFFLINE)


def record(**fields):
    log = os.environ.get("VOSSEL_FAKE_CALLS")
    if log:
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps(fields) + "\n")


def need_file(folder, name):
    if not os.path.isfile(os.path.join(folder, name)):
        raise FileNotFoundError(f"{name} is missing in {folder}")


def read_audio(path):
    """As the libraries do: decode a file by path and report its length."""
    data, rate = sf.read(path)
    return len(data) / rate


class Tensor:
    """Enough of a torch tensor for the scripts' conversion to samples."""

    def __init__(self, array):
        self._array = np.asarray(array)

    def detach(self):
        return self

    def cpu(self):
        return self

    def float(self):
        return Tensor(self._array.astype(np.float32))

    def numpy(self):
        return self._array
