"""Benchmark of the columnar module quorvale._arrow against the baselines it is meant to beat,
measured side by side in one run on one network: 1,000,000 links with 10 numeric and 2 string
link fields, 250,000 nodes with 2 numeric fields (about 46 MB).

Reading: a full read to pyarrow tables (default threads and threads=1) against np.fromfile of
the file, pyarrow.parquet.read_table of the same columns (uncompressed) and _quorvale's
open + take_snapshot; the package's read_network to each backend (arrow, polars, pandas) against
_arrow.read and against polars.read_parquet and pandas.read_parquet of the same two tables; and
the peak memory of a full read to each backend, in a child process, against the size of the
decoded columns.

Writing: a full write from pyarrow tables (default threads, threads=1 and threads=2, to a file,
and to bytes) against pyarrow.parquet.write_table of the same columns (uncompressed) and
_quorvale's write_from_parts.  Written files go to a memory-backed directory where there is one
(--write-dir), so that the disk's write-back does not time the writers.

    python bench/bench_arrow.py [--links N] [--nodes N] [--repeat K] [--write-dir DIR]
                                [--dir DIR] [--scale-from N]

--dir keeps the generated files in DIR (a large network is made once and reused).  With
--scale-from N the network of N links (and N / 4 nodes) is measured first in the same run, and
the ratios of the large network's read and write times to its are shown (the target is time in
proportion to size).

The machine may be shared: each figure is the best of K runs, and the median is shown too.  The
runs go in rounds, each of which runs every case once (right after an untimed run of it), so
that a change in the machine's speed during the run touches every case alike.  A target's ratio
is shown both as the ratio of the two bests and as the median of the two cases' ratios round by
round; the latter, the steadier, decides whether the target is met.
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
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import quorvale as qv
from quorvale import _arrow
from quorvale._quorvale import _NetworkCore

try:
    import polars as pl
except ImportError:  # the polars figures are left out
    pl = None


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
    rounds: list[float]  # seconds of wall time, round by round


def measure(cases: list[tuple[str, Callable[[], object]]], repeat: int) -> dict[str, Figure]:
    """The figures of every case, measured in `repeat` rounds that each run every case once.

    The cases take turns, so that a change in the speed of a shared machine during the run
    touches all of them alike, and the ratios between them stay fair.  Each case runs once
    untimed right before it is timed, as it would in a loop of its own: the file in the page
    cache, its code paths loaded, and its library's memory and threads warm again after the
    other cases."""
    times: dict[str, list[float]] = {label: [] for label, _ in cases}
    cpu: dict[str, list[tuple[float, float]]] = {label: [] for label, _ in cases}
    for _ in range(repeat):
        for label, fn in cases:
            fn()
            start = time.perf_counter()
            start_cpu, start_thread = time.process_time(), time.thread_time()
            fn()
            times[label].append(time.perf_counter() - start)
            cpu[label].append((time.process_time() - start_cpu, time.thread_time() - start_thread))
    figures = {}
    for label, _ in cases:
        least = min(cpu[label])
        figures[label] = Figure(
            label,
            min(times[label]),
            statistics.median(times[label]),
            least[0],
            least[1],
            times[label],
        )
    return figures


@dataclass
class Files:
    network: str
    nodes_parquet: str
    links_parquet: str


def full_read(path: str, threads: int | None) -> tuple[pa.Table, pa.Table]:
    result = _arrow.read(path, threads=threads)
    return pa.table(result.nodes), pa.table(result.links)


def read_cases(files: Files) -> list[tuple[str, Callable[[], object]]]:
    def package(backend: str) -> Callable[[], object]:
        return lambda: qv.read_network(files.network, backend=backend)  # type: ignore[call-overload]

    def parquet_of(read: Callable[[str], object]) -> Callable[[], object]:
        return lambda: (read(files.nodes_parquet), read(files.links_parquet))

    backends = [
        ("_arrow.read text=view", lambda: _arrow.read(files.network, text="view")),
        ("read_network arrow", package("arrow")),
        ("read_network pandas", package("pandas")),
        ("pandas.read_parquet", parquet_of(pd.read_parquet)),
    ]
    if pl is not None:
        backends += [
            ("read_network polars", package("polars")),
            ("polars.read_parquet", parquet_of(pl.read_parquet)),
        ]
    return backends + [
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
    frames = qv.Network(nodes.to_pandas(), links.to_pandas())

    def pandas_parquet() -> None:
        frames.nodes.to_parquet(parquet_nodes, compression=None)
        frames.links.to_parquet(parquet_links, compression=None)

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
        ("Network.write (pandas)", lambda: frames.write(target)),
        ("DataFrame.to_parquet", pandas_parquet),
    ]


# Runs in a child process.  The peak resident size is reset after the imports (Linux
# clear_refs), so that only the read is measured; the decoded columns are the tables' buffers
# in the layout the backend takes (string views for polars, large_string otherwise).
PEAK_SCRIPT = """
import sys
import pyarrow as pa
import quorvale as qv
from quorvale import _arrow
if sys.argv[3] == "polars":
    import polars

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

