"""Source folders of the models that run from upstream code rather than a wheel (sources.json).

Such a folder is either shipped in the bridges folder (vendor/<name>) or fetched once into the data
folder at the pinned commit: listed files over HTTPS, each checked against its SHA-256, or a git
checkout whose HEAD must be the pinned commit. Nothing is moved into place, and so nothing can be
imported, before every check has passed.
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.request

SOURCES_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sources.json")
STAMP = ".vossel-source.json"
MAX_FILE_BYTES = 4 * 1024 * 1024
TIMEOUT_SECONDS = 60
GIT_SECONDS = 500  # under the 600 s of silence that ends an install stream


class SourceError(Exception):
    """A fetch or check that failed; the text is shown to the user."""


def pins(name):
    with open(SOURCES_FILE, encoding="utf-8") as file:
        return json.load(file)[name]


def _stamp(folder):
    try:
        with open(os.path.join(folder, STAMP), encoding="utf-8") as file:
            return json.load(file).get("commit")
    except (OSError, ValueError, AttributeError):
        return None


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        while block := file.read(1 << 16):
            digest.update(block)
    return digest.hexdigest()


def verify_files(folder, pin):
    """Raises SourceError naming the first listed file that is missing or differs from its pin."""
    for path, expected in pin.get("files", {}).items():
        local = os.path.join(folder, *path.split("/"))
        if not os.path.isfile(local):
            raise SourceError(f"The {pin['name']} source lacks {path}.")
        actual = _sha256(local)
        if actual != expected:
            raise SourceError(f"The {pin['name']} source file {path} does not match its pinned SHA-256 "
                              f"(expected {expected}, got {actual}).")
    for path in pin.get("needs", []):
        if not os.path.isfile(os.path.join(folder, *path.split("/"))):
            raise SourceError(f"The {pin['name']} source at commit {pin['commit']} lacks {path}.")


def usable(folder, pin, marker):
    """Whether `folder` can be put on the import path: a shipped folder holding `marker`, or a
    fetched one stamped with the pinned commit whose files still match their digests."""
    if not os.path.isdir(folder):
        return False
    stamp = _stamp(folder)
    if stamp is None:
        return os.path.isfile(os.path.join(folder, marker))
    if stamp != pin["commit"]:
        return False
    verify_files(folder, pin)
    return True


def fetch(folder, pin):
    """Fills `folder` with the pinned source, yielding (files done, files in all) as they arrive."""
    if os.path.isdir(folder) and _stamp(folder) is None:
        raise SourceError(f"{folder} exists but is not a fetched {pin['name']} source; move it away and try again.")
    parent = os.path.dirname(os.path.abspath(folder))
    try:
        os.makedirs(parent, exist_ok=True)
        work = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".", dir=parent)
    except OSError as error:
        raise SourceError(f"Could not create a folder in {parent}: {error.strerror}") from None
    try:
        if "git" in pin:
            _git_checkout(work, pin)
        else:
            yield from _download_files(work, pin)
        verify_files(work, pin)
        with open(os.path.join(work, STAMP), "w", encoding="utf-8") as file:
            json.dump({"commit": pin["commit"]}, file)
        if os.path.isdir(folder):
            shutil.rmtree(folder)
        os.rename(work, folder)
    except OSError as error:
        raise SourceError(f"Could not store the {pin['name']} source in {folder}: {error}") from None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _download_files(work, pin):
    files = pin["files"]
    for index, path in enumerate(files):
        yield index, len(files)
        url = pin["url"].format(commit=pin["commit"], path=path)
        target = os.path.join(work, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        try:
            with urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS) as reply:
                data = reply.read(MAX_FILE_BYTES + 1)
        except urllib.error.HTTPError as error:
            raise SourceError(f"Could not download the {pin['name']} source file {path}: "
                              f"the server answered {error.code} for {url}") from None
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", None) or error
            raise SourceError(f"Could not download the {pin['name']} source file {path} from {url}: {reason}") from None
        if len(data) > MAX_FILE_BYTES:
            raise SourceError(f"The {pin['name']} source file {path} is larger than expected.")
        with open(target, "wb") as file:
            file.write(data)
        # Checked at once, so a wrong file stops the fetch before the next one is asked for.
        actual = hashlib.sha256(data).hexdigest()
        if actual != pin["files"][path]:
            raise SourceError(f"The {pin['name']} source file {path} does not match its pinned SHA-256 "
                              f"(expected {pin['files'][path]}, got {actual}).")
    yield len(files), len(files)


def _git(work, *args):
    # A GIT_DIR or GIT_WORK_TREE of the caller would send git elsewhere; a prompt would wait forever.
    env = {key: value for key, value in os.environ.items() if not key.startswith("GIT_")}
    env["GIT_TERMINAL_PROMPT"] = "0"
    try:
        done = subprocess.run(["git", "-c", "advice.detachedHead=false", *args], cwd=work, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                              timeout=GIT_SECONDS)
    except FileNotFoundError:
        raise SourceError("Fetching this model's source needs the program git, which was not found.") from None
    except subprocess.TimeoutExpired:
        raise SourceError("git took too long to fetch this model's source.") from None
    if done.returncode != 0:
        lines = [line for line in done.stderr.strip().splitlines() if line.strip()]
        raise SourceError(lines[-1] if lines else f"git {args[0]} failed")
    return done.stdout.strip()


def _git_checkout(work, pin):
    try:
        _git(work, "init", "-q")
        _git(work, "fetch", "-q", "--depth", "1", pin["git"], pin["commit"])
        _git(work, "checkout", "-q", "--detach", "FETCH_HEAD")
        head = _git(work, "rev-parse", "HEAD")
    except SourceError as error:
        raise SourceError(f"Could not fetch the {pin['name']} source from {pin['git']} "
                          f"at {pin['commit']}: {error}") from None
    if head != pin["commit"]:
        raise SourceError(f"The {pin['name']} source from {pin['git']} is at commit {head}, "
                          f"not the pinned {pin['commit']}.")
    shutil.rmtree(os.path.join(work, ".git"))
