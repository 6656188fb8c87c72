"""Change sets: a diff as a JSON document to review in version control, and back.

The document keeps one change per line, in a stable order (the header, the lookup-table cells,
then for nodes and links the columns added and removed and the rows removed, added and changed,
each sorted by key), so that two versions of a change set differ line by line where they differ.
Numbers are written as Python writes a float (the shortest text that reads back to the same
float64), a missing value as ``null``; a network holds no NaN apart from a missing number, so
NaN is written as ``null`` too. Infinities, for which JSON has no words, are written as
``Infinity`` and ``-Infinity``, as Python's ``json`` module writes and reads them. Texts are
UTF-8, written as they are.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._atomic import replace_atomically
from ._diff import HEADER_FIELDS, LOOKUP_TABLES, NetworkDiff, _stacked

FORMAT = "quorvale change set"
VERSION = 1
TABLES = ("nodes", "links")
TEXT = "text"
# The type pandas gives a column of texts: str from pandas 3 on, object before.
TEXT_DTYPE = pd.Series(["text"]).dtype


# ------------------------------------------------------------------------------------- writing
def _type_name(dtype: Any) -> str:
    """The name a change set gives a column's type: a NumPy or pandas number type, or text."""
    if isinstance(dtype, np.dtype) and dtype.kind in "biuf":
        return dtype.name
    if isinstance(dtype, pd.api.extensions.ExtensionDtype) and dtype.name in _NULLABLE:
        return str(dtype.name)
    return TEXT


_NULLABLE = {
    "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
    "Float32", "Float64", "boolean",
}  # fmt: skip


def _values(series: pd.Series[Any]) -> list[Any]:
    """A column's values as JSON values: Python numbers, texts and booleans, None if missing."""
    missing = series.isna().to_numpy(dtype=bool)
    if isinstance(series.dtype, np.dtype) and series.dtype.kind in "biuf":
        values: list[Any] = series.to_numpy().tolist()
    else:
        values = [
            value.item() if isinstance(value, np.generic) else value
            for value in series.to_numpy(dtype=object)
        ]
    if missing.any():
        for row in np.flatnonzero(missing):
            values[row] = None
    return values


_ENCODE = json.JSONEncoder(ensure_ascii=False, allow_nan=True).encode


def _line(item: Any) -> str:
    try:
        return _ENCODE(item)
    except TypeError as error:
        raise TypeError(f"a change set holds numbers, texts and booleans only: {error}") from None


def _block(name: str, lines: Sequence[str], indent: str) -> str:
    if not lines:
        return f'{indent}"{name}": []'
    inner = indent + "  "
    return f'{indent}"{name}": [\n' + ",\n".join(inner + line for line in lines) + f"\n{indent}]"


def _sorted(frame: pd.DataFrame, key: list[str], occurrence: npt.NDArray[np.int64]) -> Any:
    """The positions of ``frame``'s rows sorted by key, then occurrence, stable otherwise."""
    order = frame[key].reset_index(drop=True)
    order["\0occurrence"] = occurrence
    return order.sort_values([*key, "\0occurrence"], kind="stable").index.to_numpy()


def _texts(series: pd.Series[Any] | npt.NDArray[Any]) -> list[str]:
    """Each value of a column as JSON text: what ``_line`` would write for it, made faster
    (floats are written with ``repr``, as JSON writes them, texts by the JSON encoder)."""
    series = pd.Series(series) if isinstance(series, np.ndarray) else series
    if isinstance(series.dtype, np.dtype) and series.dtype.kind in "iuf":
        values = series.to_numpy()
        texts = [repr(value) for value in values.tolist()]
        if values.dtype.kind == "f":
            for row in np.flatnonzero(~np.isfinite(values)):
                texts[row] = _line(_native(values[row]))
        return texts
    return [_line(value) for value in _values(series)]


