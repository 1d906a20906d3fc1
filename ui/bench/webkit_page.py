#!/usr/bin/python3
"""Loads the built page in a real WebKitGTK view with a stand-in host and measures it.

Run under a display (xvfb-run -a /usr/bin/python3 bench/webkit_page.py [dist] [out-dir]) after `npm run build`.
The page is served under the window's content security policy. Prints one JSON object: keystroke timings on a 10,000-character text, the layout at 861 and 860
pixels, the colour scheme in light and dark, and writes screenshots to out-dir.
"""
import functools
import http.server
import json
import os
import sys
import threading

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DIST = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "dist"))
OUT = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else "/tmp/vossel-ui-bench")
FIXTURE = open(os.path.join(HERE, "..", "test", "fixtures", "app-info.json")).read()

# Stands in for the shell's bridge object: canned replies, a download that reports progress.
HOST = """
(() => {
  const info = %s;
  const overview = { device: "cpu", gpuName: null, models: info.models.map((m) => ({
    modelId: m.id, state: m.runtime === "bundled" ? "bundled" : m.runtime === "comingSoon" ? "comingSoon" : "notInstalled",
    detail: null })) };
  const channels = new Map();
  let next = 1;
  window.__VOSSEL__ = {
    invoke(cmd, args) {
      args = JSON.parse(JSON.stringify(args || {}));
      if (cmd === "app_info") return Promise.resolve(info);
      if (cmd === "models_overview") return Promise.resolve(overview);
      if (cmd === "save_preferences") return Promise.resolve(null);
      if (cmd === "plugin:dialog|open") return Promise.resolve("/home/user/Recordings/" + "a-rather-long-folder-name/".repeat(6) + "reference.wav");
      if (cmd === "plugin:dialog|save") return Promise.resolve("/home/user/clip");
      if (cmd === "export_wav") return Promise.resolve(null);
      if (cmd === "generate") {
        // One second of a quiet 440 Hz tone as 16-bit mono PCM at 24 kHz.
        const rate = 24000, n = rate, view = new DataView(new ArrayBuffer(44 + 2 * n));
        const put = (o, t) => [...t].forEach((c, i) => view.setUint8(o + i, c.charCodeAt(0)));
        put(0, "RIFF"); view.setUint32(4, 36 + 2 * n, true); put(8, "WAVEfmt ");
        view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
        view.setUint32(24, rate, true); view.setUint32(28, 2 * rate, true); view.setUint16(32, 2, true);
        view.setUint16(34, 16, true); put(36, "data"); view.setUint32(40, 2 * n, true);
        for (let i = 0; i < n; i++) view.setInt16(44 + 2 * i, 3000 * Math.sin(2 * Math.PI * 440 * i / rate), true);
        return Promise.resolve(view.buffer);
      }
      if (cmd === "install_model") {
        const id = Number(String(args.onProgress).split(":")[1]);
        channels.get(id)({ stage: "download", percent: 42.4, message: "Downloading model files" });
        return new Promise(() => {});
      }
      return Promise.reject("Command " + cmd + " not found");
    },
    channel(fn) { const id = next++; channels.set(id, fn); return id; },
  };
})();
""" % FIXTURE

MEASURE = """
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
for (let i = 0; i < 100 && !document.querySelector(".shell"); i++) await wait(20);
const ta = document.querySelector("textarea");
ta.value = "Vossel reads this aloud. ".repeat(400).slice(0, 10000);
ta.dispatchEvent(new Event("input", { bubbles: true }));
await wait(50);
ta.focus();
ta.setSelectionRange(ta.value.length, ta.value.length);
const settle = async () => { await Promise.resolve(); await Promise.resolve(); await Promise.resolve(); };
const N = 300;
// A typed character as the editor makes it, with the page's handler, render and the layout after it.
let t0 = performance.now();
for (let i = 0; i < N; i++) {
  document.execCommand("insertText", false, i % 7 ? "a" : " ");
  await settle();
  document.body.offsetHeight;
}
const keystroke = (performance.now() - t0) / N;
const count = document.querySelector(".count").textContent;
// The page's own share: the input handler and the re-render it causes (no layout forced).
const texts = [ta.value + "x", ta.value + "y"];
t0 = performance.now();
for (let i = 0; i < N; i++) {
  ta.value = texts[i % 2];
  ta.dispatchEvent(new Event("input", { bubbles: true }));
  await settle();
}
const handler = (performance.now() - t0) / N;
// The same edits with the page not listening: what the web view costs on its own.
const mute = (e) => e.stopImmediatePropagation();
ta.addEventListener("input", mute, { capture: true });
t0 = performance.now();
for (let i = 0; i < N; i++) {
  document.execCommand("insertText", false, "b");
  await settle();
  document.body.offsetHeight;
}
const browserOnly = (performance.now() - t0) / N;
ta.removeEventListener("input", mute, { capture: true });
return JSON.stringify({ textLength: ta.value.length, count, keystrokeMs: keystroke, handlerAndRenderMs: handler, webViewOnlyMs: browserOnly });
"""

