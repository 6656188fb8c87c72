"""Applying a diff to a network: rows found by key and occurrence, every conflict found first.

A row is found in the base by its key and its occurrence (its place among the rows with that
key), as ``diff`` paired the rows, so a diff made between two versions applies to a base that
has moved on since. Every change is checked against the base before anything is made; the
work is done on whole columns (a merge to find the rows, one array per changed column).
"""

from __future__ import annotations

import dataclasses
import math
import os
import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa

from . import _frames
from ._diff import LOOKUP_TABLES, NetworkDiff, _same_values, occurrences
from ._diff import diff as diff_of
from ._header import Header
from ._network import Network

# How many conflicts a message shows; the count covers them all.
SHOWN_CONFLICTS = 3
_MISSING = "a missing value"


class Conflicts:
    """The conflicts found so far: how many, and the messages of the first few."""

    def __init__(self) -> None:
        self.count = 0
        self.first: list[str] = []

    def add(self, messages: Iterable[str], count: int = 1) -> None:
        """Count ``count`` conflicts, keeping the first few of their ``messages``, an iterable
        read only as far as needed (so that thousands of conflicts cost no thousand texts)."""
        for message in messages:
            if len(self.first) >= SHOWN_CONFLICTS:
                break
            self.first.append(message)
        self.count += count

    def __bool__(self) -> bool:
        return self.count > 0

    def describe(self) -> str:
        more = self.count - len(self.first)
        text = "; ".join(self.first)
        return text + (f" (and {more} more conflict{'s' if more != 1 else ''})" if more else "")


def shown(value: object) -> str:
    """A value as a conflict message shows it: missing values in words, others as Python."""
    if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
        return _MISSING
    if isinstance(value, np.generic):
        value = value.item()
    return repr(value)


def _where(key: list[str], values: tuple[Any, ...], occurrence: int) -> str:
    """``(A=1, B=2)``, and which of the rows with that key where it is not the first."""
    text = "(" + ", ".join(f"{name}={shown(value)}" for name, value in zip(key, values)) + ")"
    if occurrence:
        text += f" (row {occurrence + 1} with this key)"
    return text


def apply_changes(
    base: Any,
    paths_or_diffs: Iterable[str | os.PathLike[str] | NetworkDiff],
    *,
    strict: bool = True,
) -> Network[Any]:
    """Apply change sets to a network one after another: a scenario built from a base.

    Each item is a change set's path (as :meth:`NetworkDiff.write` wrote it) or a
    :class:`NetworkDiff`; all are read before any is applied. Each applies to the network
    the ones before it made, as :meth:`NetworkDiff.apply` does, with the same ``strict``. A
    conflict's ``ValueError`` (or, with ``strict=False``, warning) begins with the change set
    it came from: its path, or ``change set 2`` for the second item given as a diff.

    Examples
    --------
    >>> import quorvale as qv
    >>> base = qv.demo_network(4, 3)
    >>> slower, tolled = qv.demo_network(4, 3), qv.demo_network(4, 3)
    >>> slower.links.loc[0, "SPEED"] = 30.0
    >>> tolled.links["TOLL"] = 1.5
    >>> projects = [qv.diff(base, slower), qv.diff(base, tolled)]
    >>> scenario = qv.apply_changes(base, projects)
    >>> scenario.links[["A", "B", "SPEED", "TOLL"]].head(2)
       A  B  SPEED  TOLL
    0  1  2   30.0   1.5
    1  2  1   50.0   1.5
    >>> qv.apply_changes(base, [projects[0], projects[0]])
    Traceback (most recent call last):
    ...
    ValueError: change set 2: links (A=1, B=2): column 'SPEED' expected 50.0, found 30.0
    """
    from ._changeset import read_changes

    network = base
    for name, diff in read_changes(paths_or_diffs):
        network = apply(diff, network, strict=strict, source=name)
    if network is base:  # no change sets: a new network all the same
        empty = Network({"N": []}, {"A": [], "B": []})
        network = apply(diff_of(empty, empty), base, strict=True)
    result: Network[Any] = network
    return result


