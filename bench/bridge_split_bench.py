"""How the bridges' text splitting grows with the text: the seconds to split 160,000 characters
against 20,000 of the same kind, as a per-round ratio (8 is linear, 64 quadratic; the goal leaves
room for a loaded machine), for texts without the marks it prefers to cut at.

Usage: bridge_split_bench.py [--bridges DIR] [--rounds N]"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rounds as bench  # noqa: E402

SHORT, LONG = 20_000, 160_000
# One kind of text each: a word without spaces (pasted Base64), Chinese without punctuation,
# emoji between spaces, and a run of dots.
KINDS = {"word": "x", "cjk": "天气很好", "emoji": "😀 ", "dots": "."}
LIMIT_SECONDS = 20  # what the Chatterbox models get per call


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridges", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                          "bridges"))
    parser.add_argument("--rounds", type=int, default=5)
    options, _ = parser.parse_known_args()
    sys.path.insert(0, options.bridges)
    import vossel_bridge as vb

    def side(text):
        def run():
            start = time.perf_counter()
            vb.split_text(text, LIMIT_SECONDS, vb.speaking_seconds)
            return time.perf_counter() - start
        return run

    for kind, unit in KINDS.items():
        short = unit * (SHORT // len(unit))
        long = unit * (LONG // len(unit))
        ratios = bench.alternate(options.rounds, side(long), side(short), warm_up=1)
        bench.row(f"bridge_split_160k_vs_20k_{kind}", ratios, "<=12")


if __name__ == "__main__":
    main()
