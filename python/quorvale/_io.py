"""Reading and writing networks: sources, column selection, backends and targets."""

from __future__ import annotations

import difflib
import os
from collections.abc import Iterable, Mapping
from typing import IO, Any, Literal, Union, overload

import numpy.typing as npt
import pandas as pd
import pyarrow as pa

from . import _arrow, _tables
from ._atomic import replace_atomically
from ._header import Header
from ._network import Network, documents_encoding
from ._optional import import_optional
from ._quorvale import FieldDef, NetworkInfoResult

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, IO[bytes]]
Target = Union[str, "os.PathLike[str]", IO[bytes]]

# The seven records before the rows: banner, run id, parameters, two lookup tables, two schemas.
_HEAD_RECORDS = 7
_CHUNK = 1 << 20


def _is_path(source: object) -> bool:
    return isinstance(source, (str, os.PathLike))


def _is_stream(source: object) -> bool:
    return hasattr(source, "read") and not isinstance(source, (bytes, bytearray, memoryview))


def _path(source: Any) -> str:
    return os.fsdecode(os.fspath(source))


def _buffer(source: object) -> Any:
    """A bytes-like source, checked to offer the buffer protocol."""
    try:
        memoryview(source)  # type: ignore[arg-type]  # any object may offer the buffer protocol
    except TypeError:
        raise TypeError(
            "source must be a path, a bytes-like object or a binary file object,"
            f" not {type(source).__name__}"
        ) from None
    return source


def _source(source: object) -> str | Any:
    """A path (str) or a buffer for the engine; a binary file object is read from where it is."""
    if _is_path(source):
        return _path(source)
    if _is_stream(source):
        return _read_up_to(source, -1)  # type: ignore[arg-type]
    return _buffer(source)


def _selection(columns: Iterable[str] | None, table: str, argument: str) -> list[str] | None:
    """The attribute fields to read; the identifier columns always come and may be listed."""
    if columns is None:
        return None
    if isinstance(columns, str):
        raise TypeError(f"{argument} must be a list of column names, not a str")
    names = list(columns)
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"{argument} must hold column names (str), not {type(name).__name__}")
    return [name for name in names if name not in _tables.STRUCTURAL[table]]


def _info_of(source: str | Any) -> NetworkInfoResult:
    if isinstance(source, str):
        return NetworkInfoResult.open(source)
    return NetworkInfoResult.from_bytes(bytes(memoryview(source)))


def _explain_missing_field(
    error: Exception,
    source: str | Any,
    selections: Mapping[str, list[str] | None],
) -> None:
    """Add the available names and the closest match to a field_not_found error, in place."""
    try:
        info = _info_of(source)
    except Exception:  # noqa: BLE001  (the original error is the one to raise)
        return
    schemas = {"node": info.node_schema(), "link": info.link_schema()}
    for table, selected in selections.items():
        available = schemas[table].field_names()
        missing = [name for name in selected or () if name not in available]
        if not missing:
            continue
        close = difflib.get_close_matches(missing[0], available, n=1)
        listed = ", ".join(repr(name) for name in available) if available else "none"
        hint = f"; did you mean {close[0]!r}?" if close else ""
        error.args = (f"{error.args[0]}; the {table} fields are: {listed}{hint}",)
        return


@overload
def read_network(
    source: Source,
    *,
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    backend: Literal["pandas"] = "pandas",
    threads: int | None = None,
) -> Network[pd.DataFrame]: ...


@overload
def read_network(
    source: Source,
    *,
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    backend: Literal["arrow", "polars"],
    threads: int | None = None,
) -> Network[Any]: ...


def read_network(
    source: Source,
    *,
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    backend: _tables.Backend = "pandas",
    threads: int | None = None,
) -> Network[Any]:
    """Read a network file into data frames.

    ``source`` is a path (``str`` or ``os.PathLike``), a bytes-like object holding a network
    file, or a binary file object (read from its current position to its end). The column
    lists select the attribute fields to read (``None``, the default, reads them all; the
    identifier columns ``N``, ``A`` and ``B`` always come and may be listed); a name that is
    not a field raises ``QuorvaleValidationError`` of kind ``field_not_found`` whose message
    lists the fields and the closest match. ``backend`` is ``"pandas"`` (the default),
    ``"arrow"`` (pyarrow Tables) or ``"polars"`` (needs the ``polars`` extra). ``threads``
    caps the threads that decode (``None``: every available core).

    >>> demo_network(4, 3).write("demo.qvn")
    >>> net = read_network("demo.qvn", link_columns=["LENGTH", "SPEED"])
    >>> net.links.head(2)
       A  B  LENGTH  SPEED
    0  1  2   128.2   50.0
    1  2  1   128.2   50.0
    """
    if backend not in _tables.BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(_tables.BACKENDS)}, not {backend!r}")
    if backend == "polars":
        import_optional("polars", "polars")
    data = _source(source)
    selections = {
        "node": _selection(node_columns, "nodes", "node_columns"),
        "link": _selection(link_columns, "links", "link_columns"),
    }
    try:
        result = _arrow.read(data, selections["node"], selections["link"], threads=threads)
    except Exception as error:
        if getattr(error, "kind", None) == "field_not_found":
            _explain_missing_field(error, data, selections)
        raise
    network: Network[Any] = Network(
        _tables.from_arrow(pa.table(result.nodes), backend),
        _tables.from_arrow(pa.table(result.links), backend),
        header=Header(result.banner, result.run_id, result.zones, result.left_drive),
        speed_table=result.speed_table,
        capacity_table=result.capacity_table,
    )
    network._known = {
        "nodes": _tables.field_list(result.node_fields),
        "links": _tables.field_list(result.link_fields),
    }
    return network