def _rows_as_lines(
    frame: pd.DataFrame,
    key: list[str],
    occurrence: npt.NDArray[np.int64],
    fields: dict[str, pd.Series[Any] | npt.NDArray[Any]],
    values: Sequence[str],
) -> list[str]:
    """One line per row, sorted by key: its key, occurrence, ``fields`` and, if ``values``
    names any columns, an object of their values."""
    order = _sorted(frame, key, occurrence)
    keys = [", ".join(parts) for parts in zip(*(_texts(frame[name]) for name in key))]
    heads = [f'{{"key": [{k}], "occurrence": {o}' for k, o in zip(keys, occurrence.tolist())]
    columns = [(f", {_line(name)}: ", _texts(column)) for name, column in fields.items()]
    cells = [(f"{_line(str(name))}: ", _texts(frame[name])) for name in values]
    lines = []
    for row in order:
        line = heads[row] + "".join(name + texts[row] for name, texts in columns)
        if cells:
            line += ', "values": {' + ", ".join(name + texts[row] for name, texts in cells) + "}"
        lines.append(line + "}")
    return lines


def _row_lines(
    frame: pd.DataFrame,
    key: list[str],
    occurrence: npt.NDArray[np.int64],
    rows: Sequence[str],
    values: Sequence[str],
) -> list[str]:
    """Whole rows: their key, occurrence, the ``rows`` positions and the ``values``."""
    if not values:
        values = []
    fields: dict[str, pd.Series[Any] | npt.NDArray[Any]] = {
        name: frame.index.to_numpy() if name == "row" else frame[name] for name in rows
    }
    lines = _rows_as_lines(frame, key, occurrence, fields, values)
    if not values:  # rows of nothing but their key still say so
        lines = [line[:-1] + ', "values": {}}' for line in lines]
    return lines


def _changed_lines(
    frame: pd.DataFrame, key: list[str], occurrence: npt.NDArray[np.int64]
) -> list[str]:
    fields: dict[str, pd.Series[Any] | npt.NDArray[Any]] = {
        name: frame[name] for name in ("old_row", "new_row", "column", "old", "new")
    }
    return _rows_as_lines(frame, key, occurrence, fields, [])


def write_diff(diff: NetworkDiff, path: str | os.PathLike[str]) -> None:
    """See ``NetworkDiff.write``."""
    text = document(diff)

    def write(temporary: str) -> None:
        with open(temporary, "w", encoding="utf-8", newline="\n") as file:
            file.write(text)

    replace_atomically(path, write)


def document(diff: NetworkDiff) -> str:
    """The change set of ``diff`` as text."""
    parts = [
        f'  "format": {_line(FORMAT)}',
        f'  "version": {VERSION}',
        f'  "key": {_line({"nodes": ["N"], "links": list(diff.key)})}',
        _block(
            "header",
            [
                _line({"field": field, "old": _native(old), "new": _native(new)})
                for field, old, new in diff.header_changes[["field", "old", "new"]].itertuples(
                    index=False
                )
            ],
            "  ",
        ),
        _block(
            "lookup_tables",
            [
                _line(
                    {
                        "table": t,
                        "row": int(r),
                        "column": int(c),
                        "old": _native(o),
                        "new": _native(n),
                    }
                )
                for t, r, c, o, n in diff.table_changes[
                    ["table", "row", "column", "old", "new"]
                ].itertuples(index=False)
            ],
            "  ",
        ),
    ]
    for table in TABLES:
        parts.append(f'  "{table}": {{\n' + _table_document(diff, table) + "\n  }")
    return "{\n" + ",\n".join(parts) + "\n}\n"


def _native(value: Any) -> Any:
    if value is None or value is pd.NA:
        return None
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