threads = None if sys.argv[2] == "None" else int(sys.argv[2])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
if sys.argv[3] == "_arrow":
    result = _arrow.read(sys.argv[1], threads=threads)
    nodes, links = pa.table(result.nodes), pa.table(result.links)
    columns = nodes.nbytes + links.nbytes
    peak = status("VmHWM:")
else:
    net = qv.read_network(sys.argv[1], backend=sys.argv[3], threads=threads)
    peak = status("VmHWM:")
    del net
    text = "view" if sys.argv[3] == "polars" else "large"
    result = _arrow.read(sys.argv[1], threads=1, text=text)
    columns = pa.table(result.nodes).nbytes + pa.table(result.links).nbytes
print(before, peak, columns)
"""


def peak_memory(path: str, threads: int | None, backend: str) -> tuple[float, float, float]:
    """(baseline, peak above it, decoded columns) in MB for one full read."""
    out = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, path, str(threads), backend],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()
    before, peak, columns = int(out[0]) / 1024, int(out[1]) / 1024, int(out[2]) / 2**20
    return before, peak - before, columns


def prepare(directory: str, links: int, nodes: int) -> tuple[Files, dict]:
    """The network of `links` links and its Parquet twin in `directory`, made unless there."""
    stem = os.path.join(directory, f"bench_{links}")
    files = Files(f"{stem}.net", f"{stem}_nodes.parquet", f"{stem}_links.parquet")
    parts = make_parts(links, nodes)
    if not all(os.path.exists(path) for path in vars(files).values()):
        _NetworkCore.write_from_parts(files.network, **parts)
        first, second = full_read(files.network, 1)
        pq.write_table(first, files.nodes_parquet, compression="none")
        pq.write_table(second, files.links_parquet, compression="none")
    return files, parts


def run(files: Files, parts: dict, args: argparse.Namespace, links: int, nodes: int) -> dict:
    """Measures every case on one network and prints the figures; returns them by label."""
    node_table, link_table = full_read(files.network, 1)
    # The tables written back are the ones read: the same network, as pyarrow holds it.
    assert _arrow.write(
        None,
        nodes=node_table,
        links=link_table,
        **{k: parts[k] for k in ("speed_table", "capacity_table")},
    ) == _NetworkCore.to_bytes_from_parts(**parts)
    size_mb = os.path.getsize(files.network) / 1e6
    print(
        f"network: {size_mb:.1f} MB, {links} links (10 numeric + 2 string fields), "
        f"{nodes} nodes (2 numeric fields); {os.cpu_count()} cores, load average "
        f"{os.getloadavg()[0]:.1f}; wall time best of {args.repeat} rounds (median); CPU time of "
        "the process (of the calling thread)"
    )
    write_dir = args.write_dir or os.path.dirname(files.network)
    cases = read_cases(files) + write_cases(write_dir, node_table, link_table, parts)
    figures = measure(cases, args.repeat)
    for label, figure in figures.items():
        print(
            f"  {label:32s} {figure.best * 1e3:9.1f} ms  ({figure.median * 1e3:7.1f})"
            f"  {size_mb / figure.best:8.0f} MB/s   cpu {figure.cpu * 1e3:7.1f} ms"
            f" ({figure.caller_cpu * 1e3:7.1f})"
        )
    for leftover in os.listdir(write_dir):
        if leftover.startswith(f"bench_write_{os.getpid()}"):
            os.remove(os.path.join(write_dir, leftover))
    return figures


def paired_ratio(a: Figure, b: Figure) -> float:
    """The median over the rounds of a's time over b's in the same round.

    Both ran within the same second or two, so a spell of a shared machine's other work touches
    the pair alike: steadier than the ratio of two bests, which may come from different rounds
    and take one case's lucky run against the other's ordinary one."""
    return statistics.median(x / y for x, y in zip(a.rounds, b.rounds, strict=True))


def report(figures: dict, files: Files) -> None:
    def ratio(a: str, b: str) -> tuple[float, float]:
        return figures[a].best / figures[b].best, paired_ratio(figures[a], figures[b])

    read = "_arrow.read -> pa.table"
    checks = [
        ("full read / raw read", ratio(read, "np.fromfile (raw bytes)"), "<=", 2.5),
        ("full read / parquet read_table", ratio(read, "parquet read_table"), "<=", 0.5),
        (
            "threads=1 / threads=2 (speed-up)",
            ratio("_arrow.read threads=1", "_arrow.read threads=2"),
            ">=",
            1.6,
        ),
        ("read_network arrow / _arrow.read", ratio("read_network arrow", read), "<=", 1.05),
        (
            "read_network pandas / pandas.read_parquet",
            ratio("read_network pandas", "pandas.read_parquet"),
            "<=",
            1.0,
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
        (
            "Network.write / DataFrame.to_parquet",
            ratio("Network.write (pandas)", "DataFrame.to_parquet"),
            "<=",
            0.5,
        ),
    ]
    if pl is not None:
        checks.insert(
            4,
            (
                "read_network polars / polars.read_parquet",
                ratio("read_network polars", "polars.read_parquet"),
                "<=",
                1.0,
            ),
        )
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
    print("targets (ratio of the bests; median of the ratios round by round, which decides):")
    for label, (best, paired), sense, target in checks:
        met = paired <= target if sense == "<=" else paired >= target
        print(
            f"  {label:42s} {best:6.2f}  {paired:6.2f}  (target {sense} {target})  "
            f"{'met' if met else 'MISSED'}"
        )

    backends = ["_arrow", "arrow", "pandas"] + (["polars"] if pl is not None else [])
    for backend in backends:
        for threads in (None, 1) if backend == "_arrow" else (None,):
            before, above, columns = peak_memory(files.network, threads, backend)
            target = (
                f"{above / columns:.2f}x the columns (target <= 1.2x)"
                if backend == "pandas"
                else f"overhead {above - columns:.1f} MB (target <= 64)"
            )
            print(
                f"peak memory of a full read to {backend} (threads={threads}): {above:.1f} MB "
                f"above the {before:.1f} MB after imports; decoded columns {columns:.1f} MB; "
                + target
            )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=None, help="default: links / 4")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument(
        "--write-dir",
        default="/dev/shm" if os.path.isdir("/dev/shm") else None,
        help="where the written files go (default: memory-backed /dev/shm where it exists)",
    )
    parser.add_argument("--dir", help="keep the generated networks here (default: a temp dir)")
    parser.add_argument("--scale-from", type=int, help="also measure this many links first")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        directory = args.dir or tmp
        smaller = None
        if args.scale_from:
            small_nodes = max(args.scale_from // 4, 1)
            files, parts = prepare(directory, args.scale_from, small_nodes)
            smaller = run(files, parts, args, args.scale_from, small_nodes)
            del parts
        nodes = args.nodes or max(args.links // 4, 1)
        files, parts = prepare(directory, args.links, nodes)
        figures = run(files, parts, args, args.links, nodes)
        del parts
        report(figures, files)
        if smaller is not None:
            times = args.links / args.scale_from
            print(f"time against the network of {args.scale_from} links ({times:.0f}x its size):")
            for label in (
                "_arrow.read -> pa.table",
                "read_network polars",
                "read_network pandas",
                "_arrow.write (file)",
                "Network.write (pandas)",
            ):
                if label in figures:
                    print(
                        f"  {label:32s} {figures[label].best / smaller[label].best:6.2f}x"
                        f"  (target <= {1.1 * times:.0f}x); CPU time "
                        f"{figures[label].cpu / smaller[label].cpu:6.2f}x"
                    )


if __name__ == "__main__":
    main()
