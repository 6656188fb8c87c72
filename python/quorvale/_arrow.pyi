"""Columnar bindings for quorvale: networks as Arrow tables, read and written in parallel."""

import os
from collections.abc import Sequence
from typing import Any, Literal, TypeAlias, final

import numpy as np
import numpy.typing as npt

from ._quorvale import FieldDef

_Path: TypeAlias = str | os.PathLike[str]
_FieldSpec: TypeAlias = FieldDef | tuple[str, str] | tuple[str, str, int]

@final
class ArrowTable:
    """One table of a network read by read(), taken by Arrow consumers without a copy."""

    @property
    def num_rows(self) -> int: ...
    @property
    def num_columns(self) -> int: ...
    @property
    def column_names(self) -> list[str]: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@final
class ReadResult:
    """A whole network read by read()."""

    @property
    def banner(self) -> str: ...
    @property
    def run_id(self) -> str: ...
    @property
    def zones(self) -> int: ...
    @property
    def left_drive(self) -> bool: ...
    @property
    def speed_table(self) -> npt.NDArray[np.float64]: ...
    @property
    def capacity_table(self) -> npt.NDArray[np.float64]: ...
    @property
    def node_fields(self) -> list[FieldDef]: ...
    @property
    def link_fields(self) -> list[FieldDef]: ...
    @property
    def nodes(self) -> ArrowTable: ...
    @property
    def links(self) -> ArrowTable: ...

@final
class TableStream:
    """One table of a network read in record batches, made by open_table()."""

    @property
    def column_names(self) -> list[str]: ...
    @property
    def rows_decoded(self) -> int: ...
    @property
    def values_decoded(self) -> int: ...
    @property
    def bytes_decoded(self) -> int: ...
    @property
    def bytes_read(self) -> int: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def read_next_batch(self) -> ArrowTable | None: ...
    def close(self) -> None: ...

def open_table(
    source: _Path | Any,
    table: Literal["nodes", "links"],
    columns: Sequence[str] | None = None,
    *,
    batch_size: int = 65536,
    threads: int | None = None,
) -> TableStream: ...
def read(
    source: _Path | Any,
    node_fields: Sequence[str] | None = None,
    link_fields: Sequence[str] | None = None,
    *,
    threads: int | None = None,
    text: Literal["large", "view"] = "large",
) -> ReadResult: ...
def write(
    target: _Path | None,
    *,
    nodes: Any,
    links: Any,
    speed_table: npt.NDArray[np.float64],
    capacity_table: npt.NDArray[np.float64],
    banner: str | None = None,
    run_id: str | None = None,
    zones: int | None = None,
    left_drive: bool = False,
    node_fields: Sequence[_FieldSpec] | None = None,
    link_fields: Sequence[_FieldSpec] | None = None,
    threads: int | None = None,
) -> bytes | None: ...
