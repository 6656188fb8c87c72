"""Compare two networks: rows added, removed and changed, header values and lookup-table cells."""

from __future__ import annotations

import dataclasses
import math
import numbers
import os
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._frames import require_columns, to_pandas

if TYPE_CHECKING:
    from ._network import Network

__all__ = ["NetworkDiff", "diff"]

HEADER_FIELDS = ("banner", "run_id", "zones", "left_drive")
LOOKUP_TABLES = ("speed_table", "capacity_table")
_CHANGE_COLUMNS = ("old_row", "new_row", "column", "old", "new")
# The frames that list differences; the other fields of a diff say where they apply.
CHANGE_FIELDS = (
    "nodes_added",
    "nodes_removed",
    "nodes_changed",
    "links_added",
    "links_removed",
    "links_changed",
    "header_changes",
    "table_changes",
    "column_changes",
)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class NetworkDiff:
    """The differences between two networks, as data frames; made by :func:`diff`.

    Rows are paired by their key (``N`` for nodes, ``A`` and ``B`` by default for links); where a
    key appears more than once, its rows are paired in order of occurrence, the first with the
    first, and so on, and the rows left over count as added or removed.

    Attributes
    ----------
    nodes_added, links_added : pandas.DataFrame
        The unpaired rows of the new network, with all its columns. The index, named ``row``,
        is the 0-based position of the row in the new table.
    nodes_removed, links_removed : pandas.DataFrame
        The unpaired rows of the old network, likewise, positions in the old table.
    nodes_changed, links_changed : pandas.DataFrame
        One row per changed value of a paired row, in long form: the key columns, ``old_row``
        and ``new_row`` (0-based positions of the pair in the two tables), ``column`` (the name
        of the changed column), ``old`` and ``new`` (its two values). Sorted by ``old_row``, then
        by column order. Only the columns both tables have are compared.
    column_changes : pandas.DataFrame
        Columns that only one network has: ``table`` (``"nodes"`` or ``"links"``), ``column``,
        and ``change``, ``"added"`` (only in the new network) or ``"removed"`` (only in the old).
        Such a column counts as one change; the values of an added column are in
        ``nodes_columns_added`` and ``links_columns_added``.
    header_changes : pandas.DataFrame
        ``field`` (``banner``, ``run_id``, ``zones`` or ``left_drive``), ``old``, ``new``.
    table_changes : pandas.DataFrame
        Changed lookup-table cells: ``table`` (``"speed_table"`` or ``"capacity_table"``),
        ``row`` and ``column`` (0-based indices into the (9, 99) array), ``old``, ``new``.
    nodes_columns_added, links_columns_added : pandas.DataFrame
        The values of the columns only the new table has, for the paired rows (the added rows
        carry them already): the key columns, ``old_row`` and ``new_row``, then one column per
        added column, of the type it has in the new table. Sorted by ``old_row``, as the
        pairs are.
    key : tuple of str
        The link columns the links were paired by.
    occurrences : dict of str to numpy.ndarray
        Where rows share a key: for each row of ``nodes_added``, ``nodes_removed``,
        ``nodes_changed``, ``nodes_columns_added`` and the four frames of links (the names of
        the frames), how many earlier rows of its table have the same key, 0 for the first.
        Added rows count in the new table, the others in the old.

    Notes
    -----
    ``bool(d)`` is False when nothing differs; ``str(d)`` is ``d.summary()``.

    Examples
    --------
    >>> import pandas as pd
    >>> from types import SimpleNamespace
    >>> old = SimpleNamespace(nodes=pd.DataFrame({"N": [1, 2]}),
    ...                       links=pd.DataFrame({"A": [1], "B": [2], "SPEED": [50.0]}))
    >>> new = SimpleNamespace(nodes=old.nodes,
    ...                       links=pd.DataFrame({"A": [1], "B": [2], "SPEED": [30.0]}))
    >>> d = diff(old, new)
    >>> bool(d)
    True
    >>> d.links_changed.to_dict("records")
    [{'A': 1, 'B': 2, 'old_row': 0, 'new_row': 0, 'column': 'SPEED', 'old': 50.0, 'new': 30.0}]
    """

    nodes_added: pd.DataFrame
    nodes_removed: pd.DataFrame
    nodes_changed: pd.DataFrame
    links_added: pd.DataFrame
    links_removed: pd.DataFrame
    links_changed: pd.DataFrame
    header_changes: pd.DataFrame
    table_changes: pd.DataFrame
    column_changes: pd.DataFrame
    nodes_columns_added: pd.DataFrame = dataclasses.field(default_factory=pd.DataFrame)
    links_columns_added: pd.DataFrame = dataclasses.field(default_factory=pd.DataFrame)
    key: tuple[str, ...] = ("A", "B")
    occurrences: Mapping[str, npt.NDArray[np.int64]] = dataclasses.field(default_factory=dict)

    def __bool__(self) -> bool:
        return any(len(getattr(self, name)) > 0 for name in CHANGE_FIELDS)

    def _occurrence(self, frame: str) -> npt.NDArray[np.int64]:
        """The ``occurrences`` of the rows of one frame of this diff (0 where none are known)."""
        known = self.occurrences.get(frame)
        rows = len(getattr(self, frame))
        if known is None:
            return np.zeros(rows, dtype=np.int64)
        return np.asarray(known, dtype=np.int64)

    def apply(self, network: Any, *, strict: bool = True) -> Network[Any]:
        """A new network: ``network`` with these differences made, of the same backend.

        Rows are found by their key and, where a key repeats, by their place among the rows
        with that key, as :func:`diff` paired them, so a diff applies to a base that has moved
        on since. Removed rows are removed, added rows added at the end of their table (in
        the diff's order), changed values set, added columns added with their values (missing
        in rows the diff does not know) and removed columns removed; the header values and
        lookup-table cells are set. ``diff(a, b).apply(a)`` is a network that ``diff`` finds
        equal to ``b``.

        A change conflicts with the base where the base does not hold what the diff expects:
        a changed value, header value or table cell whose old value is not the base's, a
        row to change or remove that the base does not have, an added row whose key the base
        already holds as often as the diff expects, a column to add that the base has, a
        column to remove or set that it lacks. With ``strict=True`` a conflict raises
        ``ValueError`` naming the table, the key, the column, the value expected and the value
        found, and nothing is applied; with ``strict=False`` the changes that conflict are
        skipped, the others made, and one warning gives the count and the first conflicts.

        Examples
        --------
        >>> import quorvale as qv
        >>> base = qv.demo_network(4, 3)
        >>> plan = qv.demo_network(4, 3)
        >>> plan.links.loc[0, "SPEED"] = 30.0
        >>> changes = qv.diff(base, plan)
        >>> scenario = changes.apply(base)
        >>> bool(qv.diff(scenario, plan))
        False
        >>> base.links.loc[0, "SPEED"] = 40.0
        >>> changes.apply(base)
        Traceback (most recent call last):
        ...
        ValueError: links (A=1, B=2): column 'SPEED' expected 50.0, found 40.0
        """
        from ._apply import apply

        return apply(self, network, strict=strict)

    def write(self, path: str | os.PathLike[str]) -> None:
        """Write the diff as a change set: a JSON document to review and apply later.

        The document has a ``version``, then the header changes, the lookup-table cells and,
        for nodes and links, the columns added and removed, and the rows removed, added and
        changed, each sorted by key, one change per line. Numbers read back as the same
        float64; a missing value is ``null``. The file is replaced atomically.
        :func:`read_diff` reads it back.

        Examples
        --------
        >>> import os, tempfile
        >>> import quorvale as qv
        >>> base, plan = qv.demo_network(4, 3), qv.demo_network(4, 3)
        >>> plan.links.loc[0, "SPEED"] = 30.0
        >>> with tempfile.TemporaryDirectory() as folder:
        ...     path = os.path.join(folder, "slower.json")
        ...     qv.diff(base, plan).write(path)
        ...     print(qv.read_diff(path).summary())
        links: 0 added, 0 removed, 1 changed (values in SPEED: 1)
        """
        from ._changeset import write_diff

        write_diff(self, path)

    def summary(self) -> str:
        """Describe the differences in a few lines of text, or say that there are none.

        Examples
        --------
        >>> import pandas as pd
        >>> from types import SimpleNamespace
        >>> old = SimpleNamespace(nodes=pd.DataFrame({"N": [1, 2], "X": [0.0, 1.0]}),
        ...                       links=pd.DataFrame({"A": [1], "B": [2]}))
        >>> new = SimpleNamespace(nodes=pd.DataFrame({"N": [1, 3], "X": [0.5, 1.0]}),
        ...                       links=pd.DataFrame({"A": [1, 2], "B": [2, 1]}))
        >>> print(diff(old, new).summary())
        nodes: 1 added, 1 removed, 1 changed (values in X: 1)
        links: 1 added, 0 removed, 0 changed
        """
        lines = []
        for table in ("nodes", "links"):
            line = self._table_summary(table)
            if line:
                lines.append(line)
        for _, change in self.column_changes.iterrows():
            where = "new" if change["change"] == "added" else "old"
            lines.append(
                f"{change['table']}: column {change['column']!r} {change['change']} "
                f"(only in the {where} network)"
            )
        for _, change in self.header_changes.iterrows():
            lines.append(f"header: {change['field']} {change['old']!r} -> {change['new']!r}")
        for name in LOOKUP_TABLES:
            cells = int((self.table_changes["table"] == name).sum())
            if cells:
                lines.append(f"{name}: {cells} cell{'s' if cells != 1 else ''} changed")
        return "\n".join(lines) if lines else "no differences"

    def _table_summary(self, table: str) -> str:
        added = len(getattr(self, f"{table}_added"))
        removed = len(getattr(self, f"{table}_removed"))
        changed: pd.DataFrame = getattr(self, f"{table}_changed")
        if not (added or removed or len(changed)):
            return ""
        line = f"{table}: {added} added, {removed} removed, {changed['old_row'].nunique()} changed"
        if len(changed):
            counts = changed["column"].value_counts(sort=False)
            line += " (values in " + ", ".join(f"{c}: {n}" for c, n in counts.items()) + ")"
        return line

    def __str__(self) -> str:
        return self.summary()

    def __repr__(self) -> str:
        sizes = ", ".join(f"{name}={len(getattr(self, name))}" for name in CHANGE_FIELDS)
        return f"NetworkDiff({sizes})"