def read_info(source: Source) -> NetworkInfoResult:
    """The header, row counts, schemas and lookup tables of a network file, without its rows.

    Only the records before the rows are read, whatever the file's size (a binary file object
    is read from its current position up to the end of those records).

    >>> demo_network(4, 3).write("demo.qvn")
    >>> info = read_info("demo.qvn")
    >>> info.link_row_count, info.link_schema().field_names()
    (34, ['LENGTH', 'SPEED', 'LANES', 'CAPACITY', 'STREET', 'TYPE'])
    """
    if _is_path(source):
        return NetworkInfoResult.open(_path(source))
    if _is_stream(source):
        return NetworkInfoResult.from_bytes(_read_head(source))  # type: ignore[arg-type]
    data = _buffer(source)
    return NetworkInfoResult.from_bytes(
        data if isinstance(data, bytes) else bytes(memoryview(data))
    )


def _read_head(stream: IO[bytes]) -> bytes:
    """The records before the rows, read record by record from a file object.

    A record starts with its length (4 bytes, little-endian, counting itself); reads are
    bounded by what the stream holds, never by that length alone.
    """
    pieces: list[bytes] = []
    for _ in range(_HEAD_RECORDS):
        prefix = _read_up_to(stream, 4)
        pieces.append(prefix)
        if len(prefix) < 4:
            break
        wanted = max(int.from_bytes(prefix, "little") - 4, 0)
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


def _specs(fields: list[FieldDef]) -> list[tuple[str, str] | tuple[str, str, int]]:
    """Field definitions as plain tuples, which every engine build takes."""
    return [
        (f.name, f.field_type) if f.max_size is None else (f.name, f.field_type, f.max_size)
        for f in fields
    ]


def write_to(network: Network[Any], target: Target | None, *, atomic: bool = True) -> bytes | None:
    """Write ``network`` to a path or a binary file object, or return its bytes for None."""
    nodes = network._prepared("nodes")
    links = network._prepared("links")
    header = network.header

    def write(destination: str | None) -> bytes | None:
        result: bytes | None = _arrow.write(
            destination,
            nodes=nodes.table,
            links=links.table,
            speed_table=network.speed_table,
            capacity_table=network.capacity_table,
            banner=header.banner,
            run_id=header.run_id,
            zones=header.zones,
            left_drive=header.left_drive,
            node_fields=_specs(nodes.fields),
            link_fields=_specs(links.fields),
        )
        return result

    if target is None:
        return write(None)
    if not isinstance(target, (str, os.PathLike)):
        data = write(None)
        assert data is not None
        target.write(data)
        return None
    path = _path(target)
    if atomic:
        replace_atomically(path, write)
    else:
        write(path)
    return None


@documents_encoding
def write_network(
    path: Target,
    nodes: Any,
    links: Any,
    *,
    header: Header | Mapping[str, Any] | None = None,
    speed_table: npt.ArrayLike | None = None,
    capacity_table: npt.ArrayLike | None = None,
    atomic: bool = True,
) -> None:
    """Write a network from two tables of any kind.

    ``nodes`` needs the column ``N`` and ``links`` the columns ``A`` and ``B``: integers of any
    dtype that fit int32. Every other column is an attribute, written in table order: numbers
    of any real dtype, or texts (object, string, Arrow-backed, categorical or polars columns).
    A missing value in a text or identifier column raises ``ValueError`` naming the table,
    the column and the first such row (counted from 0). ``header`` is a :class:`Header`, a
    mapping of some of its fields, or None for the defaults; a missing lookup table is all
    zeros. With ``atomic=True`` (the default) the file is written beside ``path`` and moved
    over it only once complete, keeping an existing file's permission bits; ``atomic=False``
    writes in place (for pipes and special files).

    >>> import tempfile, os
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "two.qvn")
    ...     write_network(path, {"N": [1, 2]}, {"A": [1, 2], "B": [2, 1], "NAME": ["Mill Lane"] * 2})
    ...     read_info(path).link_schema().fields()
    [FieldDef(name="NAME", field_type="string", max_size=9)]
    """
    Network(
        nodes, links, header=header, speed_table=speed_table, capacity_table=capacity_table
    ).write(path, atomic=atomic)
