"""What every Vossel bridge server shares: the local-only HTTP app, request checks, reference
audio, text splitting, WAV replies and weight downloads into the Hugging Face cache.

A family script describes its models as `Model` subclasses and calls `serve`.
"""

import argparse
import base64
import gc
import hashlib
import io
import json
import math
import os
import re
import stat
import sys
import tempfile
import threading
import time
import unicodedata
from contextlib import contextmanager
from fnmatch import fnmatch

import numpy as np
import soundfile as sf

MAX_BODY_BYTES = 16 * 1024 * 1024
MAX_REFERENCE_BYTES = 200 * 1024 * 1024
CHUNK_PAUSE_SECONDS = 0.2
PROGRESS_POLL_SECONDS = 0.5
PROGRESS_HEARTBEAT_SECONDS = 20.0


class Rejection(Exception):
    """A request the server refuses; `detail` is shown to the user unchanged."""

    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


# ---------------------------------------------------------------------------------------------
# Requests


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


# ---------------------------------------------------------------------------------------------
# Reference audio


class Reference:
    """A reference recording decoded from the user's file. Libraries that want a path get a WAV
    written here from the decoded samples, never the user's path itself."""

    def __init__(self, samples, sample_rate):
        self.samples = samples
        self.sample_rate = sample_rate
        self._folder = None

    @property
    def seconds(self):
        return self.samples.size / self.sample_rate

    def wav_path(self):
        if self._folder is None:
            self._folder = tempfile.TemporaryDirectory(prefix="vossel-ref-")
            path = os.path.join(self._folder.name, "reference.wav")
            sf.write(path, np.clip(self.samples, -1.0, 1.0), self.sample_rate, format="WAV", subtype="PCM_16")
        return os.path.join(self._folder.name, "reference.wav")

    def close(self):
        if self._folder is not None:
            self._folder.cleanup()
            self._folder = None


