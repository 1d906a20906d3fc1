"""Bridge models in the real window: Download with live progress, Use, generate, export, a model of
another family that replaces the server, and the failures a user can meet on the way.

    VOSSEL_APP=... VOSSEL_KOKORO_DIR=... python3 test_bridge.py

Needs DISPLAY, python3 with FastAPI and uvicorn, numpy and soundfile (for the stand-in models).

The shipped bridges folder beside the executable is used as it is. The stand-in uv builds each
family's environment for real, installing the stand-in model packages of tests/bridges in place
of the real ones, and the stand-in hub serves small weight files from a temporary folder.
"""

import json
import os
import tempfile
import unittest

import test_page
from harness import answer_file_dialog, run_tests, wait_until
from test_page import PLAYER_CLIP, PageSession, b64decode, needs_window, wav_duration

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKE_UV = os.path.join(ROOT, "tests", "bridge", "fake_uv", "uv")
PACKAGES = os.path.join(ROOT, "tests", "bridges", "packages")
INSTALL_LIMIT = 240  # seconds: an environment is built and a server started on a loaded machine

# Every text and bar width that the model's progress row shows, in order, from now on.
WATCH_PROGRESS = """
const id = arguments[0];
window.__progress = [];
const note = () => {
  const box = document.querySelector(`li[data-model-id='${id}'] .progress`);
  if (!box) return;
  const entry = {text: box.querySelector('span').textContent, width: box.querySelector('.bar').style.width};
  const last = window.__progress[window.__progress.length - 1];
  if (!last || last.text !== entry.text || last.width !== entry.width) window.__progress.push(entry);
};
window.__progressWatch && window.__progressWatch.disconnect();
window.__progressWatch = new MutationObserver(note);
window.__progressWatch.observe(document.querySelector('section.models'),
                               {attributes: true, childList: true, subtree: true, characterData: true});
"""

SETUP_ROWS = [
    ("Downloading Python (1 of 5) 0%", "0%"),
    ("Creating the Python environment (2 of 5) 17%", "17%"),
    ("Downloading PyTorch (3 of 5) 33%", "33%"),
    ("Downloading audio libraries (4 of 5) 50%", "50%"),
    ("Downloading the model runtime (5 of 5) 67%", "67%"),
    ("Checking the environment 83%", "83%"),
]


