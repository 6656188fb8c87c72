"""Tables of every backend: conversion to and from Arrow, and the columns a network file holds.

A network file holds, per table, its integer identifier columns (``N``; ``A`` and ``B``) and
attribute columns that are either numbers (binary64) or texts of at most 255 UTF-8 bytes with a
declared ``max_size``. Everything here turns a user's table into exactly that, with messages that
name the table, the column and the first offending row (rows count from 0).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc

from ._optional import import_optional
from ._quorvale import FieldDef

Backend = Literal["pandas", "arrow", "polars"]
BACKENDS: tuple[Backend, ...] = ("pandas", "arrow", "polars")
STRUCTURAL: dict[str, tuple[str, ...]] = {"nodes": ("N",), "links": ("A", "B")}
MAX_SIZE_KEY = b"max_size"
TEXT_LIMIT = 255


def is_polars_frame(frame: object) -> bool:
    """True for a polars DataFrame, without importing polars."""
    kind = type(frame)
    return kind.__module__.split(".")[0] == "polars" and kind.__name__ == "DataFrame"


def backend_of(frame: object) -> Backend | None:
    """The backend whose data frame ``frame`` is, or None for any other object."""
    if isinstance(frame, pd.DataFrame):
        return "pandas"
    if isinstance(frame, pa.Table):
        return "arrow"
    if is_polars_frame(frame):
        return "polars"
    return None


def adopt(frame: object, table: str) -> Any:
    """The data frame a network keeps for a user's table.

    Data frames of pandas, polars and pyarrow are kept as they are; a mapping of columns becomes
    a pandas DataFrame; any other Arrow table-like object (a record batch, anything with
    ``__arrow_c_stream__`` or ``__arrow_c_array__``) becomes a pyarrow Table.
    """
    if backend_of(frame) is not None:
        return frame
    if isinstance(frame, Mapping):
        return pd.DataFrame({str(name): column for name, column in frame.items()})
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
    backend = backend_of(frame)
    try:
        if backend == "arrow":
            return frame
        if backend == "pandas":
            return _pandas_to_arrow(frame, table)
        if backend == "polars":
            return frame.to_arrow()
        return to_arrow(adopt(frame, table), table)
    except (pa.ArrowInvalid, pa.ArrowTypeError, pa.ArrowNotImplementedError) as error:
        raise TypeError(f"{table}: {error}") from None


def _pandas_to_arrow(frame: pd.DataFrame, table: str) -> pa.Table:
    names = [str(name) for name in frame.columns]
    if len(set(names)) != len(names):
        repeated = next(name for name in names if names.count(name) > 1)
        raise ValueError(f"{table} has more than one column named {repeated!r}")
    arrays = []
    for position, name in enumerate(names):
        try:
            arrays.append(pa.Array.from_pandas(frame.iloc[:, position]))
        except (pa.ArrowInvalid, pa.ArrowTypeError) as error:
            raise TypeError(
                f"{table} column {name!r} cannot be written: it must hold numbers or texts"
                f" ({error})"
            ) from None
    return pa.Table.from_arrays(arrays, names=names)


def from_arrow(table: pa.Table, backend: Backend) -> Any:
    """The table as a data frame of ``backend``."""
    if backend == "arrow":
        return table
    if backend == "polars":
        return import_optional("polars", "polars").from_arrow(table)
    # Not split_blocks: its zero-copy columns are read-only, and users edit these frames in place.
    frame: pd.DataFrame = table.to_pandas()
    return frame


def to_pandas(frame: Any, table: str) -> pd.DataFrame:
    """The table as a pandas DataFrame (a pandas frame is returned as it is)."""
    if isinstance(frame, pd.DataFrame):
        return frame
    converted: pd.DataFrame = (
        frame.to_pandas() if is_polars_frame(frame) else to_arrow(frame, table).to_pandas()
    )
    return converted


def column_names(frame: Any, table: str) -> list[str]:
    """The column names of a table of any backend."""
    if isinstance(frame, pd.DataFrame):
        return [str(name) for name in frame.columns]
    if isinstance(frame, pa.Table) or is_polars_frame(frame):
        return list(frame.column_names if isinstance(frame, pa.Table) else frame.columns)
    return list(to_arrow(frame, table).column_names)


def select(frame: Any, names: Sequence[str], table: str) -> pa.Table:
    """Some columns of a table as a pyarrow Table, converting only those."""
    if isinstance(frame, pd.DataFrame):
        positions = [i for i, name in enumerate(frame.columns) if str(name) in names]
        frame = frame.iloc[:, positions]
    elif is_polars_frame(frame):
        frame = frame.select(list(names))
    return to_arrow(frame, table).select(list(names))


def row_count(frame: Any) -> int:
    if isinstance(frame, pa.Table):
        return int(frame.num_rows)
    return len(frame)


def _first_row(mask: pa.ChunkedArray | pa.Array) -> int:
    return int(np.flatnonzero(np.asarray(mask.to_numpy(zero_copy_only=False), dtype=bool))[0])


def _refuse_nulls(column: pa.ChunkedArray, table: str, name: str) -> None:
    if column.null_count:
        row = _first_row(pc.is_null(column))
        raise ValueError(f"{table} column {name!r} has a missing value at row {row}")


def identifiers(column: pa.ChunkedArray, table: str, name: str) -> pa.ChunkedArray:
    """An identifier column as int32: whole numbers, no missing value, within the int32 range.

    Integer columns of any width are taken, and so are float columns whose values are all whole
    numbers (pandas turns integers into floats where a join leaves gaps).
    """
    if len(column) == 0:  # an empty column of any type: pandas makes object or float of []
        return pa.chunked_array([], pa.int32())
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if pa.types.is_null(column.type):
        raise ValueError(f"{table} column {name!r} has a missing value at row 0")
    if not (pa.types.is_integer(column.type) or pa.types.is_floating(column.type)):
        raise TypeError(f"{table} column {name!r} must hold whole numbers, not {column.type}")
    _refuse_nulls(column, table, name)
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
        raise ValueError(
            f"{table} column {name!r} holds {values[row]} at row {row},"
            " which is not a whole number in the int32 range of node numbers"
        ) from None


def id_array(frame: Any, name: str, table: str) -> npt.NDArray[np.int32]:
    """One identifier column of a table of any backend as an int32 NumPy array."""
    if name not in column_names(frame, table):
        raise missing_column(frame, name, table)
    column = identifiers(select(frame, [name], table).column(0), table, name)
    return np.asarray(column.to_numpy(), dtype=np.int32)


def missing_column(frame: Any, name: str, table: str) -> ValueError:
    names = column_names(frame, table)
    shown = ", ".join(repr(n) for n in names) if names else "none"
    return ValueError(f"{table} has no column {name!r}; its columns are: {shown}")


def _is_text(kind: pa.DataType) -> bool:
    return bool(
        pa.types.is_string(kind) or pa.types.is_large_string(kind) or pa.types.is_string_view(kind)
    )


def _is_number(kind: pa.DataType) -> bool:
    return bool(
        pa.types.is_integer(kind) or pa.types.is_floating(kind) or pa.types.is_boolean(kind)
    )


def _longest_text(column: pa.ChunkedArray) -> tuple[int, int]:
    """The largest UTF-8 length of a text column and the first row that has it (0, 0 if empty)."""
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if pa.types.is_string_view(column.type):
        column = column.cast(pa.large_string())
    if len(column) == 0:
        return 0, 0
    lengths = pc.binary_length(column)
    longest = pc.max(lengths).as_py()
    if longest is None:
        return 0, 0
    return int(longest), _first_row(pc.equal(lengths, longest))


@dataclass(frozen=True)
class Prepared:
    """A table in the form the writer takes: identifiers as int32, numbers as float64, texts."""

    table: pa.Table
    fields: list[FieldDef]


def prepare(frame: Any, table: str, known: Mapping[str, FieldDef]) -> Prepared:
    """Check and convert a table of any backend for writing.

    ``known`` holds the fields a network was read with: a string column keeps the ``max_size``
    it was read with (or that its Arrow field metadata carries) while its texts still fit;
    other string columns get the size of their longest text (at least 1).
    """
    data = to_arrow(frame, table)
    structural = STRUCTURAL[table]
    for name in structural:
        if name not in data.column_names:
            raise missing_column(frame, name, table)
    arrays: list[pa.ChunkedArray] = [
        identifiers(data.column(name), table, name) for name in structural
    ]
    names = list(structural)
    fields: list[FieldDef] = []
    for position, name in enumerate(data.column_names):
        if name in structural:
            continue
        column = data.column(position)
        declared = _declared_size(data.schema.field(position), known.get(name))
        kind = column.type
        value_kind = kind.value_type if pa.types.is_dictionary(kind) else kind
        if pa.types.is_null(kind):
            column, field = _all_missing(column, table, name, known.get(name))
        elif _is_number(value_kind):
            if pa.types.is_dictionary(kind):
                column = column.cast(value_kind)
            column = _numbers(column, table, name)
            field = FieldDef(name, "numeric")
        elif _is_text(value_kind):
            _refuse_nulls(column, table, name)
            field = FieldDef(name, "string", _size(column, table, name, declared))
        else:
            raise TypeError(
                f"{table} column {name!r} holds {kind}; a network holds numbers and texts only"
            )
        arrays.append(column)
        names.append(name)
        fields.append(field)
    return Prepared(pa.Table.from_arrays(arrays, names=names), fields)


def _declared_size(field: pa.Field, known: FieldDef | None) -> int | None:
    metadata = field.metadata or {}
    if MAX_SIZE_KEY in metadata:
        try:
            return int(metadata[MAX_SIZE_KEY])
        except ValueError:
            return None
    if known is not None and known.field_type == "string":
        return known.max_size
    return None


def _size(column: pa.ChunkedArray, table: str, name: str, declared: int | None) -> int:
    longest, row = _longest_text(column)
    if longest > TEXT_LIMIT:
        raise ValueError(
            f"{table} column {name!r} holds a text of {longest} UTF-8 bytes at row {row};"
            f" a network holds texts of at most {TEXT_LIMIT} bytes"
        )
    if declared is not None and 1 <= declared <= TEXT_LIMIT and longest <= declared:
        return declared
    return max(1, longest)


def _numbers(column: pa.ChunkedArray, table: str, name: str) -> pa.ChunkedArray:
    try:
        numbers = column.cast(pa.float64())
    except pa.ArrowInvalid:
        integers = column.cast(pa.int64(), safe=False)
        limit = 2**53
        wide = pc.or_(pc.greater(integers, limit), pc.less(integers, -limit))
        row = _first_row(pc.fill_null(wide, False))
        raise ValueError(
            f"{table} column {name!r} holds {column[row].as_py()} at row {row},"
            " which a binary64 number cannot hold exactly"
        ) from None
    if numbers.null_count:
        # A missing number is written as NaN, as pandas shows it.
        numbers = pc.fill_null(numbers, float("nan"))
    return numbers


def _all_missing(
    column: pa.ChunkedArray, table: str, name: str, known: FieldDef | None
) -> tuple[pa.ChunkedArray, FieldDef]:
    """A column without a type: all missing (or empty), as pandas makes of an all-None column."""
    if known is not None and known.field_type == "numeric":
        return pa.chunked_array([np.full(len(column), np.nan)], pa.float64()), known
    if len(column):
        raise ValueError(f"{table} column {name!r} has a missing value at row 0")
    size = known.max_size if known is not None and known.max_size else 1
    return pa.chunked_array([], pa.large_string()), FieldDef(name, "string", size)


def field_list(fields: Sequence[FieldDef]) -> dict[str, FieldDef]:
    return {field.name: field for field in fields}
