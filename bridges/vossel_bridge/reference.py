"""Reference audio: the user's recording, opened as a regular file and decoded, no longer than
the model uses."""

import os
import stat
import tempfile

import numpy as np
import soundfile as sf

from .requests import Rejection

MAX_REFERENCE_BYTES = 200 * 1024 * 1024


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
