"""Drives the real Vossel window through WebKitWebDriver (W3C WebDriver over plain HTTP).

    with Session(app_path, env={"VOSSEL_DATA_DIR": tmp}) as s:
        s.wait_for(lambda: s.text(".loading") != "Loading Vossel")
        s.execute_async("window.__VOSSEL__.invoke('app_info').then(done, done)")

The driver starts the application itself and passes its own environment on; the harness adds
VOSSEL_AUTOMATION=1, without which the application refuses to be driven. Needs a display
(DISPLAY set, e.g. Xvfb) and /usr/bin/WebKitWebDriver. Only the standard library is used, so
every later window test can import it as it is.
"""

import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

DRIVER = "/usr/bin/WebKitWebDriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error
        self.message = message


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(predicate, timeout=15.0, interval=0.05, what="condition"):
    """Polls until predicate() is truthy and returns its value."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverError as error:  # the page may be between states
            last_error = error
        time.sleep(interval)
    raise TimeoutError(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


class Session:
    def __init__(self, app, args=(), env=None, timeout=30.0):
        self.app = app
        self.args = list(args)
        self.env = dict(os.environ)
        self.env.setdefault("GSETTINGS_BACKEND", "memory")
        self.env.update(env or {})
        self.env["VOSSEL_AUTOMATION"] = "1"
        self.timeout = timeout
        self.driver = None
        self.session = None
        self.port = None

    # -- lifecycle -----------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.port = free_port()
        self.driver = subprocess.Popen(
            [DRIVER, f"--port={self.port}"], env=self.env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self._driver_ready, timeout=10, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.app, "args": self.args}}}}
        reply = self._call("POST", "/session", caps)
        self.session = reply["sessionId"]
        return self

    def close_window(self):
        """Closes the window the way a user does; the driver then loses its browser."""
        try:
            self._call("DELETE", f"/session/{self.session}/window")
        except (WebDriverError, OSError):
            pass

    def stop(self):
        if self.session is not None:
            try:
                self._call("DELETE", f"/session/{self.session}")
            except (WebDriverError, OSError):
                pass
            self.session = None
        if self.driver is not None:
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.driver = None

    # -- protocol ------------------------------------------------------------------------------
    def _driver_ready(self):
        try:
            return self._call("GET", "/status").get("ready", False)
        except OSError:
            return False

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
            headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=self.timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            value = json.loads(error.read() or b"{}").get("value", {})
            raise WebDriverError(error.code, value.get("error"), value.get("message")) from None

    def _session_call(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    # -- page ----------------------------------------------------------------------------------
    def execute(self, script, *args):
        """Runs a function body in the page; its return value comes back."""
        return self._session_call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs a function body that calls `done(value)` (the last argument) once."""
        wrapped = "const done = arguments[arguments.length - 1];\n" + script
        return self._session_call("POST", "/execute/async", {"script": wrapped, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls a host command from the page: {"ok": value} or {"error": reason}."""
        return self.execute_async(
            "window.__VOSSEL__.invoke(arguments[0], arguments[1])"
            ".then(v => done({ok: v}), e => done({error: e}));", command, args or {})

    def find(self, css):
        value = self._session_call("POST", "/element", {"using": "css selector", "value": css})
        return value[ELEMENT_KEY]

    def find_all(self, css):
        values = self._session_call("POST", "/elements", {"using": "css selector", "value": css})
        return [v[ELEMENT_KEY] for v in values]

    def text(self, css):
        return self._session_call("GET", f"/element/{self.find(css)}/text")

    def click(self, css):
        self._session_call("POST", f"/element/{self.find(css)}/click", {})

    def type_into(self, css, text):
        self._session_call("POST", f"/element/{self.find(css)}/value", {"text": text})

    def title(self):
        return self._session_call("GET", "/title")

    def url(self):
        return self._session_call("GET", "/url")

    def window_rect(self):
        return self._session_call("GET", "/window/rect")

    def screenshot(self, path):
        import base64
        data = self._session_call("GET", "/screenshot")
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))

    def wait_for(self, predicate, timeout=15.0, what="condition"):
        return wait_until(predicate, timeout=timeout, what=what)


# -- the X display: windows and keystrokes through xdotool ------------------------------------
def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def find_windows(name):
    """X window ids whose title matches the regular expression `name` (visible ones only)."""
    out = xdotool("search", "--onlyvisible", "--name", name, check=False)
    return [line for line in out.splitlines() if line]


def answer_file_dialog(title, path, timeout=15.0):
    """Waits for the GTK file dialog titled `title`, types `path` into its location field and
    accepts it."""
    window = wait_until(lambda: (find_windows(f"^{title}$") or [None])[0], timeout=timeout,
                        what=f"the dialog {title!r}")
    xdotool("windowactivate", "--sync", window, check=False)
    xdotool("windowfocus", "--sync", window, check=False)
    time.sleep(0.3)
    xdotool("key", "--window", window, "ctrl+l")
    time.sleep(0.2)
    xdotool("type", "--window", window, "--delay", "5", path)
    time.sleep(0.2)
    xdotool("key", "--window", window, "Return")
    wait_until(lambda: not find_windows(f"^{title}$"), timeout=timeout, what=f"{title!r} to close")


def cancel_file_dialog(title, timeout=15.0):
    window = wait_until(lambda: (find_windows(f"^{title}$") or [None])[0], timeout=timeout,
                        what=f"the dialog {title!r}")
    xdotool("windowactivate", "--sync", window, check=False)
    time.sleep(0.3)
    xdotool("key", "--window", window, "Escape")
    wait_until(lambda: not find_windows(f"^{title}$"), timeout=timeout, what=f"{title!r} to close")
