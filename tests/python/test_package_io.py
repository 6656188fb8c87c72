"""read_network, read_info, write_network and Network: sources, backends, columns, refusals."""

from __future__ import annotations

import io
import sys

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import quorvale as qv
from quorvale import FieldDef, QuorvaleParseError, QuorvaleValidationError


def described(fields):
    return [(f.name, f.field_type, f.max_size) for f in fields]


def rich_network() -> qv.Network:
    """Both tables with numbers and texts, string sizes wider than the texts, a full header."""
    nodes = pa.table(
        {
            "N": pa.array([1, 2, 3], pa.int32()),
            "X": [0.5, 120.25, -3.0],
            "LABEL": pa.array(["Mill", "", "Cross"], pa.large_string()),
        }
    )
    label = pa.field("LABEL", pa.large_string(), metadata={b"max_size": b"40"})
    nodes = nodes.cast(pa.schema([nodes.schema.field(0), nodes.schema.field(1), label]))
    links = pa.table(
        {
            "A": pa.array([1, 2, 3], pa.int32()),
            "B": pa.array([2, 3, 1], pa.int32()),
            "LENGTH": [120.5, 98.25, 1e300],
            "STREET": ["High Street", "Ring Road", "Ünter den Linden"],
        }
    )
    speed = np.zeros((9, 99))
    speed[0, :3] = [30.0, 50.0, 6553.5]
    capacity = np.zeros((9, 99))
    capacity[8, 98] = 65535.0
    header = qv.Header("NET my model", "base 2030", zones=7, left_drive=True)
    return qv.Network(nodes, links, header, speed_table=speed, capacity_table=capacity)


@pytest.fixture
def rich_bytes() -> bytes:
    return rich_network().to_bytes()


# ------------------------------------------------------------------------------------ sources
def test_every_kind_of_source_reads_the_same(tmp_path, rich_bytes):
    path = tmp_path / "rich.qvn"
    path.write_bytes(rich_bytes)
    stream = io.BytesIO(b"prefix" + rich_bytes)
    stream.read(6)  # a file object is read from where it stands
    sources = [
        str(path),
        path,
        rich_bytes,
        bytearray(rich_bytes),
        memoryview(rich_bytes),
        np.frombuffer(rich_bytes, dtype=np.uint8),
        stream,
        open(path, "rb"),  # noqa: SIM115
    ]
    expected = qv.read_network(rich_bytes).links
    for source in sources:
        pd.testing.assert_frame_equal(qv.read_network(source).links, expected)
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize(
    ("source", "error", "words"),
    [
        (12, TypeError, "path, a bytes-like object or a binary file object"),
        (io.StringIO("NET"), TypeError, "binary mode"),
        (b"", QuorvaleParseError, "unexpected end of file"),
    ],
)
def test_bad_sources(source, error, words):
    with pytest.raises(error, match=words):
        qv.read_network(source)


def test_read_info_reads_the_head_only(tmp_path, rich_bytes):
    head_end = len(rich_bytes) - len(qv.read_network(rich_bytes).links) * 0  # whole file first
    info = qv.read_info(rich_bytes)
    assert (info.node_row_count, info.link_row_count, info.zones) == (3, 3, 7)
    stream = io.BytesIO(rich_bytes)
    assert qv.read_info(stream).link_schema().field_names() == ["LENGTH", "STREET"]
    # The stream stands right after the seven head records: the rows were never read.
    head_end = stream.tell()
    assert 0 < head_end < len(rich_bytes)
    assert qv.read_info(rich_bytes[:head_end]).node_row_count == 3
    path = tmp_path / "rich.qvn"
    path.write_bytes(rich_bytes)
    assert qv.read_info(path).banner == "NET my model"


def test_read_info_of_a_stream_does_not_trust_record_lengths():
    # A first record that claims 4 GiB: read as far as the stream goes, then the core's error.
    stream = io.BytesIO(b"\xff\xff\xff\xffNET x\n\0")
    with pytest.raises(QuorvaleParseError) as caught:
        qv.read_info(stream)
    assert caught.value.kind == "unexpected_eof"