def diff(
    old: Any, new: Any, *, key: str | Sequence[str] = ("A", "B"), atol: float = 0.0
) -> NetworkDiff:
    """Compare two networks row by row, value by value.

    Nodes are paired by their number ``N``, links by ``key``; where a key appears more than once
    in a table, its rows are paired in order of occurrence and the rows left over count as added
    (only in ``new``) or removed (only in ``old``). Every column that both tables have is compared
    on every pair. Numbers within ``atol`` of each other count as equal, as do two missing values
    (NaN, None or NA); texts must match exactly. A column that only one network has is reported
    once in ``column_changes``. The header values and every cell of the speed and capacity tables
    (within ``atol``) are compared too. Column order is not compared.

    Parameters
    ----------
    old, new : Network
        The networks to compare: any objects with the attributes ``nodes`` and ``links`` (pandas,
        polars or pyarrow frames), and optionally ``header`` (with the fields ``banner``,
        ``run_id``, ``zones`` and ``left_drive``), ``speed_table`` and ``capacity_table``.
    key : str or sequence of str, default ("A", "B")
        The link columns that identify a link.
    atol : float, default 0.0
        The absolute tolerance for numeric attribute values and lookup-table cells. Header values
        are compared exactly.

    Returns
    -------
    NetworkDiff
        Falsy when nothing differs.

    Raises
    ------
    ValueError
        For a negative or NaN ``atol``, an empty ``key``, a key column missing from a table, or
        lookup tables of different shapes.

    Examples
    --------
    >>> import quorvale
    >>> old = quorvale.demo_network(4, 3)
    >>> new = quorvale.demo_network(4, 3)
    >>> new.links.loc[new.links["TYPE"] == "primary", "SPEED"] = 60.0
    >>> d = diff(old, new, atol=1e-6)
    >>> print(d.summary())
    links: 0 added, 0 removed, 10 changed (values in SPEED: 10)
    >>> d.links_changed.head(2)
       A  B  old_row  new_row column   old   new
    0  1  2        0        0  SPEED  50.0  60.0
    1  2  1        1        1  SPEED  50.0  60.0
    """
    if (
        isinstance(atol, bool)
        or not isinstance(atol, numbers.Real)
        or not (math.isfinite(atol) and atol >= 0)
    ):
        raise ValueError(f"atol must be a finite number of at least 0, not {atol!r}")
    link_key = [key] if isinstance(key, str) else list(key)
    if not link_key:
        raise ValueError("key must name at least one link column")
    for name in link_key:
        if name in _CHANGE_COLUMNS:
            raise ValueError(f"a key column may not be named {name!r}")

    nodes = _TableDiff(_frame(old, "nodes"), _frame(new, "nodes"), ["N"], "nodes", atol)
    links = _TableDiff(_frame(old, "links"), _frame(new, "links"), link_key, "links", atol)
    column_changes = pd.concat([nodes.column_changes, links.column_changes], ignore_index=True)
    occurrences = {f"nodes_{name}": value for name, value in nodes.occurrences.items()}
    occurrences |= {f"links_{name}": value for name, value in links.occurrences.items()}
    return NetworkDiff(
        nodes_added=nodes.added,
        nodes_removed=nodes.removed,
        nodes_changed=nodes.changed,
        links_added=links.added,
        links_removed=links.removed,
        links_changed=links.changed,
        header_changes=_header_changes(old, new),
        table_changes=_table_changes(old, new, atol),
        column_changes=column_changes,
        nodes_columns_added=nodes.columns_added,
        links_columns_added=links.columns_added,
        key=tuple(link_key),
        occurrences=occurrences,
    )


