"""Benchmark of quorvale._arrow.write on a network of 1,000,000 links with ten numeric and two
string link fields and 250,000 nodes, from pyarrow tables: all threads and one thread, beside
pyarrow's Parquet writer (uncompressed, the same columns) and _quorvale's write_from_parts,
measured side by side in one run.  Each figure is the best, median and worst of --repeat runs.

    python bench/bench_arrow_write.py [--links N] [--nodes N] [--repeat K]
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
from quorvale import _arrow
from quorvale._quorvale import _NetworkCore


def make_tables(links: int, nodes: int, seed: int = 1) -> tuple[pa.Table, pa.Table]:
    rng = np.random.default_rng(seed)
    node_columns = {
        "N": np.arange(1, nodes + 1, dtype=np.int32),
        "x": rng.uniform(0, 1e4, nodes).round(1),
        "y": rng.uniform(0, 1e4, nodes).round(1),
    }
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
    link_columns = {
        "A": rng.integers(1, nodes + 1, links, dtype=np.int32),
        "B": rng.integers(1, nodes + 1, links, dtype=np.int32),
    }
    link_columns.update({f"v{i}": column for i, column in enumerate(numeric)})
    link_columns["name"] = pa.array([f"road {i % 5000}" for i in range(links)], pa.string())
    link_columns["kind"] = pa.array(
        [("motorway", "primary", "secondary", "local")[i % 4] for i in range(links)], pa.string()
    )
    return pa.table(node_columns), pa.table(link_columns)


def parts_of(nodes: pa.Table, links: pa.Table) -> dict:
    """The same network as the arguments of _NetworkCore.write_from_parts."""

    def fields(table: pa.Table, skip: tuple[str, ...]):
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

    node_fields, node_columns = fields(nodes, ("N",))
    link_fields, link_columns = fields(links, ("A", "B"))
    return {
        "node_ids": nodes.column("N").to_numpy(),
        "node_fields": node_fields,
        "node_columns": node_columns,
        "link_a": links.column("A").to_numpy(),
        "link_b": links.column("B").to_numpy(),
        "link_fields": link_fields,
        "link_columns": link_columns,
        "speed_table": np.zeros((9, 99)),
        "capacity_table": np.zeros((9, 99)),
    }


def timed(fn) -> tuple[float, float]:
    """Wall time and processor time (all threads of the process) of one call."""
    cpu = time.process_time()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start, time.process_time() - cpu


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=1_000_000)
    parser.add_argument("--nodes", type=int, default=250_000)
    parser.add_argument("--repeat", type=int, default=5)
    # Memory-backed by default, so that the disk's write-back does not time the writers.
    parser.add_argument(
        "--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None, help="where to write"
    )
    args = parser.parse_args()

    nodes, links = make_tables(args.links, args.nodes)
    load_before = os.getloadavg()
    parts = parts_of(nodes, links)
    tables = np.zeros((9, 99))
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        path = os.path.join(tmp, "bench.qvn")
        parquet_nodes = os.path.join(tmp, "nodes.parquet")
        parquet_links = os.path.join(tmp, "links.parquet")

        def arrow_write(threads=None):
            return lambda: _arrow.write(
                path,
                nodes=nodes,
                links=links,
                speed_table=tables,
                capacity_table=tables,
                threads=threads,
            )

        def parquet_write():
            pq.write_table(nodes, parquet_nodes, compression="none")
            pq.write_table(links, parquet_links, compression="none")

        cases = [
            ("_arrow.write, all threads", arrow_write()),
            ("_arrow.write, threads=1", arrow_write(1)),
            (
                "_arrow.write to bytes, all threads",
                lambda: _arrow.write(
                    None, nodes=nodes, links=links, speed_table=tables, capacity_table=tables
                ),
            ),
            ("Parquet write_table, uncompressed", parquet_write),
            ("_quorvale write_from_parts", lambda: _NetworkCore.write_from_parts(path, **parts)),
        ]
        # Interleaved, so that the machine's moods fall on every case alike.
        results: dict[str, list[float]] = {label: [] for label, _ in cases}
        processor: dict[str, list[float]] = {label: [] for label, _ in cases}
        for _ in range(args.repeat):
            for label, fn in cases:
                wall, cpu = timed(fn)
                results[label].append(wall)
                processor[label].append(cpu)
        arrow_bytes = _arrow.write(
            None, nodes=nodes, links=links, speed_table=tables, capacity_table=tables
        )
        assert arrow_bytes == _NetworkCore.to_bytes_from_parts(**parts)
        size_mb = len(arrow_bytes) / 1e6
        parquet_mb = (os.path.getsize(parquet_nodes) + os.path.getsize(parquet_links)) / 1e6

    print(
        f"{args.links} links, {args.nodes} nodes, 10 numeric + 2 string link fields: "
        f"file {size_mb:.1f} MB, Parquet {parquet_mb:.1f} MB, {os.cpu_count()} cores, "
        f"{args.repeat} runs each, files in {args.dir or tempfile.gettempdir()}"
    )
    print(f"{'wall time':38s} {'best':>9s} {'median':>9s} {'worst':>9s}   processor time, median")
    for label, values in results.items():
        print(
            f"{label:38s} {min(values) * 1e3:7.1f}ms {statistics.median(values) * 1e3:7.1f}ms "
            f"{max(values) * 1e3:7.1f}ms   {statistics.median(processor[label]) * 1e3:7.1f}ms"
        )
    print(f"load average before and after: {load_before}, {os.getloadavg()}")
    best = {label: min(values) for label, values in results.items()}
    median = {label: statistics.median(values) for label, values in results.items()}
    for name, figures in (("best", best), ("median", median)):
        all_threads = figures["_arrow.write, all threads"]
        print(
            f"{name}: write / Parquet = "
            f"{all_threads / figures['Parquet write_table, uncompressed']:.2f} (target <= 0.5); "
            f"threads=1 / all threads = {figures['_arrow.write, threads=1'] / all_threads:.2f} "
            f"(target >= 1.6 with 2 cores); write_from_parts / write = "
            f"{figures['_quorvale write_from_parts'] / all_threads:.2f}"
        )


if __name__ == "__main__":
    main()
