"""Tables as the writer takes them: node numbers as int32, numbers as float64, sized texts.

A network file holds, per table, its node number columns (``N``; ``A`` and ``B``) and attribute
columns that are either numbers (binary64) or texts of at most 255 UTF-8 bytes with a declared
``max_size``. :func:`prepare` turns a data frame of any backend into exactly that and the fields
it is written with. The writer checks the values again; the checks kept here are the ones that
must happen before it can see a column (a float or wide integer node number column becomes
int32, any number column float64) or that need the row it happens at (a missing text, a text
over 255 bytes, which the writer reports without its row).
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from ._frames import STRUCTURAL, first_row, identifiers, refuse_nulls, require_columns, to_arrow
from ._quorvale import FieldDef

MAX_SIZE_KEY = b"max_size"
TEXT_LIMIT = 255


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
    return int(longest), first_row(pc.equal(lengths, longest))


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
    require_columns(data, structural, table)
    arrays: list[pa.ChunkedArray] = [
        identifiers(data.column(name), table, name) for name in structural
    ]
    names = list(structural)
    fields: list[FieldDef] = []
    # Taken once: each is a new object per call, and a frame may have 100,000 columns.
    columns, schema = data.columns, data.schema
    for position, name in enumerate(data.column_names):
        if name in structural:
            continue
        _check_name(name, table, position)
        column = columns[position]
        declared = _declared_size(schema.field(position), known.get(name))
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
            refuse_nulls(column, table, name)
            field = FieldDef(name, "string", _size(column, table, name, declared))
        else:
            raise TypeError(
                f"{table} column {name!r} holds {kind}; a network holds numbers and texts only"
            )
        arrays.append(column)
        names.append(name)
        fields.append(field)
    return Prepared(pa.Table.from_arrays(arrays, names=names), fields)


def _check_name(name: str, table: str, position: int) -> None:
    """Refuse, naming the table and the column, a name that a field cannot have."""
    try:
        FieldDef(name, "numeric")
    except ValueError as error:
        raise ValueError(
            f"{table} column {position} ({name!r}) cannot be a field: {error}"
        ) from None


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
    if column.type == pa.float64() and not column.null_count:
        return column
    try:
        numbers = column.cast(pa.float64())
    except pa.ArrowInvalid:
        integers = column.cast(pa.int64(), safe=False)
        limit = 2**53
        wide = pc.or_(pc.greater(integers, limit), pc.less(integers, -limit))
        row = first_row(pc.fill_null(wide, False))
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
