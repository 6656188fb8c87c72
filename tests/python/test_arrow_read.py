"""quorvale._arrow.read: the tables Arrow consumers take without copying, the sources it reads,
its arguments, and errors identical to _quorvale's."""

from __future__ import annotations

import gc
import os
import threading

import numpy as np
import pyarrow as pa
import pytest
from conftest import assert_follows_kind_table, network, parts
from quorvale import _arrow, _quorvale
from quorvale._quorvale import FieldDef, QuorvaleError, _NetworkCore


def big_bytes(links: int = 30000) -> bytes:
    """A network of many rows: several blocks for the decoding threads."""
    rng = np.random.default_rng(3)
    nodes = links // 3
    ids = np.arange(1, nodes + 1, dtype=np.int32)
    return _NetworkCore.to_bytes_from_parts(
        **parts(
            node_ids=ids,
            node_columns=[rng.uniform(0, 100, nodes).round(2), [f"n{i}" for i in range(nodes)]],
            link_a=rng.integers(1, nodes + 1, links, dtype=np.int32),
            link_b=rng.integers(1, nodes + 1, links, dtype=np.int32),
            link_columns=[rng.uniform(0, 1, links), [f"road {i % 97}" for i in range(links)]],
        )
    )


def buffer_addresses(table: pa.Table) -> list[int]:
    return [
        buffer.address
        for column in table.columns
        for chunk in column.chunks
        for buffer in chunk.buffers()
        if buffer is not None
    ]


def columns_of(table: pa.Table) -> dict[str, list]:
    return {name: table.column(name).to_pylist() for name in table.column_names}


# ---- the tables ----


def test_tables_hold_every_column_with_its_arrow_type(small_bytes):
    result = _arrow.read(small_bytes)
    nodes, links = pa.table(result.nodes), pa.table(result.links)
    for table in (nodes, links):
        table.validate(full=True)
    assert nodes.schema.names == ["N", "x", "label"]
    assert [f.type for f in nodes.schema] == [pa.int32(), pa.float64(), pa.large_string()]
    assert links.schema.names == ["A", "B", "speed", "name"]
    assert [f.type for f in links.schema] == [
        pa.int32(),
        pa.int32(),
        pa.float64(),
        pa.large_string(),
    ]
    assert not any(field.nullable for field in (*nodes.schema, *links.schema))
    assert columns_of(nodes) == {
        "N": [1, 2, 3],
        "x": [0.5, 2.0, -3.25],
        "label": ["one", "", "three"],
    }
    assert columns_of(links) == {
        "A": [1, 2],
        "B": [2, 3],
        "speed": [50.0, 70.0],
        "name": ["High Street", "Ring Road"],
    }
    # Each string field carries its max_size; the identifiers and numbers carry nothing.
    assert nodes.schema.field("label").metadata == {b"max_size": b"5"}
    assert links.schema.field("name").metadata == {b"max_size": b"20"}
    assert nodes.schema.field("x").metadata is None and nodes.schema.field("N").metadata is None
    assert result.nodes.num_rows == 3 and result.links.num_columns == 4
    assert result.links.column_names == ["A", "B", "speed", "name"]
    assert repr(result.links) == 'ArrowTable(num_rows=2, column_names=["A", "B", "speed", "name"])'


def test_pyarrow_takes_the_buffers_without_copying_them():
    pl = pytest.importorskip("polars")
    result = _arrow.read(big_bytes())
    for exported in (result.nodes, result.links):
        first, second = pa.table(exported), pa.table(exported)
        first.validate(full=True)
        # Two imports of the same table share every buffer: neither copied one.
        assert buffer_addresses(first) == buffer_addresses(second)
        assert all(column.num_chunks == 1 for column in first.columns)
        # polars takes the same memory as well.
        frame = pl.DataFrame(exported)
        for name in first.column_names:
            if first.schema.field(name).type == pa.large_string():
                continue
            array = frame[name].to_numpy(allow_copy=False)
            assert (
                array.__array_interface__["data"][0]
                == first.column(name).chunk(0).buffers()[1].address
            )


# Texts around the 12 bytes a string view holds inline, the longest a value holds, and UTF-8.
VIEW_TEXTS = [
    *("", "a", "seven b", "eight by", "nine byte", "twelve bytes", "thirteen byte"),
    *("Ünter den Linden", "x" * 255, "ab  "),
]


