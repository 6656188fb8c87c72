"""Benchmark of the columnar module quorvale._arrow against the baselines it is meant to beat,
measured side by side in one run on one network: 1,000,000 links with 10 numeric and 2 string
link fields, 250,000 nodes with 2 numeric fields (about 46 MB).

Reading: a full read to pyarrow tables (default threads and threads=1) against np.fromfile of
the file, pyarrow.parquet.read_table of the same columns (uncompressed) and _quorvale's
open + take_snapshot; and the peak memory of a full read, in a child process, against the size of
the decoded columns.

Writing: a full write from pyarrow tables (default threads, threads=1 and threads=2, to a file,
and to bytes) against pyarrow.parquet.write_table of the same columns (uncompressed) and
_quorvale's write_from_parts.  Written files go to a memory-backed directory where there is one
(--write-dir), so that the disk's write-back does not time the writers.

    python bench/bench_arrow.py [--links N] [--nodes N] [--repeat K] [--write-dir DIR]

The machine may be shared: each figure is the best of K runs, and the median is shown too.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from quorvale import _arrow
from quorvale._quorvale import _NetworkCore


def make_parts(links: int, nodes: int, seed: int = 1) -> dict:
    """write_from_parts arguments of a network like a city's: integers, decimals, single
    precision and defaults among the numbers, road names and a road class among the texts."""
    rng = np.random.default_rng(seed)
    node_ids = np.arange(1, nodes + 1, dtype=np.int32)
    numeric = [
        rng.uniform(0.01, 5.0, links).round(3),  # length, thousandths
        rng.integers(1, 5, links).astype(np.float64),  # lanes
        rng.choice([30.0, 50.0, 70.0, 100.0], links),  # speed
        rng.integers(0, 2000, links).astype(np.float64),  # capacity
        rng.uniform(0, 1, links).round(4),  # ten-thousandths
        rng.uniform(0, 100, links).round(1),
        np.zeros(links),  # the default, one byte each
        rng.integers(-100, 100, links).astype(np.float64),
        rng.uniform(0, 1e5, links).round(1),
        rng.normal(size=links).astype(np.float32).astype(np.float64),
    ]
    names = [f"r{i % 5000}" for i in range(links)]
    kinds = [("motorway", "primary", "secondary", "local")[i % 4] for i in range(links)]
    return {
        "node_ids": node_ids,
        "node_fields": [("x", "numeric"), ("y", "numeric")],
        "node_columns": [rng.uniform(0, 1e4, nodes).round(1), rng.uniform(0, 1e4, nodes).round(1)],
        "link_a": rng.integers(1, nodes + 1, links, dtype=np.int32),
        "link_b": rng.integers(1, nodes + 1, links, dtype=np.int32),
        "link_fields": [(f"v{i}", "numeric") for i in range(10)]
        + [("name", "string"), ("kind", "string")],
        "link_columns": numeric + [names, kinds],
        "speed_table": np.zeros((9, 99)),
        "capacity_table": np.zeros((9, 99)),
    }


@dataclass
class Figure:
    label: str
    best: float  # seconds of wall time
    median: float
    cpu: float  # seconds of CPU time of the whole process, in the run with the least
    caller_cpu: float  # the calling thread's share of that


def measure(label: str, repeat: int, fn: Callable[[], object]) -> Figure:
    fn()  # warm: the file in the page cache, the code paths loaded
    times = []
    cpu = []
    for _ in range(repeat):
        start = time.perf_counter()
        start_cpu, start_thread = time.process_time(), time.thread_time()
        fn()
        times.append(time.perf_counter() - start)
        cpu.append((time.process_time() - start_cpu, time.thread_time() - start_thread))
    least = min(cpu)
    return Figure(label, min(times), statistics.median(times), least[0], least[1])


@dataclass
class Files:
    network: str
    nodes_parquet: str
    links_parquet: str


def full_read(path: str, threads: int | None) -> tuple[pa.Table, pa.Table]:
    result = _arrow.read(path, threads=threads)
    return pa.table(result.nodes), pa.table(result.links)


def read_cases(files: Files) -> list[tuple[str, Callable[[], object]]]:
    return [
        ("np.fromfile (raw bytes)", lambda: np.fromfile(files.network, dtype=np.uint8)),
        ("_arrow.read -> pa.table", lambda: full_read(files.network, None)),
        ("_arrow.read threads=1", lambda: full_read(files.network, 1)),
        ("_arrow.read threads=2", lambda: full_read(files.network, 2)),
        (
            "parquet read_table",
            lambda: (pq.read_table(files.nodes_parquet), pq.read_table(files.links_parquet)),
        ),
        (
            "_quorvale open+take_snapshot",
            lambda: _NetworkCore.open(files.network).take_snapshot(),
        ),
    ]


def write_cases(
    directory: str, nodes: pa.Table, links: pa.Table, parts: dict
) -> list[tuple[str, Callable[[], object]]]:
    target = os.path.join(directory, f"bench_write_{os.getpid()}.net")
    parquet_nodes = os.path.join(directory, f"bench_write_{os.getpid()}_nodes.parquet")
    parquet_links = os.path.join(directory, f"bench_write_{os.getpid()}_links.parquet")
    tables = {"speed_table": parts["speed_table"], "capacity_table": parts["capacity_table"]}

    def write(where: str | None, threads: int | None) -> Callable[[], object]:
        return lambda: _arrow.write(where, nodes=nodes, links=links, threads=threads, **tables)

    def parquet() -> None:
        pq.write_table(nodes, parquet_nodes, compression="none")
        pq.write_table(links, parquet_links, compression="none")

    return [
        ("_arrow.write (file)", write(target, None)),
        ("_arrow.write threads=1", write(target, 1)),
        ("_arrow.write threads=2", write(target, 2)),
        ("_arrow.write -> bytes", write(None, None)),
        ("parquet write_table", parquet),
        ("_quorvale write_from_parts", lambda: _NetworkCore.write_from_parts(target, **parts)),
    ]


# Runs in a child process.  The peak resident size is reset after the imports (Linux
# clear_refs), so that only the read is measured; the decoded columns are the tables' buffers.
PEAK_SCRIPT = """
import sys
import pyarrow as pa
from quorvale import _arrow

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