def apply(
    diff: NetworkDiff, network: Any, *, strict: bool, source: str | None = None
) -> Network[Any]:
    """See ``NetworkDiff.apply``; ``source`` names the change set in conflicts."""
    conflicts = Conflicts()
    tables = {}
    for table, key in (("nodes", ["N"]), ("links", list(diff.key))):
        try:
            frame = network.nodes if table == "nodes" else network.links
        except AttributeError:
            raise TypeError(
                f"a diff applies to a network; {type(network).__name__} has no {table!r} table"
            ) from None
        tables[table] = _TableChanges(diff, table, key, _frames.to_pandas(frame, table), conflicts)
    header = _header(diff, getattr(network, "header", None), conflicts)
    lookup = {name: _lookup_table(diff, network, name, conflicts) for name in LOOKUP_TABLES}
    if conflicts:
        if strict:
            raise ValueError(("" if source is None else f"{source}: ") + conflicts.describe())
        warnings.warn(
            ("" if source is None else f"{source}: ")
            + f"{conflicts.count} change{'s conflict' if conflicts.count != 1 else ' conflicts'}"
            f" with the base and {'were' if conflicts.count != 1 else 'was'} skipped:"
            f" {conflicts.describe()}",
            stacklevel=3,
        )
    frames = {}
    for table, changes in tables.items():
        original = network.nodes if table == "nodes" else network.links
        frames[table] = _as_backend(changes.result(), original, table)
    result: Network[Any] = Network(frames["nodes"], frames["links"], header, **lookup)
    if isinstance(network, Network):
        for table in ("nodes", "links"):
            columns = set(_frames.column_names(frames[table], table))
            result._known[table] = {
                name: field for name, field in network._known[table].items() if name in columns
            }
    return result


def _as_backend(frame: pd.DataFrame, original: Any, table: str) -> Any:
    backend = _frames.backend_of(original) or "pandas"
    if backend == "pandas":
        return frame
    return _frames.from_arrow(pa.Table.from_pandas(frame, preserve_index=False), backend)


