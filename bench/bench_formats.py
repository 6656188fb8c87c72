"""The figures of the documentation's performance page: a full read and a full write of a network
of 1,000,000 links (ten numeric and two text link fields) and 250,000 nodes through the package,
beside pyarrow's Parquet (uncompressed, the same columns), a plain read of the file's bytes and
the single-threaded native core, measured side by side in one run (interleaved, median of
--repeat runs), and the peak memory of a full read in a fresh process.

    python bench/bench_formats.py [--links N] [--repeat K] [--json docs/performance/figures.json]

With --json the figures are written for the documentation, whose chart is drawn from that file.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import quorvale as qv
from quorvale._quorvale import _NetworkCore


def make_network(links: int, nodes: int, seed: int = 1) -> qv.Network[pa.Table]:
    """A network of pyarrow tables: ten numeric link fields of typical kinds and two texts."""
    rng = np.random.default_rng(seed)
    node_table = pa.table(
        {
            "N": np.arange(1, nodes + 1, dtype=np.int32),
            "X": rng.uniform(0, 1e4, nodes).round(1),
            "Y": rng.uniform(0, 1e4, nodes).round(1),
        }
    )
    numeric = {
        "LENGTH": rng.uniform(0.01, 5.0, links).round(3),
        "LANES": rng.integers(1, 5, links).astype(np.float64),
        "SPEED": rng.choice([30.0, 50.0, 70.0, 100.0], links),
        "CAPACITY": rng.integers(0, 2000, links).astype(np.float64),
        "SHARE": rng.uniform(0, 1, links),  # full binary64 values
        "GRADIENT": rng.uniform(0, 100, links).round(1),
        "TOLL": np.zeros(links),
        "OFFSET": rng.integers(-100, 100, links).astype(np.float64),
        "VOLUME": rng.uniform(0, 1e6, links).round(2),
        "NOISE": rng.normal(size=links).astype(np.float32).astype(np.float64),
    }
    link_table = pa.table(
        {
            "A": rng.integers(1, nodes + 1, links, dtype=np.int32),
            "B": rng.integers(1, nodes + 1, links, dtype=np.int32),
            **numeric,
            "NAME": pa.array([f"road {i % 5000}" for i in range(links)], pa.string()),
            "KIND": pa.array(
                [("motorway", "primary", "secondary", "local")[i % 4] for i in range(links)]
            ),
        }
    )
    return qv.Network(node_table, link_table)


def core_parts(net: qv.Network[pa.Table]) -> dict[str, object]:
    """The same network as the arguments of the native core's write_from_parts."""

    def fields(table: pa.Table, skip: tuple[str, ...]) -> tuple[list[tuple[str, str]], list]:
        specs, columns = [], []
        for name in table.column_names:
            if name in skip:
                continue
            column = table.column(name)
            if pa.types.is_string(column.type):
                specs.append((name, "string"))
                columns.append(column.to_pylist())
            else:
                specs.append((name, "numeric"))
                columns.append(column.to_numpy())
        return specs, columns

    node_fields, node_columns = fields(net.nodes, ("N",))
    link_fields, link_columns = fields(net.links, ("A", "B"))
    return {
        "node_ids": net.nodes.column("N").to_numpy(),
        "node_fields": node_fields,
        "node_columns": node_columns,
        "link_a": net.links.column("A").to_numpy(),
        "link_b": net.links.column("B").to_numpy(),
        "link_fields": link_fields,
        "link_columns": link_columns,
        "speed_table": np.zeros((9, 99)),
        "capacity_table": np.zeros((9, 99)),
    }


# The high-water mark of the resident memory (VmHWM) belongs to the process's address space, which
# starts anew with the interpreter; ru_maxrss would carry this benchmark's own peak across exec.
PEAK_SCRIPT = """
import sys
import quorvale as qv

def high_water():
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024

before = high_water()
net = qv.read_network(sys.argv[1], backend="arrow")
after = high_water()
columns = net.nodes.nbytes + net.links.nbytes
print(before, after, columns)
"""


