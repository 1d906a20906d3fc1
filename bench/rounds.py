"""Shared bits of the process benchmarks: alternating rounds and the table rows that scripts/bench.sh
gathers ("row name median min max rounds goal"), like bench/bench_util.h."""

import statistics
import time


def alternate(rounds, a, b, warm_up=2):
    """Per-round ratios a() / b() of the seconds each side reports (or takes, when it returns None);
    the side that runs first changes every round. The warm-up rounds are not counted."""

    def timed(side):
        start = time.monotonic()
        value = side()
        return time.monotonic() - start if value is None else value

    ratios = []
    for round_ in range(warm_up + rounds):
        if round_ % 2 == 0:
            ta, tb = timed(a), timed(b)
        else:
            tb, ta = timed(b), timed(a)
        if round_ >= warm_up:
            ratios.append(ta / tb)
    return ratios


def row(name, values, goal):
    print(f"row {name} {statistics.median(values):.6g} {min(values):.6g} {max(values):.6g} {len(values)} {goal}",
          flush=True)


def report(name, value, unit):
    print(f"{name} {value:.6g} {unit}", flush=True)
