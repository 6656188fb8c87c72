"""The native core's errors as the package raises them: the same error, with what the package
knows and the core does not (the fields a file has, the row of a data frame, the file's path)."""

from __future__ import annotations

import difflib
from collections.abc import Mapping, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from ._frames import STRUCTURAL, first_row
from ._quorvale import NetworkInfoResult

TABLE_OF_SCHEMA = {"node": "nodes", "link": "links"}


def _append(error: BaseException, text: str) -> None:
    if error.args and isinstance(error.args[0], str):
        error.args = (error.args[0] + text, *error.args[1:])


def add_context(
    error: BaseException,
    *,
    fields: Mapping[str, Sequence[str]] | None = None,
    selections: Mapping[str, Sequence[str] | None] | None = None,
    tables: Mapping[str, pa.Table] | None = None,
    path: str | None = None,
) -> None:
    """Add to a native error, in place, what the core could not say; class, kind, offset stay.

    A ``field_not_found`` error gets the fields of the table (``fields``, by ``"node"`` and
    ``"link"``) whose ``selections`` name a missing field, and the closest match. An
    ``invalid_structural_id`` error of a write gets the row of the first such value in the
    prepared ``tables`` (by ``"nodes"`` and ``"links"``). With ``path``, the message starts with
    the file's path.
    """
    kind = getattr(error, "kind", None)
    if kind == "field_not_found" and fields is not None and selections is not None:
        _explain_missing_field(error, fields, selections)
    if kind == "invalid_structural_id" and tables is not None:
        _locate_structural_id(error, tables)
    message = error.args[0] if error.args else None
    if path is not None and isinstance(message, str) and not message.startswith(path):
        error.args = (f"{path}: {message}", *error.args[1:])


def fields_of(info: NetworkInfoResult) -> dict[str, list[str]]:
    """The attribute field names of both tables of a file, by ``"node"`` and ``"link"``."""
    return {"node": info.node_schema().field_names(), "link": info.link_schema().field_names()}


def _explain_missing_field(
    error: BaseException,
    fields: Mapping[str, Sequence[str]],
    selections: Mapping[str, Sequence[str] | None],
) -> None:
    for schema, selected in selections.items():
        available = list(fields[schema])
        missing = [name for name in selected or () if name not in available]
        if not missing:
            continue
        close = difflib.get_close_matches(missing[0], available, n=1)
        listed = ", ".join(repr(name) for name in available) if available else "none"
        hint = f"; did you mean {close[0]!r}?" if close else ""
        _append(error, f"; the {schema} fields are: {listed}{hint}")
        return


def _locate_structural_id(error: BaseException, tables: Mapping[str, pa.Table]) -> None:
    message = str(error.args[0]) if error.args else ""
    for table, names in STRUCTURAL.items():
        for name in names:
            if f'"{name}"' not in message or table not in tables:
                continue
            below = pc.less(tables[table].column(name), 1)
            if pc.any(below).as_py():
                _append(error, f" ({table} row {first_row(below)})")
            return
