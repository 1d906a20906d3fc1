"""SparkTTS in the real window: its first Download fetches the Spark-TTS source into the data folder,
checked file by file, before the weights; then it clones a voice.

    VOSSEL_APP=... VOSSEL_KOKORO_DIR=... python3 test_bridge_sources.py

Needs what test_bridge.py needs. The shipped bridges folder beside the executable is copied with
only its source list changed: the files it names are the stand-in Spark of tests/bridges/vendor,
served from 127.0.0.1 with their own digests.
"""

import hashlib
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

import numpy as np
import soundfile as sf

import test_page
from harness import answer_file_dialog, wait_until
from test_bridge import BridgePage, bridge_env, server_processes, write_repo
from test_page import PageSession, b64decode, needs_window, wav_duration

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SPARK_STAND_IN = os.path.join(ROOT, "tests", "bridges", "vendor", "spark-tts")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from folders import folder_files  # noqa: E402


def serve(files):
    """An HTTP server on 127.0.0.1 answering each URL path of `files` with its bytes."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = files.get(self.path)
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@needs_window
class SparkSourceInTheWindow(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        spark = folder_files(SPARK_STAND_IN)
        self.web = serve({f"/spark/{path}": data for path, data in spark.items()})
        self.addCleanup(self.web.shutdown)
        self.bridges = os.path.join(self.folder, "bridges")
        shutil.copytree(os.path.join(os.path.dirname(test_page.APP), "bridges"), self.bridges)
        with open(os.path.join(self.bridges, "sources.json"), encoding="utf-8") as file:
            pins = json.load(file)
        pins["spark-tts"]["url"] = f"http://127.0.0.1:{self.web.server_address[1]}/spark/{{path}}"
        pins["spark-tts"]["files"] = {path: hashlib.sha256(data).hexdigest() for path, data in spark.items()}
        with open(os.path.join(self.bridges, "sources.json"), "w", encoding="utf-8") as file:
            json.dump(pins, file)

    def test_first_download_fetches_the_source_then_spark_clones_a_voice(self):
        extra = {"VOSSEL_BRIDGES_DIR": self.bridges}
        env = bridge_env(self.folder, extra)
        write_repo(env["VOSSEL_FAKE_HUB"], "SparkAudio/Spark-TTS-0.5B", {
            "config.yaml": 100, "BiCodec/model.safetensors": 8192, "LLM/config.json": 100,
            "wav2vec2-large-xlsr-53/config.json": 100})
        page = PageSession(extra_env=env).start()
        self.addCleanup(page.stop)
        b = BridgePage(page)

        notice, rows = b.download("spark")
        self.assertEqual(notice, {"cls": "notice info", "text": "SparkTTS is ready."})
        texts = [text for text, _ in rows]
        fetched = [i for i, text in enumerate(texts) if text.startswith("Fetching the SparkTTS source")]
        looked_up = texts.index("Looking up SparkAudio/Spark-TTS-0.5B 0%")
        self.assertTrue(fetched and fetched[-1] < looked_up, texts)
        source = os.path.join(page.data, "sources", "spark-tts")
        self.assertTrue(os.path.isfile(os.path.join(source, "cli", "SparkTTS.py")))
        self.assertEqual(server_processes(page.data), ["qwen3_server.py"])

        reference = os.path.join(self.folder, "voice.wav")
        t = np.arange(6 * 16000) / 16000
        sf.write(reference, (0.3 * np.sin(2 * np.pi * 180 * t)).astype(np.float32), 16000)
        b.use("spark")
        b.s.click(".file-row button.ghost")
        answer_file_dialog("Open File", reference)
        wait_until(lambda: page.js("return document.querySelector('.file-row span').textContent") == reference,
                   what="the chosen reference")
        clip = b.generate("Hello from the fetched source.")
        data = b64decode(clip["bytes"])
        self.assertEqual(data[:4], b"RIFF")
        self.assertAlmostEqual(clip["duration"], wav_duration(data), places=2)
        with open(env["VOSSEL_FAKE_CALLS"], encoding="utf-8") as log:
            calls = [json.loads(line) for line in log if line.strip()]
        loads = [call for call in calls if call.get("call") == "SparkTTS"]
        self.assertTrue(loads and loads[0]["source"].startswith(source), loads)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
