"""Data frames of every backend: what each backend is, conversions, column checks, node numbers.

A network keeps its tables as data frames of one backend: pandas, pyarrow or polars. Every
module that takes a user's table goes through here, so that a table is converted, a missing
column is reported and a node number is checked in one way, with one message. Messages name the
table (``nodes`` or ``links``), the column and the first offending row (rows count from 0).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from ._optional import import_optional

Backend = Literal["pandas", "arrow", "polars"]
STRUCTURAL: dict[str, tuple[str, ...]] = {"nodes": ("N",), "links": ("A", "B")}
# What a file can hold as a node number (N, A, B): a positive signed 32-bit integer.
NODE_NUMBER_RANGE = (1, 2**31 - 1)
NODE_NUMBER_RULE = "a whole number from 1 to 2147483647"


def _is_polars_frame(frame: object) -> bool:
    """True for a polars DataFrame, without importing polars."""
    kind = type(frame)
    return kind.__module__.split(".")[0] == "polars" and kind.__name__ == "DataFrame"


def _pandas_from_arrow(table: pa.Table) -> pd.DataFrame:
    # Not split_blocks: its zero-copy columns are read-only, and users edit these frames in place.
    frame: pd.DataFrame = table.to_pandas()
    return frame


class _Taken:
    """The memory of one Arrow buffer as NumPy sees it, writable; the array made from it keeps
    this object, and so the buffer, alive."""

    def __init__(self, buffer: pa.Buffer, dtype: np.dtype[Any], count: int, start: int) -> None:
        self.buffer = buffer
        self.__array_interface__ = {
            "data": (buffer.address + start * dtype.itemsize, False),
            "shape": (count,),
            "typestr": dtype.str,
            "version": 3,
        }


def _numpy_taken(column: pa.ChunkedArray) -> npt.NDArray[Any] | None:
    """The values of a numeric column of one chunk and no missing value as a writable NumPy
    array over its Arrow buffer, or None where that cannot be done without a copy.

    pyarrow marks every buffer it imports immutable; the table's buffers are used by nothing
    else (see pandas_taking), so the frame may change them in place as it changes its own.
    """
    kind = column.type
    if column.num_chunks != 1 or column.null_count:
        return None
    if not (pa.types.is_integer(kind) or pa.types.is_floating(kind)):
        return None
    chunk = column.chunk(0)
    data = chunk.buffers()[1]
    if data is None:
        return None
    dtype = np.dtype(kind.to_pandas_dtype())
    return np.asarray(_Taken(data, dtype, len(chunk), chunk.offset))


def _arrow_string_array(column: pa.ChunkedArray) -> Any:
    """A ``string[pyarrow]`` array over the bytes of a text column."""
    try:
        return pd.arrays.ArrowStringArray(column)
    except (TypeError, ValueError):
        # pandas before 2.2 takes 32-bit offsets only.
        return pd.arrays.ArrowStringArray(column.cast(pa.string()))


def pandas_taking(
    table: pa.Table, more: Mapping[str, Any] | None = None, *, arrow_strings: bool = False
) -> pd.DataFrame:
    """A pandas frame of a table whose buffers nothing else uses, such as one just read.

    The numeric columns become pandas columns as they are, without a copy (the frame then owns
    the memory and may change it in place, which is why no table of a user's is taken so): the
    frame costs no more than the table. Texts are converted as ``to_pandas`` converts them (to
    the ``str`` dtype of pandas 3, Arrow-backed without a copy of the bytes, or to Python
    objects under pandas 2), so the dtypes are those of ``table.to_pandas()``; with
    ``arrow_strings`` they become ``string[pyarrow]`` columns over the same bytes instead, the
    dtype Dask turns texts into by default, without a Python object per text under pandas 2.
    ``more`` adds columns of the same length after the table's, in the same step.

    >>> pandas_taking(pa.table({"N": pa.array([1, 2], pa.int32()), "S": ["a", "b"]})).dtypes.N
    dtype('int32')
    """
    columns: dict[str, Any] = {}
    for name, column in zip(table.column_names, table.columns, strict=True):
        values = _numpy_taken(column)
        if values is not None:
            columns[name] = values
        elif arrow_strings and (
            pa.types.is_string(column.type) or pa.types.is_large_string(column.type)
        ):
            columns[name] = _arrow_string_array(column)
        else:
            columns[name] = column.to_pandas()
    if more:
        columns.update(more)
    return pd.DataFrame(columns, copy=False)


@dataclass(frozen=True)
class _Kind:
    """One backend: how to recognise its frames and convert them to and from Arrow and pandas."""

    is_frame: Callable[[object], bool]
    from_arrow: Callable[[pa.Table], Any]
    to_arrow: Callable[[Any, str], pa.Table]
    to_pandas: Callable[[Any], pd.DataFrame]
    columns: Callable[[Any], list[str]]


def _pandas_to_arrow(frame: pd.DataFrame, table: str) -> pa.Table:
    """The columns of a pandas frame as Arrow columns, in time linear in the frame's cells.

    NumPy float columns of values are taken as they are, NaN and its bits included (Arrow's
    pandas conversion would make each NaN a null); in a node number column a NaN is pandas's
    missing value, and a null. The other columns are converted together, and one at a time only
    to name the column that cannot be.
    """
    names = [str(name) for name in frame.columns]
    if len(set(names)) != len(names):
        counts: dict[str, int] = {}
        for name in names:
            counts[name] = counts.get(name, 0) + 1
        repeated = next(name for name in names if counts[name] > 1)
        raise ValueError(f"{table} has more than one column named {repeated!r}")
    arrays: list[pa.Array | pa.ChunkedArray | None] = [None] * len(names)
    by_float_type: dict[np.dtype[Any], list[int]] = {}
    others: list[int] = []
    structural = STRUCTURAL.get(table, ())
    for position, dtype in enumerate(frame.dtypes):
        if isinstance(dtype, np.dtype) and dtype.kind == "f" and names[position] not in structural:
            by_float_type.setdefault(dtype, []).append(position)
        else:
            others.append(position)
    rows = len(frame)
    for positions in by_float_type.values():
        # One Arrow array of the columns one after another, then a view of each: per column,
        # only a slice is made.
        block = pa.array(np.ascontiguousarray(frame.iloc[:, positions].to_numpy().T).reshape(-1))
        for index, position in enumerate(positions):
            arrays[position] = block.slice(index * rows, rows)
    if others:
        try:
            converted = pa.Table.from_pandas(frame.iloc[:, others], preserve_index=False)
        except Exception:  # the column whose own conversion fails is named below
            for position in others:
                _pandas_column_to_arrow(frame.iloc[:, position], table, names[position])
            raise
        for index, position in enumerate(others):
            arrays[position] = converted.column(index)
    return pa.Table.from_arrays(arrays, names=names)


def _pandas_column_to_arrow(column: pd.Series, table: str, name: str) -> pa.Array:
    try:
        return pa.Array.from_pandas(column)
    except UnicodeEncodeError as error:
        raise not_unicode(table, name, column, error) from None
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as error:
        raise TypeError(
            f"{table} column {name!r} cannot be written: it must hold numbers or texts,"
            f" not {column.dtype} ({error})"
        ) from None


def not_unicode(
    table: str, name: str, values: Iterable[object], error: UnicodeEncodeError
) -> ValueError:
    """The error for a column holding a text that UTF-8 cannot encode, naming its first row."""
    row, text = next(
        (
            (row, value)
            for row, value in enumerate(values)
            if isinstance(value, str) and not _is_unicode(value)
        ),
        (0, error.object),
    )
    return ValueError(
        f"{table} column {name!r} holds a text that is not valid Unicode at row {row}"
        f" ({text!r}: {error.reason}); a network holds UTF-8 texts"
    )


def _is_unicode(text: str) -> bool:
    """Whether a text can be written as UTF-8 (a lone surrogate cannot)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


BACKENDS: dict[Backend, _Kind] = {
    "pandas": _Kind(
        is_frame=lambda frame: isinstance(frame, pd.DataFrame),
        from_arrow=_pandas_from_arrow,
        to_arrow=_pandas_to_arrow,
        to_pandas=lambda frame: frame,
        columns=lambda frame: [str(name) for name in frame.columns],
    ),
    "arrow": _Kind(
        is_frame=lambda frame: isinstance(frame, pa.Table),
        from_arrow=lambda table: table,
        to_arrow=lambda frame, _: frame,
        to_pandas=_pandas_from_arrow,
        columns=lambda frame: list(frame.column_names),
    ),
    "polars": _Kind(
        is_frame=_is_polars_frame,
        from_arrow=lambda table: import_optional("polars", "polars").from_arrow(table),
        to_arrow=lambda frame, _: frame.to_arrow(),
        to_pandas=lambda frame: frame.to_pandas(),
        columns=lambda frame: list(frame.columns),
    ),
}


def backend_of(frame: object) -> Backend | None:
    """The backend whose data frame ``frame`` is, or None for any other object."""
    return next((name for name, kind in BACKENDS.items() if kind.is_frame(frame)), None)


def _kind(frame: object, table: str) -> _Kind:
    backend = backend_of(frame)
    if backend is None:
        raise TypeError(
            f"{table} must be a pandas, polars or pyarrow data frame, not {type(frame).__name__}"
        )
    return BACKENDS[backend]


def adopt(frame: object, table: str) -> Any:
    """The data frame a network keeps for a user's table.

    Data frames of pandas, polars and pyarrow are kept as they are; a mapping of columns becomes
    a pandas DataFrame; any other Arrow table-like object (a record batch, anything with
    ``__arrow_c_stream__`` or ``__arrow_c_array__``) becomes a pyarrow Table.
    """
    if backend_of(frame) is not None:
        return frame
    if isinstance(frame, Mapping):
        columns = {str(name): column for name, column in frame.items()}
        try:
            return pd.DataFrame(columns)
        except UnicodeEncodeError as error:  # pandas keeps texts as UTF-8 (Arrow) strings
            for name, column in columns.items():
                try:
                    pd.Series(column)
                except UnicodeEncodeError:
                    raise not_unicode(table, name, column, error) from None
            raise
    if isinstance(frame, pa.RecordBatch):
        return pa.Table.from_batches([frame])
    if hasattr(frame, "__arrow_c_stream__") or hasattr(frame, "__arrow_c_array__"):
        return pa.table(frame)
    raise TypeError(
        f"{table} must be a pandas, polars or pyarrow table, an Arrow stream or a dict of columns,"
        f" not {type(frame).__name__}"
    )


def to_arrow(frame: Any, table: str) -> pa.Table:
    """A pyarrow Table of the same columns, without copying where the backend allows it."""
    try:
        return _kind(frame, table).to_arrow(frame, table)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as error:
        raise TypeError(f"{table}: {error}") from None


def from_arrow(table: pa.Table, backend: Backend, *, owned: bool = False) -> Any:
    """The table as a data frame of ``backend``.

    ``owned``: nothing else uses the table's buffers (a table just read), so that a pandas frame
    may take its numeric columns without a copy.
    """
    if owned and backend == "pandas":
        return pandas_taking(table)
    return BACKENDS[backend].from_arrow(table)


def to_pandas(frame: Any, table: str) -> pd.DataFrame:
    """The table as a pandas DataFrame (a pandas frame is returned as it is).

    Data frames of the three backends are taken, and Arrow tables of any other kind (a record
    batch, an object with ``__arrow_c_stream__``); a dict of columns is not a data frame.

    >>> to_pandas(pa.table({"N": [1]}), "nodes").shape
    (1, 1)
    """
    arrow_like = isinstance(frame, pa.RecordBatch) or hasattr(frame, "__arrow_c_stream__")
    if backend_of(frame) is None and arrow_like and not isinstance(frame, Mapping):
        frame = adopt(frame, table)
    return _kind(frame, table).to_pandas(frame)


def column_names(frame: Any, table: str) -> list[str]:
    """The column names of a data frame of any backend."""
    return _kind(frame, table).columns(frame)


def require_columns(frame: Any, names: Iterable[str], table: str) -> None:
    """Raise ValueError naming the first of ``names`` that ``frame`` lacks, and what it has.

    >>> require_columns(pd.DataFrame({"N": [1]}), ["N", "X"], "nodes")
    Traceback (most recent call last):
    ...
    ValueError: nodes has no column 'X'; its columns are: 'N'
    """
    have = column_names(frame, table)
    for name in names:
        if name not in have:
            shown = ", ".join(repr(n) for n in have) if have else "none"
            raise ValueError(f"{table} has no column {name!r}; its columns are: {shown}")


def select(frame: Any, names: Sequence[str], table: str) -> pa.Table:
    """Some columns of a table as a pyarrow Table, converting only those."""
    if isinstance(frame, pd.DataFrame):
        positions = [i for i, name in enumerate(frame.columns) if str(name) in names]
        frame = frame.iloc[:, positions]
    elif _is_polars_frame(frame):
        frame = frame.select(list(names))
    return to_arrow(frame, table).select(list(names))


def row_count(frame: Any) -> int:
    if isinstance(frame, pa.Table):
        return int(frame.num_rows)
    return len(frame)


def first_row(mask: pa.ChunkedArray | pa.Array) -> int:
    """The first row where a boolean Arrow column is true."""
    return int(np.flatnonzero(np.asarray(mask.to_numpy(zero_copy_only=False), dtype=bool))[0])


def refuse_nulls(column: pa.ChunkedArray, table: str, name: str) -> None:
    if column.null_count:
        row = first_row(pc.is_null(column))
        raise ValueError(f"{table} column {name!r} has a missing value at row {row}")


def not_a_node_number(table: str, name: str, value: object, row: int) -> ValueError:
    return ValueError(
        f"{table} column {name!r} holds {value} at row {row},"
        f" which is not a node number ({NODE_NUMBER_RULE})"
    )


def identifiers(column: pa.ChunkedArray, table: str, name: str) -> pa.ChunkedArray:
    """A node number column as int32: whole numbers, none missing, none above 2147483647.

    Integer columns of any width are taken, and so are float columns whose values are all whole
    numbers (pandas turns integers into floats where a join leaves gaps). The lower bound of
    node numbers is left to :func:`node_numbers` and, when writing, to the writer, whose error
    is the one the file format defines.
    """
    if len(column) == 0:  # an empty column of any type: pandas makes object or float of []
        return pa.chunked_array([], pa.int32())
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if pa.types.is_null(column.type):
        raise ValueError(f"{table} column {name!r} has a missing value at row 0")
    if not (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)):
        raise TypeError(f"{table} column {name!r} must hold whole numbers, not {column.type}")
    refuse_nulls(column, table, name)
    try:
        return column.cast(pa.int32())
    except pa.ArrowInvalid:
        values = column.to_numpy()
        limits = np.iinfo(np.int32)
        with np.errstate(invalid="ignore"):
            wrong = (
                ~np.isfinite(values) | (values != np.trunc(values))
                if values.dtype.kind == "f"
                else np.zeros(len(values), bool)
            )
            wrong |= (values < limits.min) | (values > limits.max)
        row = int(np.flatnonzero(wrong)[0])
        raise not_a_node_number(table, name, values[row], row) from None


def node_numbers(frame: Any, name: str, table: str) -> npt.NDArray[np.int32]:
    """One node number column of a data frame of any backend as an int32 NumPy array.

    Every value must be a node number: a whole number from 1 to 2147483647, as a file holds.

    >>> node_numbers(pd.DataFrame({"N": [3.0, 1.0]}), "N", "nodes").tolist()
    [3, 1]
    >>> node_numbers(pd.DataFrame({"N": [3, 0]}), "N", "nodes")
    Traceback (most recent call last):
    ...
    ValueError: nodes column 'N' holds 0 at row 1, which is not a node number (a whole number \
from 1 to 2147483647)
    """
    require_columns(frame, [name], table)
    values = np.asarray(
        identifiers(select(frame, [name], table).column(0), table, name).to_numpy(),
        dtype=np.int32,
    )
    below = values < NODE_NUMBER_RANGE[0]
    if below.any():
        row = int(np.argmax(below))
        raise not_a_node_number(table, name, values[row], row)
    return values