def test_text_views_hold_the_same_texts_as_large_strings():
    # Several text columns, decoded into views on two threads.
    data = _NetworkCore.to_bytes_from_parts(
        **parts(
            link_a=np.arange(1, len(VIEW_TEXTS) + 1, dtype=np.int32),
            link_b=np.ones(len(VIEW_TEXTS), dtype=np.int32),
            link_fields=[("speed", "numeric"), ("name", "string", 255), ("ref", "string", 255)],
            link_columns=[np.arange(len(VIEW_TEXTS), dtype=float), VIEW_TEXTS, VIEW_TEXTS[::-1]],
        )
    )
    large = _arrow.read(data)
    views = _arrow.read(data, text="view", threads=2)
    for table_large, table_views in ((large.nodes, views.nodes), (large.links, views.links)):
        expected, got = pa.table(table_large), pa.table(table_views)
        got.validate(full=True)
        assert [f.type for f in got.schema] == [
            pa.string_view() if f.type == pa.large_string() else f.type for f in expected.schema
        ]
        assert got.schema.metadata == expected.schema.metadata
        assert [f.metadata for f in got.schema] == [f.metadata for f in expected.schema]
        assert columns_of(got) == columns_of(expected)
    assert pa.table(views.links).column("name").to_pylist() == [t.rstrip() for t in VIEW_TEXTS]


@pytest.mark.parametrize("text", ["large", "view"])
def test_empty_tables_in_either_text_layout(text):
    data = _NetworkCore.to_bytes_from_parts(
        **parts(
            node_ids=np.array([], dtype=np.int32),
            node_columns=[np.array([]), []],
            link_a=np.array([], dtype=np.int32),
            link_b=np.array([], dtype=np.int32),
            link_columns=[np.array([]), []],
        )
    )
    table = pa.table(_arrow.read(data, text=text).links)
    table.validate(full=True)
    assert table.num_rows == 0


def test_polars_takes_text_views_without_copying_them():
    pl = pytest.importorskip("polars")
    result = _arrow.read(big_bytes(), text="view")
    for exported in (result.nodes, result.links):
        table = pa.table(exported)
        frame = pl.DataFrame(exported)
        for name in table.column_names:
            ours = table.column(name).chunk(0).buffers()
            theirs = frame[name].to_arrow(compat_level=pl.CompatLevel.newest()).buffers()
            # Every buffer polars holds is one the read made: views, bytes and numbers (an empty
            # block of bytes, where every text fits in its view, has no address to keep).
            assert [b.address for b in theirs if b is not None and b.size] == [
                b.address for b in ours if b is not None and b.size
            ], name


def test_columns_outlive_the_result_and_the_table_objects():
    result = _arrow.read(big_bytes(5000))
    links = pa.table(result.links)
    expected = columns_of(links)
    schema = pa.schema(result.links)
    del result
    gc.collect()
    _arrow.read(big_bytes(5000))  # fresh allocations that would reuse freed memory
    assert columns_of(links) == expected
    assert schema.names == links.schema.names
    links.validate(full=True)


def test_polars_and_duckdb_read_the_same_tables():
    pl = pytest.importorskip("polars")
    duckdb = pytest.importorskip("duckdb")
    result = _arrow.read(big_bytes(5000))
    expected = pa.table(result.links)
    frame = pl.DataFrame(result.links)
    assert frame.columns == expected.column_names
    assert frame.to_arrow().cast(expected.schema).equals(expected)
    links = result.links  # noqa: F841  (DuckDB finds the table by this name)
    rows = duckdb.sql("select A, B, speed, name from links order by A, B, speed, name").fetchall()
    assert rows == sorted(
        zip(*(expected.column(n).to_pylist() for n in ("A", "B", "speed", "name")))
    )
    assert duckdb.sql("select count(*) from links").fetchall() == [(5000,)]


def test_empty_tables():
    result = _arrow.read(
        _NetworkCore.to_bytes_from_parts(
            **parts(
                node_ids=np.array([], dtype=np.int32),
                node_columns=[np.array([]), []],
                link_a=np.array([], dtype=np.int32),
                link_b=np.array([], dtype=np.int32),
                link_columns=[np.array([]), []],
            )
        )
    )
    for exported in (result.nodes, result.links):
        table = pa.table(exported)
        table.validate(full=True)
        assert table.num_rows == 0


