"""The family base: a family script's models (`Model` subclasses) and the `Family` that loads
one at a time and answers /generate offline."""

import gc
import os
import sys
import threading
from contextlib import contextmanager

from .audio import join_audio, mono_samples, wav_reply
from .downloads import cached_snapshot
from .reference import load_reference
from .requests import Rejection, describe
from .text import speaking_seconds, split_text


def torch_device():
    """The device word the application chose: "cuda" or "cpu"."""
    return "cuda" if os.environ.get("VOSSEL_TORCH_DEVICE") == "cuda" else "cpu"


class Model:
    """One model of a family. Subclasses set the class attributes and implement `load` and
    `speak`; `check` refuses a request before anything is loaded."""

    id = ""
    name = ""
    # Longest speech, in seconds (speaking_seconds), that one call is given; well below what the
    # model can make in one call. None: the model splits long text itself.
    max_seconds = None
    min_reference_seconds = 0.0  # a reference must be longer than this
    uses_reference = True        # False: a reference in the request is neither read nor checked

    def reference_limit(self, args):
        """(seconds, trim): the longest reference the model uses, and whether a longer one is cut
        to it (the model would cut it too) or refused (its transcript would no longer match).
        None for seconds: no limit."""
        return None, False

    def check(self, args):
        pass

    def before_download(self):
        """Yields progress lines of what /install does before the weights, and raises Rejection
        when the model cannot be had or cannot run here."""
        return
        yield

    def load(self, folder, device):
        raise NotImplementedError

    def speak(self, engine, text, args, reference):
        """Returns (audio, sample rate) for one chunk of text."""
        raise NotImplementedError

    def extra_downloads(self, folder):
        """Further (repo, revision, patterns) the model needs beside its own repository."""
        return []

    def needs(self, args, member, what):
        if getattr(args, member) is None:
            raise Rejection(400, f"This model needs {what}.")


class Family:
    def __init__(self, bridge_id, models):
        self.id = bridge_id
        self.models = {model.id: model for model in models}
        self._lock = threading.Lock()
        self._engine_key = None
        self._engine = None

    def model(self, model_id):
        model = self.models.get(model_id)
        if model is None:
            raise Rejection(404, f"The {self.id} bridge does not serve the model {model_id}.")
        return model

    def engine(self, model, folder):
        """The loaded model, loading it first; at most one model of the family stays loaded."""
        key = (model.id, folder)
        if self._engine_key != key:
            self._engine = None
            self._engine_key = None
            gc.collect()
            _empty_gpu_cache()
            try:
                self._engine = model.load(folder, torch_device())
            except Rejection:
                raise
            except Exception as error:
                raise Rejection(500, f"The model could not be loaded: {describe(error)}") from None
            self._engine_key = key
        return self._engine

    def generate(self, args):
        model = self.model(args.model_id)
        model.check(args)
        wanted = args.ref_audio_path if model.uses_reference else None
        reference = load_reference(wanted, *model.reference_limit(args)) if wanted else None
        try:
            if reference is not None and reference.seconds <= model.min_reference_seconds:
                raise Rejection(
                    400,
                    f"This model needs a reference recording longer than {model.min_reference_seconds:g} seconds; "
                    f"this one lasts {reference.seconds:.1f} seconds.")
            folder = cached_snapshot(model, args)
            with self._lock, offline():
                engine = self.engine(model, folder)
                chunks = split_text(args.text, model.max_seconds, speaking_seconds)
                if not chunks:  # nothing but punctuation, too long to say as one
                    raise Rejection(400, "The request has no text to speak.")
                parts, rate = [], None
                for chunk in chunks:
                    audio, chunk_rate = _speak(model, engine, chunk, args, reference)
                    if rate is not None and chunk_rate != rate:
                        raise Rejection(500, "The model changed its sample rate between sentences.")
                    if audio.size == 0:
                        where = "this text" if len(chunks) == 1 else f'the part "{chunk}"'
                        raise Rejection(500, f"The model produced no audio for {where}.")
                    rate = chunk_rate
                    parts.append(audio)
            return wav_reply(join_audio(parts, rate), rate)
        finally:
            if reference is not None:
                reference.close()


def _speak(model, engine, chunk, args, reference):
    try:
        audio, rate = model.speak(engine, chunk, args, reference)
    except Rejection:
        raise
    except Exception as error:
        raise Rejection(500, describe(error)) from None
    return mono_samples(audio), int(rate)


_OFFLINE_FLAGS = (("huggingface_hub.constants", "HF_HUB_OFFLINE"), ("transformers.utils.hub", "_is_offline_mode"))


@contextmanager
def offline():
    """No network for the hub while a model loads and speaks: what /install did not fetch is
    missing, never downloaded. The hub reads HF_HUB_OFFLINE once, at import, and transformers
    copies it, so both the variable and the copies already made are set, and put back after."""
    saved = os.environ.get("HF_HUB_OFFLINE")
    os.environ["HF_HUB_OFFLINE"] = "1"
    _set_offline_flags(True)
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("HF_HUB_OFFLINE", None)
        else:
            os.environ["HF_HUB_OFFLINE"] = saved
        _set_offline_flags(saved is not None and saved.upper() in ("1", "ON", "YES", "TRUE"))


def _set_offline_flags(value):
    for module_name, flag in _OFFLINE_FLAGS:
        module = sys.modules.get(module_name)
        if module is not None and hasattr(module, flag):
            setattr(module, flag, value)
    # huggingface_hub 0.x builds each thread's HTTP session once, offline or not.
    http = sys.modules.get("huggingface_hub.utils._http")
    reset = getattr(http, "reset_sessions", None)
    if callable(reset):
        reset()


def _empty_gpu_cache():
    torch = sys.modules.get("torch")
    cuda = getattr(torch, "cuda", None)
    if cuda is not None and getattr(cuda, "is_available", lambda: False)():
        cuda.empty_cache()
