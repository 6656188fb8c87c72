"""Benchmark of quorvale.dask: a set of a few hundred networks of about 50,000 links each, read
with a plain loop of ``read_network`` in this process and with ``quorvale.dask.read_links`` on a
``distributed.LocalCluster`` of worker processes (one thread each). Not a test.

Each run reads every file whole (all link fields) and once with one selected field; the loop and
the cluster do the same work per file (the row count, the sum of a field) so that only counts
travel back. The cluster's scheduling cost per file is measured with tasks that read nothing.
Prints, per case, the spread of the runs (min, median, max), the CPU time per file of every
process involved (this one, which holds the client, the scheduler and the nannies, and the
workers), the load average around the runs (the machine may be shared), the speed-up over the
loop, and the time a read task takes on its worker.

    python bench/bench_dask.py [--files 300] [--links 50000] [--runs 3] [--workers 2] [--dir D]

The files are generated once into ``--dir`` (default: a folder under the system's temporary
directory) and reused by later runs with the same sizes.

``--threaded`` measures Dask's default threaded scheduler instead, in this process: a loop of
one-thread reads, a loop with the default threads, ``read_links`` (each file read whole on one
thread, as the package does; texts as ``read_network`` gives them, and as Dask's default string
conversion gives them), the same partitions read through ``open_links`` streams, and tasks
that read nothing (the scheduling cost per file); the first call, imports included, is timed
before anything is warm.  ``--peak-stream N`` instead writes one file of N links (into
``--dir``) and reports the peak memory of a streamed read of its links beside a whole read, each
in a new process.
"""

from __future__ import annotations

import argparse
import logging
import os
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np
import pandas as pd
import quorvale as qv
import quorvale.dask as qd
from quorvale._quorvale import _NetworkCore

STREETS = [
    f"{name} {kind}"
    for name in ("Mill", "High", "Station", "Church")
    for kind in ("Street", "Road", "Lane", "Avenue", "Way")
]
TYPES = ["residential", "secondary", "primary", "trunk", "motorway"]


