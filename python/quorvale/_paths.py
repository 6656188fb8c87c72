"""Sets of files named by a glob pattern, a directory or a list, in a stable order."""

from __future__ import annotations

import glob
import os
from collections.abc import Iterable
from typing import Union

Paths = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]]]
DEFAULT_PATTERN = "*.qvn"


def expand_paths(paths: Paths, pattern: str = DEFAULT_PATTERN) -> list[str]:
    """The files that ``paths`` names, in the order they are read (one partition each on Dask).

    A directory gives its files whose names match ``pattern``; a glob pattern (``*``, ``?``,
    ``[...]``, and ``**`` for any depth of folders) gives the files it matches; both in sorted
    order. Any other string or path-like names one file. A list (or other iterable) of paths is
    taken as it is, in its own order. Nothing matching raises ``FileNotFoundError``.

    >>> expand_paths(["b.qvn", "a.qvn"])
    ['b.qvn', 'a.qvn']
    """
    if isinstance(paths, (str, os.PathLike)):
        path = os.fsdecode(os.fspath(paths))
        if os.path.isdir(path):
            found = glob.glob(os.path.join(glob.escape(path), pattern))
            where = f"no file in the directory {path!r} matches {pattern!r}"
        elif any(mark in path for mark in "*?["):
            found = glob.glob(path, recursive=True)
            where = f"no file matches {path!r}"
        else:
            return [path]
        files = sorted(name for name in found if os.path.isfile(name))
        if not files:
            raise FileNotFoundError(where)
        return files
    if isinstance(paths, (bytes, bytearray, memoryview)):
        raise TypeError("paths must be a path, a glob pattern, a directory or a list of paths")
    files = []
    for item in paths:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(
                f"paths must hold paths (str or os.PathLike), not {type(item).__name__}"
            )
        files.append(os.fsdecode(os.fspath(item)))
    if not files:
        raise ValueError("paths is an empty list")
    return files