def _frame(network: Any, table: str) -> pd.DataFrame:
    try:
        frame = getattr(network, table)
    except AttributeError:
        raise TypeError(
            f"diff compares networks; {type(network).__name__} has no {table!r} table"
        ) from None
    return to_pandas(frame, table)


class _TableDiff:
    """Rows added, removed and changed between two versions of one table."""

    def __init__(
        self, old: pd.DataFrame, new: pd.DataFrame, key: list[str], table: str, atol: float
    ) -> None:
        require_columns(old, key, f"old {table}")
        require_columns(new, key, f"new {table}")
        old_rows, new_rows, old_occurrence, new_occurrence = _pair_rows(old[key], new[key])
        self.added = _unpaired(new, new_rows)
        self.removed = _unpaired(old, old_rows)

        only_old = [c for c in old.columns if c not in new.columns]
        only_new = [c for c in new.columns if c not in old.columns]
        self.column_changes = pd.DataFrame(
            {
                "table": [table] * (len(only_old) + len(only_new)),
                "column": only_new + only_old,
                "change": ["added"] * len(only_new) + ["removed"] * len(only_old),
            },
            dtype=object,
        )
        compared = [c for c in old.columns if c in new.columns and c not in key]
        self.changed = _changed_values(old, new, key, compared, old_rows, new_rows, atol)
        with_values = new_rows if only_new else new_rows[:0]
        self.columns_added = new[key].iloc[with_values].reset_index(drop=True)
        self.columns_added["old_row"] = old_rows[: len(with_values)]
        self.columns_added["new_row"] = with_values
        for column in only_new:
            self.columns_added[column] = new[column].iloc[new_rows].reset_index(drop=True)
        self.occurrences = {
            "added": new_occurrence[self.added.index.to_numpy()],
            "removed": old_occurrence[self.removed.index.to_numpy()],
            "changed": old_occurrence[self.changed["old_row"].to_numpy(dtype=np.intp)],
            "columns_added": old_occurrence[old_rows[: len(with_values)]],
        }


