"""One table of a network read in record batches: a stream, and a lazy polars scan built on it.

The batches come from the reader that reads whole files, with the same values and errors; an
error in a row is raised when its batch is reached. Memory holds a few batches (and, for a
file, a few buffers of its bytes) whatever the file's size.

    open_links(source, *, columns=None, batch_size=65536, threads=None)
    open_nodes(source, *, columns=None, batch_size=65536, threads=None)
        A TableStream: pyarrow RecordBatches, an Arrow stream, a context manager.
    scan_links(source, *, threads=None) / scan_nodes(source, *, threads=None)
        A polars LazyFrame that decodes only the columns and rows a query needs.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, final

import pyarrow as pa

from . import _arrow
from ._errors import add_context, explain_read
from ._frames import STRUCTURAL
from ._io import _field_names, _selection
from ._optional import import_optional
from ._sources import Source, name_of, resolve

if TYPE_CHECKING:
    import polars as pl

__all__ = ["TableStream", "open_links", "open_nodes", "scan_links", "scan_nodes"]

DEFAULT_BATCH_SIZE = 65536
_SCHEMA = {"nodes": "node", "links": "link"}


@final
class TableStream:
    """One table of a network, read in record batches as they are asked for.

    Made by :func:`open_links` and :func:`open_nodes`. Iterating gives ``pyarrow.RecordBatch``
    objects of at most ``batch_size`` rows, in file order; the object also exports an Arrow
    record-batch stream (``__arrow_c_stream__``), which pyarrow, polars and DuckDB read
    directly. Both take batches from the same place: a batch goes to whichever asks first.
    As a context manager it closes the file on leaving. ``rows_decoded``, ``values_decoded``,
    ``bytes_decoded`` and ``bytes_read`` tell how much of the table it has gone through (a
    batch decoded ahead included).

    >>> demo_network(4, 3).write("demo.qvn")
    >>> with open_links("demo.qvn", columns=["SPEED"], batch_size=20) as stream:
    ...     [batch.num_rows for batch in stream]
    [20, 14]
    """

    def __init__(self, native: Any, data: object, name: str | None) -> None:
        self._native = native
        self._data = data
        self._name = name

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        """The batches not taken yet as an Arrow C stream (a PyCapsule).

        >>> demo_network(4, 3).write("demo.qvn")
        >>> with open_links("demo.qvn") as stream:
        ...     pa.RecordBatchReader.from_stream(stream).read_all().num_rows
        34
        """
        return self._native.__arrow_c_stream__(requested_schema)

    def __arrow_c_schema__(self) -> object:
        """The schema of the batches as an Arrow C schema (a PyCapsule).

        >>> demo_network(4, 3).write("demo.qvn")
        >>> with open_nodes("demo.qvn") as stream:
        ...     pa.schema(stream).names
        ['N', 'X', 'Y', 'CONTROL']
        """
        return self._native.__arrow_c_schema__()

    @property
    def schema(self) -> pa.Schema:
        """The schema of every batch: ``N`` or ``A`` and ``B`` (int32), then the fields.

        >>> demo_network(4, 3).write("demo.qvn")
        >>> with open_links("demo.qvn", columns=["SPEED"]) as stream:
        ...     stream.schema.names
        ['A', 'B', 'SPEED']
        """
        return pa.schema(self._native)

    def read_next_batch(self) -> pa.RecordBatch | None:
        """The next batch, or None after the last; a row's error is raised with its batch.

        >>> demo_network(4, 3).write("demo.qvn")
        >>> with open_links("demo.qvn", batch_size=30) as stream:
        ...     stream.read_next_batch().num_rows
        30
        """
        try:
            table = self._native.read_next_batch()
        except Exception as error:
            explain_read(error, self._data, self._name)
            raise
        if table is None:
            return None
        batch: pa.RecordBatch = pa.RecordBatchReader.from_stream(table).read_next_batch()
        return batch

    def __iter__(self) -> Iterator[pa.RecordBatch]:
        return self

    def __next__(self) -> pa.RecordBatch:
        batch = self.read_next_batch()
        if batch is None:
            raise StopIteration
        return batch

    def read_all(self) -> pa.Table:
        """The batches not taken yet as one pyarrow Table.

        >>> demo_network(4, 3).write("demo.qvn")
        >>> with open_nodes("demo.qvn") as stream:
        ...     stream.read_all().num_rows
        12
        """
        return pa.Table.from_batches(list(self), schema=self.schema)

    def close(self) -> None:
        """Let the file go. Reading on from a stream closed before its end raises ValueError
        (an Arrow consumer gets an error), so that no batch goes missing unnoticed.

        >>> demo_network(4, 3).write("demo.qvn")
        >>> stream = open_links("demo.qvn")
        >>> stream.close()
        >>> stream.read_next_batch()
        Traceback (most recent call last):
        ...
        ValueError: the stream was closed before its last batch
        """
        self._native.close()

    def __enter__(self) -> TableStream:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    @property
    def rows_decoded(self) -> int:
        """Rows of the table walked and decoded so far."""
        return int(self._native.rows_decoded)

    @property
    def values_decoded(self) -> int:
        """Values placed in columns so far, the identifiers included."""
        return int(self._native.values_decoded)

    @property
    def bytes_decoded(self) -> int:
        """Bytes of the table's rows walked so far."""
        return int(self._native.bytes_decoded)

    @property
    def bytes_read(self) -> int:
        """Bytes of the table's rows taken from the file (or buffer) so far."""
        return int(self._native.bytes_read)

    def __repr__(self) -> str:
        return f"TableStream({self._name or 'bytes'}, columns={self.schema.names})"


