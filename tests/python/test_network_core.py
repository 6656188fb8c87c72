"""A network read whole: accessors that copy, the one-time snapshot, writing back."""

from __future__ import annotations

import gc

import numpy as np
import pytest
from conftest import SMALLEST, network, parts
from quorvale._quorvale import (
    FieldDef,
    QuorvaleIoError,
    QuorvaleValidationError,
    TableSchema,
    _CoreSnapshot,
    _NetworkCore,
)

CONSUMED = "_NetworkCore has already been consumed"
IN_USE = (
    "_NetworkCore is in use by another call (such as write or to_bytes on another thread); "
    "take_snapshot cannot consume it now"
)


@pytest.fixture
def core(small_bytes):
    return _NetworkCore.from_bytes(small_bytes)


def test_header_values_counts_and_repr(core):
    assert (core.banner, core.run_id, core.zones, core.left_drive) == (
        "NET PGM=QUORVALE VER=0.2.1",
        "QUORVALE",
        0,
        False,
    )
    assert (core.node_row_count, core.link_row_count) == (3, 2)
    assert repr(core) == "_NetworkCore(node_row_count=3, link_row_count=2)"
    schema = core.node_schema()
    assert isinstance(schema, TableSchema)
    # A string field read from a file always has its size; a derived one is the longest text.
    assert [(f.name, f.field_type, f.max_size) for f in schema.fields()] == [
        ("x", "numeric", None),
        ("label", "string", 5),
    ]
    assert core.link_schema().find("name").max_size == 20


def test_accessors_return_fresh_copies(core):
    first = core.node_ids()
    second = core.node_ids()
    assert first is not second
    assert first.dtype == np.int32 and first.tolist() == [1, 2, 3]
    first[0] = 99
    assert second[0] == 1 and core.node_ids()[0] == 1
    assert core.link_a().tolist() == [1, 2] and core.link_b().tolist() == [2, 3]
    assert core.node_numeric_column("x").tolist() == [0.5, 2.0, -3.25]
    labels = core.node_string_column("label")
    assert labels == ["one", "", "three"]
    labels.append("x")
    assert core.node_string_column(name="label") == ["one", "", "three"]
    assert core.link_numeric_column("speed").tolist() == [50.0, 70.0]
    assert core.link_string_column("name") == ["High Street", "Ring Road"]


def test_result_arrays_own_nothing_and_outlive_their_source(core):
    array = core.node_numeric_column("x")
    assert array.flags.writeable and not array.flags.owndata
    assert array.base is not None and not isinstance(array.base, np.ndarray)
    del core
    array[1] = 4.0
    assert array.tolist() == [0.5, 4.0, -3.25]


@pytest.mark.parametrize(
    "method, name, kind, message",
    [
        (
            "node_numeric_column",
            "label",
            "field_type_mismatch",
            'field "label" type mismatch: expected numeric, got string',
        ),
        (
            "node_string_column",
            "x",
            "field_type_mismatch",
            'field "x" type mismatch: expected string, got numeric',
        ),
        ("node_numeric_column", "N", "field_not_found", 'field "N" not found in schema'),
        ("link_string_column", "A", "field_not_found", 'field "A" not found in schema'),
        ("link_numeric_column", "nope", "field_not_found", 'field "nope" not found in schema'),
    ],
)
def test_column_lookup_errors(core, method, name, kind, message):
    with pytest.raises(QuorvaleValidationError) as caught:
        getattr(core, method)(name)
    assert (caught.value.kind, caught.value.offset, str(caught.value)) == (kind, None, message)


def test_tables(small_bytes):
    speed = np.zeros((9, 99))
    speed[1, 0] = 12.3
    speed[8, 98] = 7000.0
    capacity = np.zeros((9, 99))
    capacity[0, 5] = 2.5
    from quorvale._quorvale import _NetworkCore as Core

    core = Core.from_bytes(
        Core.to_bytes_from_parts(**parts(speed_table=speed, capacity_table=capacity))
    )
    table = core.speed_table()
    assert table.shape == (9, 99) and table.dtype == np.float64 and table.flags.c_contiguous
    assert table[1, 0] == pytest.approx(12.3) and table[8, 98] == 6553.5
    assert core.capacity_table()[0, 5] == 3.0
    assert core.speed_table() is not table


