"""Sets of networks as Dask data frames: one partition per file, read where the work runs.

A model run writes one network per scenario and iteration; comparing hundreds of them is a job
for several processes or machines. The functions here describe such a set as a lazy Dask
DataFrame whose partitions are the files, each read by the package's reader on a Dask worker.
The same code runs on a laptop's cores and on a Dask cluster of many machines (the workers must
see the files under the same paths).

    read_links(paths, columns=None, *, path_column="path", pattern="*.qvn")
        The link tables of all files, one partition per file, with a categorical path column.
    read_nodes(paths, columns=None, *, path_column="path", pattern="*.qvn")
        The same for the node tables.
    read_info(paths, *, pattern="*.qvn")
        One row per file: its header values and row counts, from the heads alone.

``paths`` is a glob pattern, a directory (its files matching ``pattern``), or a list of paths;
patterns and directories expand in sorted order. Needs the ``dask`` extra.

>>> import os, tempfile
>>> import quorvale as qv, quorvale.dask as qd
>>> scratch = tempfile.TemporaryDirectory()
>>> for run, columns in (("base", 4), ("bypass", 5)):
...     qv.demo_network(columns, 3).write(os.path.join(scratch.name, run + ".qvn"))
>>> links = qd.read_links(scratch.name, columns=["LENGTH"])
>>> links.npartitions, list(links.columns)
(2, ['A', 'B', 'LENGTH', 'path'])
>>> counts = links.groupby("path", observed=True).size().compute()
>>> [(os.path.basename(path), count) for path, count in counts.items()]
[('base.qvn', 34), ('bypass.qvn', 44)]
>>> scratch.cleanup()
"""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
import pyarrow as pa

from ._errors import add_context
from ._frames import STRUCTURAL, from_arrow, pandas_taking
from ._info import NetworkInfo
from ._io import read_info as _read_head
from ._io import read_network
from ._optional import import_optional
from ._paths import DEFAULT_PATTERN, Paths, expand_paths
from ._quorvale import QuorvaleError
from ._stream import open_links, open_nodes

if TYPE_CHECKING:
    import dask.dataframe as dd

__all__ = ["expand_paths", "read_info", "read_links", "read_nodes"]

# The heads are small: read_info reads this many files per partition.
INFO_FILES_PER_PARTITION = 256
INFO_COLUMNS = (
    "banner",
    "run_id",
    "zones",
    "left_drive",
    "node_row_count",
    "link_row_count",
)
_SCHEMA = {"nodes": "node", "links": "link"}


def _dd() -> Any:
    return import_optional("dask.dataframe", "dask")


def _fields(info: NetworkInfo, table: str) -> list[tuple[str, str]]:
    schema = info.node_schema() if table == "nodes" else info.link_schema()
    return [(field.name, field.field_type) for field in schema.fields()]


def _head(path: str) -> NetworkInfo:
    """The head of one file; an error of the reader names the file."""
    try:
        return _read_head(path)
    except QuorvaleError as error:
        add_context(error, path=path)
        raise error from None


def _meta(fields: Sequence[tuple[str, str]], table: str) -> pd.DataFrame:
    """An empty frame with the columns and dtypes that the reader gives a table of ``fields``.

    The reader's columns are Arrow arrays: identifiers int32, numbers float64, texts
    large_string; they become pandas columns through the same conversion ``read_network`` uses.
    """
    kinds = {"numeric": pa.float64(), "string": pa.large_string()}
    schema = pa.schema(
        [(name, pa.int32()) for name in STRUCTURAL[table]]
        + [(name, kinds[kind]) for name, kind in fields]
    )
    frame: pd.DataFrame = from_arrow(schema.empty_table(), "pandas")
    return frame


