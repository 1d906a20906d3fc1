"""Downloads: weights fetched into the Hugging Face cache (HF_HOME) by /install with progress
lines, and the cache read by /generate, which never downloads."""

import hashlib
import json
import os
import tempfile
import threading
import time
from fnmatch import fnmatch

from .requests import Rejection, describe

PROGRESS_POLL_SECONDS = 0.5
PROGRESS_HEARTBEAT_SECONDS = 20.0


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
        yield progress_line("error", None, describe(error))


def _download(model, repo_id, revision, patterns):
    """Yields progress lines; returns the snapshot folder, or None after an "error" line."""
    from huggingface_hub import snapshot_download

    try:
        total = repo_download_size(repo_id, revision, patterns)
    except Exception as error:
        yield progress_line("error", None, f"Could not look up {repo_id} ({revision}): {describe(error)}")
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
        yield progress_line("error", None, f"Could not download {repo_id}: {describe(outcome['error'])}")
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