def test_empty_network_gives_empty_arrays():
    core = _NetworkCore.from_bytes(SMALLEST)
    for array in (core.node_ids(), core.link_a(), core.link_b()):
        assert array.shape == (0,) and array.dtype == np.int32
    assert core.node_schema().field_count == 0
    snapshot = core.take_snapshot()
    assert snapshot.node_fields() == [] and snapshot.node_columns() == []
    assert snapshot.link_a().shape == (0,)


def test_zero_rows_with_fields():
    data = network(nvr=b"NVR 3\0N\0x\0s=4\0")
    core = _NetworkCore.from_bytes(data)
    assert core.node_numeric_column("x").shape == (0,)
    assert core.node_numeric_column("x").dtype == np.float64
    assert core.node_string_column("s") == []


def test_snapshot_hands_out_stored_objects(core):
    snapshot = core.take_snapshot()
    assert isinstance(snapshot, _CoreSnapshot)
    assert (snapshot.banner, snapshot.run_id, snapshot.zones, snapshot.left_drive) == (
        "NET PGM=QUORVALE VER=0.2.1",
        "QUORVALE",
        0,
        False,
    )
    assert snapshot.node_ids() is snapshot.node_ids()
    assert snapshot.speed_table() is snapshot.speed_table()
    fields = snapshot.node_fields()
    assert fields is not snapshot.node_fields() and fields[0] is not snapshot.node_fields()[0]
    assert [f.name for f in fields] == ["x", "label"] and isinstance(fields[0], FieldDef)
    columns = snapshot.node_columns()
    assert columns is not snapshot.node_columns()
    assert columns[0] is snapshot.node_columns()[0]
    assert columns[0].tolist() == [0.5, 2.0, -3.25] and columns[1] == ["one", "", "three"]
    # A change to a stored object is seen by later calls.
    columns[1].append("four")
    assert snapshot.node_columns()[1][-1] == "four"
    ids = snapshot.node_ids()
    assert ids.flags.writeable and not ids.flags.owndata
    assert [f.name for f in snapshot.link_fields()] == ["speed", "name"]
    assert snapshot.link_columns()[1] == ["High Street", "Ring Road"]
    assert snapshot.link_b().tolist() == [2, 3]
    del snapshot
    assert ids.tolist() == [1, 2, 3]


def test_repeated_and_near_equal_texts_read_back_exactly():
    # Equal texts may share one str; near-equal ones must never be mixed up.
    variety = [
        "",
        "a",
        "b",
        "ab",
        "ba",
        "Zürich",
        "Zurich",
        "x" * 32,
        "x" * 31 + "y",
        "y" + "x" * 31,
        "x" * 15 + "y" + "x" * 16,
        "long " * 10 + "!",
        "long " * 10 + "?",
    ]
    texts = [f"zone {i % 3000}" for i in range(12000)] + variety * 50
    rows = len(texts)
    core = _NetworkCore.from_bytes(
        _NetworkCore.to_bytes_from_parts(
            **parts(
                link_a=np.ones(rows, dtype=np.int32),
                link_b=np.ones(rows, dtype=np.int32),
                link_fields=[("name", "string")],
                link_columns=[texts],
            )
        )
    )
    assert core.link_string_column("name") == texts
    assert core.take_snapshot().link_columns()[0] == texts


def test_consumed_state(core, tmp_path):
    core.take_snapshot()
    assert repr(core) == "_NetworkCore(consumed=True)"
    for call in (
        lambda: core.banner,
        lambda: core.node_row_count,
        core.node_ids,
        core.node_schema,
        core.to_bytes,
        lambda: bytes(core),
        lambda: core.write(tmp_path / "x.qvn"),
        core.take_snapshot,
        lambda: core.node_numeric_column("x"),
    ):
        with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
            call()
    assert not (tmp_path / "x.qvn").exists()
    # A wrongly typed argument is reported before the state.
    with pytest.raises(TypeError, match="^argument 'name': "):
        core.node_numeric_column(5)


