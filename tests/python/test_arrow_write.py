"""Writing networks from Arrow tables (quorvale._arrow.write): the same bytes and the same errors
as _NetworkCore.to_bytes_from_parts for the same network, whatever the producer and layout of
the columns, and the checks that only Arrow input needs."""

from __future__ import annotations

import ctypes
import os
import stat

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from conftest import zero_table
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvale import _arrow
from quorvale._quorvale import (
    FieldDef,
    QuorvaleIoError,
    QuorvaleParseError,
    QuorvaleValidationError,
    _NetworkCore,
)

TABLES = {"speed_table": zero_table(), "capacity_table": zero_table()}


def network(**overrides):
    """A small network as plain values: ids, field specs and one list of values per field."""
    net = {
        "node_ids": [1, 2, 3],
        "node_fields": [("x", "numeric"), ("label", "string")],
        "node_values": [[0.5, 2.0, -3.25], ["one", "", "three"]],
        "link_a": [1, 2],
        "link_b": [2, 3],
        "link_fields": [("speed", "numeric"), ("name", "string", 20)],
        "link_values": [[50.0, 70.0], ["High Street", "Ring Road"]],
        "header": {},
    }
    net.update(overrides)
    return net


def parts_of(net) -> dict:
    """The network as the arguments of _NetworkCore.to_bytes_from_parts."""

    def columns(fields, values):
        return [
            np.asarray(v, dtype=np.float64) if f[1] == "numeric" else list(v)
            for f, v in zip(fields, values)
        ]

    return dict(
        node_ids=np.asarray(net["node_ids"], dtype=np.int32),
        node_fields=net["node_fields"],
        node_columns=columns(net["node_fields"], net["node_values"]),
        link_a=np.asarray(net["link_a"], dtype=np.int32),
        link_b=np.asarray(net["link_b"], dtype=np.int32),
        link_fields=net["link_fields"],
        link_columns=columns(net["link_fields"], net["link_values"]),
        **TABLES,
        **net["header"],
    )


def tables_of(net, id_type=None) -> tuple[pa.Table, pa.Table]:
    id_type = id_type or pa.int32()

    def table(ids, fields, values):
        columns = {name: pa.array(v, id_type) for name, v in ids.items()}
        for field, column in zip(fields, values):
            if field[0] in columns:
                continue  # a field named like an identifier is that column
            columns[field[0]] = column if isinstance(column, pa.Array) else pa.array(column)
        return pa.table(columns)

    return (
        table({"N": net["node_ids"]}, net["node_fields"], net["node_values"]),
        table({"A": net["link_a"], "B": net["link_b"]}, net["link_fields"], net["link_values"]),
    )


def arrow_write(net, target=None, **kwargs):
    nodes, links = tables_of(net)
    arguments = dict(
        nodes=nodes,
        links=links,
        node_fields=net["node_fields"],
        link_fields=net["link_fields"],
        **TABLES,
        **net["header"],
    )
    arguments.update(kwargs)
    return _arrow.write(target, **arguments)


def reference(net) -> bytes:
    return _NetworkCore.to_bytes_from_parts(**parts_of(net))


def max_size(data: bytes, name: str) -> int | None:
    """The max_size of node field `name` of a written network, read back."""
    (field,) = [f for f in _arrow.read(data).node_fields if f.name == name]
    return field.max_size


# ---------------------------------------------------------------------------------------------
# The same bytes


@pytest.mark.parametrize("threads", [None, 1, 2, 3])
def test_same_bytes_as_to_bytes_from_parts(threads, tmp_path):
    net = network()
    expected = reference(net)
    assert arrow_write(net, threads=threads) == expected
    path = tmp_path / "n.qvn"
    assert arrow_write(net, target=path, threads=threads) is None
    assert path.read_bytes() == expected
    assert arrow_write(net, target=str(path)) is None
    assert path.read_bytes() == expected


def test_empty_network_is_the_smallest_file():
    net = network(
        node_ids=[],
        node_fields=[],
        node_values=[],
        link_a=[],
        link_b=[],
        link_fields=[],
        link_values=[],
    )
    assert arrow_write(net) == reference(net)
    assert len(arrow_write(net)) == 179


def test_header_values_reach_the_file():
    header = {
        "banner": "NET x \0",
        "run_id": "ID=ID=run7",
        "zones": 4294967295,
        "left_drive": np.True_,
    }
    net = network(link_a=[7, 3], link_b=[12, 1], header=header)
    data = arrow_write(net)
    assert data == reference(net)
    back = _arrow.read(data)
    assert (back.banner, back.run_id, back.zones, back.left_drive) == (
        "NET x",
        "run7",
        4294967295,
        True,
    )