def test_capsules_follow_the_pycapsule_protocol(small_bytes):
    table = _arrow.read(small_bytes).links
    schema = table.__arrow_c_schema__()
    assert type(schema).__name__ == "PyCapsule"
    assert pa.schema(table).names == ["A", "B", "speed", "name"]
    # A requested schema is accepted, by position or keyword; capsules nobody takes are freed.
    table.__arrow_c_stream__(schema)
    table.__arrow_c_stream__(requested_schema=None)
    assert pa.RecordBatchReader.from_stream(table).read_all().num_rows == 2
    with pytest.raises(TypeError):
        table.__arrow_c_stream__(None, None)


# ---- the result ----


def test_result_holds_the_header_the_tables_and_quorvale_field_defs():
    data = _NetworkCore.to_bytes_from_parts(
        **parts(banner="NET custom", run_id="ID=run7", zones=5, left_drive=True)
    )
    core = _NetworkCore.from_bytes(data)
    result = _arrow.read(data)
    assert (result.banner, result.run_id, result.zones, result.left_drive) == (
        core.banner,
        core.run_id,
        core.zones,
        core.left_drive,
    )
    for table in (result.speed_table, result.capacity_table):
        assert table.shape == (9, 99) and table.dtype == np.float64
    assert result.speed_table is result.speed_table
    assert result.links is result.links
    assert all(type(f) is FieldDef for f in result.node_fields + result.link_fields)
    assert [repr(f) for f in result.link_fields] == [repr(f) for f in core.link_schema().fields()]
    assert result.node_fields is not result.node_fields  # a new list each time
    assert (
        repr(result) == 'ReadResult(banner="NET custom", run_id="run7", nodes=3 rows, links=2 rows)'
    )
    for cls in (_arrow.ReadResult, _arrow.ArrowTable):
        assert cls.__module__ == "quorvale._arrow"
        with pytest.raises(TypeError, match="cannot create"):
            cls()


def test_module_shares_quorvales_classes():
    assert (
        _arrow.read.__text_signature__
        == "(source, node_fields=None, link_fields=None, *, threads=None, text='large')"
    )
    assert "Example" in _arrow.read.__doc__
    with pytest.raises(_quorvale.QuorvaleParseError) as caught:
        _arrow.read(b"")
    assert type(caught.value) is _quorvale.QuorvaleParseError


# ---- sources ----


def test_every_kind_of_source_reads_the_same(small_bytes, small_file):
    expected = columns_of(pa.table(_arrow.read(small_bytes).links))
    padded = np.frombuffer(b"xx" + small_bytes + b"yy", dtype=np.uint8)
    sources = [
        small_file,
        str(small_file),
        bytearray(small_bytes),
        memoryview(small_bytes),
        np.frombuffer(small_bytes, dtype=np.uint8),
        padded[2:-2],  # a view into a larger buffer
        memoryview(bytearray(b"xx" + small_bytes))[2:],
    ]
    for source in sources:
        assert columns_of(pa.table(_arrow.read(source).links)) == expected, type(source)


def test_a_buffer_is_released_when_the_read_ends(small_bytes):
    source = bytearray(small_bytes)
    _arrow.read(source)
    source.extend(b"more")  # fails while any export of the buffer is held
    view = memoryview(small_bytes)
    _arrow.read(view)
    view.release()
    with pytest.raises(QuorvaleError):
        _arrow.read(bytearray())