def test_read_info_gives_the_head_as_the_network_names_it(rich_bytes):
    net = qv.read_network(rich_bytes)
    info = qv.read_info(rich_bytes)
    assert isinstance(info, qv.NetworkInfo) and info.header == net.header
    assert (info.node_row_count, info.link_row_count) == (len(net.nodes), len(net.links))
    assert (
        described(info.node_fields)
        == described(net.node_fields)
        == [
            ("X", "numeric", None),
            ("LABEL", "string", 40),
        ]
    )
    assert described(info.link_fields) == described(net.link_fields)
    for name in ("speed_table", "capacity_table"):
        table = getattr(info, name)
        np.testing.assert_array_equal(table, getattr(net, name))
        assert table.shape == (9, 99) and table.dtype == np.float64
        assert not table.flags.writeable
    assert repr(info) == (
        "NetworkInfo(nodes=3 rows ['X', 'LABEL'], links=3 rows ['LENGTH', 'STREET'], "
        "header=Header(banner='NET my model', run_id='base 2030', zones=7, left_drive=True))"
    )
    with pytest.raises(AttributeError):
        info.node_row_count = 4
    # The reader's own result is underneath, and the header values and schemas stay at hand.
    assert isinstance(info.native, qv.NetworkInfoResult)
    assert (info.banner, info.run_id, info.zones, info.left_drive) == (
        "NET my model",
        "base 2030",
        7,
        True,
    )
    assert info.link_schema().field_names() == ["LENGTH", "STREET"]


# ------------------------------------------------------------------------- column selection
def test_column_selection(rich_bytes):
    net = qv.read_network(rich_bytes, node_columns=[], link_columns=("B", "STREET", "A"))
    assert list(net.nodes.columns) == ["N"]
    assert list(net.links.columns) == ["A", "B", "STREET"]
    assert described(net.link_fields) == [("STREET", "string", 17)]


@pytest.mark.parametrize(
    ("selection", "words"),
    [
        (
            {"link_columns": ["STRET"]},
            r"link fields are: 'LENGTH', 'STREET'; did you mean 'STREET'",
        ),
        ({"node_columns": ["Z"]}, r"node fields are: 'X', 'LABEL'$"),
    ],
)
def test_unknown_column_lists_the_fields_and_the_closest(rich_bytes, tmp_path, selection, words):
    path = tmp_path / "rich.qvn"
    path.write_bytes(rich_bytes)
    for source, named in ((rich_bytes, ""), (path, f"{path}: ")):
        with pytest.raises(QuorvaleValidationError, match=words) as caught:
            qv.read_network(source, **selection)
        assert caught.value.kind == "field_not_found" and caught.value.offset is None
        assert str(caught.value).startswith(named + "field ")


def test_column_lists_must_be_lists_of_names(rich_bytes):
    with pytest.raises(TypeError, match="list of column names, not a str"):
        qv.read_network(rich_bytes, link_columns="STREET")
    with pytest.raises(ValueError, match="backend must be one of pandas, arrow, polars"):
        qv.read_network(rich_bytes, backend="dask")


# --------------------------------------------------------------------------------- backends
@pytest.mark.parametrize("backend", ["pandas", "arrow", "polars"])
def test_round_trip_through_each_backend(backend):
    if backend == "polars":
        pytest.importorskip("polars")
    original = rich_network()
    data = original.to_bytes()
    net = qv.read_network(data, backend=backend)
    assert qv.read_network(net.to_bytes(), backend="arrow").links.equals(
        qv.read_network(data, backend="arrow").links
    )
    assert net.to_bytes() == data  # values, string sizes, header and tables all kept
    assert net.header == original.header
    assert described(net.node_fields) == [("X", "numeric", None), ("LABEL", "string", 40)]
    assert described(net.link_fields) == [("LENGTH", "numeric", None), ("STREET", "string", 17)]
    np.testing.assert_array_equal(net.speed_table, original.speed_table)
    np.testing.assert_array_equal(net.capacity_table, original.capacity_table)


def test_backend_types():
    data = rich_network().to_bytes()
    assert isinstance(qv.read_network(data).nodes, pd.DataFrame)
    arrow = qv.read_network(data, backend="arrow").nodes
    assert isinstance(arrow, pa.Table)
    assert arrow.schema.field("N").type == pa.int32()
    assert arrow.schema.field("LABEL").metadata[b"max_size"] == b"40"
    polars = pytest.importorskip("polars")
    assert isinstance(qv.read_network(data, backend="polars").links, polars.DataFrame)


@pytest.fixture
def read_tables(monkeypatch):
    """The Arrow tables that each _arrow.read made during the test, links last."""
    from quorvale import _arrow

    made: list[pa.Table] = []
    read = _arrow.read

    def recording(*args, **kwargs):
        result = read(*args, **kwargs)
        made.extend([pa.table(result.nodes), pa.table(result.links)])
        return result

    monkeypatch.setattr(_arrow, "read", recording)
    return made


