"""Topology checks of a network: repeated nodes, dangling links, self-loops, repeated links."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
import pandas as pd

RULES = ("duplicate_node", "missing_node", "self_loop", "repeated_link")
COLUMNS = ("table", "row", "rule", "message")


def _repeats(keys: npt.NDArray[np.int64]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Rows whose key occurred in an earlier row, and for each the row of the first occurrence.

    One stable sort: equal keys stand together in row order, the first of each run is the
    first occurrence.
    """
    order = np.argsort(keys, kind="stable")
    ordered = keys[order]
    starts = np.ones(len(keys), dtype=bool)
    starts[1:] = ordered[1:] != ordered[:-1]
    repeated = ~starts
    if not repeated.any():
        empty = np.empty(0, dtype=np.intp)
        return empty, empty
    first_of_run = order[starts][np.cumsum(starts) - 1]
    rows, first = order[repeated], first_of_run[repeated]
    by_row = np.argsort(rows, kind="stable")
    return rows[by_row], first[by_row]


def validate(
    n: npt.NDArray[np.int32], a: npt.NDArray[np.int32], b: npt.NDArray[np.int32]
) -> pd.DataFrame:
    """Findings for the node numbers ``n`` and the link ends ``a`` and ``b``."""
    found: list[tuple[str, int, int, str]] = []  # table, row, rule index, message

    rows, first = _repeats(n.astype(np.int64))
    found += [
        ("nodes", int(r), 0, f"node {n[r]} is already in row {f}") for r, f in zip(rows, first)
    ]

    known = np.unique(n)
    for column, ends in (("A", a), ("B", b)):
        for r in np.flatnonzero(~np.isin(ends, known)):
            found.append(("links", int(r), 1, f"{column} {ends[r]} is not a node"))
    for r in np.flatnonzero(a == b):
        found.append(("links", int(r), 2, f"link {a[r]}-{b[r]} starts and ends at node {a[r]}"))
    pairs = (a.astype(np.int64) << 32) | (b.astype(np.int64) & 0xFFFFFFFF)
    rows, first = _repeats(pairs)
    found += [
        ("links", int(r), 3, f"link {a[r]}-{b[r]} is already in row {f}")
        for r, f in zip(rows, first)
    ]

    found.sort(key=lambda item: (item[0] != "nodes", item[1], item[2]))
    findings: pd.DataFrame = pd.DataFrame(
        {
            "table": pd.Series([item[0] for item in found], dtype=str),
            "row": pd.Series([item[1] for item in found], dtype=np.int64),
            "rule": pd.Series([RULES[item[2]] for item in found], dtype=str),
            "message": pd.Series([item[3] for item in found], dtype=str),
        },
        columns=list(COLUMNS),
    )
    return findings