@pytest.mark.parametrize(
    "source, message",
    [
        (
            42,
            "argument 'source': expected a str or os.PathLike path, or a bytes-like object, got int",
        ),
        (np.arange(10, dtype=np.uint8)[::2], "argument 'source': the buffer must be C-contiguous"),
        (b"a\0b".decode(), "argument 'source': embedded null character in path"),
    ],
)
def test_sources_that_are_refused(source, message):
    with pytest.raises((TypeError, ValueError)) as caught:
        _arrow.read(source)
    assert str(caught.value) == message


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs (POSIX)")
def test_fifo_source(tmp_path):
    data = big_bytes(20000)
    damaged = bytearray(data)
    damaged[len(data) // 2] = 0x89
    for payload in (data, bytes(damaged[: len(damaged) - 100])):
        fifo = tmp_path / "pipe"
        os.mkfifo(fifo)

        def feed(payload=payload, fifo=fifo):
            with open(fifo, "wb") as pipe:
                try:
                    pipe.write(payload)
                except BrokenPipeError:  # the reader stopped at an error
                    pass

        writer = threading.Thread(target=feed)
        writer.start()
        try:
            got = _arrow.read(fifo, threads=2)
            outcome = (columns_of(pa.table(got.nodes)), columns_of(pa.table(got.links)))
        except QuorvaleError as e:
            outcome = (type(e), e.kind, e.offset, str(e))
        writer.join()
        fifo.unlink()
        try:
            want = _arrow.read(payload, threads=1)
            expected = (columns_of(pa.table(want.nodes)), columns_of(pa.table(want.links)))
        except QuorvaleError as e:
            expected = (type(e), e.kind, e.offset, str(e))
        assert outcome == expected


def test_a_file_changed_during_the_read_gives_an_error_or_the_network(tmp_path):
    data = big_bytes(60000)
    path = tmp_path / "changing.net"
    path.write_bytes(data)
    expected = columns_of(pa.table(_arrow.read(data).links))
    stop = threading.Event()

    def truncate_and_restore():
        rng = np.random.default_rng(5)
        while not stop.is_set():
            cut = int(rng.integers(0, len(data)))
            os.truncate(path, cut)
            with open(path, "r+b") as f:
                f.seek(cut)
                f.write(data[cut:])

    changer = threading.Thread(target=truncate_and_restore)
    changer.start()
    outcomes = set()
    try:
        for i in range(40):
            try:
                got = columns_of(pa.table(_arrow.read(path, threads=1 + i % 2).links))
                assert got == expected
                outcomes.add("network")
            except QuorvaleError as e:
                assert_follows_kind_table(e)
                outcomes.add(e.kind)
    finally:
        stop.set()
        changer.join()
    assert outcomes <= {
        "network",
        "unexpected_eof",
        "io",
        "unexpected_record_tag",
        "row_count_mismatch",
        "invalid_record_length",
        "invalid_tag",
        "invalid_structural_id",
        "field_type_mismatch",
        "value_out_of_range",
        "invalid_banner",
        "invalid_text_record",
        "invalid_par",
        "invalid_schema",
        "invalid_spdcap",
        "invalid_rle",
    }


# ---- arguments, selection and errors ----


def outcome_of(call):
    try:
        result = call()
    except QuorvaleError as e:
        return ("error", type(e), e.kind, e.offset, str(e))
    if isinstance(result, _arrow.ReadResult):
        return (
            "network",
            [repr(f) for f in result.node_fields],
            [repr(f) for f in result.link_fields],
            columns_of(pa.table(result.nodes)),
            columns_of(pa.table(result.links)),
        )
    snapshot = result.take_snapshot()
    nodes = {"N": snapshot.node_ids().tolist()}
    links = {"A": snapshot.link_a().tolist(), "B": snapshot.link_b().tolist()}
    for out, fields, columns in (
        (nodes, snapshot.node_fields(), snapshot.node_columns()),
        (links, snapshot.link_fields(), snapshot.link_columns()),
    ):
        for field, column in zip(fields, columns):
            out[field.name] = list(column) if isinstance(column, list) else column.tolist()
    return (
        "network",
        [repr(f) for f in snapshot.node_fields()],
        [repr(f) for f in snapshot.link_fields()],
        nodes,
        links,
    )


@pytest.mark.parametrize(
    "node_fields, link_fields",
    [
        (None, None),
        ([], []),
        (["label"], None),
        (None, ("name",)),
        (["label", "x"], ["speed"]),  # file order, not request order
        (["x", "x"], []),
        (["N"], None),  # structural names are not fields
        (None, ["absent"]),
        (["absent"], ["also absent"]),  # node names are checked first
    ],
)
def test_field_selection_and_its_errors_match_open_fields(
    small_bytes, small_file, node_fields, link_fields
):
    core = _NetworkCore.from_bytes(small_bytes)
    all_nodes = [f.name for f in core.node_schema().fields()]
    all_links = [f.name for f in core.link_schema().fields()]
    nodes = all_nodes if node_fields is None else list(node_fields)
    links = all_links if link_fields is None else list(link_fields)
    expected = outcome_of(lambda: _NetworkCore.open_fields(small_file, nodes, links))
    for threads in (1, 2):
        assert (
            outcome_of(
                lambda threads=threads: _arrow.read(
                    small_file, node_fields, link_fields, threads=threads
                )
            )
            == expected
        )
        assert (
            outcome_of(
                lambda threads=threads: _arrow.read(
                    small_bytes, node_fields=node_fields, link_fields=link_fields, threads=threads
                )
            )
            == expected
        )


BROKEN = {
    "empty": b"",
    "cut in the head": network()[:20],
    "no data records": network()[:-24],
    "wrong data tag": network(nod_body=b"").replace(b"NOD\0", b"NOX\0"),
    "bad node id": network(nod_body=bytes([1, 0]), par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=1\0"),
    "row past the record": network(
        nod_body=bytes([5, 1]), par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=1\0"
    ),
    "count mismatch": network(nod_body=bytes([1, 1, 1, 2])),
    "bad length": b"\x02\0\0\0",
    "trailing garbage ignored": network() + b"\xff" * 10,
}


@pytest.mark.parametrize("name", BROKEN)
def test_errors_match_open_and_from_bytes(tmp_path, name):
    data = BROKEN[name]
    path = tmp_path / "broken.net"
    path.write_bytes(data)
    expected = outcome_of(lambda: _NetworkCore.from_bytes(data))
    assert outcome_of(lambda: _NetworkCore.open(path)) == expected
    for threads in (None, 1, 2):
        assert outcome_of(lambda threads=threads: _arrow.read(data, threads=threads)) == expected
        assert outcome_of(lambda threads=threads: _arrow.read(path, threads=threads)) == expected


def test_a_missing_file_is_an_io_error(tmp_path):
    path = tmp_path / "missing.net"
    expected = outcome_of(lambda: _NetworkCore.open(path))
    assert outcome_of(lambda: _arrow.read(path)) == expected
    assert expected[2:4] == ("io", None)


@pytest.mark.parametrize("threads", [None, 1, 2, 3, 64, 10**30, np.int64(2)])
def test_threads_accepted(small_bytes, threads):
    assert pa.table(_arrow.read(small_bytes, threads=threads).links).num_rows == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"threads": 0}, ValueError, "argument 'threads': must be at least 1 (got 0)"),
        ({"threads": -3}, ValueError, "argument 'threads': must be at least 1 (got -3)"),
        ({"threads": -(10**30)}, ValueError, None),
        ({"threads": True}, TypeError, "argument 'threads': expected int or None, got bool"),
        ({"threads": 2.0}, TypeError, "argument 'threads': expected int or None, got float"),
        (
            {"node_fields": "x"},
            TypeError,
            "argument 'node_fields': expected a sequence of str, got str",
        ),
        (
            {"link_fields": [1]},
            TypeError,
            "argument 'link_fields': expected a sequence of str, item 0 is int",
        ),
        ({"nodes": None}, TypeError, "read() got an unexpected keyword argument 'nodes'"),
        ({"text": "utf8"}, ValueError, "argument 'text': must be 'large' or 'view', not 'utf8'"),
        ({"text": 1}, ValueError, "argument 'text': must be 'large' or 'view', not 1"),
    ],
)
def test_arguments_refused(small_bytes, kwargs, error, message):
    with pytest.raises(error) as caught:
        _arrow.read(small_bytes, **kwargs)
    if message is not None:
        assert str(caught.value) == message


def test_argument_binding(small_bytes):
    with pytest.raises(
        TypeError, match=r"read\(\) takes at most 3 positional arguments \(4 given\)"
    ):
        _arrow.read(small_bytes, None, None, 1)
    with pytest.raises(TypeError, match=r"read\(\) missing required argument 'source' \(pos 1\)"):
        _arrow.read()
    with pytest.raises(TypeError, match=r"read\(\) got multiple values for argument 'source'"):
        _arrow.read(small_bytes, source=small_bytes)
    assert _arrow.read(source=small_bytes, link_fields=["name"]).link_fields[0].name == "name"


def test_reads_on_several_python_threads_at_once():
    data = big_bytes(20000)
    expected = columns_of(pa.table(_arrow.read(data).links))
    results = []

    def work():
        results.append(columns_of(pa.table(_arrow.read(data, threads=2).links)) == expected)

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [True] * 4
