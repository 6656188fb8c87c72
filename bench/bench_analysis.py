"""Benchmark of the analysis functions on a random network of about one million links with
coordinates, two numeric and one string column per link. Prints the time of each call.

    python bench/bench_analysis.py [--links N]
"""

from __future__ import annotations

import argparse
import time
import warnings
from collections.abc import Callable
from types import SimpleNamespace

import numpy as np
import pandas as pd


def make_frames(links: int, seed: int = 1) -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(seed)
    count = max(links // 3, 2)
    nodes = pd.DataFrame(
        {
            "N": np.arange(1, count + 1, dtype=np.int32),
            "X": rng.uniform(0, 50_000, count).round(1),
            "Y": rng.uniform(0, 50_000, count).round(1),
        }
    )
    link_frame = pd.DataFrame(
        {
            "A": rng.integers(1, count + 1, links, dtype=np.int32),
            "B": rng.integers(1, count + 1, links, dtype=np.int32),
            "LENGTH": rng.uniform(0.01, 5.0, links).round(3),
            "SPEED": rng.choice([30.0, 50.0, 70.0, 100.0], links),
            "NAME": [f"road {i % 5000}" for i in range(links)],
        }
    )
    return nodes, link_frame


def timed(label: str, call: Callable[[], object]) -> object:
    start = time.perf_counter()
    result = call()
    print(f"{label:<44} {time.perf_counter() - start:8.2f} s")
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--networkx", action="store_true", help="also time to_networkx")
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")
    from quorvale.diff import diff
    from quorvale.geo import to_geodataframe
    from quorvale.graph import to_networkx, to_scipy
    from quorvale.plot import plot

    nodes, links = make_frames(args.links)
    print(f"{len(nodes)} nodes, {len(links)} links")
    timed("to_geodataframe(table='links')", lambda: to_geodataframe(nodes, links))
    timed("to_geodataframe(table='nodes')", lambda: to_geodataframe(nodes, links, "nodes"))
    timed("to_scipy(weight='LENGTH')", lambda: to_scipy(nodes, links, "LENGTH"))
    if args.networkx:
        timed("to_networkx(weight='LENGTH')", lambda: to_networkx(nodes, links, "LENGTH"))
    ax = timed("plot(column='SPEED')", lambda: plot(nodes, links, "SPEED"))
    timed("  savefig (Agg, 100 dpi)", lambda: ax.figure.savefig("/dev/null", format="png"))  # type: ignore[attr-defined]

    old = SimpleNamespace(nodes=nodes, links=links)
    edited = links.copy()
    rng = np.random.default_rng(2)
    rows = rng.choice(len(edited), 1000, replace=False)
    edited.loc[rows, "SPEED"] = 40.0
    edited = edited.drop(index=rows[:100]).reset_index(drop=True)
    new = SimpleNamespace(nodes=nodes, links=edited)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        timed(
            "diff(identical copies)",
            lambda: diff(old, SimpleNamespace(nodes=nodes.copy(), links=links.copy())),
        )
        d = timed("diff(900 values changed, 100 links removed)", lambda: diff(old, new))
    print(str(d).replace("\n", "; "))


if __name__ == "__main__":
    main()