def occurrences(keys: pd.DataFrame) -> npt.NDArray[np.int64]:
    """For each row, how many earlier rows have the same key (0 for the first)."""
    counts = keys.groupby(list(keys.columns), dropna=False, sort=False).cumcount()
    return np.asarray(counts.to_numpy(), dtype=np.int64)


def _pair_rows(
    old_key: pd.DataFrame, new_key: pd.DataFrame
) -> tuple[
    npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.int64], npt.NDArray[np.int64]
]:
    """Positions of the paired rows in both tables, sorted by the old position, and the
    occurrence of every row of each table among the rows with its key."""
    occurrence = "\0occurrence"
    row = "\0row"
    sides = []
    for frame in (old_key, new_key):
        keyed = frame.reset_index(drop=True)
        keyed[occurrence] = occurrences(keyed)
        keyed[row] = np.arange(len(keyed), dtype=np.intp)
        sides.append(keyed)
    pairs = sides[0].merge(
        sides[1], on=[*old_key.columns, occurrence], how="inner", suffixes=("_old", "_new")
    )
    pairs = pairs.sort_values(f"{row}_old", kind="stable")
    return (
        pairs[f"{row}_old"].to_numpy(dtype=np.intp),
        pairs[f"{row}_new"].to_numpy(dtype=np.intp),
        sides[0][occurrence].to_numpy(dtype=np.int64),
        sides[1][occurrence].to_numpy(dtype=np.int64),
    )


