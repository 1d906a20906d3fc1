"""Figures of the shell (the real shell, context and embedded page, in the probe), printed as
"name value unit" lines; the window's start-up is measured on the real program by startup_bench.py.

- page-to-host round trip: 1,000 calls one after another. The page's clock ticks in whole
  milliseconds, so single calls cannot be timed; the figure is the mean, plus the median of ten
  batches of 100.
- raw bytes: 10 MB made on the blocking pool until the page holds them as an ArrayBuffer.
- main-loop stall: the longest gap between two turns of the shell's main loop (a 2 ms ticker in
  the probe) while a call with a 20 MB argument is read and parsed, against the same for a call
  with an empty argument, alternating; the per-round ratio's median, min and max. What remains
  for the large call is WebKit's own hand-over of the body to the UI process; the shell's part on
  the main thread is a few milliseconds.

Usage: window_bench.py --probe PATH   (needs DISPLAY)
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Session  # noqa: E402


def report(name, value, unit):
    print(f"{name} {value:.6g} {unit}", flush=True)


ROUND_TRIPS = """
(async () => {
  const batches = [];
  for (let b = 0; b < 10; b++) {
    const start = performance.now();
    for (let i = 0; i < 100; i++) await window.__VOSSEL__.invoke("probe_echo", {i});
    batches.push((performance.now() - start) / 100);
  }
  done(batches);
})();
"""

BYTES = """
const start = performance.now();
window.__VOSSEL__.invoke("probe_bytes", {size: 10000000}).then(
  buffer => done(buffer instanceof ArrayBuffer && buffer.byteLength === 10000000 ? performance.now() - start : -1),
  () => done(-1));
"""


STALL = """
const size = arguments[0];
window.__VOSSEL__.invoke("probe_stall").then(async () => {
  const text = "x".repeat(size);
  const start = performance.now();
  const seen = await window.__VOSSEL__.invoke("probe_seen", {text});
  const took = performance.now() - start;
  const stall = await window.__VOSSEL__.invoke("probe_stall");
  done(seen.length === size ? {stall, took} : {error: "the argument did not arrive whole"});
}, (e) => done({error: String(e)}));
"""


def main_loop_stall(s, rounds=7, size=20_000_000):
    s.execute_async(STALL, 0)  # starts the ticker
    big, small, took = [], [], []
    for _ in range(rounds):
        for which, length in ((big, size), (small, 0)):
            outcome = s.execute_async(STALL, length)
            if "error" in outcome:
                raise RuntimeError(outcome["error"])
            which.append(outcome["stall"])
            if length:
                took.append(outcome["took"])
    ratios = [b / max(e, 0.001) for b, e in zip(big, small)]
    report("main_loop_stall_20mb_argument_median", statistics.median(big), "ms")
    report("main_loop_stall_empty_argument_median", statistics.median(small), "ms")
    report("main_loop_stall_ratio_median", statistics.median(ratios), "ratio")
    report("main_loop_stall_ratio_min", min(ratios), "ratio")
    report("main_loop_stall_ratio_max", max(ratios), "ratio")
    report("main_loop_stall_rounds", rounds, "rounds")
    report("call_20mb_argument_median", statistics.median(took), "ms")


def page_figures(probe):
    with Session(probe, timeout=120) as s:
        s.wait_for(lambda: s.execute("return document.querySelector('.loading') && "
                                     "document.querySelector('.loading').textContent !== 'Loading Vossel'"))
        s.execute_async(ROUND_TRIPS)  # warm-up
        batches = s.execute_async(ROUND_TRIPS)
        report("ipc_round_trip_mean", statistics.fmean(batches), "ms")
        report("ipc_round_trip_batch_median", statistics.median(batches), "ms")
        s.execute_async(BYTES)  # warm-up
        times = [s.execute_async(BYTES) for _ in range(15)]
        if min(times) < 0:
            raise RuntimeError("the bytes did not arrive whole")
        report("raw_bytes_10mb_median", statistics.median(times), "ms")
        report("raw_bytes_10mb_max", max(times), "ms")
        main_loop_stall(s)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args, _ = parser.parse_known_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("window_bench needs a display (DISPLAY)")
    page_figures(args.probe)


if __name__ == "__main__":
    main()
