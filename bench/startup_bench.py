"""The real window against a bare WebKitGTK window on a static page, both as whole processes with
the same in-process watcher (bench/window_watch.cpp, put in with LD_PRELOAD), alternating every round:

- start-up: from starting the process until the page shows its end state: for vossel the composer
  with its voices and the models card's device note (app_info and models_overview answered) on the
  tiny Kokoro model; for the bare window its static page's script having run;
- idle memory: the proportional set size of every process of the window (the program and the web
  processes below it) 5 s after that moment.

Also the size of the page's script as served (Brotli at the highest quality, as the asset table
stores it).

The bare window runs twice per round: with WebKit's default settings, and with the shell's own web
settings (no GPU compositing, the document-viewer cache model); the order of the three rotates.

Usage: startup_bench.py --app PATH --bare PATH --watch LIB --page-dir DIR TINY_KOKORO_DIR [--rounds N]
(needs DISPLAY)
"""

import argparse
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_bench import pss_kib, tree  # noqa: E402
from rounds import report, row  # noqa: E402

COMPOSER_SHOWN = ("document.querySelector('select[name=voice] option') && "
                  "document.querySelector('section.models > p.muted.small')")
BARE_SHOWN = "document.title === 'ready'"
IDLE_SECONDS = 5
WARM_UP = 1


def one_window(command, env, ready, folder):
    """(seconds from start to `ready`, PSS in MiB of the window's processes IDLE_SECONDS later)."""
    mark = os.path.join(folder, "ready")
    if os.path.exists(mark):
        os.remove(mark)
    env = dict(env, VOSSEL_WATCH_READY=ready, VOSSEL_WATCH_OUT=mark)
    started = time.monotonic_ns()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(mark) or os.path.getsize(mark) == 0:
            if process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"{command[0]} never reached its end state (exit {process.returncode})")
            time.sleep(0.005)
        with open(mark, encoding="ascii") as seen:
            at = int(seen.read().split()[1])
        time.sleep(max(0.0, at / 1e9 + IDLE_SECONDS - time.monotonic()))
        pss = sum(pss_kib(pid) for pid in tree(process.pid)) / 1024
        return (at - started) / 1e9, pss
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--watch", required=True)
    parser.add_argument("--page-dir", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VOSSEL_STARTUP_ROUNDS", "11")))
    parser.add_argument("kokoro")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_bench needs a display (DISPLAY)")
    with tempfile.TemporaryDirectory(prefix="vossel-startup-bench-") as folder:
        env = dict(os.environ, GSETTINGS_BACKEND="memory", LD_PRELOAD=args.watch, VOSSEL_KOKORO_DIR=args.kokoro,
                   VOSSEL_BRIDGES_DIR=os.path.join(folder, "no-bridges"))
        sides = {"app": ([args.app], COMPOSER_SHOWN), "bare": ([args.bare], BARE_SHOWN),
                 "bare_like_shell": ([args.bare, "--like-shell"], BARE_SHOWN)}
        seconds = {name: [] for name in sides}
        memory = {name: [] for name in sides}
        order = list(sides)
        for round_ in range(WARM_UP + args.rounds):
            for name in order[round_ % 3:] + order[:round_ % 3]:
                command, ready = sides[name]
                took, pss = one_window(command, dict(env, VOSSEL_DATA_DIR=tempfile.mkdtemp(dir=folder)), ready, folder)
                if round_ >= WARM_UP:
                    seconds[name].append(took)
                    memory[name].append(pss)
    for name in sides:
        report(f"idle_memory_{name}_median", statistics.median(memory[name]), "MiB")
        report(f"start_{name}_median", statistics.median(seconds[name]) * 1e3, "ms")
    for bare, suffix in (("bare", ""), ("bare_like_shell", "_same_settings")):
        row(f"start_to_composer_vs_bare_window{suffix}", ratios(seconds["app"], seconds[bare]), "<=1.10")
        row(f"idle_memory_vs_bare_window{suffix}", ratios(memory["app"], memory[bare]), "<=1.05")
    script_size(args.page_dir)


def script_size(page_dir):
    scripts = glob.glob(os.path.join(page_dir, "assets", "index-*.js"))
    if len(scripts) != 1 or shutil.which("brotli") is None:
        print(f"page_script_brotli skipped (scripts found: {len(scripts)}, brotli on PATH: "
              f"{shutil.which('brotli') is not None})", flush=True)
        return
    packed = subprocess.run(["brotli", "-c", "-q", "11", scripts[0]], capture_output=True, check=True).stdout
    report("page_script_bytes", os.path.getsize(scripts[0]), "bytes")
    report("page_script_brotli", len(packed), "bytes")


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


if __name__ == "__main__":
    main()
