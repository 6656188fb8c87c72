"""Helpers shared by the analysis modules: pandas input, node numbers, link end coordinates."""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Iterable
from types import FrameType
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def as_pandas(frame: Any, table: str) -> pd.DataFrame:
    """A pandas DataFrame of ``frame``: as it is, or through its ``to_pandas()`` (polars, pyarrow).

    >>> as_pandas(pd.DataFrame({"N": [1]}), "node").shape
    (1, 1)
    """
    if isinstance(frame, pd.DataFrame):
        return frame
    to_pandas = getattr(frame, "to_pandas", None)
    if callable(to_pandas):
        converted = to_pandas()
        if isinstance(converted, pd.DataFrame):
            return converted
    raise TypeError(
        f"the {table} table must be a pandas, polars or pyarrow data frame, "
        f"not {type(frame).__name__}"
    )


def require_columns(frame: pd.DataFrame, columns: Iterable[str], table: str) -> None:
    """Raise ValueError naming the first of ``columns`` that ``frame`` lacks, and what it has.

    >>> require_columns(pd.DataFrame({"N": [1]}), ["N"], "node")
    """
    for column in columns:
        if column not in frame.columns:
            available = ", ".join(map(str, frame.columns)) or "none"
            raise ValueError(
                f"the {table} table has no column {column!r} (its columns: {available})"
            )


def id_array(frame: pd.DataFrame, column: str, table: str) -> npt.NDArray[np.int64]:
    """The node numbers of ``frame[column]`` as int64; a missing or fractional number is refused.

    >>> id_array(pd.DataFrame({"N": [3, 1]}), "N", "node").tolist()
    [3, 1]
    """
    series = frame[column]
    missing = series.isna().to_numpy(dtype=bool)
    if missing.any():
        row = int(np.argmax(missing))
        raise ValueError(f"the {table} table has no node number in column {column!r}, row {row}")
    try:
        values = series.to_numpy(dtype=np.float64 if _is_float(series) else np.int64)
    except (TypeError, ValueError, OverflowError) as error:
        raise ValueError(
            f"the {table} table's column {column!r} must hold integer node numbers"
        ) from error
    if values.dtype == np.float64:
        fractional = values != np.trunc(values)
        if fractional.any() or (np.abs(values) > 2.0**62).any():
            row = int(np.argmax(fractional | (np.abs(values) > 2.0**62)))
            raise ValueError(
                f"the {table} table's column {column!r} holds {float(values[row])!r} in row {row}, "
                "which is not a node number"
            )
        return values.astype(np.int64)
    return values


def _is_float(series: pd.Series[Any]) -> bool:
    return pd.api.types.is_float_dtype(series.dtype)


def float_array(frame: pd.DataFrame, column: str, table: str) -> npt.NDArray[np.float64]:
    """``frame[column]`` as float64, missing values as NaN; a non-numeric column is refused.

    >>> float_array(pd.DataFrame({"X": [1, None]}), "X", "node").tolist()
    [1.0, nan]
    """
    series = frame[column]
    if not (
        pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype)
    ):
        raise ValueError(
            f"the {table} table's column {column!r} is not numeric (dtype {series.dtype})"
        )
    return series.to_numpy(dtype=np.float64, na_value=np.nan)


def first_positions(ids: npt.NDArray[np.int64]) -> tuple[pd.Index[Any], npt.NDArray[np.intp]]:
    """The distinct node numbers in order of first appearance, and the row of each.

    >>> index, rows = first_positions(np.array([5, 2, 5]))
    >>> list(index), rows.tolist()
    ([5, 2], [0, 1])
    """
    duplicated = pd.Index(ids).duplicated(keep="first")
    rows = np.flatnonzero(~duplicated)
    return pd.Index(ids[rows]), rows


def link_end_coordinates(
    nodes: pd.DataFrame, links: pd.DataFrame, x: str, y: str, consequence: str
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.bool_]]:
    """Start and end coordinates of every link, shape (links, 2, 2), and which links have both.

    A node number that appears more than once in the node table takes the coordinates of its
    first row. A link whose end is not in the node table, or whose end node has no coordinates,
    is flagged False, and one warning per cause says how many links that affects and, in the
    words of ``consequence``, what happens to them.

    >>> nodes = pd.DataFrame({"N": [1, 2], "X": [0.0, 3.0], "Y": [0.0, 4.0]})
    >>> links = pd.DataFrame({"A": [1], "B": [2]})
    >>> coords, drawable = link_end_coordinates(nodes, links, "X", "Y", "skipped")
    >>> coords.tolist(), drawable.tolist()
    ([[[0.0, 0.0], [3.0, 4.0]]], [True])
    """
    require_columns(nodes, ["N", x, y], "node")
    require_columns(links, ["A", "B"], "link")
    node_ids = id_array(nodes, "N", "node")
    xs = float_array(nodes, x, "node")
    ys = float_array(nodes, y, "node")
    index, rows = first_positions(node_ids)
    xy = np.column_stack([xs[rows], ys[rows]])
    ends = [index.get_indexer(pd.Index(id_array(links, end, "link"))) for end in ("A", "B")]
    known = (ends[0] >= 0) & (ends[1] >= 0)
    coords = np.full((len(links), 2, 2), np.nan)
    for side, positions in enumerate(ends):
        found = positions >= 0
        coords[found, side] = xy[positions[found]]
    located = known & ~np.isnan(coords).any(axis=(1, 2))
    if not known.all():
        count = int((~known).sum())
        warn_user(
            f"{count} of {len(links)} links have an end node that is not in the node table; "
            + consequence
        )
    if (known & ~located).any():
        count = int((known & ~located).sum())
        warn_user(
            f"{count} of {len(links)} links have an end node without coordinates "
            f"in {x!r}/{y!r}; {consequence}"
        )
    return coords, located


def warn_user(message: str) -> None:
    """Warn with the location of the first caller outside this package.

    >>> import warnings
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     warn_user("careful")
    >>> str(caught[0].message)
    'careful'
    """
    level = 1
    frame: FrameType | None = sys._getframe(0)
    while frame is not None and _in_package(frame.f_code.co_filename):
        frame = frame.f_back
        level += 1
    warnings.warn(message, UserWarning, stacklevel=level)


def _in_package(filename: str) -> bool:
    return os.path.dirname(os.path.abspath(filename)) == _PACKAGE_DIR
