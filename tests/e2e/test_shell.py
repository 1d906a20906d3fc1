"""The shell in the real window, with the probe's commands in place of the program's.

Needs DISPLAY and VOSSEL_PROBE (the shell_probe executable).
"""

import http.server
import os
import subprocess
import tempfile
import threading
import unittest

from harness import (Session, answer_file_dialog, cancel_file_dialog, find_windows, icon_sizes, needs, request_close,
                     run_tests, wait_until)

PROBE = os.environ.get("VOSSEL_PROBE", "")
needs_probe = needs(files=[("the shell_probe executable (VOSSEL_PROBE)", PROBE)])

# Starts a page call and keeps its outcome in window.__outcome, so the test can act meanwhile.
START_CALL = """
window.__outcome = undefined;
window.__VOSSEL__.invoke(arguments[0], arguments[1]).then(
    value => { window.__outcome = {ok: value}; }, reason => { window.__outcome = {error: reason}; });
"""

# A 0.1 s silent WAV clip (8 kHz, 16-bit mono), played from an object URL.
PLAY_BLOB = """
const samples = 800, bytes = new DataView(new ArrayBuffer(44 + samples * 2));
const text = (at, s) => [...s].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
text(0, "RIFF"); bytes.setUint32(4, 36 + samples * 2, true); text(8, "WAVEfmt ");
bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);
bytes.setUint32(24, 8000, true); bytes.setUint32(28, 16000, true); bytes.setUint16(32, 2, true);
bytes.setUint16(34, 16, true); text(36, "data"); bytes.setUint32(40, samples * 2, true);
const violations = [];
document.addEventListener("securitypolicyviolation", e => violations.push(e.violatedDirective));
const audio = new Audio(URL.createObjectURL(new Blob([bytes.buffer], {type: "audio/wav"})));
audio.play().then(() => done({played: true, violations}), e => done({played: false, error: String(e), violations}));
"""