threads = None if sys.argv[2] == "None" else int(sys.argv[2])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
result = _arrow.read(sys.argv[1], threads=threads)
nodes, links = pa.table(result.nodes), pa.table(result.links)
print(before, status("VmHWM:"), nodes.nbytes + links.nbytes)
"""


def peak_memory(path: str, threads: int | None) -> tuple[float, float, float]:
    """(baseline, peak above it, decoded columns) in MB for one full read."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, path, str(threads)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    before, peak, columns = int(out[0]) / 1024, int(out[1]) / 1024, int(out[2]) / 2**20
    return before, peak - before, columns


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=250_000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--write-dir",
        default="/dev/shm" if os.path.isdir("/dev/shm") else None,
        help="where the written files go (default: memory-backed /dev/shm where it exists)",
    )
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        files = Files(
            os.path.join(tmp, "bench.net"),
            os.path.join(tmp, "nodes.parquet"),
            os.path.join(tmp, "links.parquet"),
        )
        parts = make_parts(args.links, args.nodes)
        _NetworkCore.write_from_parts(files.network, **parts)
        nodes, links = full_read(files.network, 1)
        pq.write_table(nodes, files.nodes_parquet, compression="none")
        pq.write_table(links, files.links_parquet, compression="none")
        # The tables written back are the ones read: the same network, as pyarrow holds it.
        assert _arrow.write(
            None,
            nodes=nodes,
            links=links,
            **{k: parts[k] for k in ("speed_table", "capacity_table")},
        ) == _NetworkCore.to_bytes_from_parts(**parts)
        size_mb = os.path.getsize(files.network) / 1e6
        print(
            f"network: {size_mb:.1f} MB, {args.links} links (10 numeric + 2 string fields), "
            f"{args.nodes} nodes (2 numeric fields); {os.cpu_count()} cores, load average "
            f"{os.getloadavg()[0]:.1f}; wall time best of {args.repeat} (median); CPU time of "
            "the process (of the calling thread)"
        )

        figures = {}
        write_dir = args.write_dir or tmp
        for label, fn in read_cases(files) + write_cases(write_dir, nodes, links, parts):
            figure = measure(label, args.repeat, fn)
            figures[label] = figure
            print(
                f"  {label:32s} {figure.best * 1e3:9.1f} ms  ({figure.median * 1e3:7.1f})"
                f"  {size_mb / figure.best:8.0f} MB/s   cpu {figure.cpu * 1e3:7.1f} ms"
                f" ({figure.caller_cpu * 1e3:7.1f})"
            )

        def ratio(a: str, b: str) -> float:
            return figures[a].best / figures[b].best

        checks = [
            (
                "full read / raw read",
                ratio("_arrow.read -> pa.table", "np.fromfile (raw bytes)"),
                "<=",
                5.0,
            ),
            (
                "full read / parquet read_table",
                ratio("_arrow.read -> pa.table", "parquet read_table"),
                "<=",
                0.5,
            ),
            (
                "threads=1 / threads=2 (speed-up)",
                ratio("_arrow.read threads=1", "_arrow.read threads=2"),
                ">=",
                1.6,
            ),
            (
                "full write / parquet write_table",
                ratio("_arrow.write (file)", "parquet write_table"),
                "<=",
                0.5,
            ),
            (
                "write threads=1 / threads=2 (speed-up)",
                ratio("_arrow.write threads=1", "_arrow.write threads=2"),
                ">=",
                1.6,
            ),
        ]
        # On a machine shared with other work the second thread may find no free core; the CPU
        # times tell whether the work itself splits: equal totals and a calling thread that does
        # half of it.
        for what in ("read", "write"):
            one = figures[f"_arrow.{what} threads=1"]
            two = figures[f"_arrow.{what} threads=2"]
            print(
                f"  {what} threads=2: CPU {two.cpu / one.cpu:.2f}x that of threads=1, the calling "
                f"thread {two.caller_cpu / two.cpu:.0%} of it"
            )
        print("targets:")
        for label, value, sense, target in checks:
            met = value <= target if sense == "<=" else value >= target
            print(
                f"  {label:34s} {value:6.2f}  (target {sense} {target})  "
                f"{'met' if met else 'MISSED'}"
            )

        for leftover in os.listdir(write_dir):
            if leftover.startswith(f"bench_write_{os.getpid()}"):
                os.remove(os.path.join(write_dir, leftover))
        del nodes, links
        for threads in (None, 1):
            before, above, columns = peak_memory(files.network, threads)
            print(
                f"peak memory of a full read (threads={threads}): {above:.1f} MB above the "
                f"{before:.1f} MB after imports; decoded columns {columns:.1f} MB; "
                f"overhead {above - columns:.1f} MB (target <= 64)"
            )


if __name__ == "__main__":
    main()