def _selected(
    columns: Iterable[str] | None,
    fields: Sequence[tuple[str, str]],
    table: str,
    path_column: str | None,
    first: str,
) -> list[str]:
    """The output columns for a user's selection, in the order a read of the first file has."""
    structural = STRUCTURAL[table]
    names = [name for name, _ in fields]
    if columns is None:
        return [*structural, *names, *([path_column] if path_column else [])]
    if isinstance(columns, str):
        raise TypeError("columns must be a list of column names, not a str")
    wanted = list(columns)
    for name in wanted:
        if not isinstance(name, str):
            raise TypeError(f"columns must hold column names (str), not {type(name).__name__}")
        if name in structural or name == path_column or name in names:
            continue
        # The reader refuses the name with its own error (before decoding a row), which the
        # package explains as for read_network.
        try:
            read_network(
                first,
                node_columns=[name] if table == "nodes" else [],
                link_columns=[name] if table == "links" else [],
                threads=1,
            )
        except QuorvaleError as error:
            add_context(error, path=first)
            raise error from None
        raise ValueError(f"{first}: its {table} changed while being read")
    # Identifiers first and the path last always come; the fields in the order asked for, as
    # with read_network.
    attributes = [name for name in dict.fromkeys(wanted) if name in names]
    return [*structural, *attributes, *([path_column] if path_column else [])]


def _check_unique(
    fields: Sequence[tuple[str, str]], table: str, path_column: str | None, first: str
) -> None:
    """Column names a data frame can hold: no repeat, no clash with the identifiers or the path."""
    seen = set(STRUCTURAL[table])
    for name, _ in fields:
        if name in seen:
            raise ValueError(
                f"{first}: the {_SCHEMA[table]} fields hold the column name {name!r} twice"
                " (or as an identifier); a data frame needs distinct column names"
            )
        seen.add(name)
    if path_column is not None and path_column in seen:
        raise ValueError(
            f"{first}: path_column {path_column!r} is a column of the {table};"
            " choose another name for the path column"
        )


def _differences(
    actual: Sequence[tuple[str, str]], expected: Sequence[tuple[str, str]], every: bool
) -> list[str]:
    """How a file's fields differ from the first file's; only those read unless ``every``."""
    have = dict(actual)
    want = dict(expected)
    found = [f"no field {name!r}" for name in want if name not in have]
    found += [
        f"{name!r} is {have[name]}, not {kind}"
        for name, kind in want.items()
        if name in have and have[name] != kind
    ]
    if every:
        found += [f"an extra field {name!r}" for name in have if name not in want]
    return found


def _read_partition(
    path: str,
    code: int,
    columns: Sequence[str] | None = None,
    *,
    table: str,
    fields: Sequence[tuple[str, str]],
    first: str,
    path_column: str | None,
    paths: pd.CategoricalDtype | None,
    arrow_strings: bool = False,
) -> pd.DataFrame:
    """One file's table as a partition: the requested ``columns``, checked against ``fields``.

    Runs on a Dask worker. ``fields`` are the first file's attribute fields (name, type); the
    fields that this read takes must be in the file with the same types, and when every field
    is read the file must have no other. Only the fields named in ``columns`` are decoded.
    ``arrow_strings`` gives texts as ``string[pyarrow]``, the dtype Dask would convert them to.
    """
    structural = STRUCTURAL[table]
    wanted = list(columns) if columns is not None else [*structural, *(n for n, _ in fields)]
    if path_column is not None and columns is None:
        wanted.append(path_column)
    attributes = [name for name in wanted if name not in structural and name != path_column]
    expected = [(name, kind) for name, kind in fields if name in attributes]
    every = len(expected) == len(fields)
    head = _head(path)
    differences = _differences(_fields(head, table), expected, every)
    if differences:
        raise ValueError(
            f"{path}: its {_SCHEMA[table]} fields differ from those of {first}: "
            + "; ".join(differences)
        )
    rows = head.node_row_count if table == "nodes" else head.link_row_count
    open_stream = open_nodes if table == "nodes" else open_links
    try:
        # One thread per file, as Dask runs the files in parallel, and the whole table in one
        # batch where the head's row count is right: only this table is decoded, and its
        # columns become the partition's without a copy.
        with open_stream(path, columns=attributes, batch_size=max(rows, 1), threads=1) as stream:
            batches = list(stream)
            schema = stream.schema
    except QuorvaleError as error:
        add_context(error, path=path)
        raise error from None
    more: dict[str, Any] = {}
    if path_column is not None and path_column in wanted:
        assert paths is not None
        count = sum(batch.num_rows for batch in batches)
        more[path_column] = pd.Categorical.from_codes(
            np.full(count, code, dtype=np.int32), dtype=paths
        )
    frame = pandas_taking(
        pa.Table.from_batches(batches, schema=schema), more, arrow_strings=arrow_strings
    )
    if list(frame.columns) != wanted:
        frame = frame[wanted]
    return frame


