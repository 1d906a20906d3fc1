"""The page in the real window: start-up, the composer, generate and export with the built-in engine on
the tiny Kokoro model, the model list against a manifest and a registry, and the two layouts and themes.

    test_page.py VOSSEL_EXECUTABLE TINY_KOKORO_DIR [ARTIFACTS_DIR]

(or VOSSEL_APP, VOSSEL_KOKORO_DIR and VOSSEL_ARTIFACTS_DIR in the environment). Needs DISPLAY.
Screenshots go to ARTIFACTS_DIR, which defaults to a temporary folder.
"""

import json
import os
import signal
import struct
import sys
import tempfile
import time
import unittest

from harness import (Session, answer_file_dialog, decode_png, find_windows, needs, run_tests, wait_until,
                     xdotool)

APP = os.environ.get("VOSSEL_APP", "")
KOKORO = os.environ.get("VOSSEL_KOKORO_DIR", "")
ARTIFACTS = os.environ.get("VOSSEL_ARTIFACTS_DIR", "")
if __name__ == "__main__" and len(sys.argv) >= 3:
    APP, KOKORO = sys.argv[1], sys.argv[2]
    ARTIFACTS = sys.argv[3] if len(sys.argv) >= 4 else ARTIFACTS

# Keeps every clip the page turns into an object URL, so a test can read the bytes that the page
# received and compare them with what the player holds.
RECORD_CLIPS = """
if (!window.__clips) {
  window.__clips = [];
  const create = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => { const url = create(blob); window.__clips.push({url, blob}); return url; };
}
"""

# Notes every state the primary button passes through from now on.
WATCH_PRIMARY = """
window.__primary = [];
const button = document.querySelector('button.primary');
const note = () => window.__primary.push({text: button.textContent, disabled: button.disabled});
window.__primaryWatch && window.__primaryWatch.disconnect();
window.__primaryWatch = new MutationObserver(note);
window.__primaryWatch.observe(button, {attributes: true, childList: true, subtree: true, characterData: true});
"""

# Sets a field's value as typing would, so the page's input or change handler runs.
SET_VALUE = """
const [css, value, event] = arguments;
const field = document.querySelector(css);
const proto = Object.getPrototypeOf(field);
Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
field.dispatchEvent(new Event(event, {bubbles: true}));
"""

# The player's clip: its URL, the recorded bytes behind that URL (base64) and its decoded duration.
PLAYER_CLIP = """
const audio = document.querySelector('audio.player');
if (!audio) { done(null); return; }
const clip = (window.__clips || []).find(c => c.url === audio.src);
const finish = async () => {
  let bytes = null;
  if (clip) {
    const data = new Uint8Array(await clip.blob.arrayBuffer());
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    bytes = btoa(text);
  }
  done({src: audio.src, type: clip ? clip.blob.type : null, bytes, duration: audio.duration,
        error: audio.error ? audio.error.code : null});
};
if (audio.readyState >= 1 || audio.error) finish();
else {
  audio.addEventListener('loadedmetadata', finish, {once: true});
  audio.addEventListener('error', finish, {once: true});
}
"""

# Plays the player's clip from its start; resolves once it is playing, or with the refusal.
PLAY = """
const audio = document.querySelector('audio.player');
audio.currentTime = 0;
audio.play().then(() => done('playing'), (e) => done(String(e)));
"""

LAYOUT = """
const box = (css) => { const r = document.querySelector(css).getBoundingClientRect();
                       return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width}; };
const layout = getComputedStyle(document.querySelector('main.layout'));
return {viewport: innerWidth, composer: box('section.composer'), side: box('aside.side'),
        columns: layout.gridTemplateColumns, overflowY: layout.overflowY};
"""


def b64decode(text):
    import base64
    return base64.b64decode(text)


def wav_duration(data):
    """Seconds of a canonical 16-bit PCM WAV file."""
    rate = struct.unpack_from("<I", data, 24)[0]
    channels = struct.unpack_from("<H", data, 22)[0]
    return (len(data) - 44) / (2 * channels * rate)