def write_repo(hub, repo_id, files):
    for name, size in files.items():
        path = os.path.join(hub, repo_id, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(os.urandom(size))


def bridge_env(folder, extra=None):
    """The window's environment: the shipped bridges, the stand-in uv, packages and hub."""
    hub = os.path.join(folder, "hub")
    write_repo(hub, "ResembleAI/chatterbox-turbo", {
        "ve.safetensors": 4096, "t3_turbo_v1.safetensors": 512 * 1024, "s3gen_meanflow.safetensors": 8192,
        "conds.pt": 1024, "tokenizer_config.json": 100})
    write_repo(hub, "k2-fsa/OmniVoice", {"model.safetensors": 8192, "config.json": 100})
    write_repo(hub, "eustlb/higgs-audio-v2-tokenizer", {"config.json": 100, "model.safetensors": 4096})
    env = {"VOSSEL_BRIDGES_DIR": os.path.join(os.path.dirname(test_page.APP), "bridges"),
           "VOSSEL_UV": FAKE_UV, "FAKE_UV_PACKAGES": PACKAGES, "VOSSEL_TORCH_DEVICE": "cpu",
           "VOSSEL_FAKE_HUB": hub, "VOSSEL_FAKE_HUB_DELAY": "0.05",
           "VOSSEL_FAKE_CALLS": os.path.join(folder, "calls.log")}
    for name in ("FAKE_UV_FAIL", "FAKE_UV_HANG", "FAKE_UV_SKIP", "PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV"):
        env[name] = ""
    env.update(extra or {})
    return env


def server_processes(data_dir):
    """Script names of the running processes whose working folder is inside `data_dir` (the
    bridge servers run in their environment's folder)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if cwd.startswith(data_dir + os.sep):
            found += [os.path.basename(a.decode()) for a in args if a.endswith(b"_server.py")]
    return sorted(found)


class BridgePage:
    """The page with the bridge actions a user takes."""

    def __init__(self, page):
        self.page = page
        self.s = page.s

    def registry(self):
        try:
            with open(os.path.join(self.page.data, "bridges-installed.json"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def download(self, model_id):
        """Clicks Download and waits for the row's bar to come and go; gives the notice that ends
        the install and the rows seen."""
        self.s.execute(WATCH_PROGRESS, model_id)
        self.s.click(f"li[data-model-id='{model_id}'] .model-actions button")
        bar = f"return !!document.querySelector(\"li[data-model-id='{model_id}'] .progress\")"
        wait_until(lambda: self.s.execute("return window.__progress.length > 0"), what=f"the {model_id} bar")
        wait_until(lambda: not self.s.execute(bar), timeout=INSTALL_LIMIT, what=f"the end of the {model_id} install")
        rows = [(r["text"], r["width"]) for r in self.s.execute("return window.__progress")]
        return self.page.notice(), rows

    def use(self, model_id):
        self.s.click(f"li[data-model-id='{model_id}'] .model-actions button")
        wait_until(lambda: self.page.row(model_id)["button"] == "In use", what=f"{model_id} in use")

    def generate(self, text):
        self.page.set_value("textarea", text)
        self.s.click("button.primary")
        clip = wait_until(lambda: (c := self.page.player_clip()) and c["duration"] and c, timeout=120,
                          what="the player to hold a clip")
        wait_until(lambda: self.page.primary()["text"] == "Generate", what="Generate to come back")
        return clip


# The stand-in bridge servers and models run on these.
@needs_window(modules=("fastapi", "uvicorn", "numpy", "soundfile"))
class BridgeInTheWindow(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def open(self, extra=None):
        page = PageSession(extra_env=bridge_env(self.folder.name, extra)).start()
        self.addCleanup(page.stop)
        return BridgePage(page)

    def test_download_use_generate_export_then_another_family(self):
        b = self.open()
        page = b.page
        self.assertEqual(page.row("chatterbox-turbo")["button"], "Download")

        notice, rows = b.download("chatterbox-turbo")
        self.assertEqual(notice, {"cls": "notice info", "text": "Chatterbox Turbo is ready."})
        opening = [("Starting 0%", "0%")] + SETUP_ROWS + [("Starting Chatterbox ", "4%"),
                                                          ("Downloading Chatterbox Turbo 0%", "0%")]
        self.assertEqual(rows[:len(opening)], opening, rows)
        downloads = rows[len(opening):]
        self.assertEqual(downloads[0], ("Looking up ResembleAI/chatterbox-turbo 0%", "0%"), rows)
        self.assertTrue(downloads[1:-1], rows)
        self.assertTrue(all(t.startswith("Downloading Chatterbox Turbo: ") for t, _ in downloads[1:-1]), downloads)
        self.assertEqual(downloads[-1], ("Chatterbox Turbo is ready 100%", "100%"))
        self.assertEqual(json.loads(b.registry()), {"models": ["chatterbox-turbo"]})
        self.assertEqual(page.row("chatterbox-turbo")["button"], "Use")
        self.assertEqual(server_processes(page.data), ["chatterbox_server.py"])

        b.use("chatterbox-turbo")
        clip = b.generate("Hello from the bridge.")
        self.assertEqual(clip["type"], "audio/wav")
        data = b64decode(clip["bytes"])
        self.assertEqual(data[:4], b"RIFF")
        self.assertAlmostEqual(clip["duration"], wav_duration(data), places=2)
        self.assertEqual(b.s.execute_async(test_page.PLAY), "playing")
        with tempfile.TemporaryDirectory() as out:
            b.s.click("div.actions button.ghost")
            answer_file_dialog("Save File", os.path.join(out, "bridge"))
            wait_until(lambda: (n := page.notice()) and n["text"] == "Saved.", what="the export notice")
            with open(os.path.join(out, "bridge.wav"), "rb") as saved:
                self.assertEqual(saved.read(), data)

        # A model whose weights the hub does not have: the server's error line ends the install.
        before = b.registry()
        notice, rows = b.download("chatterbox")
        self.assertEqual(notice["cls"], "notice error")
        self.assertTrue(notice["text"].startswith("Downloading Chatterbox Multilingual failed: Could not look up "
                                                  "ResembleAI/chatterbox"), notice)
        self.assertEqual(rows[:2], [("Starting 0%", "0%"), ("Downloading Chatterbox Multilingual 0%", "0%")])
        self.assertEqual(b.registry(), before)
        self.assertEqual(page.row("chatterbox")["button"], "Download")

        # Another family: its own environment and server, which replaces the Chatterbox one.
        notice, rows = b.download("omnivoice")
        self.assertEqual(notice, {"cls": "notice info", "text": "OmniVoice is ready."})
        self.assertIn(("Starting OmniVoice ", "4%"), rows)
        self.assertEqual([r for r in rows if r in SETUP_ROWS], SETUP_ROWS)
        self.assertEqual(server_processes(page.data), ["omnivoice_server.py"])
        self.assertEqual(json.loads(b.registry()), {"models": ["chatterbox-turbo", "omnivoice"]})
        b.use("omnivoice")
        data = b64decode(b.generate("Another family speaks.")["bytes"])
        self.assertEqual(data[:4], b"RIFF")

        # Calls from the page that the model list never makes are still answered with the error.
        reply = b.s.invoke("install_model", {"modelId": "nope", "onProgress": "__CHANNEL__:999"})
        self.assertEqual(reply, {"error": {"code": "error", "message": "Unknown model."}})
        reply = b.s.invoke("install_model", {"modelId": "kokoro", "onProgress": "__CHANNEL__:999"})
        self.assertEqual(reply, {"error": {"code": "error", "message": "Included with Vossel. Works offline."}})

    def test_a_failed_environment_leaves_the_model_to_download_again(self):
        b = self.open({"FAKE_UV_FAIL": "3"})
        notice, rows = b.download("chatterbox-turbo")
        self.assertEqual(notice["cls"], "notice error")
        self.assertTrue(notice["text"].startswith("Downloading PyTorch failed. Details:"), notice)
        self.assertIn("step 3 failed on purpose", notice["text"])
        self.assertEqual(rows, [("Starting 0%", "0%")] + SETUP_ROWS[:3])
        self.assertIsNone(b.registry())
        self.assertEqual(b.page.row("chatterbox-turbo")["button"], "Download")
        self.assertEqual(server_processes(b.page.data), [])


if __name__ == "__main__":
    run_tests()
