"""Reading whole networks, with and without a field selection."""

from __future__ import annotations

import pytest
from conftest import SMALLEST, assert_follows_kind_table, network, parts
from quorvale._quorvale import (
    QuorvaleIoError,
    QuorvaleParseError,
    QuorvaleValidationError,
    _NetworkCore,
)

# Nodes 1..3 with fields speed (numeric) then name (string 8); the rows hold 5, "ab".
SPEED_NAME = {
    "par": b"PAR Zones=0 Nodes=3 Links=0 NodeRecs=3\0",
    "nvr": b"NVR 3\0N\0speed\0name=8\0",
}
ROWS = bytes(
    [
        0x05,
        0x01,
        0x05,
        0xC2,
        0x61,
        0x62,  # 1, 5, "ab"
        0x02,
        0x02,
        0x07,  # 2, 7, name absent
        0x01,
        0x03,
    ]
)  # 3, both absent


def test_open_and_from_bytes_agree(tmp_path, small_bytes):
    path = tmp_path / "n.qvn"
    path.write_bytes(small_bytes)
    for core in (
        _NetworkCore.open(path),
        _NetworkCore.open(path=str(path)),
        _NetworkCore.from_bytes(small_bytes),
        _NetworkCore.from_bytes(bytes=small_bytes),
    ):
        assert core.to_bytes() == small_bytes


def test_field_selection_keeps_file_order():
    data = network(ROWS, **SPEED_NAME)
    core = _NetworkCore.from_bytes_fields(data, ["name", "speed"], [])
    assert [(f.name) for f in core.node_schema().fields()] == ["speed", "name"]
    assert core.node_numeric_column("speed").tolist() == [5.0, 7.0, 0.0]
    assert core.node_string_column("name") == ["ab", "", ""]

    only = _NetworkCore.from_bytes_fields(data, node_fields=("name",), link_fields=[])
    assert only.node_schema().field_names() == ["name"]
    with pytest.raises(QuorvaleValidationError, match='^field "speed" not found in schema$'):
        only.node_numeric_column("speed")

    bare = _NetworkCore.from_bytes_fields(data, [], [])
    assert bare.node_schema().field_count == 0 and bare.node_ids().tolist() == [1, 2, 3]


def test_open_fields_from_a_file(tmp_path, small_bytes):
    path = tmp_path / "n.qvn"
    path.write_bytes(small_bytes)
    core = _NetworkCore.open_fields(path, ["label"], ("speed",))
    assert core.node_string_column("label") == ["one", "", "three"]
    assert core.link_schema().field_names() == ["speed"]


def test_unknown_or_structural_names_fail_before_the_rows():
    damaged = network(b"\x7f", **SPEED_NAME)  # the NOD body is cut short
    for node_names, link_names, missing in (
        (["N"], ["nope"], "N"),
        (["speed"], ["A"], "A"),
        (["speed", "bogus"], [], "bogus"),
    ):
        with pytest.raises(QuorvaleValidationError) as caught:
            _NetworkCore.from_bytes_fields(damaged, node_names, link_names)
        assert (caught.value.kind, caught.value.offset) == ("field_not_found", None)
        assert str(caught.value) == f'field "{missing}" not found in schema'


@pytest.mark.parametrize(
    "wrong, param",
    [
        (("speed", []), "node_fields"),
        (([], "speed"), "link_fields"),
        (({"speed"}, []), "node_fields"),
        ((iter(["speed"]), []), "node_fields"),
        (([1], []), "node_fields"),
        ((None, []), "node_fields"),
    ],
)
def test_name_lists_must_be_sequences_of_str(wrong, param):
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        _NetworkCore.from_bytes_fields(SMALLEST, *wrong)


def test_arguments_are_converted_before_any_file_is_opened(tmp_path):
    with pytest.raises(TypeError, match="^argument 'link_fields': "):
        _NetworkCore.open_fields(tmp_path / "missing.qvn", [], "x")
    with pytest.raises(QuorvaleIoError) as caught:
        _NetworkCore.open(tmp_path / "missing.qvn")
    assert caught.value.offset is None
    with pytest.raises(TypeError, match="^argument 'path': "):
        _NetworkCore.open(b"/tmp/x")
    with pytest.raises(TypeError, match="^argument 'bytes': "):
        _NetworkCore.from_bytes(bytearray(SMALLEST))
    with pytest.raises(TypeError):
        _NetworkCore.open_fields(tmp_path / "x", [])  # link_fields missing


@pytest.mark.parametrize(
    "data, kind, offset",
    [
        (b"", "unexpected_eof", 0),
        (
            network(bytes([0x01, 0x01]), par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=2\0"),
            "row_count_mismatch",
            None,
        ),
        (network(bytes([0x05, 0x01])), "unexpected_eof", 165),  # row runs past the NOD record
        (SMALLEST[:-8] + bytes([8, 0, 0, 0]) + b"ENX\0", "unexpected_record_tag", 179),
        (SMALLEST[:-16] + SMALLEST[-24:-16] + SMALLEST[-16:], "unexpected_record_tag", 171),
    ],
)
def test_malformed_data_records(data, kind, offset):
    with pytest.raises(QuorvaleParseError) as caught:
        _NetworkCore.from_bytes(data)
    assert (caught.value.kind, caught.value.offset) == (kind, offset)
    assert_follows_kind_table(caught.value)


def test_trailing_bytes_are_ignored():
    core = _NetworkCore.from_bytes(SMALLEST + b"\xff" * 10)
    assert core.to_bytes() == SMALLEST


def test_row_count_mismatch_message():
    data = network(bytes([0x01, 0x01]) * 9, par=b"PAR Zones=0 Nodes=1 Links=0 NodeRecs=10\0")
    with pytest.raises(QuorvaleParseError, match="^NOD row count mismatch: expected 10, got 9$"):
        _NetworkCore.from_bytes(data)


def test_parts_fixture_reads_back():
    data = _NetworkCore.to_bytes_from_parts(**parts())
    assert _NetworkCore.from_bytes(data).link_row_count == 2