def write_bridges(bridges_dir, data_dir):
    """One bridge family serving both Chatterbox models, of which only the Turbo one is installed."""
    files = {"repoID": "example/weights"}
    manifest = {"bridges": {"chatterbox": {
        "id": "chatterbox", "name": "Chatterbox", "script": "chatterbox_server.py", "scriptVersion": "1",
        "runtimePackage": "chatterbox-tts", "pipPackages": [], "warmupImports": [],
        "models": {"chatterbox-turbo": files, "chatterbox": files}}}}
    with open(os.path.join(bridges_dir, "manifest.json"), "w", encoding="utf-8") as out:
        json.dump(manifest, out)
    with open(os.path.join(data_dir, "bridges-installed.json"), "w", encoding="utf-8") as out:
        json.dump({"models": ["chatterbox-turbo"]}, out)


class PageSession:
    """A window with its own data and bridges folders and the page's usual waits."""

    def __init__(self, extra_env=None, settings=None, bridges=False):
        self.folders = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.folders.name, "data")
        self.bridges = os.path.join(self.folders.name, "bridges")
        os.makedirs(self.data)
        os.makedirs(self.bridges)
        if settings is not None:
            with open(os.path.join(self.data, "settings.json"), "w", encoding="utf-8") as out:
                json.dump(settings, out)
        if bridges:
            write_bridges(self.bridges, self.data)
        env = {"VOSSEL_DATA_DIR": self.data, "VOSSEL_BRIDGES_DIR": self.bridges, "VOSSEL_KOKORO_DIR": KOKORO}
        env.update(extra_env or {})
        self.s = Session(APP, env=env)

    def start(self):
        s = self.s.start()
        # The shell replaces the loading view once app_info has answered; the device note shows once
        # models_overview has.
        s.wait_for(lambda: s.execute("return !!document.querySelector('div.shell') && "
                                     "!document.querySelector('div.loading')"),
                   timeout=30, what="the loading view to give way")
        s.wait_for(lambda: s.execute("return !!document.querySelector('section.models > p.muted.small')"),
                   what="the models overview")
        s.execute(RECORD_CLIPS)
        return self

    def stop(self):
        self.s.stop()
        self.folders.cleanup()

    def js(self, script, *args):
        return self.s.execute(script, *args)

    def set_value(self, css, value, event="input"):
        self.s.execute(SET_VALUE, css, value, event)

    def select_model(self, model_id):
        self.set_value("select[name=model]", model_id, "change")
        wait_until(lambda: self.js("return document.querySelector('select[name=model]').value") == model_id,
                   what=f"model {model_id}")

    def primary(self):
        return self.js("const b = document.querySelector('button.primary'); "
                       "return {text: b.textContent, disabled: b.disabled}")

    def notice(self):
        return self.js("const n = document.querySelector('div.notice'); return n && {cls: n.className, text: n.textContent}")

    def row(self, model_id):
        return self.js("const li = document.querySelector(`li[data-model-id='${arguments[0]}']`);"
                       "const b = li.querySelector('.model-actions button');"
                       "return {button: b && b.textContent, cls: li.className, text: li.textContent}", model_id)

    def player_clip(self):
        return self.s.execute_async(PLAYER_CLIP)

    def screenshot(self, name):
        """Saves the page as a PNG among the artifacts, once what the DOM holds has been painted."""
        folder = ARTIFACTS or tempfile.gettempdir()
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        # The snapshot is the last painted frame: let two frames pass, and the media controls,
        # which lay themselves out late, a moment more.
        self.s.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));")
        self.s.screenshot(path)
        return path

    def resize(self, width, height):
        self.s._session_call("POST", "/window/rect", {"width": width, "height": height})
        wait_until(lambda: self.js("return innerWidth") == width, what=f"a {width} px wide page")


def needs_window(cls=None, modules=()):
    """Skips or fails a class without a display, the executable or the tiny model (and the modules)."""
    decorate = needs(files=[("the vossel executable", APP), ("the tiny Kokoro model", KOKORO)], modules=modules)
    return decorate if cls is None else decorate(cls)