def _read_table(
    table: str,
    paths: Paths,
    columns: Iterable[str] | None,
    path_column: str | None,
    pattern: str,
) -> dd.DataFrame:
    dd_module = _dd()
    files = expand_paths(paths, pattern)
    first = files[0]
    fields = _fields(_head(first), table)
    _check_unique(fields, table, path_column, first)
    wanted = _selected(columns, fields, table, path_column, first)
    kinds = dict(fields)
    meta = _meta([(name, kinds[name]) for name in wanted if name in kinds], table)
    # A file listed twice is read twice; its path is one category.
    categories = list(dict.fromkeys(files))
    dtype = pd.CategoricalDtype(categories) if path_column is not None else None
    if path_column is not None:
        meta[path_column] = pd.Categorical([], dtype=dtype)
    position = {path: code for code, path in enumerate(categories)}
    collection: dd.DataFrame = dd_module.from_map(
        _read_partition,
        files,
        [position[path] for path in files],
        meta=meta,
        label=f"read-{table}",
        enforce_metadata=False,
        columns=wanted,
        table=table,
        fields=fields,
        first=first,
        path_column=path_column,
        paths=dtype,
        # Where Dask turns texts into Arrow strings (its default), they are made so from the
        # read's own bytes: under pandas 2 the frame would otherwise hold a Python object per
        # text, which Dask then turns back into Arrow strings, each step costing more than the
        # read.
        arrow_strings=bool(
            import_optional("dask.dataframe.utils", "dask").pyarrow_strings_enabled()
        ),
    )
    return collection


def read_links(
    paths: Paths,
    columns: Iterable[str] | None = None,
    *,
    path_column: str | None = "path",
    pattern: str = DEFAULT_PATTERN,
) -> dd.DataFrame:
    """The link tables of a set of networks as one Dask DataFrame, one partition per file.

    ``paths`` is a glob pattern, a directory (its files matching ``pattern``) or a list of
    paths; patterns and directories expand in sorted order, which is the order of the
    partitions. Each partition is one file's links as ``read_network`` gives them (``A``,
    ``B``, then the link fields, with the index counting that file's rows from 0), read on a
    Dask worker, plus a categorical column ``path_column`` holding the file's path as expanded
    (its categories are all the paths, so partitions and results concatenate as categoricals;
    ``None`` leaves the column out).

    ``columns`` selects the link fields to read, as ``link_columns`` of ``read_network``: the
    identifiers always come, and unselected fields are never decoded. Selecting columns of the
    result later (``links[["A", "B", "VOLUME"]]``) is pushed down to the reader in the same way.

    The columns and dtypes come from the head of the first file alone. Every file must have
    the fields that are read, with the same types (numeric or string; string sizes may differ),
    and when all fields are read no others: a file that differs raises ``ValueError`` on the
    worker, naming the file and the differences. Other errors of the reader name the file too.
    Needs the ``dask`` extra; works the same on a local or a multi-machine Dask cluster.

    >>> base = qv.demo_network(4, 3)
    >>> base.write("base.qvn")
    >>> base.links["SPEED"] += 10.0
    >>> base.write("faster.qvn")
    >>> links = read_links(["base.qvn", "faster.qvn"], columns=["SPEED"])
    >>> links.groupby("path", observed=True)["SPEED"].mean().compute().round(2)
    path
    base.qvn      35.88
    faster.qvn    45.88
    Name: SPEED, dtype: float64
    """
    return _read_table("links", paths, columns, path_column, pattern)


