"""Stand-in for huggingface_hub: a hub served from the folder VOSSEL_FAKE_HUB (<owner>/<name>/files),
downloaded in chunks (VOSSEL_FAKE_HUB_DELAY seconds each) into the real cache layout under HF_HOME."""

import hashlib
import json
import os
import shutil
import time
from fnmatch import fnmatch

from . import constants

CHUNK = 64 * 1024


class RepositoryNotFoundError(Exception):
    pass


class LocalEntryNotFoundError(Exception):
    pass


class OfflineModeIsEnabled(ConnectionError):
    pass


def _network(call, **fields):
    """Every request the real hub would send passes here: logged, and refused when offline."""
    log = os.environ.get("VOSSEL_FAKE_CALLS")
    if log:
        with open(log, "a") as out:
            out.write(json.dumps({"call": call, "offline": constants.HF_HUB_OFFLINE, **fields}) + "\n")
    if constants.HF_HUB_OFFLINE:
        raise OfflineModeIsEnabled(f"Cannot reach the hub for {fields}: offline mode is enabled.")


class Sibling:
    def __init__(self, rfilename, size):
        self.rfilename = rfilename
        self.size = size


class ModelInfo:
    def __init__(self, sha, siblings):
        self.sha = sha
        self.siblings = siblings


def _source(repo_id):
    folder = os.path.join(os.environ.get("VOSSEL_FAKE_HUB", "/nonexistent"), repo_id)
    if not os.path.isdir(folder):
        raise RepositoryNotFoundError(f"404 Client Error. Repository Not Found for url: {repo_id}")
    return folder


def _files(folder):
    out = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            out.append((os.path.relpath(path, folder).replace(os.sep, "/"), path))
    return sorted(out)


def _commit(repo_id, revision):
    return hashlib.sha1(f"{repo_id}@{revision}".encode()).hexdigest()


def _matches(name, patterns):
    return not patterns or any(fnmatch(name, p + "*" if p.endswith("/") else p) for p in patterns)


def _cache(repo_id, cache_dir):
    return os.path.join(cache_dir or constants.HF_HUB_CACHE, "models--" + repo_id.replace("/", "--"))


class HfApi:
    def model_info(self, repo_id, revision=None, files_metadata=False, **kwargs):
        _network("model_info", repo=repo_id)
        folder = _source(repo_id)
        siblings = [Sibling(name, os.path.getsize(path) if files_metadata else None) for name, path in _files(folder)]
        return ModelInfo(_commit(repo_id, revision or "main"), siblings)


def snapshot_download(repo_id, *, revision=None, allow_patterns=None, local_files_only=False, cache_dir=None,
                      **kwargs):
    revision = revision or "main"
    cache = _cache(repo_id, cache_dir)
    if local_files_only:
        ref = os.path.join(cache, "refs", revision)
        commit = open(ref).read().strip() if os.path.isfile(ref) else revision
        snapshot = os.path.join(cache, "snapshots", commit)
        if not os.path.isdir(snapshot):
            raise LocalEntryNotFoundError(f"{repo_id} is not in the cache")
        return snapshot
    _network("snapshot_download", repo=repo_id, revision=revision, allow_patterns=allow_patterns)
    folder = _source(repo_id)
    if os.environ.get("VOSSEL_FAKE_HUB_FAIL") == repo_id:
        raise OSError("Connection reset by peer")
    commit = _commit(repo_id, revision)
    snapshot = os.path.join(cache, "snapshots", commit)
    delay = float(os.environ.get("VOSSEL_FAKE_HUB_DELAY", "0"))
    # As the real hub: the ref and the snapshot folder come first, then the files one by one.
    os.makedirs(os.path.join(cache, "refs"), exist_ok=True)
    with open(os.path.join(cache, "refs", revision), "w") as ref:
        ref.write(commit)
    os.makedirs(os.path.join(cache, "blobs"), exist_ok=True)
    os.makedirs(snapshot, exist_ok=True)
    for index, (name, path) in enumerate(_files(folder)):
        if not _matches(name, allow_patterns):
            continue
        blob = os.path.join(cache, "blobs", hashlib.sha1(f"{commit}/{name}".encode()).hexdigest())
        with open(path, "rb") as source, open(blob + ".incomplete", "wb") as target:
            while chunk := source.read(CHUNK):
                target.write(chunk)
                target.flush()
                if index and os.environ.get("VOSSEL_FAKE_HUB_CUT") == repo_id:
                    raise OSError("Connection reset by peer")  # the second file, cut off
                time.sleep(delay)
        os.replace(blob + ".incomplete", blob)
        os.makedirs(os.path.dirname(os.path.join(snapshot, name)), exist_ok=True)
        shutil.copyfile(blob, os.path.join(snapshot, name))
    return snapshot


def hf_hub_download(repo_id, filename, *, subfolder=None, repo_type=None, revision=None, cache_dir=None,
                    local_dir=None, local_files_only=False, **kwargs):
    """As the real one: the file from the cache under `cache_dir` (HF_HUB_CACHE when None) at
    refs/<revision>, else from the hub into that cache."""
    revision = revision or "main"
    cache = _cache(repo_id, cache_dir)
    ref = os.path.join(cache, "refs", revision)
    if os.path.isfile(ref):
        cached = os.path.join(cache, "snapshots", open(ref).read().strip(), filename)
        if os.path.isfile(cached):
            return cached
    if local_files_only:
        raise LocalEntryNotFoundError(f"{filename} of {repo_id} is not in the cache {cache}")
    _network("hf_hub_download", repo=repo_id, filename=filename,
             cache_dir=None if cache_dir is None else str(cache_dir))
    folder = snapshot_download(repo_id, revision=revision, allow_patterns=[filename], cache_dir=cache_dir)
    return os.path.join(folder, filename)