@needs_window
class PageWithKokoro(unittest.TestCase):
    """One window for the whole class: a saved speed of 1.25, the tiny model, the CPU forced, and a
    manifest with one installed and one downloadable bridge model."""

    @classmethod
    def setUpClass(cls):
        cls.page = PageSession(extra_env={"VOSSEL_TORCH_DEVICE": "cpu"},
                               settings={"voice": "af_bella", "speed": 1.25}, bridges=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.page.stop()

    def setUp(self):
        self.page.select_model("kokoro")

    def test_start_shows_the_saved_speed_the_model_states_and_the_cpu_note(self):
        page = self.page
        self.assertEqual(page.s.text("label.speed").strip(), "Speed 1.25x")
        self.assertEqual(page.js("return document.querySelector('label.speed input').value"), "1.25")
        self.assertEqual(page.js("return document.querySelector('select[name=voice]').value"), "af_bella")
        self.assertEqual(page.s.text("section.models > p.muted.small"),
                         "No NVIDIA GPU found. Downloadable models run on the CPU, which is slower.")
        self.assertEqual(page.row("kokoro")["button"], "In use")
        self.assertEqual(page.row("chatterbox-turbo")["button"], "Use")  # registry and manifest
        self.assertEqual(page.row("chatterbox")["button"], "Download")   # manifest only
        qwen = page.row("qwen3-base")                                    # no runner in the manifest
        self.assertIsNone(qwen["button"])
        self.assertIn("Coming soon on Windows: the model runner is missing from this install.", qwen["text"])
        fish = page.js("const o = document.querySelector(\"select[name=model] option[value='fish-s2-pro']\");"
                       "return {text: o.textContent, disabled: o.disabled}")
        self.assertEqual(fish, {"text": "Fish Audio S2 Pro (coming soon)", "disabled": True})

    def test_a_generate_from_the_page_script_answers_a_riff_file(self):
        reply = self.page.s.execute_async(
            "window.__VOSSEL__.invoke('generate', {request: {modelId: 'kokoro', text: 'Hello.', voice: 'af_bella',"
            " speed: 1}}).then(v => done({kind: Object.prototype.toString.call(v),"
            " head: String.fromCharCode(...new Uint8Array(v, 0, 4))}), e => done({error: e}));")
        self.assertEqual(reply, {"kind": "[object ArrayBuffer]", "head": "RIFF"})

    def test_counter_and_generate_button_follow_the_text(self):
        page = self.page
        # 12,340 letters and five emoji outside the BMP: 12,345 code points, 12,350 UTF-16 units.
        page.set_value("textarea", "a" * 12340 + "\U0001F600" * 5)
        self.assertEqual(page.s.text("span.count"), "12,345 characters")
        self.assertFalse(page.primary()["disabled"])
        page.set_value("textarea", " \n\t  \n")
        self.assertEqual(page.s.text("span.count"), "6 characters")
        self.assertEqual(page.primary(), {"text": "Generate", "disabled": True})
        page.set_value("textarea", "")
        self.assertEqual(page.s.text("span.count"), "0 characters")
        self.assertTrue(page.primary()["disabled"])

    def test_the_language_select_follows_the_model(self):
        page = self.page
        has_language = "return !!document.querySelector('select[name=language]')"
        self.assertFalse(page.js(has_language))  # kokoro
        page.select_model("chatterbox")
        self.assertTrue(page.js(has_language))
        self.assertEqual(page.js("return document.querySelectorAll('select[name=language] option').length"), 23)
        page.select_model("chatterbox-turbo")  # one language only: no select
        self.assertFalse(page.js(has_language))
        page.select_model("qwen3-base")
        page.set_value("select[name=language]", "Japanese", "change")
        page.select_model("qwen3-voice-design")
        self.assertEqual(page.js("return document.querySelector('select[name=language]').value"), "Japanese")
        self.assertEqual(page.row("qwen3-voice-design")["cls"], "selected")

    def test_generate_plays_exports_and_a_rejection_keeps_the_clip(self):
        page, s = self.page, self.page.s
        page.set_value("textarea", "")
        s.type_into("textarea", "Hello from the window.")  # real keystrokes
        self.assertEqual(s.text("span.count"), "22 characters")
        s.execute(WATCH_PRIMARY)
        clips = s.execute("return window.__clips.length")
        s.click("button.primary")
        # The clip of this press (earlier tests may have left one in the player).
        clip = wait_until(lambda: (c := page.player_clip()) and c["duration"] and
                          c["src"] == s.execute("const c = window.__clips[arguments[0]]; return c && c.url", clips) and c,
                          timeout=30, what="the player to hold the new clip")
        self.assertTrue(clip["src"].startswith("blob:"), clip["src"])
        self.assertEqual(clip["type"], "audio/wav")
        data = b64decode(clip["bytes"])
        self.assertEqual(data[:4], b"RIFF")
        self.assertGreater(clip["duration"], 0)
        self.assertAlmostEqual(clip["duration"], wav_duration(data), places=2)
        wait_until(lambda: page.primary()["text"] == "Generate", what="Generate to come back")
        states = s.execute("return window.__primary")
        self.assertIn({"text": "Generating", "disabled": True}, states)
        self.assertEqual(page.primary(), {"text": "Generate", "disabled": False})
        self.assertEqual(s.execute("return window.__clips.length"), clips + 1)

        # Export through the real save dialog; the answer has no extension, so ".wav" is added.
        with tempfile.TemporaryDirectory() as out:
            s.click("div.actions button.ghost")
            answer_file_dialog("Save File", os.path.join(out, "clip"))
            wait_until(lambda: page.notice(), what="the export notice")
            self.assertEqual(page.notice(), {"cls": "notice info", "text": "Saved."})
            with open(os.path.join(out, "clip.wav"), "rb") as saved:
                self.assertEqual(saved.read(), data)

        # A model that is not installed: the host rejects, the page shows why, the clip stays.
        page.select_model("chatterbox")
        s.click("button.primary")
        wait_until(lambda: (n := page.notice()) and n["cls"] == "notice error", what="the error notice")
        self.assertEqual(page.notice()["text"], "Download Chatterbox Multilingual first (Models, Download).")
        self.assertEqual(page.primary(), {"text": "Generate", "disabled": False})
        after = page.player_clip()
        self.assertEqual(after["src"], clip["src"])
        self.assertEqual(b64decode(after["bytes"]), data)
        self.assertIsNone(after["error"])
        self.assertEqual(s.execute_async(PLAY), "playing")
        self.assertEqual(s.execute("return document.querySelector('div.actions button.ghost').textContent"),
                         "Export WAV")

    def test_a_screenshot_of_a_page_at_rest_is_answered(self):
        # Nothing paints for a while (no focus, so no caret): the driver's screenshot still comes.
        self.page.js("document.activeElement && document.activeElement.blur()")
        time.sleep(2)
        width, height, _ = decode_png(self.page.s.screenshot_png())
        self.assertEqual((width, height), tuple(self.page.js("return [innerWidth, innerHeight]")))

    def test_selects_are_drawn_like_the_inputs_with_a_chevron(self):
        page, s = self.page, self.page.s
        page.js("document.activeElement && document.activeElement.blur()")
        self.assertEqual(page.js("return getComputedStyle(document.querySelector('select[name=model]')).appearance"),
                         "none")
        width, height, select = s.element_pixels("select[name=model]")
        _, _, textarea = s.element_pixels("textarea")
        # Fill and hairline border as the text area has them (the native theme paints grey).
        self.assertEqual(select(width // 2, 5), textarea(width // 2, 5))
        self.assertEqual(select(width // 2, 5), (255, 255, 255))
        self.assertEqual(select(width // 2, 0), textarea(width // 2, 0))
        chevron = [select(x, y) for x in range(width - 26, width - 8) for y in range(height // 2 - 4, height // 2 + 4)]
        self.assertTrue(any(max(c) < 160 for c in chevron), "no chevron at the right end")
        page.screenshot("page-selects.png")

    def test_spell_checking_marks_misspelt_words(self):
        page, s = self.page, self.page.s

        def red_pixels():
            width, height, pixel = s.element_pixels("textarea")
            return sum(1 for y in range(0, min(height, 80)) for x in range(width)
                       if (lambda c: c[0] > 160 and c[1] < 110 and c[2] < 110)(pixel(x, y)))

        try:
            page.set_value("textarea", "")
            s.type_into("textarea", "This sentence is written well. ")
            self.assertEqual(red_pixels(), 0)
            page.set_value("textarea", "")
            s.type_into("textarea", "Thiss sentense hass misspeled wordz. ")
            wait_until(lambda: red_pixels() > 20, timeout=10, what="misspelt words to be marked")
            page.screenshot("page-spelling.png")
        finally:
            page.set_value("textarea", "")

    def test_a_keyboard_generate_leaves_the_focus_on_generate(self):
        page, s = self.page, self.page.s
        page.set_value("textarea", "Focus.")
        s.execute("document.querySelector('button.primary').focus()")
        for press in range(2):  # the second Enter reaches Generate again
            clips = s.execute("return window.__clips.length")
            s.press_keys("\ue007")  # Enter
            wait_until(lambda: s.execute("return window.__clips.length") > clips and not page.primary()["disabled"],
                       timeout=30, what=f"clip {press + 1}")
            self.assertTrue(s.execute("return document.activeElement === document.querySelector('button.primary')"))

    def test_the_notice_area_is_a_live_region_that_takes_no_room_while_empty(self):
        page, s = self.page, self.page.s
        boxes = ("const box = (css) => { const e = document.querySelector(css); if (!e) return null;"
                 " const r = e.getBoundingClientRect(); return {top: r.top, bottom: r.bottom}; };"
                 "const area = document.querySelector('.notice-area');"
                 "return {footer: box('.composer-footer'), notice: box('div.notice'), player: box('audio.player'),"
                 " role: area.getAttribute('role'), live: area.getAttribute('aria-live')};")
        page.set_value("textarea", "Notice.")
        clips = s.execute("return window.__clips.length")
        s.click("button.primary")
        wait_until(lambda: s.execute("return window.__clips.length") > clips and not page.primary()["disabled"],
                   timeout=30, what="the clip")
        empty = page.js(boxes)
        self.assertEqual((empty["role"], empty["live"], empty["notice"]), ("status", "polite", None))
        self.assertEqual(empty["player"]["top"] - empty["footer"]["bottom"], 12)
        page.select_model("chatterbox")  # not installed: an error notice
        s.click("button.primary")
        wait_until(lambda: page.notice(), what="the error notice")
        shown = page.js(boxes)
        self.assertEqual(shown["notice"]["top"] - shown["footer"]["bottom"], 12)
        self.assertEqual(shown["player"]["top"] - shown["notice"]["bottom"], 12)
        self.assertTrue(page.js("return !!document.querySelector('.notice-area > div.notice.error')"))

    def test_progress_text_stays_on_one_line_and_keeps_its_percent(self):
        # The progress row as the models card renders it (its markup is checked by the page's
        # unit tests), in the real side column.
        page = self.page
        row = """
const [message, percent] = arguments;
const li = document.createElement('li'); li.id = 'progress-probe';
li.innerHTML = '<div class="progress"><div class="bar" style="width: 58%"></div><span class="small">' +
  '<span class="progress-message"></span> <span class="progress-percent"></span></span></div>';
li.querySelector('.progress-message').textContent = message;
li.querySelector('.progress-percent').textContent = percent;
document.querySelector('section.models ul').prepend(li);
const box = (css) => li.querySelector(css).getBoundingClientRect();
const text = li.querySelector('.progress > span'), cut = li.querySelector('.progress-message');
const out = {track: box('.progress').toJSON(), text: box('.progress > span').toJSON(),
             percent: box('.progress-percent').toJSON(), cut: cut.scrollWidth > cut.clientWidth};
return out;
"""
        try:
            for message, cut in (("Downloading", False), ("Downloading Chatterbox Multilingual", None),
                                 ("Downloading Chatterbox Multilingual model weights and tokenizer", True)):
                with self.subTest(message=message):
                    seen = page.js(row, message, "58%")
                    self.assertEqual(seen["text"]["height"], 24)  # one line
                    self.assertGreater(seen["percent"]["width"], 0)
                    self.assertLessEqual(seen["percent"]["right"], seen["track"]["right"])
                    self.assertGreaterEqual(seen["percent"]["top"], seen["track"]["top"])
                    self.assertLessEqual(seen["percent"]["bottom"], seen["track"]["bottom"])
                    if cut is not None:
                        self.assertEqual(seen["cut"], cut)
                    if cut:
                        page.screenshot("page-progress-cut.png")
                    page.js("document.getElementById('progress-probe').remove()")
        finally:
            page.js("const li = document.getElementById('progress-probe'); li && li.remove()")

    def test_zz_layout_folds_at_860_pixels(self):
        # Runs last (name order) so that the screenshots show the clip and notice of the test above.
        page = self.page
        try:
            page.resize(861, 760)
            wide = page.js(LAYOUT)
            self.assertEqual(wide["side"]["width"], 320)
            self.assertGreater(wide["side"]["left"], wide["composer"]["right"])
            self.assertEqual(len(wide["columns"].split()), 2, wide["columns"])
            page.screenshot("page-861-light.png")
            page.resize(860, 760)
            narrow = page.js(LAYOUT)
            self.assertGreaterEqual(narrow["side"]["top"], narrow["composer"]["bottom"])
            self.assertEqual(narrow["side"]["left"], narrow["composer"]["left"])
            self.assertEqual(len(narrow["columns"].split()), 1, narrow["columns"])
            self.assertEqual(narrow["overflowY"], "auto")
            page.screenshot("page-860-light.png")
        finally:
            page.resize(1080, 760)


@needs_window
class PageInTheDark(unittest.TestCase):
    """A dark GTK theme makes the web view prefer a dark scheme; the CUDA device is forced."""

    def test_dark_tokens_and_the_gpu_note(self):
        page = PageSession(extra_env={"GTK_THEME": "Adwaita:dark", "VOSSEL_TORCH_DEVICE": "cuda"},
                           bridges=True)
        try:
            page.start()
            self.assertEqual(page.s.text("section.models > p.muted.small"),
                             "Downloadable models run on your NVIDIA GPU.")
            look = page.js("return {dark: matchMedia('(prefers-color-scheme: dark)').matches,"
                           " scheme: getComputedStyle(document.documentElement).colorScheme,"
                           " bg: getComputedStyle(document.body).backgroundColor,"
                           " card: getComputedStyle(document.querySelector('section.composer')).backgroundColor}")
            self.assertEqual(look, {"dark": True, "scheme": "dark", "bg": "rgb(20, 20, 22)",
                                    "card": "rgb(29, 29, 32)"})
            # Defaults without settings.json: speed 1.
            self.assertEqual(page.s.text("label.speed").strip(), "Speed 1.00x")
            page.s.type_into("textarea", "Dark.")
            page.screenshot("page-1080-dark.png")
        finally:
            page.stop()


@needs_window
class PageEndedBySignal(unittest.TestCase):
    def test_a_window_that_spoke_leaves_nothing_in_its_temporary_folder_after_sigterm(self):
        page = PageSession()
        try:
            page.start()
            reply = page.s.invoke("generate", {"request": {"modelId": "kokoro", "text": "Hello.",
                                                           "voice": "af_bella", "speed": 1}})
            self.assertNotIn("error", reply)
            window = wait_until(lambda: (find_windows("^Vossel$") or [None])[0], what="the X window")
            pid = int(xdotool("getwindowpid", window))
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not os.path.exists(f"/proc/{pid}"), what="the program to end")
            # The session's folder is the program's TMPDIR and XDG_RUNTIME_DIR.
            left = [name for name in os.listdir(page.s.temp) if name.startswith("vossel")]
            self.assertEqual(left, [])
        finally:
            page.stop()


if __name__ == "__main__":
    if ARTIFACTS:
        os.makedirs(ARTIFACTS, exist_ok=True)
    run_tests()