def test_tables_read_back_as_they_were_written():
    nodes = pa.table(
        {
            "N": pa.array([3, 1, 2], pa.uint16()),
            "x": pa.array([0.25, -1, 7], pa.float32()),
            "k": pa.array([5, 0, -7], pa.int8()),
            "s": pa.array(["a", "", "é日"], pa.string_view()),
        }
    )
    links = pa.table(
        {
            "A": [1, 2],
            "B": [2, 3],
            "name": pa.array(["High Street", "High Street"]).dictionary_encode(),
        }
    )
    back = _arrow.read(_arrow.write(None, nodes=nodes, links=links, **TABLES))
    assert pa.table(back.nodes).to_pydict() == {
        "N": [3, 1, 2],
        "x": [0.25, -1.0, 7.0],
        "k": [5.0, 0.0, -7.0],
        "s": ["a", "", "é日"],
    }
    assert pa.table(back.links).to_pydict() == {
        "A": [1, 2],
        "B": [2, 3],
        "name": ["High Street", "High Street"],
    }
    assert [(f.name, f.field_type, f.max_size) for f in back.node_fields] == [
        ("x", "numeric", None),
        ("k", "numeric", None),
        ("s", "string", 5),
    ]


def test_without_field_lists_every_other_column_is_written_in_table_order():
    nodes = pa.table({"x": [1.5, 2.5], "N": pa.array([4, 9], pa.int16()), "tag": ["a", "bcd"]})
    links = pa.table({"B": [9], "w": pa.array([3], pa.int8()), "A": [4]})
    data = _arrow.write(None, nodes=nodes, links=links, **TABLES)
    expected = _NetworkCore.to_bytes_from_parts(
        node_ids=np.array([4, 9], np.int32),
        node_fields=[("x", "numeric"), ("tag", "string")],
        node_columns=[np.array([1.5, 2.5]), ["a", "bcd"]],
        link_a=np.array([4], np.int32),
        link_b=np.array([9], np.int32),
        link_fields=[("w", "numeric")],
        link_columns=[np.array([3.0])],
        **TABLES,
    )
    assert data == expected
    assert max_size(data, "tag") == 3


def test_field_lists_choose_and_order_the_columns():
    nodes = pa.table({"N": [1, 2], "a": [1.0, 2.0], "b": ["x", "yy"], "c": [5, 6]})
    links = pa.table({"A": [1], "B": [2]})
    fields = [FieldDef("c", "numeric"), ("b", "string", 9)]
    data = _arrow.write(None, nodes=nodes, links=links, node_fields=fields, **TABLES)
    fields = _arrow.read(data).node_fields
    assert [(f.name, f.max_size) for f in fields] == [("c", None), ("b", 9)]
    # An empty list writes no attribute at all.
    data = _arrow.write(None, nodes=nodes, links=links, node_fields=[], **TABLES)
    assert _arrow.read(data).node_fields == []


@pytest.mark.parametrize(
    "texts, declared, size",
    [
        (["a", "abcdefg", ""], None, 7),
        (["", ""], None, 1),
        ([], None, 1),
        (["é日本"], None, 8),  # bytes, not characters
        (["ab"], 40, 40),
    ],
)
def test_string_sizes_declared_or_derived(texts, declared, size):
    spec = ("s", "string") if declared is None else ("s", "string", declared)
    net = network(
        node_ids=list(range(1, len(texts) + 1)),
        node_fields=[spec],
        node_values=[texts],
    )
    data = arrow_write(net)
    assert data == reference(net)
    assert max_size(data, "s") == size


def values_net(values, field_type="numeric"):
    return network(
        node_ids=list(range(1, len(values) + 1)),
        node_fields=[("v", field_type)],
        node_values=[values],
    )


@pytest.mark.parametrize(
    "array",
    [
        pa.array([0, -1, 127, -128], pa.int8()),
        pa.array([0, 1, 255], pa.uint8()),
        pa.array([-32768, 32767], pa.int16()),
        pa.array([65535, 7], pa.uint16()),
        pa.array([-(2**31), 2**31 - 1], pa.int32()),
        pa.array([2**32 - 1, 0], pa.uint32()),
        pa.array([2**53, -(2**53), 1], pa.int64()),
        pa.array([2**53, 12], pa.uint64()),
        pa.array([0.5, -0.0, 65504.0, 6e-8], pa.float16()),
        pa.array([0.1, np.float32(1e-40), np.inf, -np.inf], pa.float32()),
        pa.array([np.nan, -0.0, 1e300, 5e-324], pa.float64()),
    ],
    ids=lambda a: str(a.type),
)
def test_numeric_fields_take_every_integer_and_floating_type_exactly(array):
    exact = [float(v) if v is not None else None for v in array.to_pylist()]
    net = values_net(exact)
    net_arrow = values_net(array)
    assert arrow_write(net_arrow) == reference(net)