def _unpaired(frame: pd.DataFrame, paired: npt.NDArray[np.intp]) -> pd.DataFrame:
    """The rows of ``frame`` not in ``paired``, indexed by their position, named ``row``."""
    keep = np.ones(len(frame), dtype=bool)
    keep[paired] = False
    rows = np.flatnonzero(keep)
    result = frame.iloc[rows]
    result.index = pd.Index(rows, name="row")
    return result


def _changed_values(
    old: pd.DataFrame,
    new: pd.DataFrame,
    key: list[str],
    columns: list[Any],
    old_rows: npt.NDArray[np.intp],
    new_rows: npt.NDArray[np.intp],
    atol: float,
) -> pd.DataFrame:
    """The long-form frame of changed values; see ``NetworkDiff.nodes_changed``."""
    pair_parts, column_parts, old_parts, new_parts = [], [], [], []
    for column in columns:
        old_values = old[column].iloc[old_rows].reset_index(drop=True)
        new_values = new[column].iloc[new_rows].reset_index(drop=True)
        differ = np.flatnonzero(~_same_values(old_values, new_values, atol))
        if len(differ):
            pair_parts.append(differ)
            column_parts.append(np.full(len(differ), column, dtype=object))
            old_parts.append(old_values.iloc[differ])
            new_parts.append(new_values.iloc[differ])
    if not pair_parts:
        result = old[key].iloc[:0].reset_index(drop=True)
        for name in _CHANGE_COLUMNS:
            result[name] = pd.Series(
                dtype=np.intp if name.endswith("_row") else object, index=result.index
            )
        return result
    pair = np.concatenate(pair_parts)
    order = np.argsort(pair, kind="stable")  # pairs are sorted by old row; columns stay in order
    pair = pair[order]
    result = old[key].iloc[old_rows[pair]].reset_index(drop=True)
    result["old_row"] = old_rows[pair]
    result["new_row"] = new_rows[pair]
    result["column"] = np.concatenate(column_parts)[order]
    result["old"] = _stacked(old_parts, order)
    result["new"] = _stacked(new_parts, order)
    return result


def _stacked(parts: list[pd.Series[Any]], order: npt.NDArray[np.intp]) -> pd.Series[Any]:
    """The values of several columns one after another, in ``order``, with a common dtype."""
    dtypes = {part.dtype for part in parts}
    if len(dtypes) == 1:
        stacked = pd.concat(parts, ignore_index=True)
    else:
        stacked = pd.Series(np.concatenate([part.to_numpy(dtype=object) for part in parts]))
        stacked = stacked.astype(object)
    return stacked.iloc[order].reset_index(drop=True)


