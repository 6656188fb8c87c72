"""Writing networks from NumPy arrays, string sequences and field lists; schema validation."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pytest
from conftest import SMALLEST, parts, zero_table
from quorvale._quorvale import (
    FieldDef,
    NetworkSchemaResult,
    QuorvaleParseError,
    QuorvaleValidationError,
    _NetworkCore,
)

EMPTY = {
    "node_ids": np.array([], dtype=np.int32),
    "node_fields": [],
    "node_columns": [],
    "link_a": np.array([], dtype=np.int32),
    "link_b": np.array([], dtype=np.int32),
    "link_fields": [],
    "link_columns": [],
    "speed_table": zero_table(),
    "capacity_table": zero_table(),
}


def test_empty_network_is_the_smallest_file(tmp_path):
    assert _NetworkCore.to_bytes_from_parts(**EMPTY) == SMALLEST
    path = tmp_path / "empty.qvn"
    assert _NetworkCore.write_from_parts(path, **EMPTY) is None
    assert path.read_bytes() == SMALLEST


def test_file_and_bytes_targets_agree(tmp_path):
    data = _NetworkCore.to_bytes_from_parts(**parts())
    path = tmp_path / "n.qvn"
    _NetworkCore.write_from_parts(path=str(path), **parts())
    assert path.read_bytes() == data
    assert _NetworkCore.to_bytes_from_parts(**parts()) == data  # nothing depends on the moment


def test_round_trip_with_header_values():
    ids = np.array([10, 3, 7], dtype=np.int32)
    data = _NetworkCore.to_bytes_from_parts(
        **parts(
            node_ids=ids,
            link_a=np.array([7, 3], dtype=np.int32),
            link_b=np.array([12, 10], dtype=np.int32),
            banner="NET x \0",
            run_id="ID=ID=run7",
            zones=4294967295,
            left_drive=np.bool_(True),
        )
    )
    core = _NetworkCore.from_bytes(data)
    assert (core.banner, core.run_id, core.zones, core.left_drive) == (
        "NET x",
        "run7",
        4294967295,
        True,
    )
    assert b"PAR Zones=4294967295 Nodes=12 Links=2 NodeRecs=3 LeftDrive=1\0" in data
    assert core.node_ids().tolist() == [10, 3, 7]


def test_values_change_only_as_the_encodings_say():
    x = np.array([0.1, -0.0, 1e-11, np.nan, np.inf, 5.000000000001, 3.14159, -2.5])
    ids = np.arange(1, len(x) + 1, dtype=np.int32)
    data = _NetworkCore.to_bytes_from_parts(
        **parts(
            node_ids=ids,
            node_fields=[("x", "numeric"), ("t", "string")],
            node_columns=[x, ["a  ", "\0b\0", " c", "", "é", "x" * 255, "日本", ""]],
        )
    )
    core = _NetworkCore.from_bytes(data)
    back = core.node_numeric_column("x")
    assert back[0] == 0.1 and back[1] == 0.0 and not np.signbit(back[1]) and back[2] == 0.0
    assert np.isnan(back[3]) and back[4] == np.inf and back[5] == 5.0
    assert back[6] == 3.14159 and back[7] == -2.5
    assert core.node_string_column("t") == ["a", "\0b", " c", "", "é", "x" * 255, "日本", ""]
    # A network read back writes the same bytes again.
    assert _NetworkCore.from_bytes(core.to_bytes()).to_bytes() == core.to_bytes()


def test_strided_reversed_and_read_only_arrays():
    ids = np.array([3, 2, 1], dtype=np.int32)
    ids.flags.writeable = False
    column = np.arange(6, dtype=np.float64)[::2]
    speed = np.asfortranarray(np.arange(891, dtype=np.float64).reshape(9, 99) / 10)
    data = _NetworkCore.to_bytes_from_parts(
        **parts(node_ids=ids[::-1], node_columns=[column, ["a", "b", "c"]], speed_table=speed)
    )
    core = _NetworkCore.from_bytes(data)
    assert core.node_ids().tolist() == [1, 2, 3]
    assert core.node_numeric_column("x").tolist() == [0.0, 2.0, 4.0]
    assert np.allclose(core.speed_table(), np.ascontiguousarray(speed))
    assert data == _NetworkCore.to_bytes_from_parts(
        **parts(
            node_ids=np.array([1, 2, 3], dtype=np.int32),
            node_columns=[np.array([0.0, 2.0, 4.0]), ["a", "b", "c"]],
            speed_table=np.ascontiguousarray(speed),
        )
    )


def test_string_sizes_are_derived_when_not_given():
    data = _NetworkCore.to_bytes_from_parts(
        **parts(
            node_fields=[("x", "numeric"), ("label", "string")],
            node_columns=[np.zeros(3), ["seven!!", "", "é"]],
            link_fields=[("speed", "numeric"), ("name", "string")],
            link_columns=[np.zeros(2), ["", ""]],
        )
    )
    core = _NetworkCore.from_bytes(data)
    assert core.node_schema().find("label").max_size == 7
    assert core.link_schema().find("name").max_size == 1


class TextSequence(Sequence):
    def __init__(self, *texts):
        self.texts = texts

    def __len__(self):
        return len(self.texts)

    def __getitem__(self, i):
        return self.texts[i]


@pytest.mark.parametrize(
    "texts",
    [
        ("High Street", "Ring Road"),
        TextSequence("High Street", "Ring Road"),
        np.array(["High Street", "Ring Road"]),
    ],
)
def test_string_columns_take_any_sequence(texts):
    columns = [np.array([50.0, 70.0]), texts]
    assert _NetworkCore.to_bytes_from_parts(
        **parts(link_columns=columns)
    ) == _NetworkCore.to_bytes_from_parts(**parts())


class NotIterable:
    pass


def bad(**overrides):
    return parts(**overrides)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        # Fixed-type arguments first, in parameter order, before any field list is looked at.
        (
            bad(node_ids=np.array([1, 2, 3], dtype=np.int64), node_fields=5),
            TypeError,
            "^argument 'node_ids': ",
        ),
        (bad(node_ids=np.ones((3, 1), dtype=np.int32)), TypeError, "^argument 'node_ids': "),
        (bad(node_ids=[1, 2, 3]), TypeError, "^argument 'node_ids': "),
        (bad(link_b=np.array([2, 3], dtype=np.uint32)), TypeError, "^argument 'link_b': "),
        (
            bad(speed_table=np.zeros((9, 99), dtype=np.float32)),
            TypeError,
            "^argument 'speed_table': ",
        ),
        (bad(capacity_table=np.zeros(891)), TypeError, "^argument 'capacity_table': "),
        (bad(banner=b"NET"), TypeError, "^argument 'banner': "),
        (bad(run_id=1), TypeError, "^argument 'run_id': "),
        (bad(zones=-1), OverflowError, None),
        (bad(zones=2**32), OverflowError, None),
        (bad(zones="1"), TypeError, "^argument 'zones': "),
        (bad(left_drive=1), TypeError, "^argument 'left_drive': "),
        # Then field lists, columns, shapes.
        (
            bad(node_fields=[("x", "numeric"), ["label", "string"]]),
            TypeError,
            r"^fields\[1\] must be FieldDef, \(name, field_type\), or \(name, field_type, max_size\)$",
        ),
        (
            bad(link_fields=[("speed", "numeric", 3)]),
            ValueError,
            "^numeric fields must not declare max_size$",
        ),
        (bad(node_columns=NotIterable()), TypeError, "not iterable"),
        (
            bad(speed_table=np.zeros((99, 9))),
            ValueError,
            r"^speed_table must have shape \(9, 99\) \(got \[99, 9\]\)$",
        ),
        (
            bad(capacity_table=np.zeros((9, 98))),
            ValueError,
            r"^capacity_table must have shape \(9, 99\) \(got \[9, 98\]\)$",
        ),
        (
            bad(node_columns=[np.zeros(3), ["a", "b", "c"], ["d"]]),
            ValueError,
            "^node field count 2 does not match node column count 3$",
        ),
        (
            bad(link_columns=[np.zeros(2)]),
            ValueError,
            "^link field count 2 does not match link column count 1$",
        ),
        (
            bad(node_columns=[[0.0, 1.0, 2.0], ["a", "b", "c"]]),
            TypeError,
            '^node column "x" must be a NumPy float64 array$',
        ),
        (
            bad(node_columns=[np.zeros(3, dtype=np.float32), ["a", "b", "c"]]),
            TypeError,
            '^node column "x" must be a NumPy float64 array$',
        ),
        (
            bad(node_columns=[np.zeros(4), ["a", "b", "c"]]),
            ValueError,
            r'^node column "x" must have shape \(3,\) \(got \[4\]\)$',
        ),
        (
            bad(link_columns=[np.zeros(2), "ab"]),
            TypeError,
            '^link column "name" must be a sequence of Python strings$',
        ),
        (
            bad(link_columns=[np.zeros(2), ["a", 1]]),
            TypeError,
            '^link column "name" must be a sequence of Python strings$',
        ),
        (
            bad(link_columns=[np.zeros(2), ["a", "\ud800"]]),
            TypeError,
            '^link column "name" must be a sequence of Python strings$',
        ),
        (
            bad(link_columns=[np.zeros(2), ["a"]]),
            ValueError,
            r'^link column "name" must contain 2 values \(got 1\)$',
        ),
        (
            bad(link_columns=[np.zeros(2), ["a", "x" * 300]]),
            ValueError,
            '^link column "name" contains values wider than 255 encoded bytes$',
        ),
    ],
)
def test_argument_checks(kwargs, error, message):
    with pytest.raises(error, match=message):
        _NetworkCore.to_bytes_from_parts(**kwargs)


@pytest.mark.parametrize(
    "kwargs, kind, message",
    [
        (
            bad(
                link_columns=[np.zeros(2), ["a", "twelve bytes"]],
                link_fields=[("speed", "numeric"), ("name", "string", 10)],
            ),
            "value_out_of_range",
            'value out of range: string column "name" contains 12 bytes, which exceeds max_size 10',
        ),
        (
            bad(node_fields=[("x", "numeric"), ("x", "string")]),
            "duplicate_field_name",
            'duplicate field name: "x"',
        ),
        (
            bad(node_fields=[("x", "numeric"), ("N", "string")]),
            "reserved_field_name",
            '"N" is a reserved structural field name',
        ),
        (
            bad(node_ids=np.array([1, -5, 0], dtype=np.int32)),
            "invalid_structural_id",
            'invalid structural ID in "N": value -5 must be greater than 0',
        ),
        (
            bad(link_b=np.array([2, 3, 4], dtype=np.int32)),
            "column_length_mismatch",
            'column "B" length mismatch: expected 2 rows, got 3',
        ),
        (
            bad(
                link_a=np.array([0, 1], dtype=np.int32),
                link_b=np.array([2], dtype=np.int32),
                link_columns=[np.zeros(2), ["a", "b"]],
            ),
            "invalid_structural_id",
            'invalid structural ID in "A": value 0 must be greater than 0',
        ),
    ],
)
def test_assembly_checks(kwargs, kind, message):
    with pytest.raises(QuorvaleValidationError) as caught:
        _NetworkCore.to_bytes_from_parts(**kwargs)
    assert (caught.value.kind, caught.value.offset, str(caught.value)) == (kind, None, message)


def test_bad_banner_in_both_entry_points():
    with pytest.raises(QuorvaleParseError) as caught:
        _NetworkCore.to_bytes_from_parts(**parts(banner="net"))
    assert caught.value.kind == "invalid_banner"
    with pytest.raises(QuorvaleParseError):
        _NetworkCore.validate_schema([], [], banner=" NET")


def test_failed_write_leaves_files_alone(tmp_path):
    path = tmp_path / "keep.qvn"
    path.write_bytes(b"precious")
    with pytest.raises(QuorvaleValidationError):
        _NetworkCore.write_from_parts(
            path, **parts(node_fields=[("x", "numeric"), ("x", "string")])
        )
    assert path.read_bytes() == b"precious"
    fresh = tmp_path / "fresh.qvn"
    with pytest.raises(ValueError):
        _NetworkCore.write_from_parts(fresh, **parts(speed_table=np.zeros((9, 98))))
    assert not fresh.exists()


def test_refused_row_leaves_an_existing_file_byte_identical(tmp_path, small_bytes):
    # 130 texts of 255 bytes make a node row of 33411 bytes, past the 15-bit row length.
    path = tmp_path / "keep.qvn"
    path.write_bytes(small_bytes)
    fields = [(f"t{i}", "string", 255) for i in range(130)]
    wide = parts(
        node_ids=np.array([1], dtype=np.int32),
        node_fields=fields,
        node_columns=[["a" * 255]] * len(fields),
        link_a=np.array([], dtype=np.int32),
        link_b=np.array([], dtype=np.int32),
        link_columns=[np.zeros(0), []],
    )
    message = (
        "value out of range: NOD row 0 is 33411 bytes long, which exceeds the maximum of "
        "32767 bytes"
    )
    with pytest.raises(QuorvaleValidationError) as caught:
        _NetworkCore.write_from_parts(path, **wide)
    assert (caught.value.kind, str(caught.value)) == ("value_out_of_range", message)
    assert path.read_bytes() == small_bytes


def test_validate_schema_defaults_and_result():
    result = _NetworkCore.validate_schema([], [])
    assert isinstance(result, NetworkSchemaResult)
    assert (result.banner, result.run_id, result.zones, result.left_drive) == (
        "NET PGM=QUORVALE VER=0.2.1",
        "QUORVALE",
        0,
        False,
    )
    assert repr(result) == "NetworkSchemaResult(node_fields=0, link_fields=0)"


def test_validate_schema_keeps_fields_as_given():
    result = _NetworkCore.validate_schema(
        node_fields=[FieldDef("a", "numeric"), ("a", "string"), ("s", "string", 9)],
        link_fields=iter([("A", "numeric")]),
        banner="NET me\n",
        run_id="r\0",
        zones=3,
        left_drive=True,
    )
    assert repr(result) == "NetworkSchemaResult(node_fields=3, link_fields=1)"
    fields = result.node_schema().fields()
    assert [(f.name, f.field_type, f.max_size) for f in fields] == [
        ("a", "numeric", None),
        ("a", "string", None),
        ("s", "string", 9),
    ]
    assert result.node_schema() is not result.node_schema()
    assert result.link_schema().field_names() == ["A"]
    assert (result.banner, result.run_id, result.zones, result.left_drive) == (
        "NET me",
        "r",
        3,
        True,
    )


def test_validate_schema_argument_order():
    with pytest.raises(TypeError, match="^argument 'left_drive': "):
        _NetworkCore.validate_schema("not a list", [], left_drive=0)
    with pytest.raises(TypeError, match=r"^fields\[0\] must be"):
        _NetworkCore.validate_schema("ab", [])
    with pytest.raises(ValueError, match="^field name must not be empty$"):
        _NetworkCore.validate_schema([], [("", "numeric")])


def test_text_signatures():
    # CPython exposes a docstring that is only a text signature as __text_signature__ and gives
    # None for __doc__.
    tail = "banner=None, run_id=None, zones=None, left_drive=False)"
    assert _NetworkCore.validate_schema.__text_signature__ == f"(node_fields, link_fields, {tail}"
    columns = (
        "node_ids, node_fields, node_columns, link_a, link_b, link_fields, link_columns, "
        "speed_table, capacity_table, "
    )
    assert _NetworkCore.to_bytes_from_parts.__text_signature__ == f"({columns}{tail}"
    assert _NetworkCore.write_from_parts.__text_signature__ == f"(path, {columns}{tail}"
    with pytest.raises(
        TypeError, match=r"^cannot create 'quorvale\._quorvale\.NetworkSchemaResult' instances$"
    ):
        NetworkSchemaResult()