def test_identifiers_take_any_integer_type_that_fits():
    net = network()
    expected = reference(net)
    for id_type in (pa.int8(), pa.uint8(), pa.int16(), pa.uint16(), pa.int64(), pa.uint64()):
        nodes, links = tables_of(net, id_type)
        data = _arrow.write(
            None,
            nodes=nodes,
            links=links,
            node_fields=net["node_fields"],
            link_fields=net["link_fields"],
            **TABLES,
        )
        assert data == expected, id_type
    big = network(
        node_ids=[2**31 - 1], node_values=[[1.0], ["a"]], link_a=[], link_b=[], link_values=[[], []]
    )
    nodes, links = tables_of(big, pa.uint32())
    assert _arrow.write(
        None,
        nodes=nodes,
        links=links,
        node_fields=big["node_fields"],
        link_fields=big["link_fields"],
        **TABLES,
    ) == reference(big)


TEXTS = ["", "a", "ab c  ", "é", "x" * 62, "y" * 63, "日本" * 42, "z" * 255, "\0", ""]


@pytest.mark.parametrize(
    "make",
    [
        lambda t: pa.array(t, pa.string()),
        lambda t: pa.array(t, pa.large_string()),
        lambda t: pa.array(t, pa.string_view()),
        lambda t: pa.array(t, pa.string()).dictionary_encode(),
        lambda t: pa.array(t, pa.large_string()).dictionary_encode(),
        lambda t: pa.array(t, pa.string_view()).dictionary_encode(),
        lambda t: pa.DictionaryArray.from_arrays(
            pa.array(list(range(len(t) - 1, -1, -1)), pa.uint64()), pa.array(t[::-1])
        ),
        lambda t: pa.array(["unused"] + t, pa.string())[1:],  # an offset into the buffers
    ],
    ids=[
        "string",
        "large_string",
        "string_view",
        "dict",
        "dict_large",
        "dict_view",
        "dict_uint64",
        "sliced",
    ],
)
def test_string_fields_take_every_string_layout(make):
    array = make(TEXTS)
    assert array.to_pylist() == TEXTS
    assert arrow_write(values_net(array, "string")) == reference(values_net(TEXTS, "string"))


def test_dictionary_entries_no_row_uses_do_not_count():
    dictionary = pa.array(["a", "x" * 300, "bb", None])
    array = pa.DictionaryArray.from_arrays(pa.array([0, 2, 2, 0], pa.int8()), dictionary)
    data = arrow_write(values_net(array, "string"))
    assert data == reference(values_net(["a", "bb", "bb", "a"], "string"))
    assert max_size(data, "v") == 2


def chunked(table: pa.Table, sizes: list[int]) -> pa.Table:
    """The same table as record batches of the given row counts."""
    batches, start = [], 0
    for size in sizes:
        batches.append(table.slice(start, size).to_batches(max_chunksize=None) or [])
        start += size
    flat = [b for group in batches for b in group]
    return pa.Table.from_batches(flat, schema=table.schema)


def test_several_record_batches_and_chunks_of_their_own_per_column():
    texts = [f"t{i}" * (i % 4) for i in range(50)]
    net = network(
        node_ids=list(range(1, 51)),
        node_fields=[("x", "numeric"), ("s", "string"), ("d", "string")],
        node_values=[[i / 4 for i in range(50)], texts, texts[::-1]],
    )
    nodes, links = tables_of(net)
    assert nodes.num_rows == 50
    expected = reference(net)
    for sizes in ([50], [1] * 50, [7, 0, 13, 30], [49, 1]):
        data = _arrow.write(
            None,
            nodes=chunked(nodes, sizes),
            links=links,
            node_fields=net["node_fields"],
            link_fields=net["link_fields"],
            threads=2,
            **TABLES,
        )
        assert data == expected, sizes
    # Columns chunked each their own way: x in two pieces, s in three, d dictionary-encoded.
    mixed = pa.table(
        {
            "N": pa.chunked_array([list(range(1, 51))], pa.int64()),
            "x": pa.chunked_array([net["node_values"][0][:20], net["node_values"][0][20:]]),
            "s": pa.chunked_array([texts[:5], texts[5:45], texts[45:]], pa.large_string()),
            "d": pa.chunked_array([pa.array(texts[::-1]).dictionary_encode()]),
        }
    )
    for threads in (1, 2):
        assert (
            _arrow.write(
                None,
                nodes=mixed,
                links=links,
                link_fields=net["link_fields"],
                threads=threads,
                **TABLES,
            )
            == expected
        )


class ArrayOnly:
    """Exports its table as one struct array only (no stream)."""

    def __init__(self, batch: pa.RecordBatch):
        self.batch = batch

    def __arrow_c_array__(self, requested_schema=None):
        return self.batch.__arrow_c_array__(requested_schema)


