"""Tables read in batches (open_links, open_nodes) and scanned lazily (scan_links, scan_nodes):
the values and errors of a whole read, what Arrow consumers take, and how little a projection or
an early stop decodes."""

from __future__ import annotations

import re

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pytest
import quorvale as qv
from conftest import zero_table
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvale import _stream
from quorvale._quorvale import QuorvaleError, _NetworkCore
from test_arrow_differential import comparable, damage, damaged, table_rows


def written(nodes, links) -> bytes:
    (node_ids,), node_fields, node_columns = nodes
    (a, b), link_fields, link_columns = links
    return _NetworkCore.to_bytes_from_parts(
        node_ids,
        node_fields,
        node_columns,
        a,
        b,
        link_fields,
        link_columns,
        zero_table(),
        zero_table(),
    )


def error_of(error: QuorvaleError):
    return ("error", type(error), error.kind, error.offset, str(error))


def whole_outcome(source: bytes):
    try:
        network = qv.read_network(source, backend="arrow")
    except QuorvaleError as error:
        return error_of(error)
    return ("tables", [comparable(c) for c in network.nodes.columns]), (
        "tables",
        [comparable(c) for c in network.links.columns],
    )


def streamed_outcome(source: bytes, batch_size: int, threads: int | None):
    """Both tables streamed; the streams are opened first, as a whole read checks the head and
    the names before any row, and the node rows come before the link rows."""
    try:
        streams = [
            qv.open_nodes(source, batch_size=batch_size, threads=threads),
            qv.open_links(source, batch_size=batch_size, threads=threads),
        ]
        tables = []
        for stream in streams:
            with stream:
                tables.append(stream.read_all())
    except QuorvaleError as error:
        return error_of(error)
    return tuple(("tables", [comparable(c) for c in table.columns]) for table in tables)


