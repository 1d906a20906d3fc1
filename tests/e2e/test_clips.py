"""Fast generates, one after another, in the real window on the tiny Kokoro model.

WebKitGTK's media pipeline hangs for good, and the window with it, when the player gets a new
clip before its current one has loaded its metadata. The page holds a new clip back until then;
here Generate is pressed again the moment it is back, 200 times, the window must keep answering
throughout, the player must never have its source replaced while loading, and it ends with the
last clip, playable.

Needs DISPLAY, VOSSEL_APP (the vossel executable) and VOSSEL_KOKORO_DIR (the tiny model).
"""

import os
import unittest

from harness import run_tests, wait_until
from test_page import PageSession, needs_window

PRESSES = 200

# Notes every source the page gives a media element while that element's clip is still loading.
WATCH_SOURCES = """
window.__early = [];
const source = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
Object.defineProperty(HTMLMediaElement.prototype, 'src', {
  configurable: true, get: source.get,
  set(value) {
    if (this.currentSrc && this.readyState < 1 && !this.error) window.__early.push(value);
    source.set.call(this, value);
  },
});
const field = document.querySelector('textarea');
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, 'Hello there.');
field.dispatchEvent(new Event('input', {bubbles: true}));
"""

# Presses Generate and answers once the page has made the clip's URL and Generate is back.
PRESS = """
const button = document.querySelector('button.primary');
const before = window.__clips.length;
button.click();
const poll = setInterval(() => {
  if (window.__clips.length > before && !button.disabled) { clearInterval(poll); done(window.__clips.length); }
  else if (!button.disabled && document.querySelector('div.notice.error')) {
    clearInterval(poll); done(document.querySelector('div.notice.error').textContent);
  }
}, 1);
"""

LAST_CLIP = """
const audio = document.querySelector('audio.player');
const last = window.__clips[window.__clips.length - 1].url;
return {players: document.querySelectorAll('audio').length, last: audio.src === last,
        ready: audio.readyState, duration: audio.duration, error: audio.error && audio.error.code};
"""


@needs_window
class FastGenerates(unittest.TestCase):
    def test_200_presses_in_a_row_leave_a_responsive_window_and_the_last_clip(self):
        page = PageSession().start()
        try:
            s = page.s
            s.execute(WATCH_SOURCES)
            for press in range(1, PRESSES + 1):
                made = s.execute_async(PRESS)  # a hung window times this out
                self.assertEqual(made, press, f"press {press}")
            self.assertEqual(s.execute("return window.__early"), [])
            clip = wait_until(lambda: (c := s.execute(LAST_CLIP)) and c["last"] and c["ready"] >= 1 and c,
                              timeout=30, what="the player to hold the last clip")
            self.assertEqual((clip["players"], clip["error"]), (1, None))
            self.assertGreater(clip["duration"], 0)
            self.assertEqual(s.execute_async("document.querySelector('audio.player').play()"
                                             ".then(() => done('playing'), e => done(String(e)));"), "playing")
        finally:
            page.stop()


if __name__ == "__main__":
    run_tests()