def read_nodes(
    paths: Paths,
    columns: Iterable[str] | None = None,
    *,
    path_column: str | None = "path",
    pattern: str = DEFAULT_PATTERN,
) -> dd.DataFrame:
    """The node tables of a set of networks as one Dask DataFrame, one partition per file.

    As :func:`read_links`, for the nodes: ``N``, then the node fields (``columns`` selects
    them), then the path column.

    >>> qv.demo_network(4, 3).write("base.qvn")
    >>> qv.demo_network(5, 3).write("wider.qvn")
    >>> nodes = read_nodes(["base.qvn", "wider.qvn"], columns=["X"])
    >>> nodes.npartitions, len(nodes)
    (2, 27)
    >>> nodes.compute().head(2)
       N         X      path
    0  1  530003.8  base.qvn
    1  2  530131.9  base.qvn
    """
    return _read_table("nodes", paths, columns, path_column, pattern)


def _read_heads(paths: Sequence[str], start: int, dtype: pd.CategoricalDtype) -> pd.DataFrame:
    """One row per file of ``paths``: its header values and row counts (a partition of read_info)."""
    rows = []
    for path in paths:
        info = _head(path)
        rows.append([getattr(info, name) for name in INFO_COLUMNS])
    frame = pd.DataFrame(rows, columns=list(INFO_COLUMNS))
    return _typed_info(frame, paths, start, dtype)


def _typed_info(
    frame: pd.DataFrame, paths: Sequence[str], start: int, dtype: pd.CategoricalDtype
) -> pd.DataFrame:
    frame = frame.astype(
        {
            "banner": str,
            "run_id": str,
            "zones": np.int64,
            "left_drive": bool,
            "node_row_count": np.int64,
            "link_row_count": np.int64,
        }
    )
    frame.insert(0, "path", pd.Series(pd.Categorical(list(paths), dtype=dtype), index=frame.index))
    frame.index = pd.RangeIndex(start, start + len(paths))
    return frame


def read_info(paths: Paths, *, pattern: str = DEFAULT_PATTERN) -> dd.DataFrame:
    """One row per file with its header values and row counts, read from the heads only.

    ``paths`` is taken as by :func:`read_links`. The columns are ``path`` (categorical, as
    expanded), ``banner``, ``run_id``, ``zones``, ``left_drive``, ``node_row_count`` and
    ``link_row_count``; the index counts the files from 0. Each file gives only the records
    before its rows, whatever its size; the heads are read on the Dask workers, many files per
    partition. Needs the ``dask`` extra.

    >>> qv.demo_network(4, 3).write("base.qvn")
    >>> qv.write_network("pair.qvn", {"N": [1, 2]}, {"A": [1], "B": [2]}, header={"run_id": "PAIR"})
    >>> heads = read_info(["base.qvn", "pair.qvn"]).compute()
    >>> heads[["path", "run_id", "node_row_count", "link_row_count"]]
           path run_id  node_row_count  link_row_count
    0  base.qvn   DEMO              12              34
    1  pair.qvn   PAIR               2               1
    """
    dd_module = _dd()
    files = expand_paths(paths, pattern)
    dtype = pd.CategoricalDtype(list(dict.fromkeys(files)))
    step = INFO_FILES_PER_PARTITION
    starts = list(range(0, len(files), step))
    meta = _typed_info(pd.DataFrame({name: [] for name in INFO_COLUMNS}), [], 0, dtype)
    collection: dd.DataFrame = dd_module.from_map(
        _read_heads,
        [files[start : start + step] for start in starts],
        starts,
        args=[dtype],
        meta=meta,
        divisions=[*starts, len(files) - 1],
        label="read-info",
        enforce_metadata=False,
    )
    return collection
