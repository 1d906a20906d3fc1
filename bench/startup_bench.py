"""The real window against a bare WebKitGTK window on a static page, both as whole processes with
the same in-process watcher (bench/window_watch.cpp, put in with LD_PRELOAD), alternating every round:

- start-up: from starting the process until the page shows its end state: for vossel the composer
  with its voices and the models card's device note (app_info and models_overview answered) on the
  tiny Kokoro model; for the bare window its static page's script having run;
- idle memory: the proportional set size of every process of the window (the program and the web
  processes below it) 5 s after that moment.

Usage: startup_bench.py --app PATH --bare PATH --watch LIB TINY_KOKORO_DIR [--rounds N]  (needs DISPLAY)
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_bench import pss_kib, tree  # noqa: E402
from rounds import alternate, report, row  # noqa: E402

COMPOSER_SHOWN = ("document.querySelector('select[name=voice] option') && "
                  "document.querySelector('section.models > p.muted.small')")
BARE_SHOWN = "document.title === 'ready'"
IDLE_SECONDS = 5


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
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VOSSEL_STARTUP_ROUNDS", "11")))
    parser.add_argument("kokoro")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("startup_bench needs a display (DISPLAY)")
    with tempfile.TemporaryDirectory(prefix="vossel-startup-bench-") as folder:
        env = dict(os.environ, GSETTINGS_BACKEND="memory", LD_PRELOAD=args.watch, VOSSEL_KOKORO_DIR=args.kokoro,
                   VOSSEL_BRIDGES_DIR=os.path.join(folder, "no-bridges"))
        memory = {"app": [], "bare": []}

        def side(name, command, ready):
            def run():
                data = tempfile.mkdtemp(dir=folder)
                seconds, pss = one_window(command, dict(env, VOSSEL_DATA_DIR=data), ready, folder)
                memory[name].append(pss)
                return seconds
            return run

        times = alternate(args.rounds, side("app", [args.app], COMPOSER_SHOWN),
                          side("bare", [args.bare, "--stay"], BARE_SHOWN))
        warm = len(memory["app"]) - len(times)
        idle = [a / b for a, b in zip(memory["app"][warm:], memory["bare"][warm:])]
    report("idle_memory_app_median", sorted(memory["app"][warm:])[len(idle) // 2], "MiB")
    report("idle_memory_bare_median", sorted(memory["bare"][warm:])[len(idle) // 2], "MiB")
    row("start_to_composer_vs_bare_window", times, "<=1.10")
    row("idle_memory_vs_bare_window", idle, "<=1.05")


if __name__ == "__main__":
    main()
