"""A whole `vossel --smoke` run against the bare limit: a program making the same sherpa-onnx calls
on the same model and writing the clip, both as whole processes, alternating every round.

Usage: smoke_bench.py --app PATH --bare PATH TINY_KOKORO_DIR"""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rounds import alternate, row  # noqa: E402


def run(command, env):
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr.decode(errors='replace')}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("kokoro")
    args = parser.parse_args()
    env = dict(os.environ, VOSSEL_KOKORO_DIR=args.kokoro)
    with tempfile.TemporaryDirectory(prefix="vossel-smoke-bench-") as folder:
        app = [args.app, "--smoke", os.path.join(folder, "app.wav")]
        bare = [args.bare, args.kokoro, os.path.join(folder, "bare.wav")]
        ratios = alternate(args.rounds, lambda: run(app, env), lambda: run(bare, env))
    row("smoke_vs_bare_library", ratios, "<=1.05")


if __name__ == "__main__":
    main()
