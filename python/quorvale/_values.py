"""Attribute columns as a network holds them: numbers (NaN where missing) or texts ("" where
missing), from whatever a GIS layer or a graph carries."""

from __future__ import annotations

import math
import numbers
from collections.abc import Sequence
from typing import Any

import numpy as np
import pandas as pd

# The kinds of values an attribute column may hold; any mix of them becomes texts.
NUMBER, TEXT, LIST = "number", "text", "list"


def is_missing(value: object) -> bool:
    """None, NaN, pandas' NA and NaT: a value that is not there."""
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, float) and math.isnan(value)


def as_text(value: object) -> str:
    """One value as a text: "" for a missing one, 1/0 for booleans, 3 for the whole number 3.0,
    and a list's distinct items in order of first appearance joined by ';'.

    >>> as_text(["2", "3", "2"]), as_text(True), as_text(40.0), as_text(None)
    ('2;3', '1', '40', '')
    """
    text: str = _text_of(type(value))(value)
    return text


def _text_of(kind: type) -> Any:
    """The function that writes values of the type ``kind`` as texts (looked up once a type)."""
    convert = _TEXT_OF.get(kind)
    if convert is None:
        convert = _TEXT_OF[kind] = _converter(kind)
    return convert


def _converter(kind: type) -> Any:
    if kind is type(None) or kind is type(pd.NA) or kind is type(pd.NaT):
        return lambda value: ""
    if issubclass(kind, str):
        return str
    if issubclass(kind, (bool, np.bool_)):
        return lambda value: "1" if value else "0"
    if issubclass(kind, numbers.Integral):
        return lambda value: str(int(value))
    if issubclass(kind, numbers.Real):
        return _number_text
    if issubclass(kind, (list, tuple, set, frozenset, np.ndarray)):
        return _list_text
    return str


def _number_text(value: Any) -> str:
    number = float(value)
    if math.isnan(number):
        return ""
    return str(int(number)) if number.is_integer() and abs(number) < 2**53 else repr(number)


def _list_text(value: Any) -> str:
    items = [as_text(item) for item in value]
    return ";".join(dict.fromkeys(item for item in items if item))


_TEXT_OF: dict[type, Any] = {}


def kind_of(kind: type) -> str | None:
    """NUMBER, TEXT or LIST for values of the type ``kind``; None for missing values."""
    if kind is type(None) or kind is type(pd.NA) or kind is type(pd.NaT):
        return None
    if issubclass(kind, (bool, np.bool_, numbers.Real)):
        return NUMBER
    if issubclass(kind, (list, tuple, set, frozenset, np.ndarray)):
        return LIST
    return TEXT


def column_from_values(values: Sequence[Any], kinds: set[type] | None = None) -> pd.Series[Any]:
    """A column of plain Python values as a network column: all numbers (booleans as 0 and 1)
    give float64 with NaN where missing; anything else gives texts with "" where missing.
    ``kinds`` are the types of the values, where the caller knows them.

    >>> column_from_values([1, None, True]).tolist()
    [1.0, nan, 1.0]
    >>> column_from_values(["Main St", 3, None, ["A", "B", "A"]]).tolist()
    ['Main St', '3', '', 'A;B']
    """
    # The values are told apart by their types, of which a column has few.
    types = set(map(type, values)) if kinds is None else kinds
    found = {kind_of(kind) for kind in types}
    found.discard(None)
    if found <= {NUMBER}:
        if types <= {float, int, bool, type(None)}:
            return pd.Series(values, dtype=object).astype(np.float64)
        numbers_only = [np.nan if is_missing(value) else float(value) for value in values]
        return pd.Series(np.asarray(numbers_only, dtype=np.float64))
    if types <= {str, type(None)}:
        return pd.Series(values, dtype=object).fillna("")
    converters = {kind: _text_of(kind) for kind in types}
    return pd.Series([converters[type(value)](value) for value in values], dtype=object)


def writable_column(series: pd.Series[Any]) -> pd.Series[Any]:
    """A column of a data frame as a network column: numbers and booleans as float64 with NaN
    where missing, texts with "" where missing, and any other column (dates, mixed objects) as
    texts.

    >>> writable_column(pd.Series([2, None], dtype="Int64")).tolist()
    [2.0, nan]
    >>> writable_column(pd.Series(["a", None])).tolist()
    ['a', '']
    """
    dtype = series.dtype
    if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
        return pd.Series(
            series.to_numpy(dtype=np.float64, na_value=np.nan), index=series.index, name=series.name
        )
    if pd.api.types.is_string_dtype(dtype) and not pd.api.types.is_object_dtype(dtype):
        return series.fillna("")
    values = series.to_numpy(dtype=object)
    # The common cases are told apart in C; a loop over the values is left for mixed columns.
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if inferred == "string":
        return pd.Series(values, index=series.index, name=series.name).where(series.notna(), "")
    if inferred in ("integer", "floating", "mixed-integer-float", "boolean", "empty"):
        numbers_only = pd.to_numeric(pd.Series(values).where(pd.Series(values).notna(), np.nan))
        return pd.Series(
            numbers_only.to_numpy(dtype=np.float64, na_value=np.nan),
            index=series.index,
            name=series.name,
        )
    result = column_from_values(values.tolist())
    result.index, result.name = series.index, series.name
    return result
