"""Drives the real Vossel window through WebKitWebDriver (W3C WebDriver over plain HTTP).

    with Session(app_path, env={"VOSSEL_DATA_DIR": tmp}) as s:
        s.wait_for(lambda: s.text(".loading") != "Loading Vossel")
        s.execute_async("window.__VOSSEL__.invoke('app_info').then(done, done)")

The driver starts the application itself and passes its own environment on; the harness adds
VOSSEL_AUTOMATION=1, without which the application refuses to be driven. Needs a display
(DISPLAY set, e.g. Xvfb) and /usr/bin/WebKitWebDriver. Only the standard library is used, so
every later window test can import it as it is. Window tests find windows by title and type into
the focused one, so run them one at a time (the CTest resource lock "display"). With
VOSSEL_E2E_SHOTS set to a folder, a file dialog that does not close leaves a screenshot there.

A window test class that lacks what it needs (`needs`) is skipped, saying what is missing, and
run_tests then exits with 77, CTest's skip; where the window tests must run (scripts/test.sh sets
VOSSEL_WINDOW_TESTS=required; so does CI=...), it fails instead.
"""

import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

DRIVER = "/usr/bin/WebKitWebDriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def window_tests_required():
    return os.environ.get("VOSSEL_WINDOW_TESTS") == "required" or bool(os.environ.get("CI"))


def missing_for_window(files=(), modules=(), display=True):
    """What a window test lacks here: a display that answers, the driver and xdotool (unless
    display is False), the given (what, path) files and Python modules. Empty when nothing is."""
    missing = []
    if display:
        if not os.access(DRIVER, os.X_OK):
            missing.append(f"{DRIVER} (Debian: webkit2gtk-driver)")
        if not shutil.which("xdotool"):
            missing.append("xdotool (Debian: xdotool)")
        elif not os.environ.get("DISPLAY"):
            missing.append("DISPLAY (an X display such as Xvfb; scripts/test.sh starts one)")
        elif subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True).returncode != 0:
            missing.append(f"a display that answers at DISPLAY={os.environ['DISPLAY']}")
    missing += [f"{what} ({path or 'not given'})" for what, path in files if not path or not os.path.exists(path)]
    missing += [f"the Python module {name}" for name in modules if importlib.util.find_spec(name) is None]
    return missing


def needs(files=(), modules=(), display=True):
    """A class decorator: the class is skipped, saying what is missing, or fails where window
    tests must run."""
    missing = missing_for_window(files, modules, display)

    def decorate(cls):
        if not missing:
            return cls
        reason = "needs " + "; ".join(missing)
        if not window_tests_required():
            return unittest.skip(reason)(cls)

        def refuse(_cls):
            raise AssertionError(f"the window tests must run here, but this one {reason}")
        cls.setUpClass = classmethod(refuse)
        return cls
    return decorate


def run_tests():
    """unittest.main (verbose) for a window test file; exits 77 when a test was skipped and none
    failed, so that CTest reports the file as skipped rather than passed."""
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(1 if not result.wasSuccessful() else 77 if result.skipped else 0)