def test_producers_pyarrow_polars_and_pandas():
    net = network()
    expected = reference(net)
    nodes, links = tables_of(net)
    kwargs = dict(node_fields=net["node_fields"], link_fields=net["link_fields"], **TABLES)

    producers = {
        "record batch": (nodes.to_batches()[0], links.to_batches()[0]),
        "array only": (ArrayOnly(nodes.to_batches()[0]), ArrayOnly(links.to_batches()[0])),
        "reader": (pa.RecordBatchReader.from_batches(nodes.schema, nodes.to_batches()), links),
        "polars": (pl.from_arrow(nodes), pl.from_arrow(links)),
        "polars categorical": (
            pl.from_arrow(nodes).with_columns(pl.col("label").cast(pl.Categorical)),
            pl.from_arrow(links).with_columns(
                pl.col("name").cast(pl.Enum(["Ring Road", "High Street"]))
            ),
        ),
        "pandas numpy": (
            pd.DataFrame(
                {
                    "N": np.array([1, 2, 3]),
                    "x": [0.5, 2.0, -3.25],
                    "label": np.array(["one", "", "three"], dtype=object),
                }
            ),
            pd.DataFrame(
                {"A": [1, 2], "B": [2, 3], "speed": [50, 70], "name": ["High Street", "Ring Road"]}
            ),
        ),
        "pandas arrow": (
            pd.DataFrame(
                {
                    "N": pd.array([1, 2, 3], dtype="int32[pyarrow]"),
                    "x": pd.array([0.5, 2.0, -3.25], dtype="float64[pyarrow]"),
                    "label": pd.array(["one", "", "three"], dtype="string[pyarrow]"),
                }
            ),
            pd.DataFrame(
                {
                    "A": pd.array([1, 2], dtype="Int64"),
                    "B": [2, 3],
                    "speed": pd.array([50, 70], dtype="UInt16"),
                    "name": pd.Categorical(["High Street", "Ring Road"]),
                }
            ),
        ),
    }
    for label, (n, l) in producers.items():
        assert _arrow.write(None, nodes=n, links=l, **kwargs) == expected, label


# ---------------------------------------------------------------------------------------------
# Random networks


def id_lists(rows):
    return st.lists(st.integers(1, 2**31 - 1), min_size=rows, max_size=rows)


NUMBERS = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**53), 2**53).map(float),
    st.sampled_from([0.0, -0.0, 0.1, 5.000000000001, 1e-11, 429496729.5, 71.0, 72.0]),
)
TEXT = st.text(st.characters(blacklist_categories=("Cs",)), max_size=30).filter(
    lambda t: len(t.encode()) <= 255
)
LAYOUTS = st.sampled_from(["string", "large_string", "string_view", "dictionary"])


@st.composite
def random_tables(draw):
    net = {}
    arrow = {}
    for word, names in (("node", ["N"]), ("link", ["A", "B"])):
        rows = draw(st.integers(0, 12))
        ids = {name: draw(id_lists(rows)) for name in names}
        fields, values, arrays = [], [], []
        for i in range(draw(st.integers(0, 4))):
            if draw(st.booleans()):
                if draw(st.booleans()):
                    column = draw(st.lists(NUMBERS, min_size=rows, max_size=rows))
                    array = pa.array(column, pa.float64())
                else:
                    kind = draw(st.sampled_from([pa.int8(), pa.int32(), pa.int64(), pa.uint16()]))
                    info = np.iinfo(kind.to_pandas_dtype())
                    low, high = max(int(info.min), -(2**53)), min(int(info.max), 2**53)
                    ints = draw(st.lists(st.integers(low, high), min_size=rows, max_size=rows))
                    column = [float(v) for v in ints]
                    array = pa.array(ints, kind)
                fields.append((f"f{i}", "numeric"))
            else:
                column = draw(st.lists(TEXT, min_size=rows, max_size=rows))
                layout = draw(LAYOUTS)
                if layout == "dictionary":
                    array = pa.array(column, pa.string()).dictionary_encode()
                else:
                    array = pa.array(column, getattr(pa, layout)())
                longest = max((len(t.encode()) for t in column), default=0)
                size = draw(st.one_of(st.none(), st.integers(max(longest, 1), 255)))
                fields.append((f"f{i}", "string") if size is None else (f"f{i}", "string", size))
            values.append(column)
            arrays.append(array)
        columns = {name: pa.array(v, pa.int64()) for name, v in ids.items()}
        columns.update({f[0]: a for f, a in zip(fields, arrays)})
        table = pa.table(columns)
        cuts = sorted(draw(st.lists(st.integers(0, rows), max_size=3)))
        sizes = [b - a for a, b in zip([0] + cuts, cuts + [rows])]
        arrow[word] = chunked(table, sizes)
        net[f"{word}_fields"] = fields
        net[f"{word}_values"] = values
        if word == "node":
            net["node_ids"] = ids["N"]
        else:
            net["link_a"], net["link_b"] = ids["A"], ids["B"]
    net["header"] = {}
    return net, arrow


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(random_tables())
def test_random_networks_give_the_same_bytes(drawn):
    net, arrow = drawn
    expected = reference(net)
    for threads in (1, 2):
        data = _arrow.write(
            None,
            nodes=arrow["node"],
            links=arrow["link"],
            node_fields=net["node_fields"],
            link_fields=net["link_fields"],
            threads=threads,
            **TABLES,
        )
        assert data == expected