def _table_document(diff: NetworkDiff, table: str) -> str:
    key = ["N"] if table == "nodes" else list(diff.key)
    added: pd.DataFrame = getattr(diff, f"{table}_added")
    removed: pd.DataFrame = getattr(diff, f"{table}_removed")
    changed: pd.DataFrame = getattr(diff, f"{table}_changed")
    values: pd.DataFrame = getattr(diff, f"{table}_columns_added")
    columns = diff.column_changes[diff.column_changes["table"] == table]
    names_added = [str(c) for c in columns.loc[columns["change"] == "added", "column"]]
    names_removed = [str(c) for c in columns.loc[columns["change"] == "removed", "column"]]
    old_types = {str(c): _type_name(t) for c, t in removed.dtypes.items()}
    new_types = {str(c): _type_name(t) for c, t in added.dtypes.items()}
    indent = "    "
    parts = [
        f'{indent}"old_columns": {_line(old_types)}',
        f'{indent}"new_columns": {_line(new_types)}',
        f'{indent}"columns_added": {_line(names_added)}',
        f'{indent}"columns_removed": {_line(names_removed)}',
        _block(
            "removed",
            _row_lines(
                removed,
                key,
                diff._occurrence(f"{table}_removed"),
                ["row"],
                [c for c in removed.columns if c not in key],
            ),
            indent,
        ),
        _block(
            "added",
            _row_lines(
                added,
                key,
                diff._occurrence(f"{table}_added"),
                ["row"],
                [c for c in added.columns if c not in key],
            ),
            indent,
        ),
        _block(
            "changed", _changed_lines(changed, key, diff._occurrence(f"{table}_changed")), indent
        ),
        _block(
            "column_values",
            _row_lines(
                values,
                key,
                diff._occurrence(f"{table}_columns_added"),
                ["old_row", "new_row"],
                [c for c in names_added if c in values.columns],
            )
            if names_added
            else [],
            indent,
        ),
    ]
    return ",\n".join(parts)


# ------------------------------------------------------------------------------------- reading
class _Reader:
    """Checks a parsed document piece by piece; each failure names the file and the place."""

    def __init__(self, path: str) -> None:
        self.path = path

    def fail(self, place: str, problem: str) -> ValueError:
        """The error for ``problem`` at ``place``, a path into the document."""
        return ValueError(f"{self.path}: {place}: {problem}")

    def get(
        self, mapping: dict[str, Any], name: str, place: str, kind: type | tuple[type, ...]
    ) -> Any:
        if name not in mapping:
            raise self.fail(place, f"{name!r} is missing")
        value = mapping[name]
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            wanted = (
                kind.__name__ if isinstance(kind, type) else " or ".join(k.__name__ for k in kind)
            )
            raise self.fail(
                f"{_inside(place, name)}", f"expected {_json_kind(wanted)}, found {_shown(value)}"
            )
        return value

    def items(self, mapping: dict[str, Any], name: str, place: str) -> list[dict[str, Any]]:
        items = self.get(mapping, name, place, list)
        for index, item in enumerate(items):
            if not isinstance(item, dict):
                raise self.fail(
                    f"{_inside(place, name)}[{index}]", f"expected an object, found {_shown(item)}"
                )
        result: list[dict[str, Any]] = items
        return result

    def row(self, item: dict[str, Any], name: str, place: str) -> int:
        value = self.get(item, name, place, int)
        if value < 0:
            raise self.fail(
                f"{_inside(place, name)}", f"expected a row position of 0 or more, found {value}"
            )
        return int(value)


TOP = "the top"


def _inside(place: str, name: str) -> str:
    """The place of the value ``name`` inside the object at ``place``."""
    return name if place == TOP else f"{place}.{name}"


class _Place:
    """Names value ``i`` of a column read from a list of items: ``links.added[4].values.X``."""

    def __init__(self, items: str, inside: str, rows: npt.NDArray[np.intp] | None = None) -> None:
        self.items, self.inside, self.rows = items, inside, rows

    def __call__(self, index: int) -> str:
        item = index if self.rows is None else int(self.rows[index])
        return f"{self.items}[{item}]{self.inside}"


def _json_kind(name: str) -> str:
    return {
        "dict": "an object", "list": "a list", "str": "a text", "int": "a whole number",
        "float": "a number", "bool": "true or false",
    }.get(name, name)  # fmt: skip


def _shown(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False)[:60]


