"""The closing table of scripts/bench.sh from the benchmarks' output: every "row name median min max
rounds goal" line, and every figure printed as NAME_median / NAME_min / NAME_max (with NAME_rounds
or a PREFIX_rounds, and NAME_limit as its goal when there is one).

Usage: table.py LOG"""

import re
import sys

# Goals for figures whose benchmark prints no limit of its own, or a looser one than the goal.
GOALS = {"memory_200_vs_10_ratio": "<=1.02", "env_trusted_marker": "<=1"}


def meets(value, goal):
    match = re.fullmatch(r"(<=|>=)([0-9.]+)", goal)
    if not match:
        return "-"
    limit = float(match.group(2))
    return "yes" if (value <= limit if match.group(1) == "<=" else value >= limit) else "NO"


def main():
    rows, figures = [], {}
    with open(sys.argv[1], encoding="utf-8", errors="replace") as log:
        for line in log:
            parts = line.split()
            if len(parts) == 7 and parts[0] == "row":
                rows.append((parts[1], float(parts[2]), float(parts[3]), float(parts[4]), int(parts[5]), parts[6]))
            elif len(parts) == 3:
                try:
                    figures[parts[0]] = float(parts[1])
                except ValueError:
                    pass
    for name in sorted(figures):
        if not name.endswith("_median"):
            continue
        base = name[: -len("_median")]
        if base + "_min" not in figures or base + "_max" not in figures:
            continue
        rounds = figures.get(base + "_rounds")
        prefix = base
        while rounds is None and "_" in prefix:
            prefix = prefix.rsplit("_", 1)[0]
            rounds = figures.get(prefix + "_rounds")
        goal = GOALS.get(base) or (f"<={figures[base + '_limit']:g}" if base + "_limit" in figures else "-")
        rows.append((base, figures[name], figures[base + "_min"], figures[base + "_max"], int(rounds or 0), goal))
    width = max([len(r[0]) for r in rows] + [7])
    print(f"{'measure':<{width}}  {'median':>10} {'min':>10} {'max':>10} {'rounds':>6}  {'goal':<8} met")
    for name, median, low, high, rounds, goal in rows:
        print(f"{name:<{width}}  {median:>10.4g} {low:>10.4g} {high:>10.4g} {rounds:>6}  {goal:<8} {meets(median, goal)}")


if __name__ == "__main__":
    main()