# A 1x1 fixed element at the viewport's corner whose transparent colour changes every frame, and its end.
_PAINT_EVERY_FRAME = """
if (!window.__harnessPaint) {
  const dot = document.createElement('div');
  dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
  document.documentElement.appendChild(dot);
  const paint = window.__harnessPaint = {dot, odd: false, frame: 0};
  const tick = () => {
    paint.odd = !paint.odd;
    dot.style.backgroundColor = paint.odd ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';
    paint.frame = requestAnimationFrame(tick);
  };
  tick();
}
"""
_STOP_PAINTING = """
const paint = window.__harnessPaint;
if (paint) { cancelAnimationFrame(paint.frame); paint.dot.remove(); delete window.__harnessPaint; }
"""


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
        self.temp = None

    # -- lifecycle -----------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.port = free_port()
        # The driver and the application keep their temporary files in a folder of the session's,
        # removed with it: an application that the driver ends cannot remove its own.
        self.temp = tempfile.mkdtemp(prefix="vossel-session-")
        env = dict(self.env, TMPDIR=self.temp, XDG_RUNTIME_DIR=self.temp)
        self.driver = subprocess.Popen(
            [DRIVER, f"--port={self.port}"], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(self._driver_ready, timeout=10, what="WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": self.app, "args": self.args}}}}
            reply = self._call("POST", "/session", caps)
            self.session = reply["sessionId"]
        except BaseException:
            self.stop()  # no driver outlives a session that did not start
            raise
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
            # The application closes its window when the session ends; wait for that, so that a
            # later test does not find this window.
            try:
                wait_until(lambda: not find_windows("^Vossel$"), timeout=10, what="the window to close")
            except TimeoutError:
                pass
            self.driver.terminate()
            try:
                self.driver.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.driver.kill()
                self.driver.wait()
            self.driver = None
        if self.temp is not None:
            shutil.rmtree(self.temp, ignore_errors=True)
            self.temp = None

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

    def screenshot_png(self):
        """The viewport as the view last presented it, as PNG bytes."""
        import base64
        # The driver's answer waits for the view's next presentation, and in a view drawn without
        # compositing (WebKitGTK 2.50) asking for one paints nothing: on a page where nothing changes
        # the answer never comes. While it is asked for, one transparent pixel changes every frame.
        self.execute(_PAINT_EVERY_FRAME)
        try:
            return base64.b64decode(self._session_call("GET", "/screenshot"))
        finally:
            self.execute(_STOP_PAINTING)

    def screenshot(self, path):
        data = self.screenshot_png()
        with open(path, "wb") as out:
            out.write(data)

    def element_pixels(self, css):
        """The element as painted in the page: (width, height, pixel(x, y) -> (r, g, b)) in CSS
        pixels of the element's box, cut from a screenshot of the viewport."""
        box = self.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                           "return [r.left, r.top, r.width, r.height, devicePixelRatio];", css)
        left, top, width, height, scale = box
        _, _, pixel = decode_png(self.screenshot_png())
        return (int(width), int(height),
                lambda x, y: pixel(int((left + x) * scale), int((top + y) * scale)))

    def press_keys(self, *keys):
        """Presses and releases each key (a character or a WebDriver key code such as "\ue007")
        on whatever has the focus."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self._session_call("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def wait_for(self, predicate, timeout=15.0, what="condition"):
        return wait_until(predicate, timeout=timeout, what=what)


def decode_png(data):
    """(width, height, pixel) of an 8-bit RGB or RGBA PNG that is not interlaced; pixel(x, y)
    gives (r, g, b)."""
    import struct
    import zlib
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, f"unsupported PNG {header}"
    size = 4 if colour == 6 else 3
    raw, stride = zlib.decompress(b"".join(chunks)), width * size
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - size] if i >= size else 0
            up, corner = previous[i], previous[i - size] if i >= size else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append(line)
        previous = line
    return width, height, lambda x, y: tuple(rows[y][x * size:x * size + 3])


# -- the X display: windows and keystrokes through xdotool ------------------------------------
def xdotool(*args, check=True):
    result = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout.strip()


def find_windows(name, pid=None):
    """X window ids whose title matches the regular expression `name` (visible ones only), of
    the process `pid` when given."""
    out = xdotool("search", "--onlyvisible", *(["--pid", str(pid)] if pid else []), "--name", name, check=False)
    return [line for line in out.splitlines() if line]


def _focus_dialog(title, timeout):
    """Waits for the dialog and gives it the input focus. No window manager runs under Xvfb, so
    the focus is set directly and checked until the X server reports it."""
    window = wait_until(lambda: (find_windows(f"^{title}$") or [None])[0], timeout=timeout,
                        what=f"the dialog {title!r}")

    def focused():
        xdotool("windowfocus", "--sync", window, check=False)
        return xdotool("getwindowfocus", check=False) == window

    wait_until(focused, timeout=timeout, interval=0.2, what=f"the focus on {title!r}")
    time.sleep(0.3)  # the dialog puts its own focus on its entry once it is shown
    return window


def _keys_until_closed(title, keys, timeout, attempts=3):
    """Sends the key sequence (a list of xdotool argument lists) until the dialog closes; under
    load a first sequence can reach the dialog before its entry is ready."""
    for attempt in range(attempts):
        _focus_dialog(title, timeout)
        for args in keys:
            xdotool(*args)
            time.sleep(0.15)
        try:
            wait_until(lambda: not find_windows(f"^{title}$"), timeout=5 if attempt + 1 < attempts else timeout,
                       what=f"{title!r} to close")
            return
        except TimeoutError:
            if os.environ.get("VOSSEL_E2E_SHOTS"):
                subprocess.run(["import", "-window", "root", os.path.join(os.environ["VOSSEL_E2E_SHOTS"], f"{title}-{attempt}.png")])
            if attempt + 1 == attempts:
                raise


def answer_file_dialog(title, path, timeout=15.0):
    """Waits for the GTK file dialog titled `title`, enters `path` and accepts it. In an open
    dialog the path goes into the location field (Ctrl+L); in a save dialog it replaces the name."""
    field = [["key", "ctrl+a"]] if title.startswith("Save") else [["key", "ctrl+l"], ["key", "ctrl+a"]]
    _keys_until_closed(title, field + [["type", "--delay", "5", path], ["key", "Return"]], timeout)


def cancel_file_dialog(title, timeout=15.0):
    _keys_until_closed(title, [["key", "Escape"]], timeout)


# -- X11 through ctypes: what a window manager would read and send ----------------------------
import ctypes
import ctypes.util

_CLIENT_MESSAGE = 33
_P_MIN_SIZE = 1 << 4


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class _XSizeHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("min_width", ctypes.c_int), ("min_height", ctypes.c_int),
                ("max_width", ctypes.c_int), ("max_height", ctypes.c_int),
                ("width_inc", ctypes.c_int), ("height_inc", ctypes.c_int),
                ("min_aspect", ctypes.c_int * 2), ("max_aspect", ctypes.c_int * 2),
                ("base_width", ctypes.c_int), ("base_height", ctypes.c_int),
                ("win_gravity", ctypes.c_int)]


def _xlib():
    lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    lib.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p]
    lib.XFlush.argtypes = [ctypes.c_void_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return lib


def min_size_hint(window):
    """The (min_width, min_height) of the window's WM_NORMAL_HINTS, or None."""
    lib = _xlib()
    display = lib.XOpenDisplay(None)
    try:
        hints = _XSizeHints()
        supplied = ctypes.c_long()
        if not lib.XGetWMNormalHints(display, int(window), ctypes.byref(hints), ctypes.byref(supplied)):
            return None
        return (hints.min_width, hints.min_height) if hints.flags & _P_MIN_SIZE else None
    finally:
        lib.XCloseDisplay(display)