@settings(
    max_examples=60,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(nodes=table_rows(1), links=table_rows(2), data=st.data())
def test_streamed_and_scanned_reads_agree_with_whole_reads(nodes, links, data):
    source = damaged(written(nodes, links), data.draw(damage(len(written(nodes, links)))))
    expected = whole_outcome(source)
    for batch_size, threads in ((1000, 1), (3, None), (1 << 20, 2)):
        assert streamed_outcome(source, batch_size, threads) == expected
    if expected[0] == "error":
        return
    scanned = qv.scan_links(source).collect().to_arrow()
    assert [comparable(c) for c in scanned.columns] == expected[1][1]


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    """200,000 links numbered in LENGTH, with a text field, over 1,000 nodes."""
    links = 200_000
    rng = np.random.default_rng(7)
    path = tmp_path_factory.mktemp("stream") / "big.qvn"
    qv.write_network(
        path,
        {"N": np.arange(1, 1001, dtype=np.int32), "X": rng.uniform(0, 1, 1000)},
        {
            "A": rng.integers(1, 1001, links, dtype=np.int32),
            "B": rng.integers(1, 1001, links, dtype=np.int32),
            "LENGTH": np.arange(1, links + 1, dtype=np.float64),
            "SPEED": rng.choice([30.0, 50.0, 70.0], links),
            "NAME": [f"road {i % 97}" for i in range(links)],
        },
    )
    return path


def test_batches_come_in_order_and_the_stream_closes(big_file):
    with qv.open_links(big_file, columns=["SPEED", "LENGTH"], batch_size=70_000) as stream:
        assert stream.schema.names == ["A", "B", "SPEED", "LENGTH"]
        batches = list(stream)
    assert [batch.num_rows for batch in batches] == [70_000, 70_000, 60_000]
    lengths = np.concatenate([batch.column("LENGTH").to_numpy() for batch in batches])
    assert np.array_equal(lengths, np.arange(1, 200_001))
    assert stream.read_next_batch() is None
    # Closed before its end: reading on is an error, for Python and for Arrow consumers.
    stream = qv.open_nodes(big_file, batch_size=10)
    stream.read_next_batch()
    stream.close()
    with pytest.raises(ValueError, match="closed before its last batch"):
        stream.read_next_batch()
    with pytest.raises(OSError, match="closed before its last batch"):
        pa.RecordBatchReader.from_stream(stream).read_all()


@pytest.mark.parametrize(
    "consume",
    [
        pytest.param(lambda s: pa.RecordBatchReader.from_stream(s).read_all(), id="pyarrow"),
        pytest.param(lambda s: pl.DataFrame(s).to_arrow(), id="polars"),
        pytest.param(lambda s: duckdb.sql("select * from s").arrow(), id="duckdb"),
    ],
)
def test_arrow_consumers_read_the_stream(big_file, consume):
    expected = qv.read_network(big_file, backend="arrow").links
    with qv.open_links(big_file, batch_size=30_000) as stream:
        table = consume(stream)
        if not isinstance(table, pa.Table):
            table = table.read_all()  # DuckDB may hand over a reader, read while open
    table = table.sort_by([("LENGTH", "ascending")])
    assert table.column_names == expected.column_names
    for got, want in zip(table.columns, expected.columns):
        assert got.to_pylist() == want.to_pylist()


def test_a_corrupt_row_fails_when_its_batch_is_reached(big_file):
    data = bytearray(big_file.read_bytes())
    # A link row near the end: its first value's tag made invalid.
    data[-4000] = 0x89
    with pytest.raises(QuorvaleError) as whole:
        qv.read_network(bytes(data))
    rows = 0
    with pytest.raises(QuorvaleError) as streamed, qv.open_links(bytes(data)) as stream:
        for batch in stream:
            rows += batch.num_rows
    assert error_of(streamed.value) == error_of(whole.value)
    assert 0 < rows < 200_000
    with pytest.raises(Exception, match=re.escape(str(whole.value))):
        qv.scan_links(bytes(data)).collect()


@pytest.mark.parametrize(
    ("source", "columns"),
    [(b"not a network at all", None), (None, ["NO_SUCH"])],
)
def test_the_head_and_the_names_fail_at_open_as_a_whole_read_fails(big_file, source, columns):
    source = big_file if source is None else source
    with pytest.raises(QuorvaleError) as whole:
        qv.read_network(source, link_columns=columns)
    with pytest.raises(QuorvaleError) as opened:
        qv.open_links(source, columns=columns)
    assert error_of(opened.value) == error_of(whole.value)


def test_batch_size_and_table_are_checked(big_file):
    with pytest.raises(ValueError, match="one row"):
        qv.open_links(big_file, batch_size=0)
    # Left out, the batch size is its default.
    first = qv._arrow.open_table(str(big_file), "links", threads=1).read_next_batch()
    assert first is not None and first.num_rows == 65536
    with pytest.raises(ValueError, match="'nodes' or 'links'"):
        qv._arrow.open_table(str(big_file), "zones")


@pytest.fixture
def opened(monkeypatch):
    """The streams the scans open, kept for their counters."""
    streams: list[_stream.TableStream] = []
    original = _stream._open

    def keep(*args, **kwargs):
        stream = original(*args, **kwargs)
        streams.append(stream)
        return stream

    monkeypatch.setattr(_stream, "_open", keep)
    return streams


def test_projection_decodes_only_the_columns_asked_for(big_file, opened):
    speeds = qv.scan_links(big_file).select("SPEED").collect()
    assert speeds.columns == ["SPEED"] and speeds.height == 200_000
    assert opened[-1].schema.names == ["A", "B", "SPEED"]
    assert opened[-1].values_decoded == 200_000 * 3
    every = qv.scan_links(big_file).collect()
    assert every.width == 5
    assert opened[-1].values_decoded == 200_000 * 5


def test_an_early_stop_decodes_a_few_rows(big_file, opened):
    head = qv.scan_links(big_file).head(10).collect()
    assert head["LENGTH"].to_list() == [float(i) for i in range(1, 11)]
    stream = opened[-1]
    # The ten rows, and at most ten more decoded ahead.
    assert stream.rows_decoded <= 20
    assert stream.bytes_decoded < 1000
    # One step of the file's bytes read, of a file of over 3 MB.
    assert stream.bytes_read < big_file.stat().st_size / 3


def test_a_filter_is_applied_to_every_batch(big_file):
    expected = qv.read_network(big_file, backend="polars").links
    query = qv.scan_links(big_file).filter(pl.col("SPEED") > 40).select("LENGTH", "NAME")
    got = query.collect()
    want = expected.filter(pl.col("SPEED") > 40).select("LENGTH", "NAME")
    assert got.equals(want)
    nodes = qv.scan_nodes(big_file).filter(pl.col("N") <= 5).collect()
    assert nodes["N"].to_list() == [1, 2, 3, 4, 5]
