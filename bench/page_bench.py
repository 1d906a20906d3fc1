"""Page figures, printed as "name value unit" lines.

- start to composer: from starting the vossel process until the page shows the composer with its
  voices (app_info answered) and the models card's device note (models_overview answered), with the
  tiny Kokoro model, against the bare WebKitGTK window's time to a static page's script (the
  window's cold-start baseline). Only a driving session can see inside the page, so vossel is
  started by WebKitWebDriver; what driving costs at start-up is measured on the shell probe, which
  times its first answer both driven and on its own, and taken off. A watcher placed in the page
  notes the moment the DOM reaches that state; the start is written by a wrapper just before exec.
- the page script: its size once Brotli-compressed at the highest quality, as the asset table
  stores it.

Usage: page_bench.py --app PATH --probe PATH --bare PATH --page-dir DIR [TINY_KOKORO_DIR]
(needs DISPLAY)
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, WebDriverError  # noqa: E402
from window_bench import start_to_marker  # noqa: E402

RUNS = 15
WARM_UP = 2

# Resolves with the page time at which `ready` first holds, or {already: true} when it held before
# the watcher was in place (that run is not counted).
WATCH = """
const [present, changed] = arguments;
const ready = () => present.every((css) => document.querySelector(css)) &&
  (!changed || (document.querySelector(changed[0]) || {}).textContent !== changed[1]);
if (ready()) { done({already: true}); return; }
const watcher = new MutationObserver(() => {
  if (!ready()) return;
  watcher.disconnect();
  done({at: performance.timeOrigin + performance.now()});
});
watcher.observe(document, {childList: true, subtree: true, characterData: true});
"""

# (selectors that must all be present, [selector, text that it must no longer hold] or None)
COMPOSER_READY = (["select[name=voice] option", "section.models > p.muted.small"], None)
# The probe has no app_info: its first answer is the rejection that replaces the loading text.
PROBE_ANSWERED = ([".loading"], [".loading", "Loading Vossel"])


def report(name, value, unit):
    print(f"{name} {value:.6g} {unit}", flush=True)


refused = []


def driven_start(binary, env, ready, folder):
    """Milliseconds from exec of `binary` under WebKitWebDriver to `ready` holding in its page."""
    mark = os.path.join(folder, "started")
    wrapper = os.path.join(folder, "start.sh")
    with open(wrapper, "w", encoding="utf-8") as out:
        out.write(f'#!/bin/sh\ndate +%s%N > "{mark}"\nexec "{binary}" "$@"\n')
    os.chmod(wrapper, 0o755)
    for _ in range(5):
        session = Session(wrapper, env=env)
        try:
            session.start()
            seen = session.execute_async(WATCH, *ready)
        except WebDriverError as error:
            # A window that was not there yet when the driver asked for it: counted, run again.
            if error.error != "session not created":
                raise
            refused.append(str(error))
            continue
        finally:
            session.stop()
        if "at" in seen:
            with open(mark, encoding="utf-8") as started:
                return seen["at"] - int(started.read()) / 1e6
    return None  # always ready before the watcher: too fast to see from a driving session


def start_to_composer(app, probe, bare, kokoro):
    base = dict(os.environ, GSETTINGS_BACKEND="memory")
    times = {"composer": [], "probe_driven": [], "probe_alone": [], "bare": []}
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, "data")
        os.makedirs(data)
        app_env = {"VOSSEL_DATA_DIR": data, "VOSSEL_BRIDGES_DIR": os.path.join(folder, "no-bridges")}
        if kokoro:
            app_env["VOSSEL_KOKORO_DIR"] = kokoro
        alone_env = dict(base, VOSSEL_PROBE_EXIT_AFTER_FIRST="1")
        for round_ in range(RUNS + WARM_UP):
            figures = {
                "composer": driven_start(app, app_env, COMPOSER_READY, folder),
                "probe_driven": driven_start(probe, {}, PROBE_ANSWERED, folder),
                "probe_alone": start_to_marker([probe], alone_env, "first_answer"),
                "bare": start_to_marker([bare], base, "ready"),
            }
            if figures["composer"] is None:
                raise RuntimeError(f"{app}: the composer was always shown before the watcher")
            if figures["probe_driven"] is None:
                # The probe answered before a driven script could look: driving costs it less
                # than the watcher can see, so the round is taken without that correction.
                figures["probe_driven"] = figures["probe_alone"]
            if round_ >= WARM_UP:
                for name, value in figures.items():
                    times[name].append(value)
    median = {name: statistics.median(values) for name, values in times.items()}
    # Other work on the machine shifts whole rounds; the ratio is taken within each round, whose
    # four starts run back to back, and its median reported.
    ratios = [(c - (pd - pa)) / b for c, pd, pa, b in
              zip(times["composer"], times["probe_driven"], times["probe_alone"], times["bare"])]
    driving = median["probe_driven"] - median["probe_alone"]
    report("start_to_composer_driven", median["composer"], "ms")
    report("start_probe_first_answer_driven", median["probe_driven"], "ms")
    report("start_probe_first_answer_alone", median["probe_alone"], "ms")
    report("start_driving_cost", driving, "ms")
    report("start_to_composer", median["composer"] - driving, "ms")
    report("start_bare_window", median["bare"], "ms")
    report("start_to_composer_ratio", statistics.median(ratios), "ratio")
    report("start_sessions_refused", len(refused), "sessions")


def script_size(page_dir):
    scripts = glob.glob(os.path.join(page_dir, "assets", "index-*.js"))
    if len(scripts) != 1 or shutil.which("brotli") is None:
        print(f"page_script_brotli skipped (scripts found: {len(scripts)}, brotli on PATH: "
              f"{shutil.which('brotli') is not None})", flush=True)
        return
    packed = subprocess.run(["brotli", "-c", "-q", "11", scripts[0]], capture_output=True, check=True).stdout
    report("page_script_bytes", os.path.getsize(scripts[0]), "bytes")
    report("page_script_brotli", len(packed), "bytes")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--page-dir", required=True)
    parser.add_argument("kokoro", nargs="?", default="")
    args = parser.parse_args()
    script_size(args.page_dir)
    if not os.environ.get("DISPLAY"):
        sys.exit("page_bench needs a display (DISPLAY)")
    start_to_composer(args.app, args.probe, args.bare, args.kokoro)


if __name__ == "__main__":
    main()
