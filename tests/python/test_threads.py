"""Reads and writes on several threads at once; snapshots racing writes."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from conftest import parts
from quorvale._quorvale import NetworkInfoResult, _NetworkCore


def big_parts(rows: int):
    ids = np.arange(1, rows + 1, dtype=np.int32)
    return parts(
        node_ids=ids,
        node_columns=[np.linspace(0, 1, rows), [f"n{i}" for i in range(rows)]],
        link_a=ids,
        link_b=ids[::-1].copy(),
        link_columns=[np.full(rows, 50.0), ["road"] * rows],
    )


def test_parallel_reads_and_writes(tmp_path):
    data = _NetworkCore.to_bytes_from_parts(**big_parts(20000))
    path = tmp_path / "n.qvn"
    path.write_bytes(data)

    def work(i: int) -> bool:
        if i % 3 == 0:
            return _NetworkCore.open(path).to_bytes() == data
        if i % 3 == 1:
            out = tmp_path / f"out{i}.qvn"
            _NetworkCore.write_from_parts(out, **big_parts(20000))
            return out.read_bytes() == data
        return NetworkInfoResult.from_bytes(data).node_row_count == 20000

    with ThreadPoolExecutor(max_workers=6) as pool:
        assert all(pool.map(work, range(24)))


def race_write_and_snapshot(data):
    """One write and one snapshot of the same network, started together."""
    core = _NetworkCore.from_bytes(data)
    results = []
    start = threading.Barrier(2)

    def writer():
        start.wait()
        try:
            results.append(("bytes", core.to_bytes() == data))
        except RuntimeError as error:
            results.append(("write-refused", str(error)))

    def snapshotter():
        start.wait()
        try:
            snapshot = core.take_snapshot()
            results.append(("snapshot", snapshot.node_ids().shape == (50000,)))
        except RuntimeError as error:
            results.append(("snapshot-refused", str(error)))

    threads = [threading.Thread(target=writer), threading.Thread(target=snapshotter)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for label, outcome in results:
        if label in ("bytes", "snapshot"):
            assert outcome is True
        else:
            assert outcome  # a clear message


def test_snapshot_racing_writes_never_breaks():
    data = _NetworkCore.to_bytes_from_parts(**big_parts(50000))
    for _ in range(5):
        race_write_and_snapshot(data)
