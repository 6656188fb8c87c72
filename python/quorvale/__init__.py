"""Read, edit, check, compare, map and write transport-network files as data frames.

Reading and writing
    read_network(source, *, node_columns=None, link_columns=None, backend="pandas", threads=None)
        A file, bytes or binary file object as a Network of pandas, pyarrow or polars frames.
    read_gmns(source, *, columns=None)
        A GMNS folder (node.csv, link.csv) or a zip of one as a Network (quorvale.gmns).
    read_info(source)
        The header, row counts, fields and lookup tables only (a NetworkInfo).
    write_network(path, nodes, links, *, header=None, speed_table=None, capacity_table=None,
                  atomic=True, threads=None)
        Write two tables of any kind as a network file.

Networks
    Network(nodes, links, header=None, speed_table=None, capacity_table=None)
        Network.from_geodataframe(links, nodes=None, *, a, b, n, direction, tolerance, ...),
        Network.from_networkx(graph, *, x, y, node_columns, link_columns, ...);
        nodes, links, header, speed_table, capacity_table, node_fields, link_fields;
        write(path, *, atomic=True, threads=None), to_bytes(*, threads=None), validate(),
        to_gmns(target, *, columns=None), to_geodataframe(...),
        to_networkx(weight=None), to_scipy(weight), plot(column=None, *, ax=None).
    Header(banner, run_id, zones, left_drive)
    NetworkInfo
        What read_info gives: header, node_row_count, link_row_count, node_fields,
        link_fields, speed_table, capacity_table.
    demo_network()
        A sample town of two-way streets.

Comparing and scenarios
    diff(old, new, *, key=("A", "B"), atol=0.0) -> NetworkDiff
        NetworkDiff: summary(), apply(network, *, strict=True), write(path).
    read_diff(path) -> NetworkDiff
        A change set that NetworkDiff.write wrote.
    apply_changes(base, paths_or_diffs, *, strict=True) -> Network
        Change sets applied one after another.

Tables as files
    quorvale.convert: a network's tables as Parquet, CSV, GeoParquet or GeoPackage files and back.

Fields and errors (from the native core)
    FieldDef, TableSchema, NetworkInfoResult, NetworkSchemaResult, QuorvaleError and its
    subclasses QuorvaleIoError, QuorvaleParseError and QuorvaleValidationError.

``quorvale.__version__`` is the installed version (``quorvale --version`` prints it).

Optional parts come with extras: ``geo`` (to_geodataframe, from_geodataframe), ``graph``
(to_networkx, to_scipy, from_networkx), ``polars`` (backend="polars") and ``plot``; ``all``
installs them all.

>>> import quorvale
>>> net = quorvale.demo_network(3, 3)
>>> quorvale.read_network(net.to_bytes()).validate().empty
True
"""

from . import _quorvale  # noqa: F401  (the native core)
from ._apply import apply_changes
from ._changeset import read_diff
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
from .gmns import read_gmns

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
    "apply_changes",
    "demo_network",
    "diff",
    "open_links",
    "open_nodes",
    "read_diff",
    "read_gmns",
    "read_info",
    "read_network",
    "scan_links",
    "scan_nodes",
    "write_network",
]
