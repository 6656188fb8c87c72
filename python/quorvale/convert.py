"""A network's tables as Parquet, CSV, GeoParquet and GeoPackage files, and back.

A table written by :func:`write_table` keeps what the network file needs that a table cannot
say: the ``max_size`` of each string column in its field metadata (``b"max_size"``) and, in
its schema metadata under ``b"quorvale"``, the header and the lookup tables as JSON. Reading
the two tables back with :func:`read_table` and joining them with :func:`network_from_tables`
gives the network they came from. GeoParquet and GeoPackage files (which need the ``geo``
extra) hold the geometry of :meth:`quorvale.Network.to_geodataframe` instead of that metadata.

>>> import os, tempfile
>>> import quorvale
>>> from quorvale import convert
>>> net = quorvale.demo_network(4, 3)
>>> with tempfile.TemporaryDirectory() as folder:
...     for table in ("nodes", "links"):
...         convert.write_table(net, os.path.join(folder, f"{table}.parquet"), table)
...     back = convert.network_from_tables(
...         convert.read_table(os.path.join(folder, "nodes.parquet"), "nodes"),
...         convert.read_table(os.path.join(folder, "links.parquet"), "links"),
...     )
>>> back.header == net.header, back.link_fields[-1]
(True, FieldDef(name="TYPE", field_type="string", max_size=11))
"""

from __future__ import annotations

import json
import os
from collections.abc import Sequence
from typing import Any

import pyarrow as pa

from ._fields import MAX_SIZE_KEY
from ._network import Network, prepared
from ._optional import import_optional

__all__ = [
    "FORMATS",
    "METADATA_KEY",
    "format_of",
    "network_from_tables",
    "read_table",
    "to_table",
    "write_table",
]

# The schema metadata key of the header and the lookup tables.
METADATA_KEY = b"quorvale"
# The format of each file name suffix.
FORMATS = {
    ".qvn": "network",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".geoparquet": "geoparquet",
    ".gpkg": "geopackage",
}
_HEADER_FIELDS = ("banner", "run_id", "zones", "left_drive")
_GEOMETRY_FORMATS = ("geoparquet", "geopackage")


def format_of(path: str) -> str:
    """The format of a file, from its name: one of the values of ``FORMATS``.

    ``.geo.parquet`` is GeoParquet; a name without a known suffix raises ``ValueError``.

    >>> format_of("links.geo.parquet"), format_of("run.QVN")
    ('geoparquet', 'network')
    """
    lowered = path.lower()
    if lowered.endswith(".geo.parquet"):
        return "geoparquet"
    kind = FORMATS.get(os.path.splitext(lowered)[1])
    if kind is None:
        known = ", ".join(FORMATS)
        raise ValueError(f"cannot tell the format from the file name; use one of {known}")
    return kind


def to_table(network: Network[Any], table: str = "links") -> pa.Table:
    """One table of ``network`` as written, as a pyarrow Table carrying the metadata above.

    >>> from quorvale import demo_network
    >>> links = to_table(demo_network(4, 3))
    >>> links.schema.field("STREET").metadata
    {b'max_size': b'10'}
    """
    ready = prepared(network, table)
    sizes = {f.name: f.max_size for f in ready.fields if f.max_size is not None}
    schema = pa.schema(
        [
            field.with_metadata({MAX_SIZE_KEY: str(sizes[field.name]).encode()})
            if field.name in sizes
            else field
            for field in ready.table.schema
        ]
    )
    header = {name: getattr(network.header, name) for name in _HEADER_FIELDS}
    header["speed_table"] = network.speed_table.tolist()
    header["capacity_table"] = network.capacity_table.tolist()
    schema = schema.with_metadata({METADATA_KEY: json.dumps(header).encode()})
    return ready.table.cast(schema)