LAYOUT = """
const r = (s) => document.querySelector(s).getBoundingClientRect();
const side = r(".side"), composer = r(".composer");
const main = document.querySelector(".layout"), layout = getComputedStyle(main);
return JSON.stringify({ width: innerWidth, sideWidth: side.width, besideComposer: side.left >= composer.right,
  overflowY: layout.overflowY, layoutScrolls: main.scrollHeight > main.clientHeight, colorScheme: getComputedStyle(document.documentElement).colorScheme,
  bg: getComputedStyle(document.body).backgroundColor, dark: matchMedia("(prefers-color-scheme: dark)").matches });
"""

DOWNLOAD = """
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
document.querySelector('li[data-model-id="spark"] button').click();
await wait(400);
const sel = document.querySelector('select[name="model"]');
sel.value = "breeze-tts-2"; sel.dispatchEvent(new Event("change", { bubbles: true }));
await wait(50);
document.querySelector("textarea").value = "Hello from Vossel.";
document.querySelector("textarea").dispatchEvent(new Event("input", { bubbles: true }));
await wait(400);
const bar = document.querySelector('li[data-model-id="spark"] .bar');
return JSON.stringify({ bar: bar.style.width, label: bar.nextElementSibling.textContent });
"""


CLIP = """
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
const sel = document.querySelector('select[name="model"]');
sel.value = "qwen3-base"; sel.dispatchEvent(new Event("change", { bubbles: true }));
await wait(50);
document.querySelector(".file-row button").click();
await wait(100);
const ta = document.querySelector("textarea");
ta.value = "Hello from Vossel."; ta.dispatchEvent(new Event("input", { bubbles: true }));
await wait(50);
document.querySelector(".primary").click();
await wait(500);
const player = document.querySelector("audio.player");
[...document.querySelectorAll("button")].find((b) => b.textContent === "Export WAV").click();
await wait(200);
const path = document.querySelector(".file-row .ellipsis");
return JSON.stringify({ src: player && player.src.slice(0, 5), duration: player && player.duration,
  played: player && player.played.length > 0 && player.played.end(0) > 0,
  notice: document.querySelector(".notice").className + ": " + document.querySelector(".notice").textContent,
  pathCut: path.scrollWidth > path.clientWidth, pathHeight: path.getBoundingClientRect().height,
  buttonText: document.querySelector(".file-row button").textContent,
  buttonHeight: document.querySelector(".file-row button").getBoundingClientRect().height });
"""


# The window's policy, with the script-src that the shell adds when it serves the page.
POLICY = ("default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob: data:; "
          "style-src 'self' 'unsafe-inline'; script-src 'self'")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def end_headers(self):
        self.send_header("Content-Security-Policy", POLICY)
        super().end_headers()

    def log_message(self, *args):
        pass


def serve(folder):
    handler = functools.partial(QuietHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Bench:
    def __init__(self):
        self.results = {}
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(
            HOST, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        # As the app's own view does, let the page start playback without a click.
        policies = WebKit2.WebsitePolicies(autoplay=WebKit2.AutoplayPolicy.ALLOW)
        self.view = WebKit2.WebView(user_content_manager=manager, website_policies=policies)
        self.window = Gtk.Window()
        self.window.set_default_size(1080, 760)
        self.window.add(self.view)
        self.window.show_all()
        self.steps = [
            ("keystroke", MEASURE, None),
            ("light-1080", LAYOUT, "light-1080.png"),
            ("download", DOWNLOAD, "download-1080.png"),
            ("clip", CLIP, "clip-1080.png"),
            ("resize", None, (861, 760)),
            ("light-861", LAYOUT, None),
            ("resize", None, (860, 760)),
            ("light-860", LAYOUT, "light-860.png"),
            ("resize", None, (1080, 760)),
            ("dark", None, True),
            ("dark-1080", LAYOUT, "dark-1080.png"),
        ]

    def start(self, url):
        self.view.connect("load-changed", self.on_load)
        self.view.load_uri(url)

    def on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(300, self.next_step)

    def next_step(self):
        if not self.steps:
            print(json.dumps(self.results, indent=2))
            Gtk.main_quit()
            return False
        name, script, extra = self.steps.pop(0)
        if name == "resize":
            self.window.resize(*extra)
            GLib.timeout_add(400, self.next_step)
        elif name == "dark":
            Gtk.Settings.get_default().set_property("gtk-application-prefer-dark-theme", True)
            GLib.timeout_add(600, self.next_step)
        else:
            self.view.call_async_javascript_function(
                script, -1, None, None, None, None, self.on_result, (name, extra))
        return False

    def on_result(self, view, result, data):
        name, shot = data
        try:
            self.results[name] = json.loads(view.call_async_javascript_function_finish(result).to_string())
        except GLib.Error as error:
            self.results[name] = {"error": error.message}
        if shot:
            view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None,
                              self.on_snapshot, shot)
        else:
            GLib.idle_add(self.next_step)

    def on_snapshot(self, view, result, name):
        view.get_snapshot_finish(result).write_to_png(os.path.join(OUT, name))
        GLib.idle_add(self.next_step)


def main():
    os.makedirs(OUT, exist_ok=True)
    server = serve(DIST)
    bench = Bench()
    bench.start(f"http://127.0.0.1:{server.server_address[1]}/")
    GLib.timeout_add_seconds(60, lambda: (print("timed out", file=sys.stderr), Gtk.main_quit()))
    Gtk.main()
    server.shutdown()


if __name__ == "__main__":
    main()