def generate(folder: str, files: int, links: int) -> list[str]:
    """``files`` networks of ``links`` links (eight fields: six numbers, two texts)."""
    os.makedirs(folder, exist_ok=True)
    paths = [os.path.join(folder, f"run{index:04d}.qvn") for index in range(files)]
    nodes = max(links // 4, 2)
    for index, path in enumerate(paths):
        if os.path.exists(path):
            continue
        rng = np.random.default_rng(index)
        a = rng.integers(1, nodes + 1, links, dtype=np.int32)
        b = rng.integers(1, nodes + 1, links, dtype=np.int32)
        kind = rng.integers(0, len(TYPES), links)
        columns = [
            rng.uniform(50, 2000, links).round(1),  # LENGTH, metres
            np.array([30.0, 40.0, 50.0, 70.0, 100.0])[kind],  # SPEED
            (kind // 2 + 1).astype(np.float64),  # LANES
            (kind + 1) * 600.0,  # CAPACITY
            rng.gamma(2.0, 300.0, links).round(2),  # VOLUME
            rng.uniform(0, 10, links).round(3),  # TIME
            [STREETS[i] for i in rng.integers(0, len(STREETS), links)],
            [TYPES[i] for i in kind],
        ]
        temporary = path + ".partial"
        _NetworkCore.write_from_parts(
            temporary,
            node_ids=np.arange(1, nodes + 1, dtype=np.int32),
            node_fields=[("X", "numeric"), ("Y", "numeric")],
            node_columns=[rng.uniform(0, 1e4, nodes).round(1), rng.uniform(0, 1e4, nodes).round(1)],
            link_a=a,
            link_b=b,
            link_fields=[
                ("LENGTH", "numeric"),
                ("SPEED", "numeric"),
                ("LANES", "numeric"),
                ("CAPACITY", "numeric"),
                ("VOLUME", "numeric"),
                ("TIME", "numeric"),
                ("STREET", "string", 20),
                ("TYPE", "string", 12),
            ],
            link_columns=columns,
            speed_table=np.zeros((9, 99)),
            capacity_table=np.zeros((9, 99)),
            run_id=f"RUN{index}",
        )
        os.replace(temporary, path)
    return paths


def loop(paths: list[str], columns: list[str] | None, threads: int | None) -> tuple[int, float]:
    rows, total = 0, 0.0
    for path in paths:
        links = qv.read_network(path, node_columns=[], link_columns=columns, threads=threads).links
        rows += len(links)
        total += float(links["VOLUME"].sum())
    return rows, total


def counted(frame: pd.DataFrame) -> pd.DataFrame:
    return pd.DataFrame({"rows": [len(frame)], "volume": [float(frame["VOLUME"].sum())]})


def on_cluster(folder: str, columns: list[str] | None, exact: bool = True) -> tuple[int, float]:
    import dask

    # exact: texts stay as read_network gives them (otherwise Dask turns them into its own
    # Arrow string dtype, its default, at a cost per file).
    with dask.config.set({"dataframe.convert-string": not exact}):
        frame = qd.read_links(folder, columns, path_column=None)
    meta = pd.DataFrame({"rows": pd.Series(dtype=np.int64), "volume": pd.Series(dtype=float)})
    # map_partitions of an opaque function: every requested field is read, nothing projected.
    sums = frame.map_partitions(counted, meta=meta).compute()
    return int(sums["rows"].sum()), float(sums["volume"].sum())


def nothing(path: str) -> pd.DataFrame:
    return pd.DataFrame({"rows": [0]})


def empty_tasks(paths: list[str]) -> tuple[int, float]:
    import dask.dataframe as dd

    frame = dd.from_map(nothing, paths, meta=pd.DataFrame({"rows": pd.Series(dtype=np.int64)}))
    return int(frame.compute()["rows"].sum()), 0.0


def streamed_partition(path: str) -> pd.DataFrame:
    """One file's links read through a stream of batches, on one thread, as a partition."""
    with qv.open_links(path, threads=1) as stream:
        frame: pd.DataFrame = stream.read_all().to_pandas()
    return frame


def on_threads(paths: list[str], streamed: bool, exact: bool = True) -> tuple[int, float]:
    import dask
    import dask.dataframe as dd

    with dask.config.set({"dataframe.convert-string": not exact, "scheduler": "threads"}):
        if streamed:
            meta = qd.read_links(paths[:1], path_column=None)._meta
            frame = dd.from_map(streamed_partition, paths, meta=meta, enforce_metadata=False)
        else:
            frame = qd.read_links(paths, path_column=None)
        meta_sums = pd.DataFrame(
            {"rows": pd.Series(dtype=np.int64), "volume": pd.Series(dtype=float)}
        )
        sums = frame.map_partitions(counted, meta=meta_sums).compute()
    return int(sums["rows"].sum()), float(sums["volume"].sum())


def empty_threaded(paths: list[str]) -> tuple[int, float]:
    import dask

    with dask.config.set({"scheduler": "threads"}):
        return empty_tasks(paths)


def threaded(paths: list[str], runs: int) -> None:
    """The threaded scheduler against loops, side by side in this process."""
    start = time.perf_counter()
    on_threads(paths[:1], False)
    first = time.perf_counter() - start
    cases = [
        ("loop, read_network (threads=1)", lambda: loop(paths, None, 1)),
        ("loop, read_network (threads=None)", lambda: loop(paths, None, None)),
        ("threaded, read_links", lambda: on_threads(paths, False)),
        ("threaded, read_links, Dask strings", lambda: on_threads(paths, False, False)),
        ("threaded, open_links partitions", lambda: on_threads(paths, True)),
        ("threaded, tasks that read nothing", lambda: empty_threaded(paths)),
    ]
    for _, work in cases:
        work()  # warm
    results, cpus = {}, {}
    for name, work in cases:
        results[name], cpus[name], _ = timed(runs, work)
    print(
        f"\nfirst call of read_links on the threaded scheduler (one file, imports): {first:.2f} s"
    )
    print(f"{'case':38} {'min':>7} {'median':>7} {'max':>7}  s   {'per file':>8}  {'CPU/file':>8}")
    for name, times in results.items():
        per_file = statistics.median(times) / len(paths) * 1e3
        cpu = cpus[name] / len(paths) * 1e3
        print(f"{name:38} {spread(times)}  s {per_file:7.2f} ms {cpu:6.2f} ms")
    median = {name: statistics.median(times) for name, times in results.items()}
    one = median["loop, read_network (threads=1)"]
    default = median["loop, read_network (threads=None)"]
    for name in (
        "threaded, read_links",
        "threaded, read_links, Dask strings",
        "threaded, open_links partitions",
    ):
        print(
            f"{name}: {one / median[name]:.2f}x the one-thread loop,"
            f" {default / median[name]:.2f}x the default-threads loop"
        )
    print(
        "scheduling cost per file (tasks that read nothing):"
        f" {median['threaded, tasks that read nothing'] / len(paths) * 1e3:.2f} ms"
    )


# The peak resident memory of this process alone: VmHWM starts afresh with the new program,
# where ru_maxrss keeps the high-water mark of the process that started it.
PEAK = "int(next(l for l in open('/proc/self/status') if l.startswith('VmHWM')).split()[1]) // 1024"
PEAK_SCRIPT = f"""
import sys, quorvale as qv
path, how = sys.argv[1], sys.argv[2]
if how == "stream":
    rows = 0
    with qv.open_links(path) as stream:
        for batch in stream:
            rows += batch.num_rows
else:
    rows = qv.read_network(path, node_columns=[], backend="arrow").links.num_rows
print(rows, {PEAK})
"""


def peak_stream(folder: str, links: int) -> None:
    """Peak resident memory of a streamed and of a whole read of one big file's links."""
    import subprocess

    (path,) = generate(os.path.join(folder, f"one-{links}"), 1, links)
    print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB")
    baseline = subprocess.run(
        [
            sys.executable,
            "-c",
            f"import quorvale, pyarrow; print(0, {PEAK})",
        ],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()[1]
    print(f"after the imports alone: {baseline} MB")
    for how in ("stream", "whole"):
        start = time.perf_counter()
        out = subprocess.run(
            [sys.executable, "-c", PEAK_SCRIPT, path, how],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        print(
            f"{how:6} read of {out[0]} links: peak {out[1]} MB,"
            f" {time.perf_counter() - start:.1f} s with start-up"
        )


def cpu_seconds() -> float:
    """CPU time of this process (client, scheduler, nannies) and its children (the workers)."""
    import psutil

    this = psutil.Process()
    total = 0.0
    for process in [this, *this.children(recursive=True)]:
        try:
            times = process.cpu_times()
        except psutil.Error:
            continue
        total += times.user + times.system
    return total


def timed(
    runs: int, work: Callable[[], tuple[int, float]]
) -> tuple[list[float], float, tuple[int, float]]:
    """Wall times of ``runs`` runs, the median CPU seconds of all processes per run, a result."""
    times, cpu, result = [], [], (0, 0.0)
    for _ in range(runs):
        start, used = time.perf_counter(), cpu_seconds()
        result = work()
        times.append(time.perf_counter() - start)
        cpu.append(cpu_seconds() - used)
    return times, statistics.median(cpu), result


def spread(times: list[float]) -> str:
    return f"{min(times):7.2f} {statistics.median(times):7.2f} {max(times):7.2f}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--links", type=int, default=50_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--threaded", action="store_true")
    parser.add_argument("--peak-stream", type=int, default=0)
    args = parser.parse_args()
    if args.peak_stream:
        peak_stream(args.dir or tempfile.gettempdir(), args.peak_stream)
        return
    import distributed

    folder = args.dir or os.path.join(
        tempfile.gettempdir(), f"quorvale-bench-dask-{args.files}x{args.links}"
    )
    start = time.perf_counter()
    paths = generate(folder, args.files, args.links)
    size = sum(os.path.getsize(path) for path in paths)
    print(
        f"{len(paths)} files of {args.links} links in {folder}: {size / 1e6:.0f} MB"
        f" (ready in {time.perf_counter() - start:.1f} s); {os.cpu_count()} cores;"
        f" {sys.version.split()[0]}, numpy {np.__version__}, pandas {pd.__version__},"
        f" distributed {distributed.__version__}"
    )
    if args.threaded:
        threaded(paths, args.runs)
        return
    loop(paths[:5], None, None)  # warm the page cache for the first files and the imports

    start = time.perf_counter()
    with (
        distributed.LocalCluster(
            n_workers=args.workers,
            processes=True,
            threads_per_worker=1,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster),
    ):
        print(
            f"cluster of {args.workers} worker processes started in"
            f" {time.perf_counter() - start:.1f} s"
        )
        cases = [
            ("loop, read_network (threads=None)", lambda: loop(paths, None, None)),
            ("loop, read_network (threads=1)", lambda: loop(paths, None, 1)),
            ("cluster, read_links", lambda: on_cluster(folder, None)),
            ("cluster, read_links, Dask strings", lambda: on_cluster(folder, None, False)),
            ("loop, one field (threads=None)", lambda: loop(paths, ["VOLUME"], None)),
            ("cluster, read_links one field", lambda: on_cluster(folder, ["VOLUME"])),
            ("cluster, tasks that read nothing", lambda: empty_tasks(paths)),
        ]
        for _, work in cases[:3]:
            work()  # warm: every file in the page cache, imports done on the workers
        results: dict[str, list[float]] = {}
        loads: dict[str, list[float]] = {}
        cpus: dict[str, float] = {}
        answers = {}
        read_task = 0.0
        for name, work in cases:
            loads[name] = [os.getloadavg()[0]]
            if name == "cluster, read_links":
                with distributed.get_task_stream() as stream:
                    results[name], cpus[name], answers[name] = timed(args.runs, work)
                durations = [
                    part["stop"] - part["start"]
                    for task in stream.data
                    for part in task["startstops"]
                    if part["action"] == "compute" and "read-links" in str(task["key"])
                ]
                read_task = statistics.mean(durations)
            else:
                results[name], cpus[name], answers[name] = timed(args.runs, work)
            loads[name].append(os.getloadavg()[0])
    checked = [answer for name, answer in answers.items() if "nothing" not in name]
    assert all(rows == checked[0][0] for rows, _ in checked), answers
    assert all(np.isclose(volume, checked[0][1]) for _, volume in checked), answers

    print(
        f"\n{'case':38} {'min':>7} {'median':>7} {'max':>7}  s   {'per file':>8}"
        f"  {'CPU/file':>8}  load"
    )
    for name, times in results.items():
        per_file = statistics.median(times) / len(paths) * 1e3
        load = "-".join(f"{value:.1f}" for value in loads[name])
        cpu = cpus[name] / len(paths) * 1e3
        print(f"{name:38} {spread(times)}  s {per_file:7.2f} ms {cpu:6.2f} ms  {load}")
    median = {name: statistics.median(times) for name, times in results.items()}
    base = median["loop, read_network (threads=None)"]
    print(
        f"\nspeed-up of the cluster over the loop, all fields: {base / median['cluster, read_links']:.2f}"
        f" (over the one-thread loop: "
        f"{median['loop, read_network (threads=1)'] / median['cluster, read_links']:.2f});"
        f" one field: {median['loop, one field (threads=None)'] / median['cluster, read_links one field']:.2f}"
    )
    overhead = median["cluster, tasks that read nothing"] / len(paths) * 1e3
    print(
        f"scheduler overhead per file: {overhead:.2f} ms of wall time per task that reads"
        f" nothing; a task that reads one file took {read_task * 1e3:.2f} ms on its worker"
        f" (the one-thread loop: {median['loop, read_network (threads=1)'] / len(paths) * 1e3:.2f}"
        " ms per file)"
    )


if __name__ == "__main__":
    main()
