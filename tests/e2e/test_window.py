"""The Vossel window itself: geometry, icon, the program's commands without grants, and exit.

Needs DISPLAY and VOSSEL_APP (the vossel executable).
"""

import os
import signal
import subprocess
import tempfile
import unittest

from harness import Session, find_windows, icon_sizes, min_size_hint, needs, request_close, run_tests, wait_until

APP = os.environ.get("VOSSEL_APP", "")


def app_env(data_dir):
    return dict(os.environ, VOSSEL_DATA_DIR=data_dir, GSETTINGS_BACKEND="memory")


APP_FILE = ("the vossel executable (VOSSEL_APP)", APP)


@needs(files=[APP_FILE])
class VosselWindow(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.data.cleanup()

    def test_window_opens_at_its_size_with_its_minimum_and_icon_and_shows_the_page(self):
        with Session(APP, env={"VOSSEL_DATA_DIR": self.data.name}) as s:
            rect = s.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (1080, 760))
            self.assertEqual(s.title(), "Vossel")
            self.assertEqual(s.url(), "vossel://localhost/index.html")
            window = wait_until(lambda: (find_windows("^Vossel$") or [None])[0], what="the X window")
            self.assertEqual(min_size_hint(window), (760, 560))
            self.assertEqual(sorted(icon_sizes(window)), [(32, 32), (128, 128), (256, 256)])
            # app_info is one of the program's own commands: answered without any grant.
            brand = s.wait_for(lambda: s.execute("const b = document.querySelector('.brand'); return b && b.textContent"),
                               what="the page to leave its loading view")
            self.assertIn("Vossel", brand)
            self.assertEqual(s.execute("return document.querySelectorAll('.loading').length"), 0)

    def test_closing_the_window_ends_the_process_with_exit_code_0(self):
        # Any command line other than the smoke test's opens the window; its arguments are ignored.
        app = subprocess.Popen([APP, "--any", "argument"], env=app_env(self.data.name),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            window = wait_until(lambda: (find_windows("^Vossel$", pid=app.pid) or [None])[0], what="the window")
            request_close(window)
            self.assertEqual(app.wait(timeout=15), 0)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()

    def test_sigterm_and_sigint_end_the_window_through_its_exit_with_exit_code_0(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                app = subprocess.Popen([APP], env=app_env(self.data.name),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    wait_until(lambda: find_windows("^Vossel$", pid=app.pid), what="the window")
                    app.send_signal(signal_number)
                    # Ended by the signal itself, the code would be -signal_number.
                    self.assertEqual(app.wait(timeout=15), 0)
                finally:
                    if app.poll() is None:
                        app.kill()
                        app.wait()

@needs(files=[APP_FILE], display=False)
class VosselWithoutDisplay(unittest.TestCase):
    def test_a_shell_that_cannot_start_ends_with_101_and_says_why(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with tempfile.TemporaryDirectory() as data:
            env["VOSSEL_DATA_DIR"] = data
            done = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 101)
        self.assertTrue(done.stderr.startswith("error while starting Vossel: "), done.stderr)


if __name__ == "__main__":
    run_tests()
