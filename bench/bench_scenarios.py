"""Benchmark of scenarios: a change set of 100,000 changed links of a network of 1,000,000
links (two changed values each), and of applying it. Prints the time of each step and the size
of the change set.

    python bench/bench_scenarios.py [--links N] [--changed N]

The network has repeated A-B pairs (random endpoints), four numeric and one text column per
link; the project changes SPEED and LANES of the changed links, removes 1,000 links and adds
1,000. With --new-column it also adds a column TOLL, whose value the change set then lists for
every link. Timings are of one run on whatever machine runs it.
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import pandas as pd


def make_network(links: int, seed: int = 1) -> Any:
    import quorvale as qv

    rng = np.random.default_rng(seed)
    count = max(links // 3, 2)
    nodes = pd.DataFrame(
        {
            "N": np.arange(1, count + 1, dtype=np.int32),
            "X": rng.uniform(0, 50_000, count).round(1),
            "Y": rng.uniform(0, 50_000, count).round(1),
        }
    )
    frame = pd.DataFrame(
        {
            "A": rng.integers(1, count + 1, links, dtype=np.int32),
            "B": rng.integers(1, count + 1, links, dtype=np.int32),
            "LENGTH": rng.uniform(0.01, 5.0, links).round(3),
            "SPEED": rng.choice([30.0, 50.0, 70.0, 100.0], links),
            "LANES": rng.choice([1.0, 2.0, 3.0], links),
            "CAPACITY": rng.choice([900.0, 1800.0, 3600.0], links),
            "NAME": [f"road {i % 5000}" for i in range(links)],
        }
    )
    return qv.Network(nodes, frame)


def timed(label: str, call: Callable[[], Any]) -> Any:
    start = time.perf_counter()
    result = call()
    print(f"{label:<48} {time.perf_counter() - start:8.2f} s")
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--changed", type=int, default=100_000)
    parser.add_argument("--new-column", action="store_true", help="the project adds a column")
    args = parser.parse_args()

    import quorvale as qv

    rng = np.random.default_rng(2)
    base = timed(f"make a network of {args.links:,} links", lambda: make_network(args.links))
    plan = qv.Network(base.nodes, base.links.copy())
    rows = rng.choice(args.links, args.changed, replace=False)
    plan.links.loc[rows, "SPEED"] = plan.links["SPEED"].to_numpy()[rows] + 10.0
    plan.links.loc[rows, "LANES"] = plan.links["LANES"].to_numpy()[rows] + 1.0
    gone = rng.choice(np.setdiff1d(np.arange(args.links), rows), 1_000, replace=False)
    plan.links = plan.links.drop(index=gone)
    plan.links = pd.concat([plan.links, base.links.iloc[:1_000]], ignore_index=True)
    if args.new_column:
        plan.links["TOLL"] = 0.5

    changes = timed("diff", lambda: qv.diff(base, plan))
    print(
        f"  {len(changes.links_changed):,} changed values in"
        f" {changes.links_changed['old_row'].nunique():,} links"
    )
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "changes.json")
        timed("write the change set", lambda: changes.write(path))
        print(f"  change set: {os.path.getsize(path) / 1e6:,.1f} MB")
        read = timed("read the change set", lambda: qv.read_diff(path))
        scenario = timed("apply it (read before)", lambda: read.apply(base))
        timed(
            "apply_changes from the file (read and apply)", lambda: qv.apply_changes(base, [path])
        )
    check = timed("diff of the scenario and the plan", lambda: qv.diff(scenario, plan))
    print("  the scenario is the plan" if not check else f"  differs: {check.summary()}")


if __name__ == "__main__":
    main()
