"""What read_info gives: the head of a network file as a small frozen object with attributes."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np
import numpy.typing as npt

from ._header import Header
from ._quorvale import FieldDef, NetworkInfoResult, TableSchema


def _read_only(table: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    array = np.array(table, dtype=np.float64)
    array.flags.writeable = False
    return array


@dataclass(frozen=True, eq=False, repr=False)
class NetworkInfo:
    """The head of a network file: its header, row counts, fields and lookup tables.

    The attributes are named as those of :class:`Network`: ``header`` (a :class:`Header`),
    ``node_fields`` and ``link_fields`` (lists of :class:`FieldDef`), ``speed_table`` and
    ``capacity_table`` ((9, 99) float64 arrays, read-only), and the row counts
    ``node_row_count`` and ``link_row_count``. ``banner``, ``run_id``, ``zones`` and
    ``left_drive`` are those of the header, and ``node_schema()`` and ``link_schema()`` give
    the :class:`TableSchema` of each table. ``native`` is the :class:`NetworkInfoResult` of the
    reader that it was made from. :func:`read_info` makes one.

    >>> demo_network(4, 3).write("demo.qvn")
    >>> info = read_info("demo.qvn")
    >>> info  # doctest: +NORMALIZE_WHITESPACE
    NetworkInfo(nodes=12 rows ['X', 'Y', 'CONTROL'],
                links=34 rows ['LENGTH', 'SPEED', 'LANES', 'CAPACITY', 'STREET', 'TYPE'],
                header=Header(banner='NET PGM=QUORVALE VER=0.2.1', run_id='DEMO', zones=0,
                              left_drive=False))
    >>> info.header.run_id, info.link_row_count, info.speed_table.shape
    ('DEMO', 34, (9, 99))
    >>> info.link_fields[:2]
    [FieldDef(name="LENGTH", field_type="numeric"), FieldDef(name="SPEED", field_type="numeric")]
    """

    header: Header
    node_row_count: int
    link_row_count: int
    node_fields: list[FieldDef]
    link_fields: list[FieldDef]
    speed_table: npt.NDArray[np.float64]
    capacity_table: npt.NDArray[np.float64]
    native: NetworkInfoResult = field(repr=False)

    @classmethod
    def of(cls, result: NetworkInfoResult) -> NetworkInfo:
        """The attributes of a native :class:`NetworkInfoResult`."""
        return cls(
            header=Header(result.banner, result.run_id, result.zones, result.left_drive),
            node_row_count=result.node_row_count,
            link_row_count=result.link_row_count,
            node_fields=result.node_schema().fields(),
            link_fields=result.link_schema().fields(),
            speed_table=_read_only(result.speed_table()),
            capacity_table=_read_only(result.capacity_table()),
            native=result,
        )

    @property
    def banner(self) -> str:
        """The header's banner."""
        return self.header.banner

    @property
    def run_id(self) -> str:
        """The header's run id."""
        return self.header.run_id

    @property
    def zones(self) -> int:
        """The header's zone count."""
        return self.header.zones

    @property
    def left_drive(self) -> bool:
        """Whether traffic keeps left, as the header says."""
        return self.header.left_drive

    def node_schema(self) -> TableSchema:
        """The node table's schema (its fields, their count and names)."""
        return self.native.node_schema()

    def link_schema(self) -> TableSchema:
        """The link table's schema (its fields, their count and names)."""
        return self.native.link_schema()

    def __repr__(self) -> str:
        parts = [
            f"nodes={self.node_row_count} rows {[f.name for f in self.node_fields]}",
            f"links={self.link_row_count} rows {[f.name for f in self.link_fields]}",
        ]
        return f"NetworkInfo({', '.join(parts)}, header={self.header!r})"