def addresses(chunk: pa.Array) -> list[int]:
    return [buffer.address for buffer in chunk.buffers() if buffer is not None and buffer.size]


def test_polars_frames_take_the_columns_read_without_a_copy(read_tables):
    pl = pytest.importorskip("polars")
    links = qv.read_network(rich_network().to_bytes(), backend="polars").links
    read = read_tables[-1]
    assert read.schema.field("STREET").type == pa.string_view()
    for name in read.column_names:
        held = links[name].to_arrow(compat_level=pl.CompatLevel.newest())
        assert addresses(held) == addresses(read.column(name).chunk(0)), name


def test_pandas_frames_take_the_numbers_read_without_a_copy(read_tables):
    nan = np.frombuffer(np.array([0x7FF8_0000_DEAD_BEEF], np.uint64).tobytes(), np.float64)
    nodes = pa.table({"N": pa.array([1, 2], pa.int32()), "V": pa.array([nan[0], -1.5])})
    links = pa.table({"A": pa.array([1], pa.int32()), "B": pa.array([2], pa.int32())})
    data = qv.Network(nodes, links).to_bytes()
    frame = qv.read_network(data).nodes
    read = read_tables[0]
    # The dtypes are those pyarrow gives; the numbers are the read's own buffers.
    assert frame.dtypes.to_dict() == read.to_pandas().dtypes.to_dict()
    for name in ("N", "V"):
        values = frame[name].to_numpy()
        assert (
            values.__array_interface__["data"][0] == read.column(name).chunk(0).buffers()[1].address
        )
    # NaN payload bits survive.
    assert frame["V"].to_numpy().view(np.uint64).tolist() == [
        0x7FF8_0000_DEAD_BEEF,
        0xBFF8_0000_0000_0000,
    ]
    # The frame is the user's to change in place.
    frame.loc[1, "V"] = 5.0
    frame.iloc[0, 0] = 7
    assert frame["V"].tolist()[1] == 5.0 and frame["N"].tolist() == [7, 2]


def test_string_sizes_follow_the_texts():
    net = qv.read_network(rich_network().to_bytes())
    net.nodes.loc[1, "LABEL"] = "x" * 40  # still fits the size it was read with
    assert described(net.node_fields)[1] == ("LABEL", "string", 40)
    net.nodes.loc[1, "LABEL"] = "x" * 41  # wider: the size of the longest text
    net.nodes["NOTE"] = ["a", "bb", ""]  # new: derived
    assert described(net.node_fields)[1:] == [("LABEL", "string", 41), ("NOTE", "string", 2)]
    again = qv.read_info(net.to_bytes())
    assert described(again.node_schema().fields())[1:] == described(net.node_fields)[1:]


# ---------------------------------------------------------------------- what writing accepts
def test_every_kind_of_column_is_accepted():
    nodes = pd.DataFrame(
        {
            "N": pd.array([3, 1, 2], dtype="Int64"),
            "F32": np.array([0.5, 1.5, 2.5], dtype=np.float32),
            "I8": np.array([-1, 0, 1], dtype=np.int8),
            "U64": np.array([1, 2, 2**53], dtype=np.uint64),
            "NULLABLE": pd.array([1, None, 3], dtype="Int64"),
            "FLOAT": pd.array([1.5, None, 3.0], dtype="Float64"),
            "FLAG": [True, False, True],
            "OBJECT": np.array(["a", "b", "c"], dtype=object),
            "ARROW": pd.array(["d", "e", "f"], dtype=pd.ArrowDtype(pa.large_string())),
            "STRING": pd.array(["g", "h", "i"], dtype=pd.StringDtype()),
            "CATEGORY": pd.Categorical(["x", "y", "x"], categories=["x", "y", "unused-long"]),
        }
    )
    links = {"A": np.array([1, 2], dtype=np.uint16), "B": np.array([2, 3], dtype=np.int8)}
    net = qv.read_network(qv.Network(nodes, links).to_bytes())
    got = net.nodes
    assert got["N"].dtype == np.int32 and got["N"].tolist() == [3, 1, 2]
    assert got["NULLABLE"].tolist()[::2] == [1.0, 3.0] and np.isnan(got["NULLABLE"][1])
    assert np.isnan(got["FLOAT"][1]) and got["FLAG"].tolist() == [1.0, 0.0, 1.0]
    assert got["U64"].tolist() == [1.0, 2.0, 2.0**53]
    assert got["CATEGORY"].tolist() == ["x", "y", "x"]
    assert described(net.node_fields)[-1] == ("CATEGORY", "string", 1)
    assert net.links["B"].tolist() == [2, 3]