class _TableChanges:
    """The changes of one table checked against the base; ``result()`` makes them."""

    def __init__(
        self, diff: NetworkDiff, table: str, key: list[str], base: pd.DataFrame, found: Conflicts
    ) -> None:
        self.table, self.key, self.conflicts = table, key, found
        self.base = base.reset_index(drop=True)
        _frames.require_columns(self.base, key, f"the base {table}")
        self.base_keys = self.base[key].copy()
        self.base_keys["\0occurrence"] = occurrences(self.base[key])
        self.base_keys["\0position"] = np.arange(len(self.base), dtype=np.intp)

        columns = diff.column_changes[diff.column_changes["table"] == table]
        present = set(self.base.columns)
        self.columns_removed = []
        for name in columns.loc[columns["change"] == "removed", "column"]:
            if name in present:
                self.columns_removed.append(name)
            else:
                found.add(
                    [f"{table}: column {name!r} to remove: expected it, found no such column"]
                )
        self.columns_added = []
        for name in columns.loc[columns["change"] == "added", "column"]:
            if name in present:
                found.add([f"{table}: column {name!r} to add: expected no such column, found one"])
            else:
                self.columns_added.append(name)

        self.values: dict[str, tuple[npt.NDArray[np.intp], pd.Series[Any]]] = {}
        self._removed(getattr(diff, f"{table}_removed"), diff._occurrence(f"{table}_removed"))
        self._changed(getattr(diff, f"{table}_changed"), diff._occurrence(f"{table}_changed"))
        self._column_values(
            getattr(diff, f"{table}_columns_added"), diff._occurrence(f"{table}_columns_added")
        )
        self._added(getattr(diff, f"{table}_added"), diff._occurrence(f"{table}_added"))

    def _locate(
        self, keys: pd.DataFrame, occurrence: npt.NDArray[np.int64]
    ) -> npt.NDArray[np.intp]:
        """The base position of each (key, occurrence), -1 where the base has no such row."""
        if len(keys) == 0:
            return np.empty(0, dtype=np.intp)
        wanted = keys[self.key].reset_index(drop=True)
        wanted["\0occurrence"] = occurrence
        try:
            found = wanted.merge(self.base_keys, on=[*self.key, "\0occurrence"], how="left")
        except (ValueError, TypeError) as error:
            raise TypeError(
                f"{self.table}: the diff's key values cannot be compared with the base's: {error}"
            ) from None
        return found["\0position"].fillna(-1).to_numpy(dtype=np.intp)

    def _misses(
        self,
        keys: pd.DataFrame,
        occurrence: npt.NDArray[np.int64],
        rows: npt.NDArray[np.intp],
        describe: Any,
    ) -> Any:
        """Messages for some rows of ``keys``, made only as they are read."""
        columns = [keys[name].to_numpy(dtype=object) for name in self.key]
        for index, row in enumerate(rows):
            where = _where(self.key, tuple(c[row] for c in columns), int(occurrence[row]))
            yield f"{self.table} {where}: {describe(index)}"

    def _removed(self, removed: pd.DataFrame, occurrence: npt.NDArray[np.int64]) -> None:
        positions = self._locate(removed, occurrence)
        missing = np.flatnonzero(positions < 0)
        if len(missing):
            self.conflicts.add(
                self._misses(
                    removed,
                    occurrence,
                    missing,
                    lambda _: "the row to remove: expected a row, found none",
                ),
                len(missing),
            )
        self.drop = positions[positions >= 0]

    def _changed(self, changed: pd.DataFrame, occurrence: npt.NDArray[np.int64]) -> None:
        if len(changed) == 0:
            return
        positions = self._locate(changed, occurrence)
        names = changed["column"].to_numpy(dtype=object)
        for name in pd.unique(names):
            self._changed_column(
                changed, occurrence, positions, name, np.flatnonzero(names == name)
            )

    def _changed_column(
        self,
        changed: pd.DataFrame,
        occurrence: npt.NDArray[np.int64],
        positions: npt.NDArray[np.intp],
        name: str,
        rows: npt.NDArray[np.intp],
    ) -> None:
        """Check and keep the changes of one column, the ``rows`` of ``changed``."""
        old = changed["old"].iloc[rows].reset_index(drop=True).infer_objects()
        new = changed["new"].iloc[rows].reset_index(drop=True).infer_objects()
        if name not in self.base.columns or name in self.columns_removed:
            self.conflicts.add(
                self._misses(
                    changed,
                    occurrence,
                    rows,
                    lambda i: f"column {name!r} expected {shown(old.iat[i])}, found no such column",
                ),
                len(rows),
            )
            return
        where = positions[rows]
        located = where >= 0
        base_values = self.base[name].iloc[np.where(located, where, 0)].reset_index(drop=True)
        same = _same_values(base_values, old, 0.0) & located
        wrong = np.flatnonzero(~same)
        if len(wrong):
            self.conflicts.add(
                self._misses(
                    changed,
                    occurrence,
                    rows[wrong],
                    lambda i: _found(name, old, base_values, located, int(wrong[i])),
                ),
                len(wrong),
            )
        self._set(name, where[same], new[same].reset_index(drop=True))

    def _set(self, name: str, positions: npt.NDArray[np.intp], values: pd.Series[Any]) -> None:
        if name in self.values:
            earlier, known = self.values[name]
            positions = np.concatenate([earlier, positions])
            values = pd.concat([known, values], ignore_index=True)
        self.values[name] = (positions, values)

    def _column_values(self, values: pd.DataFrame, occurrence: npt.NDArray[np.int64]) -> None:
        self.new_columns: dict[str, pd.Series[Any]] = {}
        positions = self._locate(values, occurrence) if len(self.columns_added) else None
        for name in self.columns_added:
            if name in values.columns and positions is not None:
                located = positions >= 0
                column = values[name].reset_index(drop=True)[located]
                self.new_columns[name] = _filled(
                    len(self.base), positions[located], column.reset_index(drop=True)
                )
            else:
                self.new_columns[name] = _filled(len(self.base), np.empty(0, np.intp), None)

    def _added(self, added: pd.DataFrame, occurrence: npt.NDArray[np.int64]) -> None:
        positions = self._locate(added, occurrence)
        held = positions >= 0
        kept = [c for c in self.base.columns if c not in self.columns_removed]
        columns = set(kept) | set(self.columns_added)
        lacking = [c for c in added.columns if c not in columns]
        if len(added) and lacking:
            self.conflicts.add(
                self._misses(
                    added,
                    occurrence,
                    np.arange(len(added)),
                    lambda _: (
                        f"column {lacking[0]!r} of the row to add: expected the column,"
                        " found no such column"
                    ),
                ),
                len(added),
            )
            self.added = added.iloc[:0]
            return
        if held.any():
            wrong = np.flatnonzero(held)
            self.conflicts.add(
                self._misses(
                    added,
                    occurrence,
                    wrong,
                    lambda i: _already_held(int(occurrence[wrong[i]])),
                ),
                len(wrong),
            )
        self.added = added.iloc[np.flatnonzero(~held)]

    def result(self) -> pd.DataFrame:
        """The base with the changes that do not conflict made."""
        columns: dict[str, Any] = {}
        for name in self.base.columns:
            if name in self.columns_removed:
                continue
            column = self.base[name]
            if name in self.values:
                positions, values = self.values[name]
                column = _with_values(column, positions, values)
            columns[name] = column
        columns.update(self.new_columns)
        frame = pd.DataFrame(columns, index=pd.RangeIndex(len(self.base)))
        if len(self.drop):
            keep = np.ones(len(frame), dtype=bool)
            keep[self.drop] = False
            frame = frame.iloc[np.flatnonzero(keep)].reset_index(drop=True)
        if len(self.added) == 0:
            return frame
        added = self.added.reset_index(drop=True).reindex(columns=frame.columns)
        if len(frame) == 0:
            return added
        return pd.concat([frame, added], ignore_index=True)