def test_many_rows_on_several_threads_give_the_same_bytes():
    # Enough rows for many blocks, with rows of one and of two length bytes.
    rows = 200_000
    rng = np.random.default_rng(3)
    long_text = "w" * 130
    texts = [long_text if i % 7 == 0 else f"r{i}" for i in range(rows)]
    x = rng.normal(size=rows)
    x[::5] = 0.0
    net = network(
        node_ids=list(range(1, rows + 1)),
        node_fields=[("x", "numeric"), ("t", "string")],
        node_values=[x, texts],
    )
    expected = reference(net)
    for threads in (1, 2, 4):
        assert arrow_write(net, threads=threads) == expected


# ---------------------------------------------------------------------------------------------
# The same errors


def fields_of(n, size=255):
    return [(f"s{i}", "string", size) for i in range(n)]


ERROR_CASES = {
    "node number 0": {"node_ids": [1, 0, 3]},
    "negative A": {"link_a": [1, -5]},
    "B 0 after A": {"link_b": [2, 0]},
    "duplicate field": {
        "node_fields": [("x", "numeric"), ("x", "numeric")],
        "node_values": [[1.0] * 3, [2.0] * 3],
    },
    "reserved field N": {"node_fields": [("N", "numeric")], "node_values": [[1.0, 2.0, 3.0]]},
    "reserved field B": {"link_fields": [("B", "numeric")], "link_values": [[2.0, 3.0]]},
    "text over declared size": {"link_fields": [("speed", "numeric"), ("name", "string", 5)]},
    "text over 255 bytes": {"node_values": [[0.5, 2.0, -3.25], ["one", "x" * 256, "three"]]},
    "size 0 in a tuple": {"node_fields": [("x", "numeric"), ("label", "string", 0)]},
    "numeric with size": {"node_fields": [("x", "numeric", 4), ("label", "string")]},
    "bad type word": {"node_fields": [("x", "Numeric"), ("label", "string")]},
    "empty name": {"link_fields": [("", "numeric"), ("name", "string", 20)]},
    "bad field item": {"link_fields": [("speed", "numeric"), ["name", "string"]]},
    "bad banner": {"header": {"banner": "XYZ"}},
    "zones too large": {"header": {"zones": 2**32}},
    "left drive int": {"header": {"left_drive": 1}},
    "banner not str": {"header": {"banner": b"NET"}},
    "row too long": {"node_fields": fields_of(130), "node_values": [["x" * 255, "", ""]] * 130},
    "link row too long after node errors none": {
        "link_fields": fields_of(129),
        "link_values": [["y" * 255, ""]] * 129,
    },
    # The first error in check order wins: the node table before the link columns, the link
    # columns before the header.
    "node id before link text": {
        "node_ids": [0, 2, 3],
        "link_values": [[50.0, 70.0], ["x" * 300, "b"]],
    },
    "link text before banner": {
        "link_values": [[50.0, 70.0], ["x" * 300, "b"]],
        "header": {"banner": "bad"},
    },
    "duplicate before bad id": {
        "node_ids": [0, 2, 3],
        "node_fields": [("x", "numeric"), ("x", "numeric")],
        "node_values": [[1.0] * 3, [1.0] * 3],
    },
    "node row before link row": {
        "node_fields": fields_of(130),
        "node_values": [["x" * 255, "", ""]] * 130,
        "link_fields": fields_of(129),
        "link_values": [["y" * 255, ""]] * 129,
    },
}