def read_diff(path: str | os.PathLike[str]) -> NetworkDiff:
    """Read a change set that :meth:`NetworkDiff.write` wrote, as a :class:`NetworkDiff`.

    What ``write`` wrote reads back as a diff equal to the first, frame by frame. A file that
    is not a change set, or that is malformed, raises ``ValueError`` naming the file and the
    place (a line and column for JSON that does not parse, else the path of the value, such
    as ``links.changed[3].old_row``); a change set of a newer version than this quorvale
    reads raises ``ValueError`` saying so. A file that cannot be read raises ``OSError``.

    Examples
    --------
    >>> import os, tempfile
    >>> import quorvale as qv
    >>> base, plan = qv.demo_network(4, 3), qv.demo_network(4, 3)
    >>> plan.nodes.loc[0, "X"] = -10.0
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "moved.json")
    ...     qv.diff(base, plan).write(path)
    ...     qv.read_diff(path).nodes_changed[["N", "column", "new"]]
       N column   new
    0  1      X -10.0
    """
    shown = os.fsdecode(os.fspath(path))
    with open(path, encoding="utf-8") as file:
        try:
            text = file.read()
        except UnicodeDecodeError as error:
            raise ValueError(
                f"{shown}: byte {error.start}: not UTF-8 text ({error.reason})"
            ) from None
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(
            f"{shown}: line {error.lineno}, column {error.colno}: not JSON ({error.msg})"
        ) from None
    return _from_document(doc, _Reader(shown))


def _from_document(doc: Any, reader: _Reader) -> NetworkDiff:
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise reader.fail(TOP, f'not a change set (no "format": "{FORMAT}")')
    version = reader.get(doc, "version", TOP, int)
    if version > VERSION:
        raise reader.fail(
            "version",
            f"change sets of version {version} are newer than this quorvale reads"
            f" (up to {VERSION}); upgrade quorvale",
        )
    if version < 1:
        raise reader.fail("version", f"expected a version from 1 to {VERSION}, found {version}")
    keys = reader.get(doc, "key", TOP, dict)
    link_key = reader.get(keys, "links", "key", list)
    if not link_key or not all(isinstance(name, str) for name in link_key):
        raise reader.fail("key.links", f"expected a list of column names, found {_shown(link_key)}")
    tables = {
        table: _read_table(reader, reader.get(doc, table, TOP, dict), table,
                           ["N"] if table == "nodes" else list(link_key))
        for table in TABLES
    }  # fmt: skip
    column_changes = pd.DataFrame(
        [(t, c, kind) for t in TABLES for kind in ("added", "removed") for c in tables[t][kind]],
        columns=["table", "column", "change"],
        dtype=object,
    )
    occurrences = {
        f"{table}_{name}": tables[table]["occurrences"][name]
        for table in TABLES
        for name in ("added", "removed", "changed", "columns_added")
    }
    return NetworkDiff(
        nodes_added=tables["nodes"]["added_rows"],
        nodes_removed=tables["nodes"]["removed_rows"],
        nodes_changed=tables["nodes"]["changed"],
        links_added=tables["links"]["added_rows"],
        links_removed=tables["links"]["removed_rows"],
        links_changed=tables["links"]["changed"],
        header_changes=_read_header(reader, doc),
        table_changes=_read_lookup(reader, doc),
        column_changes=column_changes,
        nodes_columns_added=tables["nodes"]["column_values"],
        links_columns_added=tables["links"]["column_values"],
        key=tuple(link_key),
        occurrences=occurrences,
    )


def _read_header(reader: _Reader, doc: dict[str, Any]) -> pd.DataFrame:
    rows = []
    for index, item in enumerate(reader.items(doc, "header", TOP)):
        place = f"header[{index}]"
        field = reader.get(item, "field", place, str)
        if field not in HEADER_FIELDS:
            raise reader.fail(
                f"{place}.field", f"expected one of {', '.join(HEADER_FIELDS)}, found {field!r}"
            )
        rows.append((field, item.get("old"), item.get("new")))
    return pd.DataFrame(rows, columns=["field", "old", "new"], dtype=object)


def _read_lookup(reader: _Reader, doc: dict[str, Any]) -> pd.DataFrame:
    rows = []
    for index, item in enumerate(reader.items(doc, "lookup_tables", TOP)):
        place = f"lookup_tables[{index}]"
        table = reader.get(item, "table", place, str)
        if table not in LOOKUP_TABLES:
            raise reader.fail(
                f"{place}.table", f"expected one of {', '.join(LOOKUP_TABLES)}, found {table!r}"
            )
        cell = [reader.row(item, name, place) for name in ("row", "column")]
        old, new = (_number(reader, item, name, place) for name in ("old", "new"))
        rows.append((table, *cell, old, new))
    return pd.DataFrame(
        {
            "table": pd.Series([r[0] for r in rows], dtype=object),
            "row": pd.Series([r[1] for r in rows], dtype=np.int64),
            "column": pd.Series([r[2] for r in rows], dtype=np.int64),
            "old": pd.Series([r[3] for r in rows], dtype=np.float64),
            "new": pd.Series([r[4] for r in rows], dtype=np.float64),
        }
    )


