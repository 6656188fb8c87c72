"""Where a network comes from and goes to: paths, bytes-like objects and binary file objects.

Every reader of the package turns its ``source`` into what the native readers take through
:func:`resolve`: a path as ``str``, or a buffer.
"""

from __future__ import annotations

import os
from typing import IO, Any, Union

from ._framing import HEAD_RECORDS, PREFIX, record_length

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]
Target = Union[str, "os.PathLike[str]", IO[bytes]]

_CHUNK = 1 << 20


def is_path(source: object) -> bool:
    return isinstance(source, (str, os.PathLike))


def path_of(source: Any) -> str:
    """A path (str or os.PathLike) as ``str``."""
    return os.fsdecode(os.fspath(source))


def name_of(source: object) -> str | None:
    """The name a source's errors give: a path, a file object's ``name``, or None for bytes."""
    if is_path(source):
        return path_of(source)
    name = getattr(source, "name", None)
    return name if isinstance(name, str) and hasattr(source, "read") else None


def resolve(source: object, *, head_only: bool = False) -> str | Any:
    """A path (str) or a buffer for the native readers.

    A binary file object is read from where it is: to its end, or with ``head_only`` only up to
    the end of the records before the rows. Any other object must offer the buffer protocol.
    """
    if is_path(source):
        return path_of(source)
    if hasattr(source, "read") and not isinstance(source, (bytes, bytearray, memoryview)):
        stream: IO[bytes] = source  # type: ignore[assignment]  # anything with read() is taken
        return _read_head(stream) if head_only else _read_up_to(stream, -1)
    try:
        memoryview(source)  # type: ignore[arg-type]  # any object may offer the buffer protocol
    except TypeError:
        raise TypeError(
            "source must be a path, a bytes-like object or a binary file object,"
            f" not {type(source).__name__}"
        ) from None
    return source


def _read_head(stream: IO[bytes]) -> bytes:
    """The records before the rows, read record by record from a file object.

    A record starts with its length (4 bytes, little-endian, counting itself); reads are
    bounded by what the stream holds, never by that length alone.
    """
    pieces: list[bytes] = []
    for _ in range(HEAD_RECORDS):
        prefix = _read_up_to(stream, PREFIX)
        pieces.append(prefix)
        if len(prefix) < PREFIX:
            break
        wanted = max(record_length(prefix) - PREFIX, 0)
        body = _read_up_to(stream, wanted)
        pieces.append(body)
        if len(body) < wanted:
            break
    return b"".join(pieces)


def _read_up_to(stream: IO[bytes], size: int) -> bytes:
    """Up to ``size`` bytes (all that is left for -1), in bounded pieces, from a binary stream."""
    pieces: list[bytes] = []
    while size != 0:
        piece = stream.read(_CHUNK if size < 0 else min(size, _CHUNK))
        if not isinstance(piece, (bytes, bytearray)):
            raise TypeError(
                "source is a file object that reads text; open the file in binary mode ('rb')"
            )
        if not piece:
            break
        pieces.append(bytes(piece))
        size = size - len(piece) if size > 0 else size
    return b"".join(pieces)
