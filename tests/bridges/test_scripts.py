"""The shipped bridge scripts, run for real under Debian's python3 with FastAPI and uvicorn, driven over
HTTP. The model libraries and the weight hub are stand-ins (packages/, vendor/) that expose the calls
the scripts use, return short tones and log every call."""

import base64
import hashlib
import http.client
import http.server
import io
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import soundfile as sf

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from folders import folder_files  # noqa: E402
BRIDGES = os.environ.get("VOSSEL_TEST_BRIDGES_DIR") or os.path.join(ROOT, "bridges")
PACKAGES = os.path.join(HERE, "packages")
# The stand-in torch that the stand-in uv installs, shared with the environment tests.
FAKE_TORCH = os.path.join(os.path.dirname(HERE), "bridge", "fake_packages")
VENDOR = os.path.join(HERE, "vendor")
START_LIMIT = 180  # seconds; a loaded machine imports numpy and FastAPI slowly
PAUSE = 0.2        # the pause the scripts put between sentences

with open(os.path.join(BRIDGES, "manifest.json"), encoding="utf-8") as _file:
    MANIFEST = json.load(_file)

KB = 1024
# Cangjie5_TC.json as the library reads it: a list of "glyph<TAB>code" entries.
CANGJIE = json.dumps(["你\tonf", "好\tvnd", "天\tmk", "气\tomn", "很\thoav"], ensure_ascii=False).encode()
# Files of each stand-in repository; sizes in bytes. Files the manifest's patterns leave out are
# there too, to show they are not fetched.
REPO_FILES = {
    "chatterbox-turbo": {"ve.safetensors": 4 * KB, "t3_turbo_v1.safetensors": 1024 * KB,
                         "s3gen_meanflow.safetensors": 8 * KB, "conds.pt": KB, "tokenizer_config.json": 100,
                         "merges.txt": 100, "README.md": 100},
    "chatterbox": {"ve.pt": KB, "t3_mtl23ls_v2.safetensors": 8 * KB, "s3gen.pt": KB, "conds.pt": KB,
                   "grapheme_mtl_merged_expanded_v1.json": 100, "Cangjie5_TC.json": CANGJIE,
                   "t3_23lang.safetensors": 8 * KB},
    "qwen3-base": {"model.safetensors": 8 * KB, "config.json": 100, "speech_tokenizer/config.json": 100},
    "qwen3-voice-design": {"model.safetensors": 8 * KB, "config.json": 100, "speech_tokenizer/config.json": 100},
    "spark": {"config.yaml": 100, "BiCodec/model.safetensors": 8 * KB, "LLM/config.json": 100,
              "wav2vec2-large-xlsr-53/config.json": 100, "src/logo.png": 8 * KB},
    "breeze-tts-2": {"model.safetensors": 8 * KB, "audio_tokenizer/config.json": 100},
    "omnivoice": {"model.safetensors": 8 * KB, "config.json": 100},
}
# A repository whose download the stand-in hub cuts off in its second file (VOSSEL_FAKE_HUB_CUT).
CUT_REPO = "vossel-test/cut-off"
EXTRA_REPOS = {"eustlb/higgs-audio-v2-tokenizer": {"config.json": 100, "model.safetensors": 4 * KB},
               CUT_REPO: {"config.json": 100, "model.safetensors": 8 * KB}}
LEFT_OUT = {"chatterbox-turbo": "README.md", "chatterbox": "t3_23lang.safetensors", "spark": "src/logo.png"}
# The hub calls that reach the network; none may come from /generate.
NETWORK_CALLS = ("snapshot_download", "hf_hub_download", "model_info")
# A Chinese text of about 80 s of speech, which no model can say in one call.
LONG_CJK = "今天天气很好，我们一起去公园散步吧。" * 20


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stand_in_paths():
    return [os.path.join(PACKAGES, name) for name in sorted(os.listdir(PACKAGES))
            if os.path.isdir(os.path.join(PACKAGES, name))] + [FAKE_TORCH]


def model_files(bridge, model_id):
    return MANIFEST["bridges"][bridge]["models"][model_id]