def test_snapshot_is_refused_while_the_object_is_in_use(core, tmp_path):
    # write holds the object from before its path is converted, so a snapshot taken from inside
    # __fspath__ meets it in use.
    refused = []

    class SnapshotOnConvert:
        def __fspath__(self):
            try:
                core.take_snapshot()
            except RuntimeError as error:
                refused.append(str(error))
            return str(tmp_path / "x.qvn")

    core.write(SnapshotOnConvert())
    assert refused == [IN_USE]
    assert (tmp_path / "x.qvn").read_bytes() == core.to_bytes()
    assert core.take_snapshot().node_ids().tolist() == [1, 2, 3]


def test_snapshot_in_a_reference_cycle_is_collected(core):
    snapshot = core.take_snapshot()
    snapshot.node_columns()[1].append(snapshot)
    assert gc.is_tracked(snapshot)
    del snapshot
    gc.collect()
    assert not [o for o in gc.get_objects() if type(o) is _CoreSnapshot]


def test_write_back_reproduces_the_file(core, small_bytes, tmp_path):
    assert core.to_bytes() == small_bytes
    assert bytes(core) == small_bytes
    path = tmp_path / "copy.qvn"
    assert core.write(path=path) is None
    assert path.read_bytes() == small_bytes
    path.write_bytes(b"old contents that are longer than nothing")
    core.write(str(path))
    assert path.read_bytes() == small_bytes
    # Still live after writing.
    assert core.node_row_count == 3


def test_read_row_that_cannot_be_written_again_leaves_the_target_alone(tmp_path, small_bytes):
    # Node row 0 declares the longest body, 32767 bytes: its identifier, 127 texts of 255 bytes
    # and a 128th text that starts inside the row and runs 130 bytes past its end.  The text is
    # read whole, and its last 130 bytes are also 65 more rows of identifier 1.  Written again,
    # row 0 takes 32897 bytes, more than a row can declare.
    last = b"a" * 125 + b"\x01\x01" * 65
    row = b"\xff\xff\x01" + (b"\xff\xff" + b"b" * 255) * 127 + b"\xff\xff" + last
    data = network(
        row,
        par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=66\0",
        nvr=b"NVR 129\0N\0" + b"".join(b"t%d=255\0" % i for i in range(128)),
    )
    core = _NetworkCore.from_bytes(data)
    assert core.node_row_count == 66
    assert core.node_string_column("t127")[0] == last.decode()

    path = tmp_path / "keep.qvn"
    path.write_bytes(small_bytes)
    with pytest.raises(QuorvaleValidationError) as caught:
        core.write(path)
    assert caught.value.kind == "value_out_of_range"
    assert str(caught.value) == (
        "value out of range: NOD row 0 is 32897 bytes long, which exceeds the maximum of "
        "32767 bytes"
    )
    assert path.read_bytes() == small_bytes


def test_write_to_missing_directory(core, tmp_path):
    with pytest.raises(QuorvaleIoError) as caught:
        core.write(tmp_path / "missing" / "x.qvn")
    assert caught.value.kind == "io" and caught.value.offset is None
    assert not (tmp_path / "missing").exists()


@pytest.mark.parametrize(
    "method, signature",
    [
        (_NetworkCore.node_numeric_column, "($self, name, /)"),
        (_NetworkCore.__bytes__, "($self)"),
        (_NetworkCore.take_snapshot, "($self, /)"),
        (_NetworkCore.open_fields, "(path, node_fields, link_fields, /)"),
        (_CoreSnapshot.node_columns, "($self, /)"),
    ],
)
def test_method_docstrings_are_text_signatures(method, signature):
    # Python takes a docstring that is only a text signature apart: nothing is left for __doc__.
    assert method.__text_signature__ == signature
    assert method.__doc__ is None


def test_no_constructors_and_receiver_check():
    with pytest.raises(
        TypeError, match=r"^cannot create 'quorvale\._quorvale\._NetworkCore' instances$"
    ):
        _NetworkCore()
    with pytest.raises(
        TypeError, match=r"^cannot create 'quorvale\._quorvale\._CoreSnapshot' instances$"
    ):
        _CoreSnapshot()
    with pytest.raises(TypeError):
        _NetworkCore.node_ids(object())