def _same_values(old: pd.Series[Any], new: pd.Series[Any], atol: float) -> npt.NDArray[np.bool_]:
    """Which pairs of values count as equal: within ``atol`` for numbers, both missing, or ==."""
    old_missing = old.isna().to_numpy(dtype=bool)
    new_missing = new.isna().to_numpy(dtype=bool)
    same = old_missing & new_missing
    present = ~old_missing & ~new_missing
    if _is_number(old) and _is_number(new):
        equal = (old == new).to_numpy(dtype=bool, na_value=False)
        if atol > 0:
            equal = equal | _near(
                old.to_numpy(dtype=np.float64, na_value=np.nan),
                new.to_numpy(dtype=np.float64, na_value=np.nan),
                atol,
            )
        return same | (present & equal)
    old_objects = old.to_numpy(dtype=object)
    new_objects = new.to_numpy(dtype=object)
    same[present] = old_objects[present] == new_objects[present]
    return same


def _near(
    old: npt.NDArray[np.float64], new: npt.NDArray[np.float64], atol: float
) -> npt.NDArray[np.bool_]:
    with np.errstate(invalid="ignore"):  # inf - inf is NaN, which is not near anything
        return np.abs(old - new) <= atol


def _is_number(series: pd.Series[Any]) -> bool:
    return pd.api.types.is_numeric_dtype(series.dtype) or pd.api.types.is_bool_dtype(series.dtype)


def _header_values(network: Any) -> dict[str, Any]:
    header = getattr(network, "header", None)
    if header is None:
        return {}
    if dataclasses.is_dataclass(header) and not isinstance(header, type):
        values = dataclasses.asdict(header)
        return {name: values[name] for name in HEADER_FIELDS if name in values}
    return {name: getattr(header, name) for name in HEADER_FIELDS if hasattr(header, name)}


def _header_changes(old: Any, new: Any) -> pd.DataFrame:
    old_values, new_values = _header_values(old), _header_values(new)
    rows = [
        (name, old_values.get(name), new_values.get(name))
        for name in HEADER_FIELDS
        if (name in old_values or name in new_values)
        and (
            name not in old_values
            or name not in new_values
            or bool(old_values[name] != new_values[name])
        )
    ]
    return pd.DataFrame(rows, columns=["field", "old", "new"], dtype=object)


def _table_changes(old: Any, new: Any, atol: float) -> pd.DataFrame:
    parts = []
    for name in LOOKUP_TABLES:
        old_table = _lookup_table(old, name)
        new_table = _lookup_table(new, name)
        if old_table is None and new_table is None:
            continue
        if old_table is None or new_table is None:
            known = new_table if old_table is None else old_table
            assert known is not None
            missing = np.full(known.shape, np.nan)
            old_table = missing if old_table is None else old_table
            new_table = missing if new_table is None else new_table
        if old_table.shape != new_table.shape:
            raise ValueError(
                f"the {name}s differ in shape: {old_table.shape} and {new_table.shape}"
            )
        same = (old_table == new_table) | (np.isnan(old_table) & np.isnan(new_table))
        if atol > 0:
            same = same | _near(old_table, new_table, atol)
        rows, columns = np.nonzero(~same)
        parts.append(
            pd.DataFrame(
                {
                    "table": np.full(len(rows), name, dtype=object),
                    "row": rows.astype(np.int64),
                    "column": columns.astype(np.int64),
                    "old": old_table[rows, columns],
                    "new": new_table[rows, columns],
                }
            )
        )
    if not parts:
        return pd.DataFrame(
            {
                "table": pd.Series(dtype=object),
                "row": pd.Series(dtype=np.int64),
                "column": pd.Series(dtype=np.int64),
                "old": pd.Series(dtype=np.float64),
                "new": pd.Series(dtype=np.float64),
            }
        )
    return pd.concat(parts, ignore_index=True)


def _lookup_table(network: Any, name: str) -> npt.NDArray[np.float64] | None:
    table = getattr(network, name, None)
    if table is None:
        return None
    values = np.asarray(table, dtype=np.float64)
    if values.ndim != 2:
        raise ValueError(f"the {name} must be a two-dimensional array, not {values.shape}")
    return values
