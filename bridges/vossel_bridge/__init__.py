"""What every Vossel bridge server shares: the local-only HTTP app, request checks, reference
audio, text splitting, WAV replies and weight downloads into the Hugging Face cache.

A family script describes its models as `Model` subclasses and calls `serve`.
"""

from .app import MAX_BODY_BYTES, LocalOnly, build_app, serve
from .audio import CHUNK_PAUSE_SECONDS, join_audio, mono_samples, wav_reply
from .downloads import (INSTALL_MARKS, PROGRESS_HEARTBEAT_SECONDS, PROGRESS_POLL_SECONDS, cached_snapshot,
                        download_complete, install_lines, mark_install, progress_line, repo_download_size,
                        repo_folder)
from .family import Family, Model, offline, torch_device
from .reference import MAX_REFERENCE_BYTES, Reference, load_reference
from .requests import GenerateArgs, Rejection, describe, parse_body
from .text import CJK_CHAR_SECONDS, OTHER_CHAR_SECONDS, speaking_seconds, split_text

__all__ = [
    "CHUNK_PAUSE_SECONDS", "CJK_CHAR_SECONDS", "INSTALL_MARKS", "MAX_BODY_BYTES", "MAX_REFERENCE_BYTES",
    "OTHER_CHAR_SECONDS", "PROGRESS_HEARTBEAT_SECONDS", "PROGRESS_POLL_SECONDS", "Family", "GenerateArgs",
    "LocalOnly", "Model", "Reference", "Rejection", "build_app", "cached_snapshot", "describe",
    "download_complete", "install_lines", "join_audio", "load_reference", "mark_install", "mono_samples",
    "offline", "parse_body", "progress_line", "repo_download_size", "repo_folder", "serve", "speaking_seconds",
    "split_text", "torch_device", "wav_reply",
]