def icon_sizes(window):
    """The (width, height) of every image in the window's _NET_WM_ICON property."""
    lib = _xlib()
    lib.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
        ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    lib.XFree.argtypes = [ctypes.c_void_p]
    display = lib.XOpenDisplay(None)
    try:
        atom = lib.XInternAtom(display, b"_NET_WM_ICON", False)
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if lib.XGetWindowProperty(display, int(window), atom, 0, 1 << 24, False, 0, ctypes.byref(actual_type),
                                  ctypes.byref(actual_format), ctypes.byref(count), ctypes.byref(after),
                                  ctypes.byref(data)) != 0 or not data.value:
            return []
        values = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value]  # format 32 is long
        lib.XFree(data)
    finally:
        lib.XCloseDisplay(display)
    sizes, at = [], 0
    while at + 2 <= len(values):
        width, height = values[at], values[at + 1]
        sizes.append((width, height))
        at += 2 + width * height
    return sizes


def request_close(window):
    """Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW)."""
    lib = _xlib()
    display = lib.XOpenDisplay(None)
    try:
        event = _XEvent()
        event.xclient.type = _CLIENT_MESSAGE
        event.xclient.window = int(window)
        event.xclient.message_type = lib.XInternAtom(display, b"WM_PROTOCOLS", False)
        event.xclient.format = 32
        event.xclient.data[0] = lib.XInternAtom(display, b"WM_DELETE_WINDOW", False)
        event.xclient.data[1] = 0  # CurrentTime
        lib.XSendEvent(display, int(window), False, 0, ctypes.byref(event))
        lib.XFlush(display)
    finally:
        lib.XCloseDisplay(display)
