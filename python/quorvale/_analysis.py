"""Shared by the analysis modules (geo, graph, plot): numeric columns, link end coordinates and
warnings that point at the caller's line."""

from __future__ import annotations

import os
import sys
import warnings
from types import FrameType
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._frames import node_numbers, require_columns

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def float_array(frame: pd.DataFrame, column: str, table: str) -> npt.NDArray[np.float64]:
    """``frame[column]`` as float64, missing values as NaN; a non-numeric column is refused.

    ``table`` is ``"nodes"`` or ``"links"``.

    >>> float_array(pd.DataFrame({"X": [1, None]}), "X", "nodes").tolist()
    [1.0, nan]
    """
    series = frame[column]
    if not (
        pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype)
    ):
        raise ValueError(
            f"the {table[:-1]} table's column {column!r} is not numeric (dtype {series.dtype})"
        )
    return series.to_numpy(dtype=np.float64, na_value=np.nan)


def first_positions(
    ids: npt.NDArray[np.integer[Any]],
) -> tuple[pd.Index[Any], npt.NDArray[np.intp]]:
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
    require_columns(nodes, ["N", x, y], "nodes")
    require_columns(links, ["A", "B"], "links")
    node_ids = node_numbers(nodes, "N", "nodes")
    xs = float_array(nodes, x, "nodes")
    ys = float_array(nodes, y, "nodes")
    index, rows = first_positions(node_ids)
    xy = np.column_stack([xs[rows], ys[rows]])
    ends = [index.get_indexer(pd.Index(node_numbers(links, end, "links"))) for end in ("A", "B")]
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