def write_table(
    network: Network[Any],
    path: str,
    table: str = "links",
    *,
    crs: str | None = None,
) -> None:
    """Write one table of ``network`` to a Parquet, CSV, GeoParquet or GeoPackage file.

    The format comes from the file name (:func:`format_of`). Parquet and CSV files hold the
    table as :func:`to_table` gives it (CSV without the metadata); GeoParquet and GeoPackage
    files hold :meth:`quorvale.Network.to_geodataframe` of the table (a GeoPackage layer named
    after it) in the coordinate system ``crs``, which applies to them alone.

    >>> import os, tempfile
    >>> from quorvale import demo_network
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     write_table(demo_network(4, 3), os.path.join(folder, "nodes.csv"), "nodes")
    ...     read_table(os.path.join(folder, "nodes.csv"), "nodes").num_rows
    12
    """
    kind = format_of(path)
    if crs is not None and kind not in _GEOMETRY_FORMATS:
        raise ValueError("crs applies to GeoParquet and GeoPackage output only")
    if kind in _GEOMETRY_FORMATS:
        import_optional("geopandas", "geo")
        frame = network.to_geodataframe(table, crs=crs)
        if kind == "geoparquet":
            frame.to_parquet(path)
        else:
            frame.to_file(path, layer=table, driver="GPKG")
        return
    if kind == "network":
        raise ValueError("a network file holds both tables; write it with Network.write")
    data = to_table(network, table)
    if kind == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(data, path)
    else:
        from pyarrow import csv

        csv.write_csv(data, path)


def read_table(path: str, table: str = "links") -> pa.Table:
    """A nodes or links table from a Parquet, CSV, GeoParquet or GeoPackage file.

    A GeoPackage gives its layer named ``table`` where it has one, else its first; the geometry
    of a GeoParquet or GeoPackage file is dropped (the node coordinates stay columns).

    >>> import os, tempfile
    >>> import pyarrow as pa
    >>> import pyarrow.parquet as pq
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     pq.write_table(pa.table({"N": [1, 2]}), os.path.join(folder, "nodes.parquet"))
    ...     read_table(os.path.join(folder, "nodes.parquet"), "nodes").column_names
    ['N']
    """
    kind = format_of(path)
    if kind == "parquet":
        import pyarrow.parquet as pq

        return pq.read_table(path)
    if kind == "csv":
        from pyarrow import csv

        return csv.read_csv(path)
    if kind in _GEOMETRY_FORMATS:
        geopandas = import_optional("geopandas", "geo")
        if kind == "geoparquet":
            frame = geopandas.read_parquet(path)
        else:
            layers = [str(name) for name, _ in import_optional("pyogrio", "geo").list_layers(path)]
            frame = geopandas.read_file(path, layer=table if table in layers else None)
        frame = frame.drop(columns=frame.geometry.name)
        return pa.Table.from_pandas(frame, preserve_index=False)
    raise ValueError("a network file is not a table; give a nodes and a links table")


def _stored_header(tables: Sequence[pa.Table]) -> dict[str, Any]:
    for data in tables:
        stored = (data.schema.metadata or {}).get(METADATA_KEY)
        if stored:
            values: dict[str, Any] = json.loads(stored)
            return values
    return {}


def network_from_tables(nodes: Any, links: Any) -> Network[Any]:
    """A network of two tables, with the header and lookup tables that their metadata holds.

    Without that metadata (a CSV file, a table from elsewhere) the header takes its defaults
    and the lookup tables are zeros.

    >>> import pyarrow as pa
    >>> network_from_tables(pa.table({"N": [1, 2]}), pa.table({"A": [1], "B": [2]})).header.run_id
    'QUORVALE'
    """
    stored = _stored_header([t for t in (nodes, links) if isinstance(t, pa.Table)])
    return Network(
        nodes,
        links,
        header={name: stored[name] for name in _HEADER_FIELDS} if stored else None,
        speed_table=stored.get("speed_table"),
        capacity_table=stored.get("capacity_table"),
    )
