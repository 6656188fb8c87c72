"""The same values write the same bytes through every backend, and a network read with any
backend writes back the bytes it was read from, NaN payloads and signs included."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import quorvale as qv

polars = pytest.importorskip("polars")

# NaNs that arithmetic and conversions tell apart by their bits: x86's default NaN (inf - inf,
# sign bit set), quiet and signalling NaNs with payloads, of either sign.
NAN_BITS = [
    0x7FF8000000000000,
    0xFFF8000000000000,
    0x7FF8000000000001,
    0xFFF80000DEADBEEF,
    0x7FF0000000000001,
    0xFFF4000000000000,
]
SPECIAL = np.array(NAN_BITS, dtype=np.uint64).view(np.float64).tolist() + [
    float("inf"),
    float("-inf"),
    -0.0,
    -5e-324,
    1e300,
]


def numbers(rng: np.random.Generator, rows: int) -> np.ndarray:
    """Random numbers, many of them special; none of the positive ones near a decimal of four
    places, which a file holds in a shorter form than the one they are read from."""
    values = rng.normal(0, 1e6, rows)
    special = rng.random(rows) < 0.4
    values[special] = rng.choice(np.array(SPECIAL), special.sum())
    return values


def random_tables(seed: int) -> tuple[dict[str, object], dict[str, object]]:
    rng = np.random.default_rng(seed)
    node_rows, link_rows = int(rng.integers(1, 40)), int(rng.integers(0, 60))
    nodes: dict[str, object] = {"N": np.arange(1, node_rows + 1, dtype=np.int64)}
    links: dict[str, object] = {
        "A": rng.integers(1, node_rows + 1, link_rows),
        "B": rng.integers(1, node_rows + 1, link_rows),
    }
    for table, rows in ((nodes, node_rows), (links, link_rows)):
        for index in range(int(rng.integers(1, 5))):
            if rng.random() < 0.7:
                table[f"V{index}"] = numbers(rng, rows)
            else:
                table[f"T{index}"] = [f"t{value}" for value in rng.integers(0, 1000, rows)]
    return nodes, links


def as_backend(columns: dict[str, object], backend: str) -> object:
    if backend == "dict":
        return columns
    if backend == "pandas":
        return pd.DataFrame(columns)
    table = pa.table({name: pa.array(values) for name, values in columns.items()})
    return table if backend == "arrow" else polars.from_arrow(table)


SEEDS = range(8)
BACKENDS = ["pandas", "arrow", "polars"]


@pytest.mark.parametrize("seed", SEEDS)
def test_the_same_values_write_the_same_bytes_from_every_kind_of_table(seed):
    nodes, links = random_tables(seed)
    written = {
        kind: qv.Network(as_backend(nodes, kind), as_backend(links, kind)).to_bytes()
        for kind in ["dict", *BACKENDS]
    }
    assert len(set(written.values())) == 1, [k for k, v in written.items() if v != written["dict"]]


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_network_read_with_any_backend_writes_back_the_bytes_it_was_read_from(seed, backend):
    nodes, links = random_tables(seed)
    data = qv.Network(as_backend(nodes, "arrow"), as_backend(links, "arrow")).to_bytes()
    assert qv.read_network(data, backend=backend).to_bytes() == data


def test_every_nan_keeps_its_bits_through_a_pandas_frame():
    values = np.array(NAN_BITS, dtype=np.uint64).view(np.float64)
    frame = pd.DataFrame({"A": [1] * len(values), "B": [2] * len(values), "V": values})
    back = qv.read_network(qv.Network({"N": [1, 2]}, frame).to_bytes(), backend="arrow")
    bits = back.links.column("V").to_numpy().view(np.uint64)
    assert bits.tolist() == NAN_BITS
