"""The record framing as the package sees it without decoding: where records begin and end.

A network file is a sequence of records, each a 4-byte little-endian length (counting those four
bytes) and a payload. The first payload begins with ``NET`` (the banner); seven records make the
head, then come the node rows (NOD), the link rows (LNK) and END. The package looks at the
framing only to explain a file the core refuses, or to tell that a file is shorter than its
records declare; the core decodes everything else.
"""

from __future__ import annotations

import os

HEAD_RECORDS = 7
PREFIX = 4
BANNER_TAG = b"NET"
# How many of the first bytes a message shows of data that is not a network file.
SHOWN_BYTES = 8
_DATA_RECORDS = ("NOD", "LNK", "END")


def record_length(prefix: bytes) -> int:
    """The length a record's 4-byte prefix declares (counting the prefix itself)."""
    return int.from_bytes(prefix[:PREFIX], "little")


def begins_like_network(first: bytes) -> bool:
    """Whether ``first`` (the first few bytes of some data) may be the start of a network file.

    A network file begins with the length of its banner record, which holds at least ``NET``,
    then ``NET``. Data too short to tell is given the benefit of the doubt, except empty data.

    >>> begins_like_network(b"\\x20\\x00\\x00\\x00NET PGM"), begins_like_network(b"\\x89PNG\\r\\n")
    (True, False)
    >>> begins_like_network(b""), begins_like_network(b"\\x20\\x00")
    (False, True)
    """
    if not first:
        return False
    if len(first) >= PREFIX and record_length(first) < PREFIX + len(BANNER_TAG):
        return False
    tag = first[PREFIX : PREFIX + len(BANNER_TAG)]
    return tag == BANNER_TAG[: len(tag)]


def first_bytes(data: object, count: int = SHOWN_BYTES) -> bytes:
    """The first ``count`` bytes of a path's file or of a buffer (empty where unreadable)."""
    if isinstance(data, str):
        try:
            with open(data, "rb") as stream:
                return stream.read(count)
        except OSError:
            return b""
    return bytes(memoryview(data).cast("B")[:count])  # type: ignore[arg-type]


def size_of(data: object) -> int | None:
    """The size in bytes of a path's file or of a buffer (None where unknown)."""
    if isinstance(data, str):
        try:
            return os.stat(data).st_size
        except OSError:
            return None
    return memoryview(data).nbytes  # type: ignore[arg-type]


def shortfall(path: str, node_rows: int, link_rows: int) -> str | None:
    """Why the file at ``path`` cannot hold the rows its head declares, or None where it can.

    Only the framing is read: the seven head records, then the NOD, LNK and END records must
    each fit in the file, and a data record must hold at least one byte per row it declares.
    """
    size = os.stat(path).st_size
    offset = 0
    expected = {"NOD": node_rows, "LNK": link_rows, "END": 0}
    with open(path, "rb") as stream:
        for index in range(HEAD_RECORDS + len(_DATA_RECORDS)):
            name = _DATA_RECORDS[index - HEAD_RECORDS] if index >= HEAD_RECORDS else None
            stream.seek(offset)
            prefix = stream.read(PREFIX)
            if len(prefix) < PREFIX:
                what = f"the {name} record" if name else "its head"
                return f"it has {size} bytes and ends before {what} (at byte {offset})"
            length = record_length(prefix)
            if name is not None:
                rows = expected[name]
                body = length - PREFIX - 4  # after the prefix and the 4-byte tag
                if offset + length > size:
                    return (
                        f"it has {size} bytes, but its {name} record{_rows(rows, name)}"
                        f" ends at byte {offset + length}"
                    )
                if body < rows:
                    return (
                        f"its {name} record holds {max(body, 0)} bytes of rows, too few for"
                        f" the{_rows(rows, name)[2:-1]} its head declares"
                    )
            offset += max(length, PREFIX)
    return None


def _rows(count: int, record: str) -> str:
    """`` (N node rows)`` for a data record, nothing for END."""
    kind = {"NOD": "node", "LNK": "link"}.get(record)
    return f" ({count} {kind} rows)" if kind else ""
