"""Shared builders: framed records by hand, and small networks written through the module."""

from __future__ import annotations

import re
import struct
from pathlib import Path

import numpy as np
import pytest

DEFAULT_BANNER = "NET PGM=QUORVALE VER=0.2.1"
ZERO_TABLE_PAYLOAD_BODY = bytes([0x0B, 0x00, 0x20, 0x80, 0xC0, 0x7B, 0x83, 0x00, 0x7B, 0x83, 0x00])


def rec(payload: bytes) -> bytes:
    """Frame a payload: 32-bit little-endian length counting itself, then the payload."""
    return struct.pack("<I", len(payload) + 4) + payload


def head(
    *,
    banner: bytes = DEFAULT_BANNER.encode() + b"\n\0",
    run_id: bytes = b"ID=QUORVALE\0",
    par: bytes = b"PAR Zones=0 Nodes=0 Links=0 NodeRecs=0\0",
    spd: bytes = b"SPD\0" + ZERO_TABLE_PAYLOAD_BODY,
    cap: bytes = b"CAP\0" + ZERO_TABLE_PAYLOAD_BODY,
    nvr: bytes = b"NVR 1\0N\0",
    lvr: bytes = b"LVR 2\0A\0B\0",
) -> bytes:
    """The seven records that open every network file, from raw payloads."""
    return b"".join(rec(p) for p in (banner, run_id, par, spd, cap, nvr, lvr))


def network(nod_body: bytes = b"", lnk_body: bytes = b"", **head_payloads) -> bytes:
    return (
        head(**head_payloads) + rec(b"NOD\0" + nod_body) + rec(b"LNK\0" + lnk_body) + rec(b"END\0")
    )


SMALLEST = network()


def _read_error_kinds() -> dict[str, tuple[str, str]]:
    """The core's table of error kinds: kind name -> (exception class name, offset rule)."""
    table = Path(__file__).parents[2] / "src" / "core" / "model" / "error_kinds.inc"
    classes = {
        "io": "QuorvaleIoError",
        "parse": "QuorvaleParseError",
        "validation": "QuorvaleValidationError",
    }
    rows = re.findall(
        r"^QUORVALE_ERROR_KIND\((\w+), (\w+), (\w+)\)$", table.read_text(), re.MULTILINE
    )
    return {kind: (classes[python_class], offset) for kind, python_class, offset in rows}


# Every kind in its order, with its class and whether a read attaches an offset to it.
ERROR_KINDS = _read_error_kinds()


def assert_follows_kind_table(error: BaseException) -> None:
    """An exception from a core error has the class of its kind, and an offset where it may."""
    assert error.kind in ERROR_KINDS, error.kind  # type: ignore[attr-defined]
    class_name, offset = ERROR_KINDS[error.kind]  # type: ignore[attr-defined]
    assert type(error).__name__ == class_name
    if offset == "never":
        assert error.offset is None  # type: ignore[attr-defined]


def zero_table() -> np.ndarray:
    return np.zeros((9, 99), dtype=np.float64)


def parts(**overrides):
    """Keyword arguments of to_bytes_from_parts for a small network with fields on both tables."""
    args = {
        "node_ids": np.array([1, 2, 3], dtype=np.int32),
        "node_fields": [("x", "numeric"), ("label", "string")],
        "node_columns": [np.array([0.5, 2.0, -3.25]), ["one", "", "three"]],
        "link_a": np.array([1, 2], dtype=np.int32),
        "link_b": np.array([2, 3], dtype=np.int32),
        "link_fields": [("speed", "numeric"), ("name", "string", 20)],
        "link_columns": [np.array([50.0, 70.0]), ["High Street", "Ring Road"]],
        "speed_table": zero_table(),
        "capacity_table": zero_table(),
    }
    args.update(overrides)
    return args


@pytest.fixture
def small_bytes() -> bytes:
    from quorvale._quorvale import _NetworkCore

    return _NetworkCore.to_bytes_from_parts(**parts())


@pytest.fixture
def small_file(tmp_path, small_bytes):
    path = tmp_path / "small.qvn"
    path.write_bytes(small_bytes)
    return path