def _number(reader: _Reader, item: dict[str, Any], name: str, place: str) -> float:
    if name not in item:
        raise reader.fail(place, f"{name!r} is missing")
    value = item[name]
    if value is None:
        return math.nan
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise reader.fail(
            f"{_inside(place, name)}", f"expected a number or null, found {_shown(value)}"
        )
    return float(value)


# The JSON values a column of each kind takes (by NumPy kind), and how an error names them.
_ALLOWED: dict[str, tuple[set[type], str]] = {
    "text": ({str, type(None)}, "a text or null"),
    "b": ({bool, type(None)}, "true, false or null"),
    "i": ({int, type(None)}, "a whole number or null"),
    "u": ({int, type(None)}, "a whole number or null"),
    "f": ({int, float, type(None)}, "a number or null"),
}


def _column(
    reader: _Reader, values: list[Any], kind: str, place: Callable[[int], str]
) -> pd.Series[Any]:
    """A column of ``kind`` from JSON values, each checked; ``place(i)`` names value i."""
    dtype = None if kind == TEXT else pd.api.types.pandas_dtype(kind)
    allowed, wanted = _ALLOWED["text" if dtype is None else dtype.kind]
    if not set(map(type, values)) <= allowed:
        index = next(i for i, value in enumerate(values) if type(value) not in allowed)
        raise reader.fail(place(index), f"expected {wanted}, found {_shown(values[index])}")
    if dtype is None:
        return pd.Series(values, dtype=TEXT_DTYPE)
    if isinstance(dtype, np.dtype):
        if dtype.kind == "f":
            return pd.Series(np.array([math.nan if v is None else v for v in values], dtype=dtype))
        if any(v is None for v in values):
            return pd.Series(
                np.array([math.nan if v is None else v for v in values], dtype=np.float64)
            )
        try:
            return pd.Series(np.array(values, dtype=dtype))
        except OverflowError:
            index = next(
                i for i, v in enumerate(values) if not np.can_cast(np.min_scalar_type(v), dtype)
            )
            raise reader.fail(place(index), f"{values[index]} does not fit {kind}") from None
    return pd.Series(pd.array(values, dtype=dtype))  # type: ignore[call-overload]


def _types(reader: _Reader, section: dict[str, Any], name: str, table: str) -> dict[str, str]:
    types = reader.get(section, name, table, dict)
    for column, kind in types.items():
        if not isinstance(kind, str):
            raise reader.fail(
                f"{table}.{name}.{column}", f"expected a type name, found {_shown(kind)}"
            )
        if kind != TEXT:
            try:
                dtype = pd.api.types.pandas_dtype(kind)
            except TypeError:
                dtype = None
            if dtype is None or _type_name(dtype) != kind:
                raise reader.fail(
                    f"{table}.{name}.{column}",
                    f"expected a type (text, float64, int64, ...), found {kind!r}",
                )
    result: dict[str, str] = types
    return result


def _read_table(
    reader: _Reader, section: dict[str, Any], table: str, key: list[str]
) -> dict[str, Any]:
    old_types = _types(reader, section, "old_columns", table)
    new_types = _types(reader, section, "new_columns", table)
    for types, name in ((old_types, "old_columns"), (new_types, "new_columns")):
        for column in key:
            if column not in types:
                raise reader.fail(f"{table}.{name}", f"the key column {column!r} is missing")
    result: dict[str, Any] = {"occurrences": {}}
    for change, types in (("added", new_types), ("removed", old_types)):
        names = reader.get(section, f"columns_{change}", table, list)
        for index, name in enumerate(names):
            if not isinstance(name, str) or name not in types:
                raise reader.fail(
                    f"{table}.columns_{change}[{index}]",
                    f"expected a column of {'new' if change == 'added' else 'old'}_columns,"
                    f" found {_shown(name)}",
                )
        result[change] = names
    for change, types in (("removed", old_types), ("added", new_types)):
        frame, occurrence = _read_rows(reader, section, table, change, key, types, ["row"])
        frame.index = pd.Index(frame.pop("row").to_numpy(dtype=np.int64), name="row")
        order = np.argsort(frame.index.to_numpy(), kind="stable")
        result[f"{change}_rows"] = frame.iloc[order]
        result["occurrences"][change] = occurrence[order]
    value_types = {**{k: new_types[k] for k in key}, **{c: new_types[c] for c in result["added"]}}
    frame, occurrence = _read_rows(
        reader, section, table, "column_values", key, value_types, ["old_row", "new_row"]
    )
    order = np.argsort(frame["old_row"].to_numpy(), kind="stable")
    frame = frame.iloc[order].reset_index(drop=True)
    result["column_values"] = frame[[*key, "old_row", "new_row", *result["added"]]]
    result["occurrences"]["columns_added"] = occurrence[order]
    changed, occurrence = _read_changed(reader, section, table, key, old_types, new_types)
    result["changed"] = changed
    result["occurrences"]["changed"] = occurrence
    return result