_Table = Literal["nodes", "links"]


def _open(
    table: _Table,
    data: object,
    name: str | None,
    columns: Iterable[str] | None,
    batch_size: int,
    threads: int | None,
) -> TableStream:
    """A stream over a resolved source (a path or a buffer) whose errors give ``name``."""
    selected = _selection(columns, table, "columns")
    try:
        native = _arrow.open_table(data, table, selected, batch_size=batch_size, threads=threads)
    except Exception as error:
        if getattr(error, "kind", None) == "field_not_found":
            add_context(error, fields=_field_names(data), selections={_SCHEMA[table]: selected})
        explain_read(error, data, name)
        raise
    return TableStream(native, data, name)


def open_links(
    source: Source,
    *,
    columns: Iterable[str] | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    threads: int | None = None,
) -> TableStream:
    """Open the link table of a network file to read it in record batches.

    ``source`` is taken as by :func:`read_network` (a path is read in bounded steps; a
    bytes-like object is copied once; a file object is read to its end first). ``columns``
    selects the link fields as ``link_columns`` does there: ``A`` and ``B`` always come, then
    the fields in the order listed; fields not listed are not decoded. ``batch_size`` is the
    most rows a batch holds. ``threads`` caps the threads that decode (``None``: every
    available core, and the next batch is decoded ahead while one is used; ``1``: on the
    thread that asks, nothing ahead). The head of the file is read at once, so its errors and
    an unknown column name are raised here; an error in a row is raised when its batch is
    reached, with the kind, offset and message a whole read gives. The node rows are passed
    over without being decoded.

    The result iterates ``pyarrow.RecordBatch`` objects and exports an Arrow stream, so
    ``pyarrow.RecordBatchReader.from_stream``, ``polars.DataFrame`` and DuckDB read it; use
    it in a ``with`` block to close the file.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> with open_links("demo.qvn", columns=["SPEED"], batch_size=16) as stream:
    ...     float(sum(batch.column("SPEED").to_numpy().sum() for batch in stream))
    1220.0
    """
    return _open("links", resolve(source), name_of(source), columns, batch_size, threads)


def open_nodes(
    source: Source,
    *,
    columns: Iterable[str] | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    threads: int | None = None,
) -> TableStream:
    """Open the node table of a network file to read it in record batches.

    As :func:`open_links`, for the nodes: ``N``, then the node fields. The stream ends with
    the node record; nothing after it is read.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> with open_nodes("demo.qvn", columns=["X"]) as stream:
    ...     stream.read_all().column_names
    ['N', 'X']
    """
    return _open("nodes", resolve(source), name_of(source), columns, batch_size, threads)


def _scan(table: _Table, source: Source, threads: int | None) -> pl.LazyFrame:
    pl_module: Any = import_optional("polars", "polars")
    plugins: Any = import_optional("polars.io.plugins", "polars")
    data = resolve(source)
    name = name_of(source)
    # The head alone gives the schema; the file is opened again for each collect.
    with _open(table, data, name, None, 1, 1) as probe:
        schema = pl_module.from_arrow(probe.schema.empty_table()).schema
    structural = STRUCTURAL[table]

    def batches(
        with_columns: list[str] | None,
        predicate: Any,
        n_rows: int | None,
        batch_size: int | None,
    ) -> Iterator[Any]:
        size = batch_size or DEFAULT_BATCH_SIZE
        if n_rows is not None:
            if n_rows <= 0:
                return
            size = min(size, n_rows)
        fields = None
        if with_columns is not None:
            fields = [column for column in with_columns if column not in structural]
        remaining = n_rows
        with _open(table, data, name, fields, size, threads) as stream:
            for batch in stream:
                frame = pl_module.from_arrow(batch)
                if with_columns is not None:
                    frame = frame.select(with_columns)
                if remaining is not None:
                    frame = frame.head(remaining)
                    remaining -= frame.height
                if predicate is not None:
                    frame = frame.filter(predicate)
                yield frame
                if remaining == 0:
                    break

    lazy: pl.LazyFrame = plugins.register_io_source(batches, schema=schema)
    return lazy


def scan_links(source: Source, *, threads: int | None = None) -> pl.LazyFrame:
    """The link table of a network file as a polars LazyFrame, decoded as a query needs it.

    Only the columns a query uses are decoded (``select("SPEED")`` decodes one field), a
    ``head(n)`` stops after ``n`` rows, filters are applied to each batch as it comes, and
    batches keep memory bounded whatever the file's size. Each ``collect`` reads the file
    again. ``source`` and ``threads`` are taken as by :func:`open_links`; the file's head is
    read here, so a file that is not a network fails at once. Needs the ``polars`` extra.

    >>> import polars as pl
    >>> demo_network(4, 3).write("demo.qvn")
    >>> scan_links("demo.qvn").filter(pl.col("SPEED") > 40).select("A", "B").head(2).collect()
    shape: (2, 2)
    ┌─────┬─────┐
    │ A   ┆ B   │
    │ --- ┆ --- │
    │ i32 ┆ i32 │
    ╞═════╪═════╡
    │ 1   ┆ 2   │
    │ 2   ┆ 1   │
    └─────┴─────┘
    """
    return _scan("links", source, threads)


def scan_nodes(source: Source, *, threads: int | None = None) -> pl.LazyFrame:
    """The node table of a network file as a polars LazyFrame, decoded as a query needs it.

    As :func:`scan_links`, for the nodes. Needs the ``polars`` extra.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> scan_nodes("demo.qvn").select("N").collect().height
    12
    """
    return _scan("nodes", source, threads)
