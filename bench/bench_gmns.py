"""Benchmark of GMNS folders beside network files, on a random network of about one million links
(two numeric and one text column per link). Each step runs in a fresh process and prints its
time and how far it raised the process's peak resident memory above what it held before (the
network, for the writing steps).

    python bench/bench_gmns.py [--links N]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import resource
import tempfile
import time
import warnings
from typing import Any

import numpy as np
import pandas as pd


def make_network(links: int, seed: int = 1) -> object:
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
    link_frame = pd.DataFrame(
        {
            "A": rng.integers(1, count + 1, links, dtype=np.int32),
            "B": rng.integers(1, count + 1, links, dtype=np.int32),
            "LENGTH": rng.uniform(0.01, 5.0, links).round(3),
            "SPEED": rng.choice([30.0, 50.0, 70.0, 100.0], links),
            "NAME": [f"road {i % 5000}" for i in range(links)],
        }
    )
    return qv.Network(nodes, link_frame)


def _peak_mib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def _prepare(links: int, folder: str) -> None:
    net = make_network(links)
    net.write(os.path.join(folder, "net.qvn"))
    net.to_gmns(os.path.join(folder, "gmns"))  # type: ignore[attr-defined]


def _step(name: str, links: int, folder: str, queue: multiprocessing.Queue[str]) -> None:
    import quorvale as qv

    warnings.simplefilter("ignore")
    # Only the writing steps hold the network in memory before they start.
    net: Any = make_network(links) if name.startswith(("write", "to_gmns")) else None
    steps = {
        "write network file": lambda: net.write(os.path.join(folder, "again.qvn")),
        "to_gmns (folder)": lambda: net.to_gmns(os.path.join(folder, "again")),
        "to_gmns (zip)": lambda: net.to_gmns(os.path.join(folder, "again.zip")),
        "read_network": lambda: qv.read_network(os.path.join(folder, "net.qvn")),
        "read_gmns (folder)": lambda: qv.read_gmns(os.path.join(folder, "gmns")),
    }
    before = _peak_mib()
    started = time.perf_counter()
    steps[name]()
    seconds = time.perf_counter() - started
    queue.put(f"{name:22s} {seconds:7.2f} s  peak +{max(_peak_mib() - before, 0):7.0f} MiB")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--links", type=int, default=1_000_000)
    args = parser.parse_args()
    names = [
        "write network file",
        "to_gmns (folder)",
        "to_gmns (zip)",
        "read_network",
        "read_gmns (folder)",
    ]
    context = multiprocessing.get_context("spawn")
    print(f"{args.links} links; times and peak memory above the input, one process per step")
    with tempfile.TemporaryDirectory() as folder:
        setup = context.Process(target=_prepare, args=(args.links, folder))
        setup.start()
        setup.join()
        for name in names:
            queue: multiprocessing.Queue[str] = context.Queue()
            process = context.Process(target=_step, args=(name, args.links, folder, queue))
            process.start()
            print(queue.get())
            process.join()


if __name__ == "__main__":
    main()
