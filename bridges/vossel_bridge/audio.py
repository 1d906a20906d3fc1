"""Audio: model output as mono samples, joined with pauses, and the WAV reply."""

import base64
import io

import numpy as np
import soundfile as sf

CHUNK_PAUSE_SECONDS = 0.2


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
