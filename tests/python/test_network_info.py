"""The information-only read: header values, schemas and lookup tables without the rows."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import SMALLEST, assert_follows_kind_table, head, rec
from quorvale._quorvale import (
    NetworkInfoResult,
    QuorvaleIoError,
    QuorvaleParseError,
    _NetworkCore,
)

WIDE_HEAD = {
    "par": b"PAR Zones=12 Nodes=99 Links=20 NodeRecs=10 LeftDrive=1\0",
    "nvr": b"NVR 3\0N\0speed\0name=20\0",
    "lvr": b"LVR 3\0A\0B\0kind=5\0",
}


def test_smallest_network_head():
    info = NetworkInfoResult.from_bytes(SMALLEST)
    assert (info.banner, info.run_id, info.zones, info.left_drive) == (
        "NET PGM=QUORVALE VER=0.2.1",
        "QUORVALE",
        0,
        False,
    )
    assert (info.node_row_count, info.link_row_count) == (0, 0)
    assert info.node_schema().field_count == 0
    assert info.link_schema().field_names() == []
    table = info.speed_table()
    assert table.shape == (9, 99) and table.dtype == np.float64 and not table.any()
    assert info.speed_table() is table
    assert info.capacity_table() is info.capacity_table()


def test_values_schemas_and_repr_come_from_the_head_alone():
    # Row counts are the declared ones; no data record follows at all.
    info = NetworkInfoResult.from_bytes(head(**WIDE_HEAD))
    assert (info.zones, info.left_drive) == (12, True)
    assert repr(info) == (
        "NetworkInfoResult(node_row_count=10, link_row_count=20, node_fields=2, link_fields=1)"
    )
    first, second = info.node_schema(), info.node_schema()
    assert first is not second
    assert [(f.name, f.field_type, f.max_size) for f in first.fields()] == [
        ("speed", "numeric", None),
        ("name", "string", 20),
    ]
    assert second.field_names() == ["speed", "name"]
    assert info.link_schema().find("kind").max_size == 5


def test_head_cut_after_link_schema_reads_but_the_full_read_does_not():
    data = head()
    assert NetworkInfoResult.from_bytes(data).node_row_count == 0
    with pytest.raises(QuorvaleParseError) as caught:
        _NetworkCore.from_bytes(data)
    assert (caught.value.kind, caught.value.offset) == ("unexpected_eof", len(data))


def test_tables_hold_stored_units():
    # Speeds are tenths, capacities whole units; entry [1, 0] is value 99.
    low = bytes([0x63, 0x80, 0x00, 0x01, 0x00, 0x7B, 0x17, 0x83, 0x00])
    high = bytes([0x7B, 0x83, 0x00])
    body = bytes([0x20, 0x80, 0xC0]) + low + high
    spd = b"SPD\0" + bytes([len(body) + 2, 0]) + body
    info = NetworkInfoResult.from_bytes(head(spd=spd))
    table = info.speed_table()
    assert table[1, 0] == pytest.approx(12.3)
    assert table.sum() == pytest.approx(12.3)


def test_path_argument_forms(tmp_path):
    path = tmp_path / "net.qvn"
    path.write_bytes(SMALLEST)
    for arg in (path, str(path)):
        assert NetworkInfoResult.open(arg).banner == "NET PGM=QUORVALE VER=0.2.1"
    assert NetworkInfoResult.open(path=path).run_id == "QUORVALE"

    class Custom:
        def __fspath__(self):
            return str(path)

    assert NetworkInfoResult.open(Custom()).zones == 0
    with pytest.raises(TypeError, match="^argument 'path': "):
        NetworkInfoResult.open(bytes(path))


def test_fspath_exception_other_than_type_error_passes_through():
    class Broken:
        def __fspath__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        NetworkInfoResult.open(Broken())


def test_missing_file_is_an_io_error(tmp_path):
    with pytest.raises(QuorvaleIoError) as caught:
        NetworkInfoResult.open(tmp_path / "missing.qvn")
    error = caught.value
    assert error.kind == "io" and error.offset is None
    assert str(error).startswith("I/O error: ")
    assert not isinstance(error, OSError)


def test_bytes_argument_forms():
    class Sub(bytes):
        pass

    assert NetworkInfoResult.from_bytes(Sub(SMALLEST)).zones == 0
    assert NetworkInfoResult.from_bytes(bytes=SMALLEST).zones == 0
    for wrong in (bytearray(SMALLEST), memoryview(SMALLEST), "NET"):
        with pytest.raises(TypeError, match="^argument 'bytes': "):
            NetworkInfoResult.from_bytes(wrong)


def test_empty_input():
    with pytest.raises(QuorvaleParseError) as caught:
        NetworkInfoResult.from_bytes(b"")
    assert caught.value.kind == "unexpected_eof"
    assert caught.value.offset == 0 and type(caught.value.offset) is int
    assert str(caught.value) == "at byte offset 0: unexpected end of file"


SPD_SHORT = head(spd=b"SPD\0\x0b\x00\x20\x80")
CAP_BAD_HEADER = head(cap=b"CAP\0\x0b\x00\x20\x80\xc1\x7b\x83\x00\x7b\x83\x00")
CAP_OFFSET = 32 + 16 + 43 + 19 + 19  # end of the CAP record


@pytest.mark.parametrize(
    "data, kind, offset, message",
    [
        (
            b"\x02\x00\x00\x00",
            "invalid_record_length",
            0,
            "invalid NET record length: 2 bytes (minimum 4)",
        ),
        (b"\x01\x00", "unexpected_eof", 0, "unexpected end of file"),
        (rec(b"END\0"), "invalid_banner", None, "invalid or missing banner record"),
        (rec(b"NET\n\0") + b"\xff\xff\xff\xff", "unexpected_eof", 13, "unexpected end of file"),
        (SPD_SHORT, "invalid_spdcap", 103, "invalid SPD/CAP table: payload too short for header"),
        (
            CAP_BAD_HEADER,
            "invalid_spdcap",
            CAP_OFFSET,
            (
                "invalid SPD/CAP table: invalid header bytes: [0x20, 0x80, 0xC1], "
                "expected [0x20, 0x80, 0xC0]"
            ),
        ),
        (
            head(cap=b"SPD\0" + b"\x0b\x00\x20\x80\xc0\x7b\x83\x00\x7b\x83\x00"),
            "unexpected_record_tag",
            CAP_OFFSET,
            "unexpected record tag: expected CAP, got [0x53, 0x50, 0x44, 0x00]",
        ),
        (
            head(nvr=b"NVR\0" + b"1\0N\0"),
            "unexpected_record_tag",
            CAP_OFFSET + 12,
            "unexpected record tag: expected NVR, got [0x4E, 0x56, 0x52, 0x00]",
        ),
        (
            head(par=b"PAR Zones=1 Nodes=2 NodeRecs=3\0"),
            "invalid_par",
            None,
            "invalid parameter record (PAR): missing Links",
        ),
        (
            head(run_id=b"ID=\xff\0"),
            "invalid_text_record",
            None,
            "invalid ID record: payload is not valid UTF-8",
        ),
        (
            head(lvr=b"LVR 1\0A\0"),
            "invalid_schema",
            None,
            "invalid LVR schema record: declared 1 fields but expected at least 2 structural fields",
        ),
    ],
)
def test_malformed_heads(data, kind, offset, message):
    with pytest.raises(QuorvaleParseError) as caught:
        NetworkInfoResult.from_bytes(data)
    error = caught.value
    assert (error.kind, error.offset) == (kind, offset)
    assert_follows_kind_table(error)
    prefix = "" if offset is None else f"at byte offset {offset}: "
    assert str(error) == prefix + message
    assert error.args == (prefix + message,)


def test_head_errors_are_the_same_for_a_file(tmp_path):
    path = tmp_path / "bad.qvn"
    path.write_bytes(SPD_SHORT)
    with pytest.raises(QuorvaleParseError) as caught:
        NetworkInfoResult.open(str(path))
    assert (caught.value.kind, caught.value.offset) == ("invalid_spdcap", 103)


def test_no_constructor_and_receiver_check():
    with pytest.raises(
        TypeError, match=r"^cannot create 'quorvale\._quorvale\.NetworkInfoResult' instances$"
    ):
        NetworkInfoResult()
    with pytest.raises(TypeError):
        NetworkInfoResult.node_schema(object())
