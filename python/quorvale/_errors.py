"""The native core's errors as the package raises them: the same error, with what the package
knows and the core does not (the fields a file has, the row of a data frame, the file's path,
whether the data is a network file at all, a file's size, the banner rule); and the package's
own file errors as ``QuorvaleIoError``, so that ``except QuorvaleError`` catches every failure."""

from __future__ import annotations

import difflib
from collections.abc import Mapping, Sequence

import pyarrow as pa
import pyarrow.compute as pc

from ._frames import STRUCTURAL, first_row
from ._framing import BANNER_TAG, begins_like_network, first_bytes, size_of
from ._quorvale import NetworkInfoResult, QuorvaleIoError

TABLE_OF_SCHEMA = {"node": "nodes", "link": "links"}


def _append(error: BaseException, text: str) -> None:
    if error.args and isinstance(error.args[0], str):
        error.args = (error.args[0] + text, *error.args[1:])


def _reword(error: BaseException, message: str) -> None:
    error.args = (message, *error.args[1:])


def io_error(path: str, error: OSError) -> QuorvaleIoError:
    """The package's own failure to work on a file as the core's kind of error, naming ``path``.

    Raise it ``from error``: the ``OSError`` stays reachable as the cause.

    >>> io_error("out.qvn", PermissionError(13, "Permission denied"))
    QuorvaleIoError('out.qvn: I/O error: Permission denied')
    """
    reason = error.strerror or str(error) or type(error).__name__
    raised = QuorvaleIoError(f"{path}: I/O error: {reason}")
    # The attributes every error of the core carries.
    raised.kind = "io"
    raised.offset = None
    return raised


def explain_read(error: BaseException, data: object, name: str | None) -> None:
    """Add to a native error of a read, in place, what the package can tell of the data.

    ``data`` is what the reader was given (a path or a buffer), ``name`` the file's name or
    None. Data that does not begin like a network file is said to be none, with its first
    bytes; an unexpected end gives the data's size; the message starts with ``name``.
    """
    kind = getattr(error, "kind", None)
    message = error.args[0] if error.args else None
    if kind is None or not isinstance(message, str):
        return
    what = "the file" if isinstance(data, str) else "the data"
    if kind != "io":
        first = first_bytes(data)
        if not begins_like_network(first):
            seen = f"begins with {first!r}" if first else "is empty"
            _reword(
                error,
                f"not a network file: {what} {seen}, where a network file begins with the"
                f" length of its banner record and {BANNER_TAG.decode()} ({message})",
            )
        elif kind == "unexpected_eof":
            size = size_of(data)
            if size is not None:
                _append(error, f" ({what} has {size} bytes)")
    if name is not None:
        add_context(error, path=name)


def explain_banner(error: BaseException, banner: str) -> None:
    """Say, in place, what the banner rule is and which banner broke it."""
    if getattr(error, "kind", None) == "invalid_banner":
        _append(
            error,
            f": a banner must begin with {BANNER_TAG.decode()!r} (upper case, nothing before it),"
            f" and {banner!r} does not",
        )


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
    the file's path, unless it names it already.
    """
    kind = getattr(error, "kind", None)
    if kind == "field_not_found" and fields is not None and selections is not None:
        _explain_missing_field(error, fields, selections)
    if kind == "invalid_structural_id" and tables is not None:
        _locate_structural_id(error, tables)
    message = error.args[0] if error.args else None
    if path is not None and isinstance(message, str):
        named = message.startswith(f"{path}: ") or f'"{path}"' in message  # the core quotes it
        if not named:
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
