"""Memory of the window over many generates, printed as "name value unit" lines.

Each round starts vossel on the tiny Kokoro model under WebKitWebDriver, presses Generate on the
page 200 times in a row (each press as soon as Generate is back), and takes the proportional set
size (PSS) of every process of the window, vossel and the web processes it started, once after
the 10th and once after the 200th clip (the floor of a few seconds of samples). The figure is the
per-round ratio of the two, whose median, min and max are reported with the round count; it must
stay within 1.05 (a leaked page answer grows it by one WAV per generate).

Usage: memory_bench.py --app PATH TINY_KOKORO_DIR [--rounds N]   (needs DISPLAY)
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Session  # noqa: E402

LIMIT = 1.05
# A few sentences, so that each clip is large enough for a leaked copy to show.
TEXT = ("The quick brown fox jumps over the lazy dog near the quiet river bank. " * 4).strip()

SET_TEXT = """
const field = document.querySelector('textarea');
Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(field, arguments[0]);
field.dispatchEvent(new Event('input', {bubbles: true}));
if (!window.__made) {
  window.__made = 0;
  const create = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => { window.__made += 1; window.__bytes = blob.size; return create(blob); };
}
"""

# Presses Generate and answers once the page has made the clip's URL and Generate is back.
GENERATE = """
const button = document.querySelector('button.primary');
const before = window.__made;
button.click();
const poll = setInterval(() => {
  if (window.__made > before && !button.disabled) { clearInterval(poll); done(window.__bytes); }
  else if (!button.disabled && document.querySelector('div.notice.error')) {
    clearInterval(poll); done(document.querySelector('div.notice.error').textContent);
  }
}, 1);
"""

# Waits until the player holds the last clip with its metadata loaded.
SETTLED = """
const poll = setInterval(() => {
  const audio = document.querySelector('audio.player');
  if (audio && audio.readyState >= 1) { clearInterval(poll); done(true); }
}, 5);
"""


def report(name, value, unit):
    print(f"{name} {value:.6g} {unit}", flush=True)


def children(pid):
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children", encoding="ascii") as listed:
                found += [int(child) for child in listed.read().split()]
    except OSError:
        pass
    return found


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        current = todo.pop()
        pids.append(current)
        todo += children(current)
    return pids


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def window_pss_mib(driver_pid):
    """PSS of vossel (the driver's child) and every process below it."""
    apps = children(driver_pid)
    if len(apps) != 1:
        raise RuntimeError(f"expected one application under the driver, found {apps}")
    return sum(pss_kib(pid) for pid in tree(apps[0])) / 1024


def settled_pss(session):
    """The lowest of samples taken over six seconds once the player has settled: released clips
    wait for the page's garbage collector, so the heaps breathe, and a leak raises the floor."""
    session.execute_async(SETTLED)
    samples = []
    for _ in range(20):
        time.sleep(0.3)
        samples.append(window_pss_mib(session.driver.pid))
    return min(samples)


def one_round(app, kokoro):
    with tempfile.TemporaryDirectory() as folder:
        env = {"VOSSEL_DATA_DIR": folder, "VOSSEL_KOKORO_DIR": kokoro,
               "VOSSEL_BRIDGES_DIR": os.path.join(folder, "no-bridges")}
        with Session(app, env=env, timeout=60) as session:
            session.wait_for(lambda: session.execute("return !!document.querySelector('div.shell')"), timeout=60,
                             what="the composer")
            session.execute(SET_TEXT, TEXT)
            figures = {}
            clip_bytes = 0
            for made in range(1, 201):
                answer = session.execute_async(GENERATE)
                if not isinstance(answer, int):
                    raise RuntimeError(f"generate {made} failed: {answer}")
                clip_bytes = answer
                if made in (10, 200):
                    figures[made] = settled_pss(session)
            return figures[10], figures[200], clip_bytes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("VOSSEL_MEMORY_ROUNDS", "3")))
    parser.add_argument("kokoro")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("memory_bench needs a display (DISPLAY)")
    after_10, after_200, ratios = [], [], []
    clip_bytes = 0
    for _ in range(args.rounds):
        first, last, clip_bytes = one_round(args.app, args.kokoro)
        after_10.append(first)
        after_200.append(last)
        ratios.append(last / first)
    report("memory_clip_bytes", clip_bytes, "bytes")
    report("memory_after_10_generates", statistics.median(after_10), "MiB")
    report("memory_after_200_generates", statistics.median(after_200), "MiB")
    report("memory_200_vs_10_ratio_median", statistics.median(ratios), "ratio")
    report("memory_200_vs_10_ratio_min", min(ratios), "ratio")
    report("memory_200_vs_10_ratio_max", max(ratios), "ratio")
    report("memory_rounds", len(ratios), "rounds")
    report("memory_200_vs_10_limit", LIMIT, "ratio")


if __name__ == "__main__":
    main()