def peak_memory(path: str) -> dict[str, float]:
    """Peak resident memory of a full read in a fresh process, beside the decoded columns."""
    output = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, path], check=True, capture_output=True, text=True
    ).stdout.split()
    before, after, columns = (int(value) for value in output)
    return {
        "before_read_mb": round(before / 1e6, 1),
        "peak_mb": round(after / 1e6, 1),
        "decoded_columns_mb": round(columns / 1e6, 1),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=None, help="default: links / 4")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    nodes = args.nodes or max(args.links // 4, 1)

    net = make_network(args.links, nodes)
    parts = core_parts(net)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.qvn")
        node_parquet = os.path.join(folder, "nodes.parquet")
        link_parquet = os.path.join(folder, "links.parquet")
        net.write(path)
        pq.write_table(net.nodes, node_parquet, compression="none")
        pq.write_table(net.links, link_parquet, compression="none")

        def parquet_read() -> None:
            pq.read_table(node_parquet)
            pq.read_table(link_parquet)

        def parquet_write() -> None:
            pq.write_table(net.nodes, node_parquet, compression="none")
            pq.write_table(net.links, link_parquet, compression="none")

        def core_read() -> None:
            _NetworkCore.open(path).take_snapshot()

        cases: list[tuple[str, str, Callable[[], object]]] = [
            ("read", "quorvale, all threads", lambda: qv.read_network(path, backend="arrow")),
            (
                "read",
                "quorvale, 1 thread",
                lambda: qv.read_network(path, backend="arrow", threads=1),
            ),
            ("read", "Parquet (pyarrow)", parquet_read),
            ("read", "the file's bytes (np.fromfile)", lambda: np.fromfile(path, dtype=np.uint8)),
            ("read", "native core (one thread, lists of str)", core_read),
            ("write", "quorvale", lambda: net.write(path)),
            ("write", "Parquet (pyarrow)", parquet_write),
            (
                "write",
                "native core (one thread, lists of str)",
                lambda: _NetworkCore.write_from_parts(path, **parts),
            ),
        ]
        times: dict[tuple[str, str], list[float]] = {(task, label): [] for task, label, _ in cases}
        for _ in range(args.repeat):
            for task, label, run in cases:  # interleaved: the machine's moods fall on all alike
                start = time.perf_counter()
                run()
                times[task, label].append(time.perf_counter() - start)
        net.write(path)
        file_mb = os.path.getsize(path) / 1e6
        parquet_mb = (os.path.getsize(node_parquet) + os.path.getsize(link_parquet)) / 1e6
        memory = peak_memory(path)

    figures = {
        "benchmark": "bench/bench_formats.py",
        "measured": datetime.date.today().isoformat(),
        "machine": f"{os.cpu_count()} cores, {platform.machine()}, Python "
        f"{platform.python_version()}, load {load_before[0]:.1f} before the run",
        "network": f"{args.links:,} links with 10 numeric and 2 text fields, {nodes:,} nodes",
        "file_mb": round(file_mb, 1),
        "parquet_mb": round(parquet_mb, 1),
        "repeat": args.repeat,
        "statistic": "median",
        "seconds": [
            {
                "task": task,
                "label": label,
                "median": round(statistics.median(values), 4),
                "best": round(min(values), 4),
            }
            for (task, label), values in times.items()
        ],
        "memory": memory,
    }
    print(f"{figures['network']}: file {file_mb:.1f} MB, Parquet {parquet_mb:.1f} MB")
    for row in figures["seconds"]:
        print(
            f"{row['task']:6s} {row['label']:40s} median {row['median'] * 1e3:8.1f} ms"
            f"   best {row['best'] * 1e3:8.1f} ms"
        )
    print(f"peak memory of a full read: {memory}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as out:
            json.dump(figures, out, indent=2)
            out.write("\n")
        print(f"wrote {args.json}")


if __name__ == "__main__":
    main()
