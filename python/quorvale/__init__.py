"""Read, edit, check, compare, map and write transport-network files as data frames.

Reading and writing
    read_network(source, *, node_columns=None, link_columns=None, backend="pandas", threads=None)
        A file, bytes or binary file object as a Network of pandas, pyarrow or polars frames.
    read_info(source)
        The header, row counts, fields and lookup tables only (a NetworkInfo).
    write_network(path, nodes, links, *, header=None, speed_table=None, capacity_table=None,
                  atomic=True, threads=None)
        Write two tables of any kind as a network file.

Networks
    Network(nodes, links, header=None, speed_table=None, capacity_table=None)
        nodes, links, header, speed_table, capacity_table, node_fields, link_fields;
        write(path, *, atomic=True, threads=None), to_bytes(*, threads=None), validate(),
        to_geodataframe(...),
        to_networkx(weight=None), to_scipy(weight), plot(column=None, *, ax=None).
    Header(banner, run_id, zones, left_drive)
    NetworkInfo
        What read_info gives: header, node_row_count, link_row_count, node_fields,
        link_fields, speed_table, capacity_table.
    demo_network()
        A sample town of two-way streets.

Comparing
    diff(old, new, *, key=("A", "B"), atol=0.0) -> NetworkDiff

Tables as files
    quorvale.convert: a network's tables as Parquet, CSV, GeoParquet or GeoPackage files and back.

Fields and errors (from the native core)
    FieldDef, TableSchema, NetworkInfoResult, NetworkSchemaResult, QuorvaleError and its
    subclasses QuorvaleIoError, QuorvaleParseError and QuorvaleValidationError.

``quorvale.__version__`` is the installed version (``quorvale --version`` prints it).

Optional parts come with extras: ``geo`` (to_geodataframe), ``graph`` (to_networkx,
to_scipy), ``polars`` (backend="polars") and ``plot``; ``all`` installs them all.

>>> import quorvale
>>> net = quorvale.demo_network(3, 3)
>>> quorvale.read_network(net.to_bytes()).validate().empty
True
"""

from . import _quorvale  # noqa: F401  (the native core)
from ._demo import demo_network
from ._diff import NetworkDiff, diff
from ._header import Header
from ._info import NetworkInfo
from ._io import read_info, read_network, write_network
from ._network import Network
from ._quorvale import (
    FieldDef,
    NetworkInfoResult,
    NetworkSchemaResult,
    QuorvaleError,
    QuorvaleIoError,
    QuorvaleParseError,
    QuorvaleValidationError,
    TableSchema,
)
from ._stream import TableStream, open_links, open_nodes, scan_links, scan_nodes
from ._version import VERSION

__version__ = VERSION

__all__ = [
    "FieldDef",
    "Header",
    "Network",
    "NetworkDiff",
    "NetworkInfo",
    "NetworkInfoResult",
    "NetworkSchemaResult",
    "QuorvaleError",
    "QuorvaleIoError",
    "QuorvaleParseError",
    "QuorvaleValidationError",
    "TableSchema",
    "TableStream",
    "demo_network",
    "diff",
    "open_links",
    "open_nodes",
    "read_info",
    "read_network",
    "scan_links",
    "scan_nodes",
    "write_network",
]