def test_polars_and_arrow_inputs():
    polars = pytest.importorskip("polars")
    nodes = polars.DataFrame({"N": [1, 2], "KIND": ["a", "bb"]}).with_columns(
        polars.col("KIND").cast(polars.Categorical)
    )
    links = pa.table({"A": [1], "B": [2], "NAME": pa.array(["s"]).dictionary_encode()})
    net = qv.read_network(qv.Network(nodes, links).to_bytes())
    assert net.nodes["KIND"].tolist() == ["a", "bb"] and net.links["NAME"].tolist() == ["s"]
    batch = pa.record_batch({"A": [1], "B": [2]})
    assert isinstance(qv.Network({"N": [1, 2]}, batch).links, pa.Table)


class StreamOnly:
    """Any object that exports an Arrow stream."""

    def __init__(self, table: pa.Table) -> None:
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def test_arrow_stream_objects_become_pyarrow_tables():
    net = qv.Network(StreamOnly(pa.table({"N": [1]})), StreamOnly(pa.table({"A": [1], "B": [1]})))
    assert isinstance(net.nodes, pa.Table)
    assert qv.read_info(net.to_bytes()).link_row_count == 1


@pytest.mark.parametrize(
    ("nodes", "links", "error", "words"),
    [
        ({"N": [1, 2]}, {"A": [1], "C": [2]}, ValueError, r"links has no column 'B'; its columns"),
        (
            {"N": [1, None]},
            {"A": [], "B": []},
            ValueError,
            "nodes column 'N' has a missing value at row 1",
        ),
        (
            {"N": [1, 2]},
            {"A": [1, 2], "B": [2, 2**31]},
            ValueError,
            "'B' holds 2147483648 at row 1",
        ),
        ({"N": [1.0, 2.5]}, {"A": [], "B": []}, ValueError, "'N' holds 2.5 at row 1, which is not"),
        ({"N": ["1"]}, {"A": [], "B": []}, TypeError, "'N' must hold whole numbers, not"),
        (
            {"N": [1, 2], "NAME": ["a", None]},
            {"A": [], "B": []},
            ValueError,
            "nodes column 'NAME' has a missing value at row 1",
        ),
        (
            {"N": [1]},
            {"A": [1], "B": [1], "WHEN": pd.to_datetime(["2024-01-01"])},
            TypeError,
            "links column 'WHEN' holds timestamp",
        ),
        (
            {"N": [1], "NAME": ["é" * 128]},
            {"A": [], "B": []},
            ValueError,
            "'NAME' holds a text of 256 UTF-8 bytes at row 0",
        ),
        (
            {"N": [1], "BIG": [2**53 + 1]},
            {"A": [], "B": []},
            ValueError,
            "'BIG' holds 9007199254740993 at row 0",
        ),
        (
            {"N": [1, 2], "MIXED": ["a", 1]},
            {"A": [], "B": []},
            TypeError,
            "column 'MIXED' cannot be written",
        ),
    ],
)
def test_refused_tables(nodes, links, error, words):
    with pytest.raises(error, match=words):
        qv.Network(pd.DataFrame(nodes), pd.DataFrame(links)).to_bytes()


def test_the_core_refuses_what_the_format_cannot_hold():
    with pytest.raises(QuorvaleValidationError) as caught:
        qv.Network({"N": [0]}, {"A": [], "B": []}).to_bytes()
    assert caught.value.kind == "invalid_structural_id"


# ------------------------------------------------------------------------ what writing changes
def test_the_documented_value_changes():
    nodes = {"N": [1, 2], "V": [0.1 + 0.2, -0.0], "T": ["Mill Lane  ", " front\0"]}
    speed = np.zeros((9, 99))
    speed[0, 0], speed[0, 1] = 12.34, 7000.0
    capacity = np.full((9, 99), 2.5)
    net = qv.read_network(
        qv.Network(nodes, {"A": [], "B": []}, {"run_id": "ID=run\0"}, speed, capacity).to_bytes()
    )
    assert net.nodes["V"].tolist() == [0.3, 0.0] and not np.signbit(net.nodes["V"][1])
    assert net.nodes["T"].tolist() == ["Mill Lane", " front"]
    assert (net.speed_table[0, 0], net.speed_table[0, 1]) == (12.3, 6553.5)
    assert net.capacity_table[0, 0] == 3.0
    assert net.header.run_id == "run"


