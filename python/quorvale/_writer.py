"""Writing prepared tables with a header and two lookup tables: to a path, a file object or bytes."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _arrow
from ._atomic import replace_atomically
from ._errors import add_context
from ._fields import Prepared
from ._header import Header
from ._quorvale import FieldDef
from ._sources import Target, is_path, path_of


def _specs(fields: list[FieldDef]) -> list[tuple[str, str] | tuple[str, str, int]]:
    """Field definitions as plain tuples, which every engine build takes."""
    return [
        (f.name, f.field_type) if f.max_size is None else (f.name, f.field_type, f.max_size)
        for f in fields
    ]


def write(
    target: Target | None,
    *,
    nodes: Prepared,
    links: Prepared,
    header: Header,
    speed_table: npt.NDArray[np.float64],
    capacity_table: npt.NDArray[np.float64],
    atomic: bool = True,
    threads: int | None = None,
) -> bytes | None:
    """Write to a path or a binary file object, or return the file's bytes for None.

    The writer checks every value; its errors are raised with the row they concern added, and
    its I/O errors with the path written to (the caller's, not the temporary file's).
    """
    path = path_of(target) if target is not None and is_path(target) else None

    def write_native(destination: str | None) -> bytes | None:
        try:
            result: bytes | None = _arrow.write(
                destination,
                nodes=nodes.table,
                links=links.table,
                speed_table=speed_table,
                capacity_table=capacity_table,
                banner=header.banner,
                run_id=header.run_id,
                zones=header.zones,
                left_drive=header.left_drive,
                node_fields=_specs(nodes.fields),
                link_fields=_specs(links.fields),
                threads=threads,
            )
        except Exception as error:
            add_context(error, tables={"nodes": nodes.table, "links": links.table})
            if path is not None and getattr(error, "kind", None) == "io":
                if destination is not None and destination != path and error.args:
                    error.args = (str(error.args[0]).replace(destination, path), *error.args[1:])
                add_context(error, path=path)
            raise
        return result

    if target is None:
        return write_native(None)
    if not is_path(target):
        data = write_native(None)
        assert data is not None
        stream: Any = target
        stream.write(data)
        return None
    assert path is not None
    if atomic:
        replace_atomically(path, write_native)
    else:
        write_native(path)
    return None