def _read_rows(
    reader: _Reader,
    section: dict[str, Any],
    table: str,
    name: str,
    key: list[str],
    types: dict[str, str],
    rows: list[str],
) -> tuple[pd.DataFrame, npt.NDArray[np.int64]]:
    """Rows given by key and values, with their positions, as a frame of ``types``."""
    items = reader.items(section, name, table)
    others = [c for c in types if c not in key]
    gathered = _gather(items, key, others, ["occurrence", *rows])
    if gathered is None:
        _check_rows(reader, items, table, name, key, types, rows)
        raise AssertionError("a row that could not be read passed every check")
    cells, positions = gathered
    frame = pd.DataFrame(
        {
            column: _column(
                reader,
                cells[column],
                types[column],
                _Place(f"{table}.{name}", ".key" if column in key else f".values.{column}"),
            )
            for column in types
        },
        index=pd.RangeIndex(len(items)),
    )
    for row in rows:
        frame[row] = np.array(positions[row], dtype=np.intp)
    return frame, np.array(positions["occurrence"], dtype=np.int64)


def _gather(
    items: list[dict[str, Any]], key: list[str], others: list[str], rows: list[str]
) -> tuple[dict[str, list[Any]], dict[str, list[int]]] | None:
    """The key columns, ``values`` columns and ``rows`` positions of well-formed items, in bulk;
    None if any item is not, for ``_check_rows`` to say where."""
    try:
        keys = [item["key"] for item in items]
        positions = {row: [item[row] for item in items] for row in rows}
        values = [item["values"] for item in items]
        if not all(type(k) is list and len(k) == len(key) for k in keys):
            return None
        if not all(type(v) is dict and len(v) == len(others) for v in values):
            return None
        for numbers in positions.values():
            if not all(type(n) is int and n >= 0 for n in numbers):
                return None
        cells = {column: [k[i] for k in keys] for i, column in enumerate(key)}
        cells.update({column: [v[column] for v in values] for column in others})
    except (KeyError, TypeError):
        return None
    return cells, positions


def _check_rows(
    reader: _Reader,
    items: list[dict[str, Any]],
    table: str,
    name: str,
    key: list[str],
    types: dict[str, str],
    rows: list[str],
) -> None:
    """Raise the error for the first item of ``items`` that is not a well-formed row."""
    others = [c for c in types if c not in key]
    cells: dict[str, list[Any]] = {c: [] for c in types}
    for index, item in enumerate(items):
        place = f"{table}.{name}[{index}]"
        _key_into(reader, item, place, key, cells)
        for row in ["occurrence", *rows]:
            reader.row(item, row, place)
        values = reader.get(item, "values", place, dict)
        for column in others:
            if column not in values:
                raise reader.fail(f"{place}.values", f"the column {column!r} is missing")
        unknown = [c for c in values if c not in types]
        if unknown:
            raise reader.fail(f"{place}.values", f"{unknown[0]!r} is not a column of the table")


def _key_into(
    reader: _Reader, item: dict[str, Any], place: str, key: list[str], cells: dict[str, list[Any]]
) -> None:
    values = reader.get(item, "key", place, list)
    if len(values) != len(key):
        raise reader.fail(
            f"{place}.key",
            f"expected {len(key)} value{'s' if len(key) != 1 else ''}"
            f" ({', '.join(key)}), found {len(values)}",
        )
    for column, value in zip(key, values):
        cells[column].append(value)


