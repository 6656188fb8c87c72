"""Benchmark of the Python entry points on a network of about one million links with ten
numeric and two string fields per link.  Prints time and throughput (MB/s of file) per entry
point and the peak memory of a full read compared with the file size.

    python bench/bench_python.py [--links N] [--repeat K]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from quorvale._quorvale import NetworkInfoResult, _NetworkCore


def make_parts(links: int, seed: int = 1):
    rng = np.random.default_rng(seed)
    nodes = max(links // 3, 1)
    node_ids = np.arange(1, nodes + 1, dtype=np.int32)
    a = rng.integers(1, nodes + 1, links, dtype=np.int32)
    b = rng.integers(1, nodes + 1, links, dtype=np.int32)
    numeric = [
        rng.uniform(0.01, 5.0, links).round(3),  # length, thousandths
        rng.integers(1, 5, links).astype(np.float64),  # lanes
        rng.choice([30.0, 50.0, 70.0, 100.0], links),  # speed
        rng.integers(0, 2000, links).astype(np.float64),
        rng.uniform(0, 1, links),  # full doubles
        rng.uniform(0, 100, links).round(1),
        np.zeros(links),
        rng.integers(-100, 100, links).astype(np.float64),
        rng.uniform(0, 1e6, links).round(2),
        rng.normal(size=links).astype(np.float32).astype(np.float64),
    ]
    names = [f"road {i % 5000}" for i in range(links)]
    kinds = [("motorway", "primary", "secondary", "local")[i % 4] for i in range(links)]
    link_fields = [(f"v{i}", "numeric") for i in range(10)] + [
        ("name", "string"),
        ("kind", "string"),
    ]
    return {
        "node_ids": node_ids,
        "node_fields": [("x", "numeric"), ("y", "numeric")],
        "node_columns": [rng.uniform(0, 1e4, nodes).round(1), rng.uniform(0, 1e4, nodes).round(1)],
        "link_a": a,
        "link_b": b,
        "link_fields": link_fields,
        "link_columns": numeric + [names, kinds],
        "speed_table": np.zeros((9, 99)),
        "capacity_table": np.zeros((9, 99)),
    }


def best_of(repeat: int, fn) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


# Runs in a child process; the peak resident size is reset after the imports (Linux
# clear_refs) so that only the read is measured.
PEAK_SCRIPT = """
import sys
from quorvale._quorvale import _NetworkCore

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
snapshot = _NetworkCore.open(sys.argv[1]).take_snapshot()
print(before, status("VmHWM:"))
"""


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    parts = make_parts(args.links)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.qvn")
        write_s = best_of(args.repeat, lambda: _NetworkCore.write_from_parts(path, **parts))
        size_mb = os.path.getsize(path) / 1e6
        rows = [
            ("write_from_parts", write_s),
            (
                "open + take_snapshot",
                best_of(args.repeat, lambda: _NetworkCore.open(path).take_snapshot()),
            ),
            (
                "open_fields (2 link fields)",
                best_of(args.repeat, lambda: _NetworkCore.open_fields(path, [], ["v0", "name"])),
            ),
            ("NetworkInfoResult.open", best_of(args.repeat, lambda: NetworkInfoResult.open(path))),
        ]
        print(f"file: {size_mb:.1f} MB, {args.links} links, 10 numeric + 2 string link fields")
        for label, seconds in rows:
            # The information read touches the head records only; a rate per file MB says nothing.
            rate = (
                "" if label.startswith("NetworkInfoResult") else f"{size_mb / seconds:10.1f} MB/s"
            )
            print(f"{label:30s} {seconds * 1e3:10.2f} ms {rate}")
        out = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, path], capture_output=True, text=True, check=True
        ).stdout.split()
        before_mb, after_mb = int(out[0]) / 1024, int(out[1]) / 1024
        print(
            f"peak RSS of open + take_snapshot: {after_mb - before_mb:.1f} MB above the "
            f"{before_mb:.1f} MB baseline after imports, file {size_mb:.1f} MB "
            f"(ratio {(after_mb - before_mb) / size_mb:.2f})"
        )


if __name__ == "__main__":
    main()