def outcome(fn, *args, **kwargs):
    """What a call raises: class, kind, offset and message; None when it raises nothing."""
    try:
        fn(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the class is what is compared
        return (
            type(error),
            getattr(error, "kind", None),
            getattr(error, "offset", None),
            str(error),
        )
    return None


@pytest.mark.parametrize("case", ERROR_CASES, ids=list(ERROR_CASES))
def test_errors_are_those_of_quorvale(case, tmp_path):
    net = network(**ERROR_CASES[case])
    expected = outcome(reference, net)
    assert expected is not None
    assert outcome(arrow_write, net) == expected
    assert outcome(arrow_write, net, threads=2) == expected
    # A refused write leaves an existing file as it was.
    path = tmp_path / "kept.qvn"
    path.write_bytes(b"old contents")
    assert outcome(arrow_write, net, target=path) == expected
    assert path.read_bytes() == b"old contents"


def test_table_shape_and_type_errors_are_those_of_quorvale():
    net = network()
    for tables in (
        {"speed_table": np.zeros((99, 9))},
        {"capacity_table": np.zeros((9, 99), np.float32)},
        {"speed_table": [[0.0] * 99] * 9},
    ):
        expected = outcome(_NetworkCore.to_bytes_from_parts, **{**parts_of(net), **tables})
        assert expected is not None
        assert outcome(arrow_write, net, **tables) == expected


def test_io_errors_are_those_of_quorvale(tmp_path):
    net = network()
    for target in (tmp_path / "missing" / "n.qvn", tmp_path):
        expected = outcome(_NetworkCore.write_from_parts, target, **parts_of(net))
        assert expected[0] is QuorvaleIoError
        assert outcome(arrow_write, net, target=target) == expected


def test_a_full_device_fails_with_an_io_error():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    with pytest.raises(QuorvaleIoError, match="^I/O error: write failed: "):
        arrow_write(network(), target="/dev/full")


# ---------------------------------------------------------------------------------------------
# What only Arrow input can get wrong


def write_tables(nodes, links=None, **kwargs):
    if links is None:
        links = pa.table({"A": pa.array([], pa.int32()), "B": pa.array([], pa.int32())})
    return _arrow.write(None, nodes=nodes, links=links, **TABLES, **kwargs)


NULLS = pa.array([1.0, None, 2.0, None])


@pytest.mark.parametrize(
    "nodes, kwargs, error, message",
    [
        (
            pa.table({"x": [1]}),
            {},
            QuorvaleValidationError,
            '^missing required structural column: "N"$',
        ),
        (
            pa.table({"N": [1.0]}),
            {},
            TypeError,
            r'^argument \'nodes\': column "N" must have an integer type \(got double\)$',
        ),
        (
            pa.table([pa.array([1]), pa.array([2])], names=["N", "N"]),
            {},
            ValueError,
            r"^argument 'nodes': more than one column \"N\" is there$",
        ),
        (
            pa.table({"N": [1, None, 3]}),
            {},
            ValueError,
            r"^argument 'nodes': column \"N\" holds a null at row 1$",
        ),
        (
            pa.table({"N": [1, 2, 3, 4], "x": NULLS}),
            {},
            ValueError,
            r"^argument 'nodes': column \"x\" holds a null at row 1$",
        ),
        (
            pa.table({"N": [1, 2], "s": ["a", None]}),
            {},
            ValueError,
            r"^argument 'nodes': column \"s\" holds a null at row 1$",
        ),
        (
            pa.table({"N": [1, 2, 3], "s": pa.array(["a", None, "b"]).dictionary_encode()}),
            {},
            ValueError,
            r"^argument 'nodes': column \"s\" holds a null at row 1$",
        ),
        (
            pa.table({"N": [1, 2], "s": pa.DictionaryArray.from_arrays([0, 1], ["a", None])}),
            {},
            ValueError,
            r"^argument 'nodes': column \"s\" holds a null at row 1$",
        ),
        (
            pa.table({"N": [1, 2], "z": pa.nulls(2)}),
            {"node_fields": [("z", "numeric")]},
            ValueError,
            r"^argument 'nodes': column \"z\" holds a null at row 0$",
        ),
        (
            pa.table({"N": pa.array([1, 3_000_000_000], pa.int64())}),
            {},
            ValueError,
            (
                r"^argument 'nodes': column \"N\" holds 3000000000 at row 1, outside the 32-bit "
                r"signed integer range$"
            ),
        ),
        (
            pa.table({"N": pa.array([2**31], pa.uint32())}),
            {},
            ValueError,
            r"holds 2147483648 at row 0, outside",
        ),
        (
            pa.table({"N": pa.array([-(2**31) - 1], pa.int64())}),
            {},
            ValueError,
            r"holds -2147483649 at row 0, outside",
        ),
        (
            pa.table({"N": [1, 2], "v": pa.array([2**53, 2**53 + 1], pa.int64())}),
            {},
            ValueError,
            (
                r"^argument 'nodes': column \"v\" holds 9007199254740993 at row 1, beyond 2\^53 in "
                r"magnitude, which a binary64 number cannot hold exactly$"
            ),
        ),
        (
            pa.table({"N": [1], "v": pa.array([-(2**53) - 1], pa.int64())}),
            {},
            ValueError,
            r"holds -9007199254740993 at row 0, beyond 2\^53",
        ),
        (
            pa.table({"N": [1], "v": pa.array([2**64 - 1], pa.uint64())}),
            {},
            ValueError,
            r"holds 18446744073709551615 at row 0, beyond 2\^53",
        ),
        (
            pa.table({"N": [1], "flag": [True]}),
            {},
            TypeError,
            (
                r"^argument 'nodes': column \"flag\" has type bool, which is neither numeric nor "
                r"string$"
            ),
        ),
        (
            pa.table({"N": [1], "x": [1.0]}),
            {"node_fields": [("y", "numeric")]},
            ValueError,
            r"^argument 'nodes': no column \"y\", which node_fields names$",
        ),
        (
            pa.table({"N": [1], "x": ["a"]}),
            {"node_fields": [("x", "numeric")]},
            TypeError,
            (
                r"^argument 'nodes': column \"x\" must have an integer or floating-point type for a "
                r"numeric field \(got string\)$"
            ),
        ),
        (
            pa.table({"N": [1], "x": [1.0]}),
            {"node_fields": [("x", "string")]},
            TypeError,
            (
                r"^argument 'nodes': column \"x\" must have a string type \(string, large_string, "
                r"string_view or a dictionary of these\) for a string field \(got double\)$"
            ),
        ),
        (
            pa.table({"N": [1], "c": pa.array([0.5]).dictionary_encode()}),
            {"node_fields": [("c", "numeric")]},
            TypeError,
            r"\(got dictionary<values=double, indices=int32>\)$",
        ),
        (
            pa.table({"N": [1], "b": pa.array([b"x"])}),
            {"node_fields": [("b", "string")]},
            TypeError,
            r"\(got binary\)$",
        ),
        (
            pa.table({"N": [1], "s": pa.array([b"\xff"], pa.binary()).view(pa.string())}),
            {},
            ValueError,
            r"^argument 'nodes': column \"s\" holds invalid UTF-8 at row 0$",
        ),
        (
            pa.table(
                {
                    "N": [1, 2],
                    "s": pa.array([b"ok", b"\xc3"], pa.large_binary()).view(pa.large_string()),
                }
            ),
            {},
            ValueError,
            r"holds invalid UTF-8 at row 1$",
        ),
        (
            pa.table(
                {
                    "N": [1, 2],
                    "s": pa.DictionaryArray.from_arrays(
                        pa.array([0, 5], pa.int8()), pa.array(["a"]), safe=False
                    ),
                }
            ),
            {},
            ValueError,
            (
                r"^argument 'nodes': column \"s\" has an offset, view or dictionary index "
                r"outside its buffers at row 1$"
            ),
        ),
        (
            pa.table(
                {
                    "N": [1, 2],
                    "s": pa.DictionaryArray.from_arrays(
                        pa.array([0, -1], pa.int8()), pa.array(["a"]), safe=False
                    ),
                }
            ),
            {},
            ValueError,
            r"outside its buffers at row 1$",
        ),
        (
            pa.table(
                {
                    "N": [1, 2],
                    "s": pa.StringArray.from_buffers(
                        2,
                        pa.py_buffer(np.array([0, 3, 1], np.int32).tobytes()),
                        pa.py_buffer(b"abc"),
                    ),
                }
            ),
            {},
            ValueError,
            r"outside its buffers at row 1$",
        ),
    ],
)
def test_arrow_input_errors(nodes, kwargs, error, message):
    with pytest.raises(error, match=message) as caught:
        write_tables(nodes, **kwargs)
    assert type(caught.value) is error


def test_a_null_anywhere_names_its_row_among_batches():
    batches = [
        pa.record_batch({"N": [1, 2], "x": [1.0, 2.0]}),
        pa.record_batch({"N": [3, 4], "x": [3.0, None]}),
    ]
    with pytest.raises(ValueError, match=r"column \"x\" holds a null at row 3$"):
        write_tables(pa.Table.from_batches(batches))
    # A null that a slice leaves out is no null.
    table = pa.Table.from_batches(batches).slice(0, 3)
    assert write_tables(table)


def test_the_first_bad_column_in_field_order_is_reported():
    nodes = pa.table({"N": [1, 2], "a": [1.0, None], "b": ["x", None], "c": [True, False]})
    fields = [("a", "numeric"), ("b", "string"), ("c", "numeric")]
    with pytest.raises(ValueError, match=r'column "a" holds a null'):
        write_tables(nodes, node_fields=fields)
    with pytest.raises(ValueError, match=r'column "b" holds a null'):
        write_tables(nodes, node_fields=fields[1:])
    with pytest.raises(TypeError, match=r'column "c" must have'):
        write_tables(nodes, node_fields=fields[2:])
    # Column errors of the links come only after the node table's own checks.
    bad_links = pa.table(
        {"A": [1], "B": [None]}, schema=pa.schema([("A", pa.int64()), ("B", pa.int64())])
    )
    with pytest.raises(QuorvaleValidationError, match="reserved"):
        write_tables(pa.table({"N": [1]}), bad_links, node_fields=[("N", "numeric")])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda: _arrow.write(None, None, **TABLES),
            TypeError,
            r"^write\(\) takes at most 1 positional argument \(2 given\)$",
        ),
        (
            lambda: _arrow.write(None, links=None, **TABLES),
            TypeError,
            r"^write\(\) missing required keyword-only argument 'nodes'$",
        ),
        (
            lambda: _arrow.write(None, nodes=None, links=None, colour=1, **TABLES),
            TypeError,
            r"^write\(\) got an unexpected keyword argument 'colour'$",
        ),
        (
            lambda: write_tables([1, 2]),
            TypeError,
            (
                r"^argument 'nodes': expected a table that exports an Arrow stream or array "
                r"\(__arrow_c_stream__ or __arrow_c_array__\), got list$"
            ),
        ),
        (
            lambda: write_tables(pa.array([1, 2])),
            TypeError,
            (
                r"^argument 'nodes': expected a table \(an Arrow struct of columns\), got Arrow "
                r"format \"l\" data$"
            ),
        ),
        (
            lambda: write_tables(pa.table({"N": [1]}), threads=0),
            ValueError,
            r"^argument 'threads': must be at least 1 \(got 0\)$",
        ),
        (
            lambda: write_tables(pa.table({"N": [1]}), threads=-(2**70)),
            ValueError,
            r"^argument 'threads': must be at least 1",
        ),
        (
            lambda: write_tables(pa.table({"N": [1]}), threads="2"),
            TypeError,
            r"^argument 'threads': expected int or None, got str$",
        ),
        (
            lambda: write_tables(pa.table({"N": [1]}), threads=True),
            TypeError,
            r"^argument 'threads': expected int or None, got bool$",
        ),
        (
            lambda: _arrow.write(3, nodes=pa.table({"N": [1]}), links=None, **TABLES),
            TypeError,
            r"^argument 'target': ",
        ),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


