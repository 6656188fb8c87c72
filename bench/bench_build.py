"""Benchmark of building a network from a GIS layer (Network.from_geodataframe) and from a
networkx graph (Network.from_networkx), for about one million links.

Each case runs in a child process of its own. The child makes its input, then resets the
high-water mark of its resident memory (writing 5 to /proc/self/clear_refs) and builds the
network; it reports the time, its resident memory before the build and the high-water mark
(VmHWM) after it. The peak is the whole process's: Arrow's and NumPy's buffers, shapely's
geometries and the Python objects alike, which tracemalloc alone would not all see.

    python bench/bench_build.py [--links N]

The machine may be shared: run the cases side by side in one run and compare them there.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from typing import Any

import numpy as np


def _status(key: str) -> float:
    """A /proc/self/status memory line, in MiB."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(key))
    return int(line.split()[1]) / 1024


def grid(links: int) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any], int]:
    """The ends of about ``links`` streets of a square grid 100 m apart, as node positions."""
    side = max(2, int(np.sqrt(links / 2)) + 1)
    ids = np.arange(side * side).reshape(side, side)
    a = np.concatenate([ids[:, :-1].ravel(), ids[:-1, :].ravel()])[:links]
    b = np.concatenate([ids[:, 1:].ravel(), ids[1:, :].ravel()])[:links]
    return a, b, side


def layer(links: int, offset: float) -> Any:
    """Lines of the grid; their B ends ``offset`` off the grid in x and y."""
    import geopandas as gpd
    import shapely

    a, b, side = grid(links)
    xy = np.column_stack([(a % side) * 100.0, (a // side) * 100.0])
    uv = np.column_stack([(b % side) * 100.0, (b // side) * 100.0])
    uv += offset
    coordinates = np.stack([xy, uv], axis=1).reshape(-1, 2)
    geometry = shapely.linestrings(coordinates, indices=np.repeat(np.arange(len(a)), 2))
    rng = np.random.default_rng(1)
    count = len(a)
    return gpd.GeoDataFrame(
        {
            "direction": rng.choice([0, 0, 0, 1, -1], count),
            "speed_ab": rng.choice([30.0, 50.0, 70.0], count),
            "speed_ba": rng.choice([30.0, 50.0, 70.0], count),
            "lanes_ab": rng.integers(1, 4, count),
            "lanes_ba": rng.integers(1, 4, count),
            "length": np.full(count, 100.0),
            "name": [f"street {i % 5000}" for i in range(count)],
        },
        geometry=geometry,
    )


def graph(links: int) -> Any:
    import networkx as nx

    a, b, side = grid(links)
    rng = np.random.default_rng(1)
    result = nx.MultiDiGraph()
    ids = 5_000_000_000 + np.arange(side * side)
    result.add_nodes_from(
        (int(i), {"x": float(i % side) * 100.0, "y": float(i // side) * 100.0, "street_count": 4})
        for i in ids
    )
    names = [f"street {i % 5000}" for i in range(len(a))]
    oneway = rng.random(len(a)) < 0.3
    result.add_edges_from(
        (
            int(ids[u]),
            int(ids[v]),
            {
                "osmid": [i, i + 1] if i % 10 == 0 else i,
                "name": names[i],
                "oneway": bool(oneway[i]),
                "length": 100.0,
                **({"lanes": "2"} if i % 3 else {}),
            },
        )
        for i, (u, v) in enumerate(zip(a.tolist(), b.tolist()))
    )
    return result


def child(case: str, links: int) -> None:
    import quorvale as qv

    if case == "networkx":
        source = graph(links)

        def build() -> Any:
            return qv.Network.from_networkx(source)
    else:
        # Within a tolerance, the B ends lie off the grid, so that matching has work to do.
        tolerance = {"geo exact": 0.0, "geo tolerance": 0.5}[case]
        source = layer(links, 0.01 if tolerance else 0.0)

        def build() -> Any:
            return qv.Network.from_geodataframe(source, direction="direction", tolerance=tolerance)

    before = _status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    start = time.perf_counter()
    net = build()
    seconds = time.perf_counter() - start
    peak = _status("VmHWM:")
    print(
        json.dumps(
            {
                "case": case,
                "input links": links,
                "links": len(net.links),
                "nodes": len(net.nodes),
                "seconds": round(seconds, 2),
                "rss before MiB": round(before),
                "peak MiB": round(peak),
                "peak added MiB": round(peak - before),
            }
        )
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        child(args.case, args.links)
        return
    for case in ("geo exact", "geo tolerance", "networkx"):
        command = [sys.executable, __file__, "--case", case, "--links", str(args.links)]
        result = subprocess.run(command, capture_output=True, text=True, check=True)
        print(result.stdout.strip())


if __name__ == "__main__":
    main()