def load_reference(path, max_seconds=None, trim=False):
    """Decodes the file at `path` as audio (mono float32), refusing anything but a regular file.
    A recording longer than `max_seconds` is cut to that length when `trim`, else refused; the
    length comes from the file's header, before anything is decoded."""
    if not os.path.isabs(path):
        raise Rejection(400, f"The reference audio path must be a full path: {path}")
    if "\0" in path:
        raise Rejection(400, "The reference audio path holds a NUL character.")
    try:
        # Non-blocking, so a FIFO or a device cannot hang the open before the type check.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        raise Rejection(400, f"The reference audio file was not found: {path}") from None
    except OSError as error:
        raise Rejection(400, f"The reference audio file could not be opened: {path}: {error.strerror}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_size > MAX_REFERENCE_BYTES:
        os.close(fd)
        if not stat.S_ISREG(info.st_mode):
            raise Rejection(400, f"The reference audio is not a file: {path}")
        raise Rejection(400, f"The reference audio file is larger than 200 MB: {path}")
    with os.fdopen(fd, "rb") as file:
        try:
            with sf.SoundFile(file) as sound:
                sample_rate, frames = sound.samplerate, sound.frames
                wanted = -1
                if max_seconds is not None and sample_rate > 0 and frames > max_seconds * sample_rate:
                    if not trim:
                        raise Rejection(400, f"This model uses at most {max_seconds:g} seconds of a reference "
                                             f"recording; this one lasts {frames / sample_rate:.1f} seconds. "
                                             "Choose a shorter one, with its transcript.")
                    wanted = int(max_seconds * sample_rate)
                data = sound.read(wanted, dtype="float32", always_2d=True)
        except Rejection:
            raise
        except Exception as error:  # libsndfile reports every undecodable file its own way
            raise Rejection(400, f"The reference audio could not be read as audio: {path}: "
                                 f"{_sound_error(error, file, path)}") from None
    samples = np.ascontiguousarray(data.mean(axis=1), dtype=np.float32)
    if samples.size == 0 or sample_rate <= 0:
        raise Rejection(400, f"The reference audio holds no sound: {path}")
    return Reference(np.nan_to_num(samples), int(sample_rate))


def _sound_error(error, file, path):
    # libsndfile's own words, without the "Error opening <_io.BufferedReader name=8>: " that
    # soundfile puts before them for a file object.
    reason = getattr(error, "error_string", None)
    if isinstance(reason, str) and reason.strip():
        return reason.strip()
    return str(error).replace(repr(file), path)


# ---------------------------------------------------------------------------------------------
# Text and audio

# Seconds of speech a character takes: CJK scripts carry a syllable or more per character and
# are spoken at about 4 to 5 characters a second, other scripts at about 15 characters a second.
# The slower rate is used, so a chunk never holds more speech than its model can make.
CJK_CHAR_SECONDS = 1 / 4
OTHER_CHAR_SECONDS = 1 / 15


def speaking_seconds(text):
    """How long `text` takes to say, roughly."""
    wide = sum(1 for char in text if unicodedata.east_asian_width(char) in "WF")
    return wide * CJK_CHAR_SECONDS + (len(text) - wide) * OTHER_CHAR_SECONDS


# The look-behinds and possessive runs keep matching linear in a long run of marks: a match can
# only start where a run starts, and a run that fails is never backtracked into.
_SENTENCE_END = re.compile(r"(?<![.!?;…])[.!?;…]++[\"'”’)\]]*+\s+|(?<![。！？；])[。！？；]++[”’）」』]*+\s*|\n\s*")
_CLAUSE_END = re.compile(r"[,:，、：]\s*|\s+")


def split_text(text, limit, measure=len):
    """Chunks that `measure` at most `limit` (characters by default, or seconds with
    `speaking_seconds`), cut at sentence ends where possible, then at clause ends or spaces, and
    only as a last resort inside a word. Punctuation alone never makes a chunk. `measure` must add
    up over characters: each piece is measured once and chunks are summed, so the work grows with
    the text's length, not with its square."""
    text = text.strip()
    if limit is None or measure(text) <= limit:
        return [text]
    size = _Sizes(limit, measure)
    # Generators throughout: a long text is never held as a list of its many small pieces.
    pieces = (piece for sentence in _pieces(text, _SENTENCE_END) for piece in _cut(sentence, size))
    return [chunk for chunk in _keep_words(size.pack(pieces), limit, measure) if _says_something(chunk)]


class _Sizes:
    """Sums of `measure` over pieces, with the test against the limit."""

    def __init__(self, limit, measure):
        self.limit = limit
        self.measure = measure
        self._chars = {}

    def fits(self, cost):
        # A sum of float costs drifts by far less than this margin, so a chunk taken as fitting
        # also fits when measured whole. Whole-number costs (characters) are compared exactly.
        if isinstance(cost, int):
            return cost <= self.limit
        return cost <= self.limit - 1e-9 * max(1.0, abs(self.limit))

    def char(self, char):
        cost = self._chars.get(char)
        if cost is None:
            cost = self._chars[char] = self.measure(char)
        return cost

    def stripped(self, piece):
        """The costs of `piece`, of its leading and of its trailing white space."""
        lead = len(piece) - len(piece.lstrip())
        trail = len(piece) - len(piece.rstrip()) if lead < len(piece) else 0
        return (self.measure(piece), self.measure(piece[:lead]) if lead else 0,
                self.measure(piece[len(piece) - trail:]) if trail else 0)

    def pack(self, pieces, strip=True):
        """Yields `pieces` joined in order, each run as long as it fits stripped."""
        current, cost, lead = [], 0, 0
        for piece in pieces:
            whole, piece_lead, piece_trail = self.stripped(piece)
            if current and not self.fits(cost - lead + whole - piece_trail):
                yield from _nonempty("".join(current), strip)
                current, cost = [], 0
            if not current:
                lead = piece_lead
            current.append(piece)
            cost += whole
        if current:
            yield from _nonempty("".join(current), strip)


def _nonempty(chunk, strip):
    if strip:
        chunk = chunk.strip()
    if chunk:
        yield chunk


_WORD = re.compile(r"\w")


def _keep_words(chunks, limit, measure):
    """Chunks without a letter or digit (a final "." or "…") joined to their neighbour where the
    two still fit: a model would speak the mark or make nothing of it. One that cannot be joined
    is its own chunk (the caller drops it when it holds nothing but punctuation)."""
    last = None
    for chunk in chunks:
        if last is not None and (not _WORD.search(chunk) or not _WORD.search(last)):
            joined = _glue(last, chunk)
            if measure(joined) <= limit:
                last = joined
                continue
        if last is not None:
            yield last
        last = chunk
    if last is not None:
        yield last


def _says_something(chunk):
    # Letters, digits and symbols (★, emoji) can be spoken; punctuation and spaces alone cannot.
    return any(not unicodedata.category(char).startswith(("P", "Z", "C")) for char in chunk)


def _glue(first, second):
    # The space the cut took away; CJK text has none between sentences.
    wide = any(unicodedata.east_asian_width(char) in "WF" for char in (first[-1], second[0]))
    return first + second if wide else first + " " + second


def _pieces(text, pattern):
    """Yields `text` cut after each match of `pattern`, keeping every character."""
    start = 0
    for match in pattern.finditer(text):
        if match.end() > start:
            yield text[start:match.end()]
            start = match.end()
    if start < len(text):
        yield text[start:]


def _cut(sentence, size):
    """Yields `sentence` as pieces that fit: runs of its clauses, and heads of a clause too long
    to fit."""
    if size.fits(size.measure(sentence)):
        yield sentence
        return
    yield from size.pack(_clauses(sentence, size), strip=False)


def _clauses(sentence, size):
    for clause in _pieces(sentence, _CLAUSE_END):
        start = 0
        if not size.fits(size.measure(clause)):
            while (end := _longest_head(clause, start, size)) < len(clause):
                yield clause[start:end]
                start = end
        yield clause[start:] if start else clause


def _longest_head(text, start, size):
    """The end of the longest `text[start:end]` that fits; at least start + 1."""
    end, cost = start, 0
    while end < len(text):
        cost += size.char(text[end])
        if end > start and not size.fits(cost):
            break
        end += 1
    return end


def mono_samples(audio):
    """A model's output (torch tensor or numpy array, any leading shape) as 1-D float32."""
    for step in ("detach", "cpu", "float", "numpy"):
        method = getattr(audio, step, None)
        if callable(method) and not isinstance(audio, np.ndarray):
            audio = method()
    samples = np.asarray(audio, dtype=np.float32)
    if samples.size == 0:
        # (1, 0) and the like: nothing was made, which the caller must see as such.
        return np.zeros(0, dtype=np.float32)
    if samples.ndim > 1:
        # Channels lie along the shorter axis.
        samples = samples.reshape(-1) if min(samples.shape) == 1 else samples.mean(axis=int(np.argmin(samples.shape)))
    return np.nan_to_num(samples.reshape(-1))


def join_audio(parts, sample_rate):
    if len(parts) == 1:
        return parts[0]
    pause = np.zeros(int(sample_rate * CHUNK_PAUSE_SECONDS), dtype=np.float32)
    joined = []
    for index, part in enumerate(parts):
        if index:
            joined.append(pause)
        joined.append(part)
    return np.concatenate(joined)


def wav_reply(samples, sample_rate):
    buffer = io.BytesIO()
    sf.write(buffer, np.clip(samples, -1.0, 1.0), sample_rate, format="WAV", subtype="PCM_16")
    return {"audioBase64": base64.b64encode(buffer.getvalue()).decode("ascii"), "sampleRate": int(sample_rate)}


# ---------------------------------------------------------------------------------------------
# Models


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
                raise Rejection(500, f"The model could not be loaded: {_describe(error)}") from None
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
        raise Rejection(500, _describe(error)) from None
    return mono_samples(audio), int(rate)


def _describe(error):
    text = str(error).strip()
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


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


# ---------------------------------------------------------------------------------------------
# Weights in the Hugging Face cache (HF_HOME)


def cached_snapshot(model, args):
    """The local folder that /install filled; never downloads."""
    from huggingface_hub import snapshot_download

    try:
        folder = snapshot_download(args.repo_id, revision=args.revision, allow_patterns=args.allow_patterns or None,
                                   local_files_only=True)
    except Exception:
        folder = None
    # The hub hands back the snapshot folder as soon as it exists, also after a download that
    # was cut off.
    if folder is None or not download_complete(args.repo_id, args.revision, args.allow_patterns):
        raise Rejection(409, f"The model is not downloaded yet (looked for {args.repo_id} in the model cache). "
                             "Download it first.")
    return folder


INSTALL_MARKS = "vossel-installs"


def _install_mark(repo_id, revision, patterns):
    from huggingface_hub import constants

    key = json.dumps([repo_id, revision, sorted(patterns)], ensure_ascii=True)
    name = hashlib.sha256(key.encode("ascii")).hexdigest()[:32] + ".json"
    return os.path.join(constants.HF_HOME, INSTALL_MARKS, name)


def mark_install(repo_id, revision, patterns, state):
    """Notes that /install of these files is "downloading" or "complete"."""
    path = _install_mark(repo_id, revision, patterns)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tempfile.NamedTemporaryFile("w", dir=os.path.dirname(path), suffix=".tmp", delete=False,
                                     encoding="utf-8") as out:
        json.dump({"repoID": repo_id, "revision": revision, "allowPatterns": patterns, "state": state}, out)
    os.replace(out.name, path)


def download_complete(repo_id, revision, patterns):
    """Whether the last /install of these files ran to its end. A model installed before the
    marks were kept has none: it counts as complete when the hub left no partial file behind."""
    try:
        with open(_install_mark(repo_id, revision, patterns), encoding="utf-8") as file:
            return json.load(file).get("state") == "complete"
    except (OSError, ValueError, AttributeError):
        pass
    for _, _, files in os.walk(os.path.join(repo_folder(repo_id), "blobs")):
        if any(name.endswith(".incomplete") for name in files):
            return False
    return True


def repo_folder(repo_id):
    from huggingface_hub import constants

    return os.path.join(constants.HF_HUB_CACHE, "models--" + repo_id.replace("/", "--"))


def _matches(name, patterns):
    # The hub's own rule: fnmatch, with a trailing "/" standing for the whole folder.
    return not patterns or any(fnmatch(name, p + "*" if p.endswith("/") else p) for p in patterns)


def repo_download_size(repo_id, revision, patterns):
    from huggingface_hub import HfApi

    info = HfApi().model_info(repo_id, revision=revision, files_metadata=True)
    return sum(sibling.size or 0 for sibling in info.siblings if _matches(sibling.rfilename, patterns))


def _folder_bytes(folder):
    total = 0
    for root, _, files in os.walk(os.path.join(folder, "blobs")):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def progress_line(status, percent, message):
    return json.dumps({"status": status, "percent": percent, "message": message}) + "\n"


def install_lines(family, args):
    """The /install reply: progress lines while the weights download, then "complete" or "error"."""
    try:
        model = family.model(args.model_id)
        yield from model.before_download()
        mark_install(args.repo_id, args.revision, args.allow_patterns, "downloading")
        downloads = [(args.repo_id, args.revision, args.allow_patterns)]
        done = 0
        while done < len(downloads):
            repo_id, revision, patterns = downloads[done]
            yield progress_line("starting", 0, f"Looking up {repo_id}")
            folder = yield from _download(model, repo_id, revision, patterns)
            if folder is None:
                return
            if done == 0:
                downloads.extend(model.extra_downloads(folder))
            done += 1
        mark_install(args.repo_id, args.revision, args.allow_patterns, "complete")
        yield progress_line("complete", 100, f"{model.name} is ready")
    except Rejection as rejection:
        yield progress_line("error", None, rejection.detail)
    except Exception as error:
        yield progress_line("error", None, _describe(error))


def _download(model, repo_id, revision, patterns):
    """Yields progress lines; returns the snapshot folder, or None after an "error" line."""
    from huggingface_hub import snapshot_download

    try:
        total = repo_download_size(repo_id, revision, patterns)
    except Exception as error:
        yield progress_line("error", None, f"Could not look up {repo_id} ({revision}): {_describe(error)}")
        return None
    outcome = {}

    def run():
        try:
            outcome["folder"] = snapshot_download(repo_id, revision=revision, allow_patterns=patterns or None)
        except BaseException as error:  # reported on the stream, never lost in the thread
            outcome["error"] = error

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    folder = repo_folder(repo_id)
    last_bytes, last_sent = -1, 0.0
    while worker.is_alive():
        worker.join(PROGRESS_POLL_SECONDS)
        have = _folder_bytes(folder)
        now = time.monotonic()
        if have != last_bytes or now - last_sent >= PROGRESS_HEARTBEAT_SECONDS:
            yield progress_line("downloading", _percent(have, total), _size_message(model, have, total))
            last_bytes, last_sent = have, now
    if "error" in outcome:
        yield progress_line("error", None, f"Could not download {repo_id}: {_describe(outcome['error'])}")
        return None
    yield progress_line("downloading", 100, _size_message(model, total, total))
    return outcome["folder"]


def _percent(have, total):
    if total <= 0:
        return None
    # Blobs of other revisions can count too; the bar reaches 100 only when the download ends.
    return round(min(99.0, 100.0 * have / total), 1)


def _size_message(model, have, total):
    mb = 1024 * 1024
    if total > 0:
        return f"Downloading {model.name}: {min(have, total) / mb:,.1f} of {total / mb:,.1f} MB"
    return f"Downloading {model.name}: {have / mb:,.1f} MB"


# ---------------------------------------------------------------------------------------------
# The HTTP server


class LocalOnly:
    """Refuses requests that a web page could have sent: any Origin header, or a Host other than
    the address we listen on (DNS rebinding)."""

    def __init__(self, app, port):
        self.app = app
        self.host = f"127.0.0.1:{port}".encode("ascii")

    async def __call__(self, scope, receive, send):
        if scope["type"] == "http":
            headers = scope.get("headers", [])
            hosts = [value for key, value in headers if key == b"host"]
            detail = None
            if any(key == b"origin" for key, _ in headers):
                detail = "Requests from web pages are refused."
            elif hosts != [self.host]:
                detail = f"Only requests addressed to {self.host.decode()} are served."
            if detail is not None:
                body = json.dumps({"detail": detail}).encode("utf-8")
                await send({"type": "http.response.start", "status": 403,
                            "headers": [(b"content-type", b"application/json"),
                                        (b"content-length", str(len(body)).encode("ascii"))]})
                await send({"type": "http.response.body", "body": body})
                return
        await self.app(scope, receive, send)


async def _read_body(request):
    chunks, size = [], 0
    async for chunk in request.stream():
        size += len(chunk)
        if size > MAX_BODY_BYTES:
            raise Rejection(413, "The request body is larger than 16 MB.")
        chunks.append(chunk)
    return b"".join(chunks)


def build_app(family, port):
    from fastapi import FastAPI, Request
    from fastapi.concurrency import run_in_threadpool
    from fastapi.responses import JSONResponse, StreamingResponse

    app = FastAPI(docs_url=None, redoc_url=None, openapi_url=None)

    def rejected(rejection):
        return JSONResponse(status_code=rejection.status, content={"detail": rejection.detail})

    @app.get("/health")
    def health():
        return {"status": "ok", "bridge": family.id, "models": sorted(family.models)}

    @app.post("/install")
    async def install(request: Request):
        try:
            args = parse_body(await _read_body(request), with_text=False)
            family.model(args.model_id)
        except Rejection as rejection:
            return rejected(rejection)
        return StreamingResponse(install_lines(family, args), media_type="application/x-ndjson")

    @app.post("/generate")
    async def generate(request: Request):
        try:
            args = parse_body(await _read_body(request), with_text=True)
            return await run_in_threadpool(family.generate, args)
        except Rejection as rejection:
            return rejected(rejection)
        except Exception as error:
            return rejected(Rejection(500, _describe(error)))

    return LocalOnly(app, port)


def serve(family):
    parser = argparse.ArgumentParser(description=f"Vossel {family.id} bridge server")
    parser.add_argument("--port", type=int, required=True)
    options = parser.parse_args()
    if not 0 < options.port < 65536:
        parser.error("--port must be between 1 and 65535")
    import uvicorn

    print(f"{family.id} bridge on 127.0.0.1:{options.port}, device {torch_device()}", flush=True)
    uvicorn.run(build_app(family, options.port), host="127.0.0.1", port=options.port, log_level="info")