def write_repo(root, repo_id, files):
    for name, size in files.items():
        path = os.path.join(root, repo_id, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(size if isinstance(size, bytes) else os.urandom(size))


def write_tone(path, seconds, rate=16000):
    t = np.arange(int(seconds * rate)) / rate
    sf.write(path, (0.3 * np.sin(2 * np.pi * 180 * t)).astype(np.float32), rate)


def stand_in_seconds(text, rate):
    """The length of the stand-ins' tone for `text`, in samples."""
    return int(rate * (0.1 + 0.01 * len(text)))


class Reply:
    def __init__(self, status, body):
        self.status = status
        self.body = body

    def json(self):
        return json.loads(self.body)

    @property
    def detail(self):
        return self.json()["detail"]

    def lines(self):
        return [json.loads(line) for line in self.body.decode("utf-8").splitlines() if line.strip()]


class BridgeServer(unittest.TestCase):
    """Starts one family's script in a fresh data folder with its weights installed over /install."""

    bridge = ""
    env = {}
    plain = ("", {})  # a model and the members it needs at least
    bridges_dir = BRIDGES
    install_all = True

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vossel-bridges-")
        cls.hub = os.path.join(cls.tmp, "hub-source")
        for model_id in MANIFEST["bridges"][cls.bridge]["models"]:
            write_repo(cls.hub, model_files(cls.bridge, model_id)["repoID"], REPO_FILES[model_id])
        for repo_id, files in EXTRA_REPOS.items():
            write_repo(cls.hub, repo_id, files)
        cls.refs = os.path.join(cls.tmp, "refs")
        os.makedirs(cls.refs)
        for seconds in (2, 6, 25):
            write_tone(os.path.join(cls.refs, f"{seconds}s.wav"), seconds)
        with open(os.path.join(cls.refs, "notes.txt"), "w") as out:
            out.write("not audio\n")
        cls.calls = os.path.join(cls.tmp, "calls.jsonl")
        open(cls.calls, "w").close()
        cls.prepare()
        cls.server = cls.start(cls.env)
        if cls.install_all:
            cls.installed = {model_id: cls.install(model_id) for model_id in MANIFEST["bridges"][cls.bridge]["models"]}

    @classmethod
    def prepare(cls):
        """Anything a family's tests need before its server starts."""

    @classmethod
    def tearDownClass(cls):
        for process, log in getattr(cls, "processes", []):
            process.kill()
            process.wait()
            log.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start(cls, extra_env, isolated=False):
        """Runs the family's script as the application does, but with -P for -I unless `isolated`:
        the stand-ins come in through PYTHONPATH, and -P still keeps the script's folder off the
        import path."""
        spec = MANIFEST["bridges"][cls.bridge]
        port = free_port()
        env = {key: value for key, value in os.environ.items() if not key.startswith(("VOSSEL_", "HF_"))}
        env.update({
            "PYTHONPATH": os.pathsep.join(stand_in_paths()),
            "PYTHONDONTWRITEBYTECODE": "1", "PYTHONUNBUFFERED": "1",
            "HF_HOME": os.path.join(cls.tmp, "downloads", "huggingface"), "HF_HUB_DISABLE_XET": "1",
            "VOSSEL_TORCH_DEVICE": "cpu", "VOSSEL_FAKE_HUB": cls.hub, "VOSSEL_FAKE_CALLS": cls.calls,
            "VOSSEL_SPARKTTS_SRC": os.path.join(VENDOR, "spark-tts"),
            "BREEZE_SRC": os.path.join(VENDOR, "breeze-tts"),
        })
        env.update(extra_env)
        log = open(os.path.join(cls.tmp, f"server-{port}.log"), "w+")
        process = subprocess.Popen([sys.executable, "-I" if isolated else "-P", "-X", "utf8",
                                    os.path.join(cls.bridges_dir, spec["script"]),
                                    "--port", str(port)], env=env, cwd=cls.tmp, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        cls.processes = getattr(cls, "processes", []) + [(process, log)]
        deadline = time.monotonic() + START_LIMIT
        while time.monotonic() < deadline:
            if process.poll() is not None:
                break
            try:
                if cls.request_on(port, "GET", "/health").status == 200:
                    return port
            except OSError:
                pass
            time.sleep(0.3)
        log.seek(0)
        raise AssertionError(f"{spec['script']} did not start:\n{log.read()}")

    @staticmethod
    def request_on(port, method, path, body=None, headers=None, host=None):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", host or f"127.0.0.1:{port}")
            data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
            for key, value in (headers or {}).items():
                connection.putheader(key, value)
            if data is not None:
                connection.putheader("Content-Type", "application/json")
                connection.putheader("Content-Length", str(len(data)))
            connection.endheaders(data)
            reply = connection.getresponse()
            return Reply(reply.status, reply.read())
        finally:
            connection.close()

    @classmethod
    def request(cls, method, path, body=None, **kwargs):
        return cls.request_on(cls.server, method, path, body, **kwargs)

    @classmethod
    def spec_body(cls, model_id):
        files = model_files(cls.bridge, model_id)
        body = {"modelID": model_id, "repoID": files["repoID"]}
        if cls.bridge != "omnivoice":  # the omnivoice form carries neither
            body["revision"] = files.get("revision", "main")
            body["allowPatterns"] = files.get("allowPatterns", [])
        return body

    @classmethod
    def install(cls, model_id):
        reply = cls.request("POST", "/install", cls.spec_body(model_id))
        assert reply.status == 200, reply.body
        return reply.lines()

    def generate(self, model_id, text="Hello there.", port=None, **members):
        body = self.spec_body(model_id)
        body.update({"text": text, "language": None, "refAudioPath": None, "refText": None})
        if self.bridge == "omnivoice":
            body["speed"] = None
        else:
            body.update({"voiceDesignPrompt": None, "styleInstruction": None, "options": {}})
        body.update(members)
        return self.request_on(port or self.server, "POST", "/generate", body)

    def ref(self, name):
        return os.path.join(self.refs, name)

    def read_calls(self, **match):
        with open(self.calls, encoding="utf-8") as log:
            calls = [json.loads(line) for line in log if line.strip()]
        return [call for call in calls if all(call.get(key) == value for key, value in match.items())]

    def calls_during(self, action, **match):
        before = len(self.read_calls())
        result = action()
        return result, [call for call in self.read_calls()[before:]
                        if all(call.get(key) == value for key, value in match.items())]

    def assert_wav(self, reply, rate):
        self.assertEqual(reply.status, 200, reply.body)
        record = reply.json()
        data = base64.b64decode(record["audioBase64"], validate=True)
        self.assertEqual(data[:4], b"RIFF")
        samples, read_rate = sf.read(io.BytesIO(data), dtype="float32")
        self.assertEqual(read_rate, rate)
        self.assertEqual(record["sampleRate"], rate)
        self.assertGreater(np.abs(samples).max(), 0.1)
        return samples

    def assert_rejected(self, reply, status, *words):
        self.assertEqual(reply.status, status, reply.body)
        for word in words:
            self.assertIn(word, reply.detail)

    def assert_offline(self, calls):
        """Nothing reached the hub, and the libraries saw its offline flag set."""
        self.assertEqual([call for call in calls if call["call"] in NETWORK_CALLS], [])
        flags = [call["offline"] for call in calls if "offline" in call]
        self.assertTrue(flags, calls)
        self.assertTrue(all(flags), calls)

    def assert_spoken_whole(self, calls, text, joiner=""):
        """More than one call, none cut short by the model's cap, and the text said entirely."""
        self.assertGreater(len(calls), 1)
        self.assertEqual([call["text"] for call in calls if call["cut"]], [])
        self.assertEqual(joiner.join(call["text"] for call in calls), text)


class BridgeCase(BridgeServer):
    # -- shared by every family ----------------------------------------------------------------

    def test_health(self):
        reply = self.request("GET", "/health")
        self.assertEqual(reply.status, 200)
        self.assertEqual(sorted(reply.json()["models"]), sorted(MANIFEST["bridges"][self.bridge]["models"]))

    def test_starts_in_isolated_mode_as_the_application_runs_it(self):
        # Models and the hub load only when asked for, so Debian's FastAPI and uvicorn suffice.
        port = self.start({}, isolated=True)
        self.assertEqual(self.request_on(port, "GET", "/health").json()["bridge"], self.bridge)

    def test_refuses_other_hosts_and_web_pages(self):
        model_id = next(iter(MANIFEST["bridges"][self.bridge]["models"]))
        port = self.server
        cases = [
            ("host localhost", {}, f"localhost:{port}"),
            ("host without port", {}, "127.0.0.1"),
            ("another port", {}, f"127.0.0.1:{port + 1}"),
            ("a rebound name", {}, f"attacker.example:{port}"),
            ("an origin", {"Origin": "http://attacker.example"}, None),
            ("a null origin", {"Origin": "null"}, None),
        ]
        def refusals():
            for label, headers, host in cases:
                for method, path, body in (("GET", "/health", None), ("POST", "/install", self.spec_body(model_id)),
                                           ("POST", "/generate", dict(self.spec_body(model_id), text="Hi."))):
                    with self.subTest(label, path=path):
                        reply = self.request(method, path, body, headers=headers, host=host)
                        self.assertEqual(reply.status, 403, reply.body)
                        self.assertTrue(reply.detail)

        _, calls = self.calls_during(refusals)
        self.assertEqual(calls, [], "a refused request reached a model or the hub")

    def test_install_ends_complete_after_progress(self):
        for model_id, lines in self.installed.items():
            with self.subTest(model_id):
                self.assertEqual(lines[-1]["status"], "complete", lines)
                self.assertEqual(lines[-1]["percent"], 100)
                for line in lines:
                    self.assertEqual(set(line), {"status", "percent", "message"})
                    self.assertIsInstance(line["message"], str)
                    self.assertNotEqual(line["status"], "error", line)
                downloading = [line["percent"] for line in lines if line["status"] == "downloading"]
                self.assertEqual(downloading[-1], 100)
                folder = self.snapshot(model_id)
                for name in REPO_FILES[model_id]:
                    self.assertEqual(os.path.isfile(os.path.join(folder, name)), name != LEFT_OUT.get(model_id), name)

    def snapshot(self, model_id):
        files = model_files(self.bridge, model_id)
        cache = os.path.join(self.tmp, "downloads", "huggingface", "hub",
                             "models--" + files["repoID"].replace("/", "--"))
        with open(os.path.join(cache, "refs", files.get("revision", "main"))) as ref:
            return os.path.join(cache, "snapshots", ref.read().strip())

    def test_install_of_a_missing_repository_ends_with_an_error_line(self):
        model_id = next(iter(MANIFEST["bridges"][self.bridge]["models"]))
        reply = self.request("POST", "/install", dict(self.spec_body(model_id), repoID="nobody/nothing"))
        self.assertEqual(reply.status, 200)
        last = reply.lines()[-1]
        self.assertEqual(last["status"], "error")
        self.assertIn("nobody/nothing", last["message"])
        self.assertNotIn("complete", [line["status"] for line in reply.lines()])

    def test_rejects_bad_bodies(self):
        model_id = next(iter(MANIFEST["bridges"][self.bridge]["models"]))
        spec = self.spec_body(model_id)
        cases = [
            ("/generate", b"{not json", 400, "not JSON"),
            ("/generate", b"[1, 2]", 400, "JSON object"),
            ("/generate", spec, 400, '"text"'),
            ("/generate", dict(spec, text="   "), 400, "no text"),
            ("/generate", dict(spec, text=5), 400, '"text" must be text'),
            ("/generate", dict(spec, text="Hi.", language=7), 400, '"language"'),
            ("/generate", dict(spec, text="Hi.", modelID="no-such-model"), 404, "no-such-model"),
            ("/generate", b"[" * 100000 + b"]" * 100000, 400, "nested too deeply"),
            ("/generate", b'{"text": ' + b'{"a": ' * 50000 + b"1" + b"}" * 50001, 400, "nested too deeply"),
            ("/install", {"repoID": "a/b"}, 400, '"modelID"'),
            ("/install", dict(spec, allowPatterns="*.json"), 400, '"allowPatterns"'),
            ("/install", dict(spec, modelID="no-such-model"), 404, "no-such-model"),
        ]
        for path, body, status, words in cases:
            with self.subTest(path=path, body=str(body)[:80]):
                self.assert_rejected(self.request("POST", path, body), status, words)

    def test_generate_reads_only_the_cache(self):
        model_id, members = self.plain
        not_installed = {"repoID": "k2-fsa/NotInstalled"} if self.bridge == "omnivoice" else {"revision": "v0"}
        reply, downloads = self.calls_during(lambda: self.generate(model_id, **members, **not_installed),
                                             call="snapshot_download")
        self.assert_rejected(reply, 409, "not downloaded", "Download it first")
        self.assertEqual(downloads, [])

    def test_a_cut_off_install_is_not_taken_for_a_download(self):
        model_id, members = self.plain
        cut = {"repoID": CUT_REPO}
        port = self.start(dict(self.env, VOSSEL_FAKE_HUB_CUT=CUT_REPO))
        lines = self.request_on(port, "POST", "/install", dict(self.spec_body(model_id), **cut)).lines()
        self.assertEqual(lines[-1]["status"], "error", lines)
        self.assert_rejected(self.generate(model_id, **members, **cut), 409, "not downloaded", "Download it first")
        # Installed before installs were marked: whole when the hub left no partial file.
        shutil.rmtree(os.path.join(self.tmp, "downloads", "huggingface", "vossel-installs"))
        self.assertEqual(self.generate(model_id, **members).status, 200)
        self.assert_rejected(self.generate(model_id, **members, **cut), 409, "Download it first")

    def test_values_that_cannot_be_used_are_refused_with_a_reason(self):
        model_id = next(model for model in MANIFEST["bridges"][self.bridge]["models"] if model != "qwen3-voice-design")
        cases = [
            ("a speed of 400 digits", {"speed": 10 ** 400}, 400, '"speed"'),
            ("a NUL in the reference path", {"refAudioPath": "/tmp/ref\x00.wav"}, 400, "NUL"),
            ("a lone surrogate in the reference path", {"refAudioPath": "/tmp/\ud800.wav"}, 400, '"refAudioPath"'),
            ("a lone surrogate in the model", {"modelID": "\ud800"}, 400, '"modelID"'),
            ("a lone surrogate in the text", {"text": "Hi \ud800."}, 400, '"text"'),
            ("a lone surrogate in the transcript", {"refText": "\udfff"}, 400, '"refText"'),
            ("a lone surrogate in a pattern", {"allowPatterns": ["\ud800"]}, 400, '"allowPatterns"'),
            ("a NUL in the repository", {"repoID": "a/b\x00c"}, 409, "Download it first"),
            ("a NUL in the revision", {"revision": "\x00"}, 409, "Download it first"),
        ]
        for label, members, status, words in cases:
            with self.subTest(label):
                reply = self.generate(model_id, **dict({"refAudioPath": self.ref("6s.wav"), "refText": "Tone."},
                                                       **members))
                self.assert_rejected(reply, status, words)

    def test_generate_loads_and_speaks_offline(self):
        # A fresh server, so that the model is loaded within the request too.
        port = self.start(self.env)
        model_id, members = self.plain
        reply, calls = self.calls_during(lambda: self.generate(model_id, port=port, **members))
        self.assertEqual(reply.status, 200, reply.body)
        self.assert_offline(calls)
        # Offline only while generating: an install afterwards still reaches the hub.
        _, calls = self.calls_during(lambda: self.request_on(port, "POST", "/install", self.spec_body(model_id)))
        self.assertIn(False, [call["offline"] for call in calls if call["call"] == "model_info"])

    def test_reference_is_read_only_as_audio(self):
        model_id = next(model for model in MANIFEST["bridges"][self.bridge]["models"] if model != "qwen3-voice-design")
        cases = [
            (self.ref("notes.txt"), "could not be read as audio"),
            (self.refs, "not a file"),
            ("refs/6s.wav", "full path"),
            (self.ref("missing.wav"), "not found"),
            ("/dev/zero", "not a file"),
        ]
        for path, words in cases:
            with self.subTest(path):
                reply = self.generate(model_id, refAudioPath=path, refText="A transcript.")
                self.assert_rejected(reply, 400, words)
                self.assertNotIn("<_io", reply.detail)


class ChatterboxBridge(BridgeCase):
    bridge = "chatterbox"
    plain = ("chatterbox-turbo", {})
    env = {"VOSSEL_FAKE_HUB_DELAY": "0.1"}  # 16 chunks of the big file: the stream shows progress

    def test_install_reports_rising_progress_and_honours_patterns(self):
        lines = self.installed["chatterbox-turbo"]
        percents = [line["percent"] for line in lines if line["status"] == "downloading"]
        self.assertGreaterEqual(len(set(percents)), 3, lines)
        self.assertEqual(percents, sorted(percents))
        self.assertIn("MB", lines[-2]["message"])
        downloads = self.read_calls(call="snapshot_download", repo="ResembleAI/chatterbox-turbo")
        self.assertEqual(downloads[0]["revision"], model_files(self.bridge, "chatterbox-turbo")["revision"])
        self.assertTrue(os.path.isfile(os.path.join(self.snapshot("chatterbox-turbo"), "conds.pt")))

    def test_turbo_clones_from_a_decoded_copy_of_the_reference(self):
        reply, calls = self.calls_during(lambda: self.generate("chatterbox-turbo", refAudioPath=self.ref("6s.wav"),
                                                               refText="ignored", language="en"),
                                         model="chatterbox-turbo")
        self.assert_wav(reply, 24000)
        generate = [call for call in calls if call["call"] == "generate"]
        self.assertEqual(len(generate), 1)
        prompt = generate[0]["audio_prompt_path"]
        self.assertNotEqual(prompt, self.ref("6s.wav"))
        self.assertTrue(prompt.endswith("reference.wav"))
        self.assertFalse(os.path.exists(prompt), "the decoded copy outlives the request")

    def test_turbo_without_reference_uses_its_own_voice(self):
        reply, calls = self.calls_during(lambda: self.generate("chatterbox-turbo"), call="generate")
        self.assert_wav(reply, 24000)
        self.assertIsNone(calls[0]["audio_prompt_path"])

    def test_a_long_reference_is_cut_to_what_the_model_takes(self):
        for model_id, seconds in (("chatterbox-turbo", 15.0), ("chatterbox", 10.0)):
            with self.subTest(model_id):
                reply, calls = self.calls_during(lambda: self.generate(model_id, refAudioPath=self.ref("25s.wav")),
                                                 call="generate")
                self.assert_wav(reply, 24000)
                self.assertAlmostEqual(calls[0]["ref_seconds"], seconds, places=2)

    def test_turbo_refuses_a_reference_of_five_seconds_or_less(self):
        reply, calls = self.calls_during(lambda: self.generate("chatterbox-turbo", refAudioPath=self.ref("2s.wav")),
                                         call="generate")
        self.assert_rejected(reply, 400, "longer than 5 seconds", "2.0 seconds")
        self.assertEqual(calls, [])

    def test_long_text_is_split_at_sentence_ends_and_joined(self):
        sentences = [f"Sentence number {i} talks about the weather, the sea and the hills." for i in range(20)]
        text = " ".join(sentences)
        reply, calls = self.calls_during(lambda: self.generate("chatterbox-turbo", text=text), call="generate")
        samples = self.assert_wav(reply, 24000)
        texts = [call["text"] for call in calls]
        self.assertGreater(len(texts), 3)
        self.assertTrue(all(len(chunk) <= 300 and chunk.endswith(".") for chunk in texts), texts)
        self.assertEqual(" ".join(texts), text)
        expected = sum(stand_in_seconds(chunk, 24000) for chunk in texts) + (len(texts) - 1) * int(24000 * PAUSE)
        self.assertEqual(len(samples), expected)

    def test_multilingual_takes_a_language_code(self):
        reply, calls = self.calls_during(lambda: self.generate("chatterbox", language="fr",
                                                               refAudioPath=self.ref("2s.wav")), call="generate")
        self.assert_wav(reply, 24000)
        self.assertEqual(calls[0]["language_id"], "fr")
        reply, calls = self.calls_during(lambda: self.generate("chatterbox"), call="generate")
        self.assert_wav(reply, 24000)
        self.assertIsNone(calls[0]["language_id"])
        self.assert_rejected(self.generate("chatterbox", language="xx"), 400, '"xx"', "fr")

    def test_multilingual_converts_chinese_with_the_snapshots_cangjie_table(self):
        port = self.start(self.env)  # loads the model within this request
        reply, calls = self.calls_during(lambda: self.generate("chatterbox", port=port, text="你好，天气很好。",
                                                               language="zh"))
        self.assert_wav(reply, 24000)
        self.assertEqual([call["tokens"] for call in calls if call["call"] == "generate"],
                         ["[cj_onf][cj_vnd]，[cj_mk][cj_omn][cj_hoav][cj_vnd]。"])
        self.assertEqual([call for call in calls if call["call"] in NETWORK_CALLS], [])

    def test_long_chinese_is_split_so_no_call_reaches_the_output_cap(self):
        reply, calls = self.calls_during(lambda: self.generate("chatterbox", text=LONG_CJK, language="zh"),
                                         call="generate")
        self.assert_wav(reply, 24000)
        self.assert_spoken_whole(calls, LONG_CJK)

    def test_a_model_output_of_no_samples_is_an_error(self):
        reply = self.generate("chatterbox-turbo", text="Say nothing.")
        self.assert_rejected(reply, 500, "no audio")
        text = "First part. " * 25 + "Say nothing."
        self.assert_rejected(self.generate("chatterbox-turbo", text=text), 500, "no audio", '"Say nothing."')

    def test_import_check_fails_when_the_watermarker_cannot_load(self):
        # perth hides its implementation's ImportError; the model would then fail to load with
        # "'NoneType' object is not callable". A librosa that cannot load is one such error.
        broken = os.path.join(self.tmp, "broken")
        os.makedirs(os.path.join(broken, "librosa"), exist_ok=True)
        with open(os.path.join(broken, "librosa", "__init__.py"), "w") as out:
            out.write("raise ImportError('libsndfile is missing')\n")
        check = "import " + ", ".join(MANIFEST["bridges"]["chatterbox"]["warmupImports"])
        for label, paths, passes in (("whole", [], True), ("broken watermarker", [broken], False)):
            with self.subTest(label):
                env = dict(os.environ, PYTHONPATH=os.pathsep.join(paths + stand_in_paths()))
                done = subprocess.run([sys.executable, "-P", "-c", check], env=env, capture_output=True, text=True)
                self.assertEqual(done.returncode == 0, passes, done.stderr)


# The third-party modules that Spark-TTS's cli/SparkTTS.py and sparktts/ import at commit 2f1ea90,
# beside torch, torchaudio, numpy and soundfile, which every environment check imports, and
# packaging, which the base packages bring.
SPARK_IMPORTS = ["einops", "einx", "omegaconf", "safetensors.torch", "soxr", "tqdm", "transformers"]
GPU = {"VOSSEL_TORCH_DEVICE": "cuda", "FAKE_TORCH_CUDA": "1"}


class Qwen3Bridge(BridgeCase):
    bridge = "qwen3"
    plain = ("qwen3-voice-design", {"voiceDesignPrompt": "A deep voice."})
    env = GPU  # Breeze TTS 2 runs only on a GPU

    def test_base_clones_with_reference_and_transcript(self):
        reply, calls = self.calls_during(lambda: self.generate(
            "qwen3-base", refAudioPath=self.ref("6s.wav"), refText="Six seconds of tone.",
            language="English (US)"), call="generate_voice_clone")
        self.assert_wav(reply, 24000)
        self.assertEqual(calls[0]["language"], "English")
        self.assertEqual(calls[0]["ref_text"], "Six seconds of tone.")
        self.assertAlmostEqual(calls[0]["ref_seconds"], 6.0, places=2)
        self.assertLessEqual(calls[0]["max_new_tokens"], 2048)
        _, calls = self.calls_during(lambda: self.generate("qwen3-base", refAudioPath=self.ref("6s.wav"),
                                                           refText="Tone."), call="generate_voice_clone")
        self.assertEqual(calls[0]["language"], "Auto")

    def test_missing_members_and_languages_are_named(self):
        cases = [
            ("qwen3-base", {"refText": "Tone."}, "needs a reference recording"),
            ("qwen3-base", {"refAudioPath": self.ref("6s.wav")}, "needs the transcript"),
            ("qwen3-base", {"refAudioPath": self.ref("6s.wav"), "refText": "  "}, "needs the transcript"),
            ("qwen3-base", {"refAudioPath": self.ref("6s.wav"), "refText": "Tone.", "language": "Hindi"},
             '"Hindi"'),
            ("qwen3-voice-design", {}, "needs a description of the voice"),
            ("spark", {}, "needs a reference recording"),
            ("breeze-tts-2", {"refAudioPath": self.ref("6s.wav")}, "needs the transcript"),
        ]
        for model_id, members, words in cases:
            with self.subTest(model_id, members=members):
                self.assert_rejected(self.generate(model_id, **members), 400, words)

    def test_voice_design_passes_the_description(self):
        reply, calls = self.calls_during(lambda: self.generate(
            "qwen3-voice-design", voiceDesignPrompt="A calm, low voice.", language=" Chinese "),
            call="generate_voice_design")
        self.assert_wav(reply, 24000)
        self.assertEqual((calls[0]["instruct"], calls[0]["language"]), ("A calm, low voice.", "Chinese"))

    def test_spark_clones_at_16_khz_from_its_source_folder(self):
        reply, calls = self.calls_during(lambda: self.generate("spark", refAudioPath=self.ref("6s.wav"),
                                                               refText="Tone."), model="spark")
        self.assert_wav(reply, 16000)
        inference = [call for call in calls if call["call"] == "inference"]
        self.assertEqual(inference[0]["prompt_text"], "Tone.")
        self.assertTrue(inference[0]["prompt_speech_path"].endswith("reference.wav"))

    def test_breeze_picks_its_template_from_the_members(self):
        cases = [
            ({}, "tts_plain", None, 1.0),
            ({"voiceDesignPrompt": "A bright voice."}, "tts_instruction", "A bright voice.", 4.0),
            ({"refAudioPath": self.ref("6s.wav"), "refText": "Tone."}, "ref_clone_tata", None, 1.0),
            ({"refAudioPath": self.ref("6s.wav"), "refText": "Tone.", "styleInstruction": "Whisper.",
              "voiceDesignPrompt": "Unused."}, "ref_edit_tata", "Whisper.", 4.0),
        ]
        for members, template, instruction, cfg in cases:
            with self.subTest(template):
                reply, calls = self.calls_during(lambda: self.generate("breeze-tts-2", **members), call="generate")
                self.assert_wav(reply, 24000)
                self.assertEqual((calls[0]["template"], calls[0]["instruction"], calls[0]["guidance_scale"]),
                                 (template, instruction, cfg))

    def test_missing_source_folders_are_named(self):
        missing = os.path.join(self.tmp, "vendor-missing")
        port = self.start(dict(GPU, VOSSEL_SPARKTTS_SRC=os.path.join(missing, "spark-tts"),
                               BREEZE_SRC=os.path.join(missing, "breeze-tts")))
        for model_id, folder in (("spark", "spark-tts"), ("breeze-tts-2", "breeze-tts")):
            with self.subTest(model_id):
                reply = self.generate(model_id, port=port, refAudioPath=self.ref("6s.wav"), refText="Tone.")
                self.assert_rejected(reply, 503, "source folder", os.path.join(missing, folder))

    def test_a_model_that_fails_to_load_is_reported_and_the_server_goes_on(self):
        partial = {"revision": "partial", "allowPatterns": ["config.json"]}
        lines = self.request("POST", "/install", dict(self.spec_body("qwen3-base"), **partial)).lines()
        self.assertEqual(lines[-1]["status"], "complete")
        reply = self.generate("qwen3-base", refAudioPath=self.ref("6s.wav"), refText="Tone.", **partial)
        self.assert_rejected(reply, 500, "could not be loaded", "model.safetensors")
        self.assert_wav(self.generate("qwen3-base", refAudioPath=self.ref("6s.wav"), refText="Tone."), 24000)

    def test_switching_models_loads_the_other_one(self):
        _, calls = self.calls_during(lambda: [
            self.generate("qwen3-voice-design", voiceDesignPrompt="Deep."),
            self.generate("qwen3-base", refAudioPath=self.ref("6s.wav"), refText="Tone."),
            self.generate("qwen3-base", refAudioPath=self.ref("6s.wav"), refText="Tone.")], call="from_pretrained")
        self.assertEqual([("VoiceDesign" in call["folder"]) for call in calls][-2:], [True, False])
        self.assertTrue(all(call["device_map"] == "cuda:0" and call["dtype"] == "torch.bfloat16" for call in calls))

    def test_float16_on_a_gpu_without_bfloat16_and_float32_on_the_processor(self):
        cases = [("no bfloat16", dict(GPU, FAKE_TORCH_BF16="0"), "cuda:0", "torch.float16"),
                 ("processor", {"VOSSEL_TORCH_DEVICE": "cpu"}, "cpu", "torch.float32")]
        for label, env, device_map, dtype in cases:
            with self.subTest(label):
                port = self.start(env)
                _, calls = self.calls_during(lambda: self.generate("qwen3-voice-design", port=port,
                                                                   voiceDesignPrompt="Deep."), call="from_pretrained")
                self.assertEqual((calls[0]["device_map"], calls[0]["dtype"]), (device_map, dtype))

    def test_breeze_is_loaded_with_the_arguments_its_runtime_takes(self):
        cases = [("the pinned runtime, which picks bfloat16 itself", {}, "torch.bfloat16"),
                 ("a runtime that takes a dtype", {"FAKE_BREEZE_DTYPE": "1"}, "torch.float16")]
        for label, env, dtype in cases:
            with self.subTest(label):
                port = self.start(dict(GPU, FAKE_TORCH_BF16="0", **env))
                reply, calls = self.calls_during(lambda: self.generate("breeze-tts-2", port=port), call="load_runtime")
                self.assert_wav(reply, 24000)
                self.assertEqual(calls[0]["dtype"], dtype)

    def test_a_reference_longer_than_the_models_take_is_refused_unless_it_can_be_cut(self):
        for model_id in ("qwen3-base", "spark", "breeze-tts-2"):
            with self.subTest(model_id):
                reply, calls = self.calls_during(lambda: self.generate(
                    model_id, refAudioPath=self.ref("25s.wav"), refText="Twenty-five seconds of tone."),
                    model=model_id)
                self.assert_rejected(reply, 400, "at most 20 seconds", "25.0 seconds")
                self.assertEqual([call for call in calls if call["call"] != "SparkTTS"], [])
        # Without a transcript Spark makes the voice from the clip's start alone.
        reply, calls = self.calls_during(lambda: self.generate("spark", refAudioPath=self.ref("25s.wav")),
                                         call="inference")
        self.assert_wav(reply, 16000)
        self.assertAlmostEqual(calls[0]["ref_seconds"], 20.0, places=2)

    def test_breeze_without_a_gpu_says_so_and_downloads_nothing(self):
        port = self.start({"VOSSEL_TORCH_DEVICE": "cpu"})
        reply, calls = self.calls_during(lambda: self.request_on(port, "POST", "/install",
                                                                 self.spec_body("breeze-tts-2")))
        self.assertEqual(reply.lines()[-1]["status"], "error")
        self.assertIn("NVIDIA GPU", reply.lines()[-1]["message"])
        self.assertEqual(calls, [])
        reply, calls = self.calls_during(lambda: self.generate("breeze-tts-2", port=port))
        self.assert_rejected(reply, 503, "NVIDIA GPU")
        self.assertEqual(calls, [])

    def test_voice_design_ignores_the_reference(self):
        reply = self.generate("qwen3-voice-design", voiceDesignPrompt="Deep.", refAudioPath=self.ref("missing.wav"))
        self.assert_wav(reply, 24000)

    def test_long_chinese_is_split_so_no_call_reaches_the_output_cap(self):
        cases = [("spark", {"refAudioPath": self.ref("6s.wav"), "refText": "Tone."}, "inference"),
                 ("breeze-tts-2", {}, "generate"),
                 ("qwen3-voice-design", {"voiceDesignPrompt": "Deep."}, "generate_voice_design")]
        for model_id, members, call in cases:
            with self.subTest(model_id):
                reply, calls = self.calls_during(lambda: self.generate(model_id, text=LONG_CJK, **members),
                                                 model=model_id, call=call)
                self.assertEqual(reply.status, 200, reply.body)
                self.assert_spoken_whole(calls, LONG_CJK)

    def test_environment_check_imports_what_spark_imports(self):
        warmup = MANIFEST["bridges"]["qwen3"]["warmupImports"]
        self.assertEqual([name for name in SPARK_IMPORTS if name not in warmup], [])


class OmniVoiceBridge(BridgeCase):
    bridge = "omnivoice"
    plain = ("omnivoice", {})

    def test_install_fetches_the_audio_tokenizer_the_repository_lacks(self):
        repos = [call["repo"] for call in self.read_calls(call="snapshot_download")]
        self.assertEqual(repos[:2], ["k2-fsa/OmniVoice", "eustlb/higgs-audio-v2-tokenizer"])

    def test_clones_with_speed_and_language(self):
        reply, calls = self.calls_during(lambda: self.generate(
            "omnivoice", refAudioPath=self.ref("2s.wav"), refText="Two seconds.", speed=1.25, language="Arabic"),
            model="omnivoice")
        self.assert_wav(reply, 24000)
        load = [call for call in calls if call["call"] == "from_pretrained"]
        generate = [call for call in calls if call["call"] == "generate"][0]
        self.assertEqual((generate["speed"], generate["language"], generate["ref_text"]),
                         (1.25, "Standard Arabic", "Two seconds."))
        self.assertTrue(generate["ref_audio"].endswith("reference.wav"))
        if load:
            self.assertFalse(load[0]["load_asr"])

    def test_speed_and_transcript_rules(self):
        self.assert_rejected(self.generate("omnivoice", refAudioPath=self.ref("6s.wav")), 400, "needs the transcript")
        for speed in (0.25, 3.0):
            with self.subTest(speed):
                self.assert_rejected(self.generate("omnivoice", speed=speed), 400, "speed from 0.5 to 2")
        self.assert_rejected(self.generate("omnivoice", speed="fast"), 400, '"speed"')
        reply, calls = self.calls_during(lambda: self.generate("omnivoice", speed=None, language="English"),
                                         call="generate")
        self.assert_wav(reply, 24000)
        self.assertEqual((calls[0]["speed"], calls[0]["language"], calls[0]["ref_audio"]), (None, "English", None))

    def test_a_reference_longer_than_it_takes_is_refused(self):
        reply, calls = self.calls_during(lambda: self.generate(
            "omnivoice", refAudioPath=self.ref("25s.wav"), refText="Twenty-five seconds of tone."), call="generate")
        self.assert_rejected(reply, 400, "at most 20 seconds", "25.0 seconds")
        self.assertEqual(calls, [])

    def test_long_text_goes_in_one_call(self):
        text = " ".join(f"Sentence {i} is here." for i in range(150))
        reply, calls = self.calls_during(lambda: self.generate("omnivoice", text=text), call="generate")
        self.assert_wav(reply, 24000)
        self.assertEqual([call["text"] for call in calls], [text])


class FileServer(http.server.ThreadingHTTPServer):
    """Serves `files` (URL path to bytes) on 127.0.0.1."""

    def __init__(self):
        self.files = {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(handler):
                body = self.files.get(handler.path)
                handler.send_response(200 if body is not None else 404)
                handler.send_header("Content-Length", str(len(body or b"")))
                handler.end_headers()
                handler.wfile.write(body or b"")

        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


def git(folder, *args):
    return subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid", *args],
                          cwd=folder, check=True, capture_output=True, text=True).stdout.strip()


class SourceFetch(BridgeServer):
    """The first install of Spark and Breeze TTS 2 fetches their source into the data folder from a
    copy of the bridges folder whose sources.json points at a server and a repository on this
    machine, serving the stand-ins."""

    bridge = "qwen3"
    install_all = False

    @classmethod
    def prepare(cls):
        cls.bridges_dir = os.path.join(cls.tmp, "bridges")
        shutil.copytree(BRIDGES, cls.bridges_dir)
        with open(os.path.join(BRIDGES, "sources.json"), encoding="utf-8") as file:
            cls.shipped = json.load(file)
        cls.sources = os.path.join(cls.tmp, "data", "sources")
        cls.env = dict(GPU, VOSSEL_SPARKTTS_SRC=os.path.join(cls.sources, "spark-tts"),
                       BREEZE_SRC=os.path.join(cls.sources, "breeze-tts"))
        cls.web = FileServer()
        cls.spark = folder_files(os.path.join(VENDOR, "spark-tts"))
        cls.repo = os.path.join(cls.tmp, "breeze-tts.git")
        shutil.copytree(os.path.join(VENDOR, "breeze-tts"), cls.repo)
        git(cls.repo, "init", "-q")
        git(cls.repo, "add", ".")
        git(cls.repo, "commit", "-q", "-m", "Breeze stand-in")
        cls.breeze_commit = git(cls.repo, "rev-parse", "HEAD")
        cls.mark = os.path.join(cls.tmp, "the-fetched-code-ran")

    @classmethod
    def tearDownClass(cls):
        cls.web.shutdown()
        super().tearDownClass()

    def setUp(self):
        shutil.rmtree(os.path.join(self.tmp, "data"), ignore_errors=True)
        commit = self.shipped["spark-tts"]["commit"]
        self.web.files = {f"/SparkAudio/Spark-TTS/{commit}/{path}": data for path, data in self.spark.items()}
        self.pin()

    def pin(self, spark_url=None, breeze_commit=None):
        pins = json.loads(json.dumps(self.shipped))
        pins["spark-tts"]["url"] = spark_url or f"http://127.0.0.1:{self.web.port}/SparkAudio/Spark-TTS/{{commit}}/{{path}}"
        pins["spark-tts"]["files"] = {path: hashlib.sha256(data).hexdigest() for path, data in self.spark.items()}
        pins["breeze-tts"].update(git=self.repo, commit=breeze_commit or self.breeze_commit,
                                  needs=["breeze_infer/runtime.py", "breeze_infer/templates.py"])
        with open(os.path.join(self.bridges_dir, "sources.json"), "w", encoding="utf-8") as file:
            json.dump(pins, file)

    def assert_install_failed(self, model_id, *words):
        """An "error" line naming `words`, before any weight was asked for; nothing left behind."""
        reply, calls = self.calls_during(lambda: self.install(model_id))
        self.assertEqual(reply[-1]["status"], "error", reply)
        for word in words:
            self.assertIn(word, reply[-1]["message"])
        self.assertEqual([call for call in calls if call["call"] in NETWORK_CALLS], [])
        self.assertEqual(os.listdir(self.sources) if os.path.isdir(self.sources) else [], [])
        self.assert_rejected(self.generate(model_id, refAudioPath=self.ref("6s.wav"), refText="Tone."), 503,
                             "source folder")

    def test_spark_source_is_fetched_checked_and_used(self):
        lines = self.install("spark")
        self.assertEqual(lines[-1]["status"], "complete", lines)
        fetching = [line["message"] for line in lines if line["status"] == "fetching"]
        self.assertIn(f"Fetching the SparkTTS source: {len(self.spark)} of {len(self.spark)} files", fetching)
        folder = os.path.join(self.sources, "spark-tts")
        self.assertEqual({path: data for path, data in folder_files(folder).items() if path in self.spark}, self.spark)
        reply, calls = self.calls_during(lambda: self.generate("spark", refAudioPath=self.ref("6s.wav")), call="SparkTTS")
        self.assert_wav(reply, 16000)
        self.assertTrue(calls[0]["source"].startswith(folder), calls)
        # Installed again: nothing is fetched.
        self.assertNotIn("fetching", [line["status"] for line in self.install("spark")])
        # A fetched file changed afterwards is refused, and the next install fetches it again.
        with open(os.path.join(folder, "cli", "SparkTTS.py"), "a") as file:
            file.write("\n")
        self.assert_rejected(self.generate("spark", refAudioPath=self.ref("6s.wav")), 503, "cli/SparkTTS.py",
                             "SHA-256")
        self.assertIn("fetching", [line["status"] for line in self.install("spark")])
        self.assert_wav(self.generate("spark", refAudioPath=self.ref("6s.wav")), 16000)

    def test_a_file_that_does_not_match_its_digest_stops_the_fetch_before_anything_runs(self):
        commit = self.shipped["spark-tts"]["commit"]
        self.web.files[f"/SparkAudio/Spark-TTS/{commit}/cli/SparkTTS.py"] = (
            f"open({self.mark!r}, 'w').close()\n".encode() + self.spark["cli/SparkTTS.py"])
        self.assert_install_failed("spark", "cli/SparkTTS.py", "does not match its pinned SHA-256",
                                   hashlib.sha256(self.spark["cli/SparkTTS.py"]).hexdigest())
        self.assertFalse(os.path.exists(self.mark))

    def test_a_missing_network_is_an_error_line(self):
        self.pin(spark_url=f"http://127.0.0.1:{free_port()}/{{commit}}/{{path}}")
        self.assert_install_failed("spark", "Could not download the SparkTTS source file", "refused")

    def test_breeze_source_is_checked_out_at_the_pinned_commit(self):
        lines = self.install("breeze-tts-2")
        self.assertEqual(lines[-1]["status"], "complete", lines)
        folder = os.path.join(self.sources, "breeze-tts")
        self.assertTrue(os.path.isfile(os.path.join(folder, "breeze_infer", "runtime.py")))
        self.assertFalse(os.path.exists(os.path.join(folder, ".git")))
        self.assert_wav(self.generate("breeze-tts-2"), 24000)

    def test_a_commit_the_repository_lacks_is_an_error_line(self):
        self.pin(breeze_commit="0123456789abcdef0123456789abcdef01234567")
        self.assert_install_failed("breeze-tts-2", "Breeze TTS 2", "0123456789abcdef0123456789abcdef01234567")


del BridgeCase  # only its subclasses run
del BridgeServer

if __name__ == "__main__":
    unittest.main()