def _read_changed(
    reader: _Reader,
    section: dict[str, Any],
    table: str,
    key: list[str],
    old_types: dict[str, str],
    new_types: dict[str, str],
) -> tuple[pd.DataFrame, npt.NDArray[np.int64]]:
    items = reader.items(section, "changed", table)
    both = set(old_types) & set(new_types) - set(key)
    try:
        numbers = {
            name: [item[name] for item in items] for name in ("occurrence", "old_row", "new_row")
        }
        keyed = [item["key"] for item in items]
        names = [item["column"] for item in items]
        old = [item["old"] for item in items]
        new = [item["new"] for item in items]
        well_formed = (
            all(type(k) is list and len(k) == len(key) for k in keyed)
            and all(type(n) is str and n in both for n in names)
            and all(type(n) is int and n >= 0 for values in numbers.values() for n in values)
        )
    except (KeyError, TypeError):
        well_formed = False
    if not well_formed:
        _check_changed(reader, items, table, key, both)
        raise AssertionError("a change that could not be read passed every check")
    keys = {column: [k[i] for k in keyed] for i, column in enumerate(key)}
    occurrence, old_rows, new_rows = numbers.values()
    frame = pd.DataFrame(
        {
            c: _column(reader, keys[c], old_types[c], _Place(f"{table}.changed", ".key"))
            for c in key
        },
        index=pd.RangeIndex(len(items)),
    )
    frame["old_row"] = np.array(old_rows, dtype=np.intp)
    frame["new_row"] = np.array(new_rows, dtype=np.intp)
    frame["column"] = pd.Series(names, dtype=TEXT_DTYPE if names else object)
    for side, values, types in (("old", old, old_types), ("new", new, new_types)):
        frame[side] = _changed_values(reader, table, side, names, values, types)
    order = np.argsort(frame["old_row"].to_numpy(), kind="stable")
    return frame.iloc[order].reset_index(drop=True), np.array(occurrence, dtype=np.int64)[order]


def _check_changed(
    reader: _Reader, items: list[dict[str, Any]], table: str, key: list[str], both: set[str]
) -> None:
    """Raise the error for the first item of ``items`` that is not a well-formed change."""
    keys: dict[str, list[Any]] = {c: [] for c in key}
    for index, item in enumerate(items):
        place = f"{table}.changed[{index}]"
        _key_into(reader, item, place, key, keys)
        for name in ("occurrence", "old_row", "new_row"):
            reader.row(item, name, place)
        name = reader.get(item, "column", place, str)
        if name not in both:
            raise reader.fail(f"{place}.column", f"{name!r} is not a column of both tables")
        for side in ("old", "new"):
            if side not in item:
                raise reader.fail(place, f"{side!r} is missing")


def _changed_values(
    reader: _Reader,
    table: str,
    side: str,
    names: list[str],
    values: list[Any],
    types: dict[str, str],
) -> pd.Series[Any]:
    """The old or new values of changed cells, each of its column's type, stacked as diff
    stacks them."""
    if not values:
        return pd.Series([], dtype=object)
    column_of = np.array(names, dtype=object)
    parts, places = [], []
    for name in pd.unique(column_of):
        rows = np.flatnonzero(column_of == name)
        part = _column(
            reader,
            [values[i] for i in rows],
            types[name],
            _Place(f"{table}.changed", f".{side}", rows),
        )
        parts.append(part)
        places.append(rows)
    return _stacked(parts, np.argsort(np.concatenate(places), kind="stable"))


def read_changes(items: Iterable[Any]) -> list[tuple[str, NetworkDiff]]:
    """Change sets given as paths or diffs, each with the name a conflict gives it."""
    named = []
    for index, item in enumerate(items):
        if isinstance(item, NetworkDiff):
            named.append((f"change set {index + 1}", item))
        elif isinstance(item, (str, os.PathLike)):
            named.append((os.fsdecode(os.fspath(item)), read_diff(item)))
        else:
            raise TypeError(f"a change set is a path or a NetworkDiff, not {type(item).__name__}")
    return named