def _found(
    name: str,
    old: pd.Series[Any],
    base_values: pd.Series[Any],
    located: npt.NDArray[np.bool_],
    index: int,
) -> str:
    found = shown(base_values.iat[index]) if located[index] else "no such row"
    return f"column {name!r} expected {shown(old.iat[index])}, found {found}"


def _already_held(occurrence: int) -> str:
    if occurrence == 0:
        return "the row to add: expected no row with this key, found one"
    rows = f"{occurrence} row{'s' if occurrence != 1 else ''}"
    return f"the row to add: expected {rows} with this key, found more"


def _is_plain_number(dtype: Any) -> bool:
    return isinstance(dtype, np.dtype) and dtype.kind in "biuf"


def _with_values(
    column: pd.Series[Any], positions: npt.NDArray[np.intp], values: pd.Series[Any]
) -> pd.Series[Any]:
    """``column`` with ``values`` at ``positions``, of its type where the values fit it."""
    if (
        isinstance(column.dtype, np.dtype)
        and isinstance(values.dtype, np.dtype)
        and (_is_plain_number(column.dtype) and _is_plain_number(values.dtype))
    ):
        dtype = np.result_type(column.dtype, values.dtype)
        array = column.to_numpy(dtype=dtype, copy=True)
        array[positions] = values.to_numpy(dtype=dtype)
        return pd.Series(array, name=column.name)
    objects = column.to_numpy(dtype=object, copy=True)
    objects[positions] = values.to_numpy(dtype=object)
    return _typed(objects, column.dtype, column.name)


def _typed(objects: npt.NDArray[Any], dtype: Any, name: Any) -> pd.Series[Any]:
    """Values as a column of ``dtype`` where they fit it, else of the type they suggest."""
    try:
        return pd.Series(pd.array(objects, dtype=dtype), name=name)
    except (TypeError, ValueError):
        return pd.Series(objects, name=name).infer_objects()


def _filled(
    rows: int, positions: npt.NDArray[np.intp], values: pd.Series[Any] | None
) -> pd.Series[Any]:
    """A new column of ``rows`` values: ``values`` at ``positions``, missing elsewhere."""
    if values is None:
        return pd.Series(np.full(rows, np.nan))
    if len(positions) == rows:
        order = np.empty(rows, dtype=np.intp)
        order[positions] = np.arange(rows)
        return values.iloc[order].reset_index(drop=True)
    if _is_plain_number(values.dtype):
        array = np.full(rows, np.nan)
        array[positions] = values.to_numpy(dtype=np.float64)
        return pd.Series(array)
    objects = np.full(rows, None, dtype=object)
    objects[positions] = values.to_numpy(dtype=object)
    return _typed(objects, values.dtype, None)


def _header(diff: NetworkDiff, header: Any, found: Conflicts) -> Any:
    changes = {}
    for _, change in diff.header_changes.iterrows():
        name = change["field"]
        current = getattr(header, name, None) if header is not None else None
        if not _header_same(current, change["old"]):
            found.add(
                [f"header: field {name!r} expected {shown(change['old'])}, found {shown(current)}"]
            )
        else:
            changes[name] = change["new"]
    if not changes:
        return header
    if isinstance(header, Header):
        return dataclasses.replace(header, **changes)
    if dataclasses.is_dataclass(header) and not isinstance(header, type):
        return dataclasses.replace(header, **changes)
    return Header.of(changes)


def _header_same(current: object, expected: object) -> bool:
    if current is None or expected is None:
        return current is None and expected is None
    return bool(current == expected)


def _lookup_table(
    diff: NetworkDiff, network: Any, name: str, found: Conflicts
) -> npt.NDArray[np.float64] | None:
    table = getattr(network, name, None)
    if table is None:
        return None
    cells = np.array(table, dtype=np.float64)
    changes = diff.table_changes[diff.table_changes["table"] == name]
    if len(changes) == 0:
        return cells
    rows = changes["row"].to_numpy(dtype=np.intp)
    columns = changes["column"].to_numpy(dtype=np.intp)
    old = changes["old"].to_numpy(dtype=np.float64)
    inside = (rows >= 0) & (rows < cells.shape[0]) & (columns >= 0) & (columns < cells.shape[1])
    current = np.full(len(rows), np.nan)
    current[inside] = cells[rows[inside], columns[inside]]
    same = inside & ((current == old) | (np.isnan(current) & np.isnan(old)))
    wrong = np.flatnonzero(~same)
    if len(wrong):
        found.add(
            (
                f"{name}: cell ({rows[i]}, {columns[i]}) expected {shown(old[i])}, found "
                + (shown(current[i]) if inside[i] else "no such cell")
                for i in wrong
            ),
            len(wrong),
        )
    cells[rows[same], columns[same]] = changes["new"].to_numpy(dtype=np.float64)[same]
    return cells