class FailingExport:
    def __init__(self, error):
        self.error = error

    def __arrow_c_stream__(self, requested_schema=None):
        raise self.error


class WrongCapsule:
    def __arrow_c_stream__(self, requested_schema=None):
        return pa.table({"N": [1]}).schema.__arrow_c_schema__()


def test_producer_failures_are_reported_not_crashed_on():
    with pytest.raises(KeyError, match="inside"):
        write_tables(FailingExport(KeyError("inside")))
    with pytest.raises(TypeError, match=r"^argument 'nodes': no good$"):
        write_tables(FailingExport(TypeError("no good")))
    with pytest.raises(TypeError, match=r'did not return an "arrow_array_stream" capsule'):
        write_tables(WrongCapsule())

    def failing_batches():
        yield pa.record_batch({"N": [1]})
        raise RuntimeError("the producer broke")

    reader = pa.RecordBatchReader.from_batches(pa.schema([("N", pa.int64())]), failing_batches())
    with pytest.raises(
        ValueError,
        match=r"^argument 'nodes': reading its Arrow stream failed "
        r"\(error \d+\): .*the producer broke",
    ):
        write_tables(reader)
    # A stream can be read once.
    capsule_owner = pa.table({"N": [1]})
    stream = capsule_owner.__arrow_c_stream__()

    class Once:
        def __arrow_c_stream__(self, requested_schema=None):
            return stream

    write_tables(Once())
    with pytest.raises(ValueError, match="consumed already"):
        write_tables(Once())