class ForeignScripts(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_GET(self):
        ForeignScripts.requests.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/javascript")
        self.end_headers()
        self.wfile.write(b"window.__foreign = true;")

    def log_message(self, *args):
        pass


@needs_probe
class ShellInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.TemporaryDirectory()
        cls.session = Session(PROBE).start()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()
        cls.files.cleanup()

    def outcome_of(self, command, args, act):
        self.session.execute(START_CALL, command, args)
        act()
        return self.session.wait_for(lambda: self.session.execute("return window.__outcome"),
                                     what=f"the answer to {command}")

    def test_loading_view_shows_the_shells_rejection_of_app_info(self):
        s = self.session
        text = s.wait_for(lambda: s.text(".loading") if s.text(".loading") != "Loading Vossel" else None,
                          what="the loading view to change")
        self.assertEqual(text, "Command app_info not found")

    def test_policy_blocks_inline_script_and_string_evaluation(self):
        s = self.session
        self.assertEqual(s.execute("return typeof window.__VOSSEL__.invoke"), "function",
                         "the bootstrap, admitted by its hash, did not run")
        inline = s.execute_async("""
            const violations = [];
            document.addEventListener("securitypolicyviolation", e => violations.push(e.violatedDirective));
            const script = document.createElement("script");
            script.textContent = "window.__inline = true";
            document.head.appendChild(script);
            setTimeout(() => done({ran: window.__inline === true, violations}), 300);""")
        self.assertFalse(inline["ran"])
        self.assertIn("script-src-elem", inline["violations"])
        for code in ("eval('1 + 1')", "new Function('return 1')()"):
            with self.subTest(code=code):
                outcome = s.execute(f"try {{ {code}; return 'ran'; }} catch (e) {{ return e.name; }}")
                self.assertEqual(outcome, "EvalError")
        timer = s.execute_async("setTimeout('window.__timer = true', 0); setTimeout(() => done(window.__timer === true), 200);")
        self.assertFalse(timer, "a timer given as a string ran")

    def test_policy_blocks_a_script_of_another_origin(self):
        server = http.server.HTTPServer(("127.0.0.1", 0), ForeignScripts)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/foreign.js"
            outcome = self.session.execute_async("""
                const script = document.createElement("script");
                script.src = arguments[0];
                script.onload = () => done("loaded");
                script.onerror = () => done(window.__foreign === true ? "ran" : "blocked");
                document.head.appendChild(script);""", url)
        finally:
            server.shutdown()
        self.assertEqual(outcome, "blocked")
        self.assertEqual(ForeignScripts.requests, [])

    def test_policy_lets_media_play_from_an_object_url_without_a_gesture(self):
        outcome = self.session.execute_async(PLAY_BLOB)
        self.assertTrue(outcome["played"], outcome)
        self.assertEqual(outcome["violations"], [])

    def test_every_kind_of_answer_reaches_the_page(self):
        s = self.session
        cases = [
            ("probe_echo", {"a": [1, "x"]}, {"ok": {"a": [1, "x"]}}),
            ("probe_reject_json", {"value": {"code": "error", "message": "m"}},
             {"error": {"code": "error", "message": "m"}}),
            ("probe_twice", {}, {"ok": 1}),
            ("probe_drop", {}, {"error": "Command probe_drop ended without an answer"}),
            ("probe_throw", {"standard": True}, {"error": "the probe gave up"}),
            ("probe_throw", {"standard": False}, {"error": "task ended by a non-standard exception"}),
            ("app_info ", {}, {"error": "Command app_info  not found"}),
            ("plugin:dialog|nothing", {}, {"error": "Command plugin:dialog|nothing not found"}),
            ("probe_channel", {"onProgress": "nonsense"},
             {"error": "invalid args `onProgress` for command `probe_channel`: invalid channel value "
                       "`nonsense`, expected a string in the `__CHANNEL__:ID` format"}),
        ]
        for command, args, expected in cases:
            with self.subTest(command=command):
                self.assertEqual(s.invoke(command, args), expected)

    def test_a_large_argument_arrives_whole_and_calls_reach_the_host_in_the_order_made(self):
        # The 2 MB body (many read blocks) is read off the main thread; the small calls made after
        # it must still reach the dispatcher after it, in their own order.
        outcome = self.session.execute_async("""
            const big = window.__VOSSEL__.invoke("probe_seen", {text: "\u00e9".repeat(1000000)});
            const small = Array.from({length: 40}, (_, i) => window.__VOSSEL__.invoke("probe_seen", {text: "x".repeat(i)}));
            Promise.all([big, ...small]).then(all => done(all), e => done({error: e}));""")
        self.assertEqual(outcome[0]["length"], 2_000_000)
        self.assertEqual([o["length"] for o in outcome[1:]], list(range(40)))
        seen = [o["seen"] for o in outcome]
        self.assertEqual(seen, sorted(seen))
        self.assertEqual(seen[-1] - seen[0], 40)
        for body, expected in ((b"[1, 2]", "the arguments of a page call must be a JSON object"),
                               (b'{"a": "\xff"}', "the arguments of a page call must be a JSON object"),
                               (b"", None)):
            with self.subTest(body=body):
                got = self.session.execute_async(
                    "fetch('ipc://localhost/probe_seen?page=raw', {method: 'POST', body: new Uint8Array(arguments[0])})"
                    ".then(r => r.text().then(t => done({status: r.status, text: t})), e => done({error: String(e)}));",
                    list(body))
                if expected is None:
                    self.assertEqual(got["status"], 200, got)
                else:
                    self.assertEqual(got, {"status": 400, "text": expected})

    def test_raw_bytes_arrive_as_one_array_buffer(self):
        outcome = self.session.execute_async("""
            window.__VOSSEL__.invoke("probe_bytes", {size: 10000000}).then(buffer => {
              const bytes = new Uint8Array(buffer);
              let wrong = 0;
              for (let i = 0; i < bytes.length; i += 4099) if (bytes[i] !== ((i * 31) & 255)) wrong++;
              done({isBuffer: buffer instanceof ArrayBuffer, length: buffer.byteLength, wrong,
                    last: bytes[bytes.length - 1]});
            }, e => done({error: e}));""")
        self.assertEqual(outcome, {"isBuffer": True, "length": 10_000_000, "wrong": 0,
                                   "last": (9_999_999 * 31) & 255})

    def test_channel_messages_and_the_reply_keep_the_order_they_were_sent_in(self):
        outcome = self.session.execute_async("""
            const got = [];
            const id = window.__VOSSEL__.channel(m => got.push(m.n));
            window.__VOSSEL__.invoke("probe_channel", {onProgress: "__CHANNEL__:" + id, count: 3000}).then(
              count => done({count, received: got.length, inOrder: got.every((n, i) => n === i)}),
              e => done({error: e}));""")
        self.assertEqual(outcome, {"count": 3000, "received": 3000, "inOrder": True})

    def test_window_queries_answer_and_window_actions_are_refused(self):
        s = self.session
        self.assertEqual(s.invoke("plugin:window|inner_size"), {"ok": {"width": 1080, "height": 760}})
        self.assertEqual(s.invoke("plugin:window|is_maximized"), {"ok": False})
        self.assertEqual(s.invoke("plugin:window|title"), {"ok": "Vossel"})
        for action, args in [("set_title", {"value": "Other"}), ("close", {}), ("minimize", {}),
                             ("set_size", {"value": {"width": 800, "height": 600}}), ("maximize", {})]:
            with self.subTest(action=action):
                self.assertEqual(s.invoke(f"plugin:window|{action}", args),
                                 {"error": f'window.{action} not allowed on window "main"'})
        self.assertEqual(s.title(), "Vossel")
        self.assertEqual(s.invoke("plugin:window|inner_size"), {"ok": {"width": 1080, "height": 760}})

    def test_message_boxes_are_refused_and_alert_and_confirm_show_nothing(self):
        s = self.session
        for box in ("message", "ask", "confirm"):
            with self.subTest(box=box):
                self.assertEqual(s.invoke(f"plugin:dialog|{box}", {"message": "Hello"}),
                                 {"error": f'dialog.{box} not allowed on window "main"'})
        windows_before = set(find_windows(".+"))
        self.assertEqual(s.execute("alert('Hello'); return confirm('Sure?');"), False)
        self.assertEqual(set(find_windows(".+")), windows_before)

    def test_open_and_save_dialogs_answer_with_the_chosen_path_or_null(self):
        clip = os.path.join(self.files.name, "reference.wav")
        open(clip, "wb").close()
        target = os.path.join(self.files.name, "export.wav")
        audio_filter = {"multiple": False, "filters": [{"name": "Audio", "extensions": ["wav", "mp3"]}]}
        save_options = {"defaultPath": "Vossel.wav", "filters": [{"name": "WAV audio", "extensions": ["wav"]}]}
        cases = [
            ("open", {"options": audio_filter}, lambda: answer_file_dialog("Open File", clip), clip),
            ("save", {"options": save_options}, lambda: answer_file_dialog("Save File", target), target),
            ("open", {"options": {}}, lambda: cancel_file_dialog("Open File"), None),
            ("save", {"options": save_options}, lambda: cancel_file_dialog("Save File"), None),
        ]
        for dialog, args, act, expected in cases:
            with self.subTest(dialog=dialog, expected=expected):
                self.assertEqual(self.outcome_of(f"plugin:dialog|{dialog}", args, act), {"ok": expected})


@needs_probe
class ShellKeepsItsPage(unittest.TestCase):
    def test_the_view_neither_leaves_the_applications_pages_nor_opens_windows(self):
        with Session(PROBE) as s:
            page = s.url()
            self.assertIsNone(s.execute("return window.open('http://127.0.0.1:9/popup')"))
            s.execute("window.__still_here = true; location.href = 'http://127.0.0.1:9/elsewhere';")
            s.execute_async("setTimeout(done, 500)")
            self.assertEqual(s.url(), page)
            self.assertTrue(s.execute("return window.__still_here === true"))
            s.execute("location.reload()")
            s.wait_for(lambda: s.execute("return window.__still_here === undefined && "
                                         "document.querySelector('.loading') !== null"), what="the reload")
            self.assertEqual(s.invoke("probe_echo", {"after": "reload"}), {"ok": {"after": "reload"}})


@needs_probe
class ShellWithoutItsIcon(unittest.TestCase):
    def test_a_broken_icon_costs_only_the_icon(self):
        env = dict(os.environ, VOSSEL_PROBE_BROKEN_ICON="1", GSETTINGS_BACKEND="memory")
        probe = subprocess.Popen([PROBE], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            window = wait_until(lambda: (find_windows("^Vossel$", pid=probe.pid) or [None])[0], what="the window")
            self.assertEqual(icon_sizes(window), [])
            request_close(window)
            _, errors = probe.communicate(timeout=15)
            self.assertEqual(probe.returncode, 0)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.communicate()
        self.assertIn("failed to load the default window icon from the application icon resource: ", errors)


if __name__ == "__main__":
    run_tests()