# ------------------------------------------------------------------- header, tables, targets
@pytest.mark.parametrize(
    ("values", "error", "words"),
    [
        ({"banner": "net lower"}, QuorvaleParseError, "invalid or missing banner record"),
        ({"zones": -1}, OverflowError, "zones"),
        ({"zones": 1.5}, TypeError, "zones must be an integer"),
        ({"left_drive": 1}, TypeError, "left_drive must be True or False"),
        ({"run_id": None}, TypeError, "run_id must be a str"),
        ({"zone": 3}, TypeError, "unknown header value 'zone'"),
    ],
)
def test_header_values_are_checked_when_made(values, error, words):
    with pytest.raises(error, match=words):
        qv.Header.of(values)


def test_header_defaults_and_numpy_values():
    assert qv.Header() == qv.Header("NET PGM=QUORVALE VER=0.2.1", "QUORVALE", 0, False)
    header = qv.Header(zones=np.uint32(5), left_drive=np.bool_(True))
    assert (type(header.zones), type(header.left_drive)) == (int, bool)


def test_threads_do_not_change_the_bytes_written(tmp_path):
    net = qv.demo_network(6, 5)
    by_count = {threads: net.to_bytes(threads=threads) for threads in (None, 1, 2)}
    assert by_count[1] == by_count[2] == by_count[None]
    net.write(tmp_path / "two.qvn", threads=2)
    qv.write_network(
        tmp_path / "one.qvn",
        net.nodes,
        net.links,
        header=net.header,
        speed_table=net.speed_table,
        capacity_table=net.capacity_table,
        threads=1,
    )
    assert (tmp_path / "two.qvn").read_bytes() == (tmp_path / "one.qvn").read_bytes() == by_count[1]


@pytest.mark.parametrize(
    ("threads", "error", "words"),
    [
        (0, ValueError, r"^argument 'threads': must be at least 1 \(got 0\)$"),
        (-1, ValueError, r"^argument 'threads': must be at least 1 \(got -1\)$"),
        ("2", TypeError, r"^argument 'threads': expected int or None, got str$"),
    ],
)
def test_a_thread_count_below_one_is_refused(tmp_path, threads, error, words):
    net = qv.demo_network(3, 3)
    with pytest.raises(error, match=words):
        net.to_bytes(threads=threads)
    with pytest.raises(error, match=words):
        net.write(tmp_path / "net.qvn", threads=threads)
    assert not list(tmp_path.iterdir())  # the atomic write left nothing behind


def test_lookup_tables_must_be_9_by_99():
    with pytest.raises(ValueError, match=r"speed_table must have shape \(9, 99\), not \(99, 9\)"):
        qv.Network({"N": []}, {"A": [], "B": []}, speed_table=np.zeros((99, 9)))
    net = qv.Network({"N": []}, {"A": [], "B": []})
    assert net.capacity_table.shape == (9, 99) and not net.capacity_table.any()


def test_write_to_a_binary_file_object(tmp_path):
    net = rich_network()
    target = io.BytesIO()
    net.write(target)
    qv.write_network(
        tmp_path / "rich.qvn",
        net.nodes,
        net.links,
        header=net.header,
        speed_table=net.speed_table,
        capacity_table=net.capacity_table,
    )
    assert target.getvalue() == net.to_bytes() == (tmp_path / "rich.qvn").read_bytes()


def test_fields_describe_the_tables_as_they_are_now():
    net = qv.Network({"N": [1], "A_NAME": ["abc"]}, {"A": [1], "B": [1], "W": [1]})
    assert described(net.node_fields) == [("A_NAME", "string", 3)]
    net.links = net.links.drop(columns="W")
    assert net.link_fields == []
    assert isinstance(rich_network().node_fields[0], FieldDef)


def test_a_missing_extra_names_itself(monkeypatch):
    monkeypatch.setitem(sys.modules, "polars", None)  # as if polars were not installed
    with pytest.raises(ImportError, match=r"pip install 'quorvale\[polars\]'"):
        qv.read_network(rich_network().to_bytes(), backend="polars")