def test_refused_writes_leave_the_file_alone(tmp_path):
    path = tmp_path / "n.qvn"
    path.write_bytes(b"previous")
    os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
    for nodes in (pa.table({"N": [0]}), pa.table({"N": [1, None]}), pa.table({"x": [1]})):
        with pytest.raises((ValueError, QuorvaleValidationError, QuorvaleParseError)):
            _arrow.write(path, nodes=nodes, links=pa.table({"A": [1], "B": [1]}), **TABLES)
        assert path.read_bytes() == b"previous"


def test_a_huge_thread_count_is_taken_as_the_most_the_module_starts():
    net = network()
    assert arrow_write(net, threads=2**70) == reference(net)


def test_docstring_has_the_signature_and_an_example():
    assert _arrow.write.__doc__.startswith("Write a network from two Arrow tables")
    assert ">>> data = _arrow.write(None, nodes=nodes" in _arrow.write.__doc__
    assert _arrow.write.__text_signature__ == (
        "(target, *, nodes, links, speed_table, capacity_table, banner=None, run_id=None, "
        "zones=None, left_drive=False, node_fields=None, link_fields=None, threads=None)"
    )


class _ArrowArray(ctypes.Structure):
    pass


_ArrowArray._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_ArrowArray))),
    ("dictionary", ctypes.POINTER(_ArrowArray)),
    ("release", ctypes.c_void_p),
    ("private_data", ctypes.c_void_p),
]


class Tampered:
    """Exports a record batch whose Arrow structure `change` has altered."""

    def __init__(self, batch: pa.RecordBatch, change):
        self.capsules = batch.__arrow_c_array__()
        get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
        get_pointer.restype = ctypes.c_void_p
        get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        array = _ArrowArray.from_address(get_pointer(self.capsules[1], b"arrow_array"))
        change(array)

    def __arrow_c_array__(self, requested_schema=None):
        return self.capsules


def set_child(index, name, value):
    return lambda array: setattr(array.children[index].contents, name, value)


@pytest.mark.parametrize(
    "change",
    [
        set_child(1, "length", 2),  # shorter than the batch
        set_child(1, "n_buffers", 1),
        set_child(2, "n_buffers", 2),
        set_child(1, "offset", -1),
        lambda array: setattr(array, "n_children", 2),
        lambda array: setattr(array, "length", -1),
    ],
)
def test_malformed_arrow_structures_are_refused(change):
    batch = pa.record_batch({"N": [1, 2, 3], "x": [1.0, 2.0, 3.0], "s": ["a", "b", "c"]})
    with pytest.raises(
        ValueError, match=r"^argument 'nodes': an Arrow batch does not hold what its schema says"
    ):
        write_tables(Tampered(batch, change))
