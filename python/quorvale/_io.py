"""Reading networks (column selection, backends, the head alone) and writing two tables."""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy.typing as npt
import pandas as pd
import pyarrow as pa

from . import _arrow, _frames
from ._errors import add_context, explain_read, fields_of
from ._header import Header
from ._info import NetworkInfo
from ._network import Network, documents_encoding, keep_read_fields
from ._optional import import_optional
from ._quorvale import NetworkInfoResult
from ._sources import Source, Target, name_of, resolve

if TYPE_CHECKING:
    import polars as pl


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
    return [name for name in dict.fromkeys(names) if name not in _frames.STRUCTURAL[table]]


def _in_order(table: pa.Table, structural: tuple[str, ...], selected: list[str] | None) -> pa.Table:
    """The identifiers first, then the selected fields in the order asked for.

    The reader gives the fields in file order; a selection comes back as a user lists it, as
    pandas, pyarrow and polars give columns.
    """
    if selected is None or table.column_names == [*structural, *selected]:
        return table
    return table.select([*structural, *selected])


def _info_of(source: str | Any) -> NetworkInfoResult:
    """The head of a resolved source (a path or a buffer)."""
    if isinstance(source, str):
        return NetworkInfoResult.open(source)
    return NetworkInfoResult.from_bytes(
        source if isinstance(source, bytes) else bytes(memoryview(source))
    )


def _field_names(source: str | Any) -> dict[str, list[str]] | None:
    """The fields of both tables of a source, or None where its head cannot be read."""
    try:
        return fields_of(_info_of(source))
    except Exception:  # noqa: BLE001  (the error being explained is the one to raise)
        return None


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
    backend: Literal["arrow"],
    threads: int | None = None,
) -> Network[pa.Table]: ...


@overload
def read_network(
    source: Source,
    *,
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    backend: Literal["polars"],
    threads: int | None = None,
) -> Network[pl.DataFrame]: ...


def read_network(
    source: Source,
    *,
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    backend: _frames.Backend = "pandas",
    threads: int | None = None,
) -> Network[Any]:
    """Read a network file into data frames.

    ``source`` is a path (``str`` or ``os.PathLike``), a bytes-like object holding a network
    file, or a binary file object (read from its current position to its end). The column
    lists select the attribute fields to read (``None``, the default, reads them all; the
    identifier columns ``N``, ``A`` and ``B`` always come and may be listed); a name that is
    not a field raises ``QuorvaleValidationError`` of kind ``field_not_found`` whose message
    lists the fields and the closest match. Selected fields come in the order listed, after the
    identifiers. ``backend`` is ``"pandas"`` (the default), ``"arrow"`` (pyarrow Tables) or
    ``"polars"`` (needs the ``polars`` extra). ``threads`` caps the threads that decode
    (``None``: every available core).

    Every error of the reader names the file (a path, or a file object's ``name``); data that
    is not a network file raises ``QuorvaleParseError`` saying so and showing its first bytes,
    and a file that ends too soon gives its size.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> net = read_network("demo.qvn", link_columns=["SPEED", "LENGTH"])
    >>> net.links.head(2)
       A  B  SPEED  LENGTH
    0  1  2   50.0   128.2
    1  2  1   50.0   128.2
    """
    if backend not in _frames.BACKENDS:
        raise ValueError(f"backend must be one of {', '.join(_frames.BACKENDS)}, not {backend!r}")
    if backend == "polars":
        import_optional("polars", "polars")
    data = resolve(source)
    selections = {
        "node": _selection(node_columns, "nodes", "node_columns"),
        "link": _selection(link_columns, "links", "link_columns"),
    }
    try:
        # polars keeps texts as string views: read in that layout, polars takes them as they are.
        result = _arrow.read(
            data,
            selections["node"],
            selections["link"],
            threads=threads,
            text="view" if backend == "polars" else "large",
        )
    except Exception as error:
        if getattr(error, "kind", None) == "field_not_found":
            add_context(error, fields=_field_names(data), selections=selections)
        explain_read(error, data, name_of(source))
        raise
    nodes = _in_order(pa.table(result.nodes), _frames.STRUCTURAL["nodes"], selections["node"])
    links = _in_order(pa.table(result.links), _frames.STRUCTURAL["links"], selections["link"])
    network: Network[Any] = Network(
        _frames.from_arrow(nodes, backend, owned=True),
        _frames.from_arrow(links, backend, owned=True),
        header=Header(result.banner, result.run_id, result.zones, result.left_drive),
        speed_table=result.speed_table,
        capacity_table=result.capacity_table,
    )
    keep_read_fields(network, result.node_fields, result.link_fields)
    return network


def read_info(source: Source) -> NetworkInfo:
    """The header, row counts, fields and lookup tables of a network file, without its rows.

    Only the records before the rows are read, whatever the file's size (a binary file object
    is read from its current position up to the end of those records). The result is a frozen
    :class:`NetworkInfo` whose attributes are named as those of :class:`Network`. Errors name
    the file as :func:`read_network`'s do.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> info = read_info("demo.qvn")
    >>> info.header.run_id, info.link_row_count, [field.name for field in info.link_fields]
    ('DEMO', 34, ['LENGTH', 'SPEED', 'LANES', 'CAPACITY', 'STREET', 'TYPE'])
    """
    data = resolve(source, head_only=True)
    try:
        return NetworkInfo.of(_info_of(data))
    except Exception as error:
        explain_read(error, data, name_of(source))
        raise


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
    threads: int | None = None,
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
    writes in place (for pipes and special files). ``threads`` caps the threads that encode the
    rows (``None``: every core the process may use, as many as the work can take); the bytes are
    the same for any count, and a count below 1 raises ``ValueError``.

    >>> import tempfile, os
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "two.qvn")
    ...     write_network(path, {"N": [1, 2]}, {"A": [1, 2], "B": [2, 1], "NAME": ["Mill Lane"] * 2})
    ...     read_info(path).link_fields
    [FieldDef(name="NAME", field_type="string", max_size=9)]
    """
    Network(
        nodes, links, header=header, speed_table=speed_table, capacity_table=capacity_table
    ).write(path, atomic=atomic, threads=threads)
