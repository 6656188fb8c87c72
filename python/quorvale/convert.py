"""A network's tables as Parquet, CSV, GeoParquet and GeoPackage files, and back.

A table written by :func:`write_table` keeps what the network file needs that a table cannot
say: the ``max_size`` of each string column in its field metadata (``b"max_size"``) and, in
its schema metadata under ``b"quorvale"``, the header and the lookup tables as JSON. Reading
the two tables back with :func:`read_table` and joining them with :func:`network_from_tables`
gives the network they came from. GeoParquet and GeoPackage files (which need the ``geo``
extra) hold the geometry of :meth:`quorvale.Network.to_geodataframe` and the same metadata: a
GeoParquet file in its schema and field metadata beside the ``geo`` key, a GeoPackage layer in
its layer metadata (the GeoPackage metadata extension) under ``quorvale``, the string sizes
under ``max_size`` in the JSON. A CSV file cannot hold it; writing one warns what is lost.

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

import contextlib
import io
import json
import os
import shutil
import warnings
from collections.abc import Iterator, Sequence
from typing import Any

import pyarrow as pa

from ._analysis import warn_user
from ._atomic import replace_atomically
from ._fields import MAX_SIZE_KEY
from ._network import Network, prepared
from ._optional import import_optional

__all__ = [
    "FORMATS",
    "METADATA_KEY",
    "format_of",
    "network_from_layers",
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
# The key of the JSON in a GeoPackage layer's metadata, and of the string sizes within it.
_LAYER_METADATA_KEY = METADATA_KEY.decode()
_SIZES_KEY = MAX_SIZE_KEY.decode()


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
    return _with_metadata(ready.table, _network_metadata(network), sizes)


def _network_metadata(network: Network[Any]) -> dict[str, Any]:
    """The header and the lookup tables, as the JSON under ``METADATA_KEY`` holds them."""
    stored: dict[str, Any] = {name: getattr(network.header, name) for name in _HEADER_FIELDS}
    stored["speed_table"] = network.speed_table.tolist()
    stored["capacity_table"] = network.capacity_table.tolist()
    return stored


def _string_sizes(network: Network[Any], table: str) -> dict[str, int]:
    fields = network.node_fields if table == "nodes" else network.link_fields
    return {f.name: f.max_size for f in fields if f.max_size is not None}


def _with_metadata(data: pa.Table, stored: dict[str, Any], sizes: dict[str, int]) -> pa.Table:
    """``data`` with ``sizes`` in its string fields' metadata and ``stored`` in its schema's,
    keeping the metadata it has (a GeoParquet file's ``geo``)."""
    fields = [
        field.with_metadata(
            {**(field.metadata or {}), MAX_SIZE_KEY: str(sizes[field.name]).encode()}
        )
        if field.name in sizes
        else field
        for field in data.schema
    ]
    metadata = {**(data.schema.metadata or {}), METADATA_KEY: json.dumps(stored).encode()}
    return data.cast(pa.schema(fields, metadata=metadata))


@contextlib.contextmanager
def _quiet_geo_libraries() -> Iterator[None]:
    """Keep the warnings of geopandas and pyogrio (a missing CRS, say) from the caller: the
    package says what matters itself, in one line."""
    with warnings.catch_warnings():
        for module in ("geopandas", "pyogrio", "shapely", "pyproj"):
            warnings.filterwarnings("ignore", module=module + r"(\.|$)")
        yield


def write_table(
    network: Network[Any],
    path: str,
    table: str = "links",
    *,
    crs: str | None = None,
) -> None:
    """Write one table of ``network`` to a Parquet, CSV, GeoParquet or GeoPackage file.

    The format comes from the file name (:func:`format_of`). The file is written under a
    temporary name beside ``path`` and moved over it once complete, so a failure or an
    interrupt leaves the file that was there (or none) as it was. Parquet and CSV files hold the
    table as :func:`to_table` gives it; GeoParquet and GeoPackage files hold
    :meth:`quorvale.Network.to_geodataframe` of the table (a GeoPackage layer named after it,
    beside the layers the file has) in the coordinate system ``crs``, which applies to them
    alone, and the same metadata. A CSV file holds the values only: writing one warns
    (``UserWarning``) that the header, the lookup tables and the string sizes are lost.

    >>> import os, tempfile
    >>> from quorvale import demo_network
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     write_table(demo_network(4, 3), os.path.join(folder, "nodes.parquet"), "nodes")
    ...     read_table(os.path.join(folder, "nodes.parquet"), "nodes").num_rows
    12
    """
    kind = format_of(path)
    if crs is not None and kind not in _GEOMETRY_FORMATS:
        raise ValueError("crs applies to GeoParquet and GeoPackage output only")
    if kind in _GEOMETRY_FORMATS:
        _write_geometry_table(network, path, table, kind, crs)
        return
    if kind == "network":
        raise ValueError("a network file holds both tables; write it with Network.write")
    data = to_table(network, table)
    if kind == "parquet":
        import pyarrow.parquet as pq

        replace_atomically(path, lambda temporary: pq.write_table(data, temporary))
    else:
        from pyarrow import csv

        replace_atomically(path, lambda temporary: csv.write_csv(data, temporary))
        warn_user(
            "a CSV file keeps the values only; the header, the lookup tables and the string "
            "sizes are lost (Parquet, GeoParquet and GeoPackage files keep them)"
        )


def _write_geometry_table(
    network: Network[Any], path: str, table: str, kind: str, crs: str | None
) -> None:
    import_optional("geopandas", "geo")
    stored = _network_metadata(network)
    sizes = _string_sizes(network, table)
    with _quiet_geo_libraries():
        # A plain row index: a GeoParquet file would keep any other as a column.
        frame = network.to_geodataframe(table, crs=crs).reset_index(drop=True)
        if kind == "geopackage":
            layer_metadata = {_LAYER_METADATA_KEY: json.dumps({**stored, _SIZES_KEY: sizes})}

            def write_layer(temporary: str) -> None:
                # The other layers of an existing file come along: the layer is added to (or
                # replaces its namesake in) a copy, which then replaces the file.
                if os.path.exists(path):
                    shutil.copyfile(path, temporary)
                else:
                    os.unlink(temporary)  # a new database, not an empty file
                frame.to_file(temporary, layer=table, driver="GPKG", layer_metadata=layer_metadata)

            # A named temporary: the database writes its journal beside the file.
            replace_atomically(path, write_layer, unnamed=False)
            return
        import pyarrow.parquet as pq

        # geopandas writes the ``geo`` key; the network's metadata joins it in a second pass
        # over the table in memory rather than a second file.
        buffer = io.BytesIO()
        frame.to_parquet(buffer)
    buffer.seek(0)
    data = _with_metadata(pq.read_table(buffer), stored, sizes)
    replace_atomically(path, lambda temporary: pq.write_table(data, temporary))


def read_table(path: str, table: str = "links") -> pa.Table:
    """A nodes or links table from a Parquet, CSV, GeoParquet or GeoPackage file.

    A GeoPackage gives its layer named ``table`` where it has one, else its first; the geometry
    of a GeoParquet or GeoPackage file is dropped (the node coordinates stay columns). The
    metadata that :func:`write_table` stores comes back as a Parquet file's does.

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
    if kind == "geoparquet":
        import pyarrow.parquet as pq

        data = pq.read_table(path)
        return data.drop_columns(_geometry_columns(data.schema.metadata or {}))
    if kind == "geopackage":
        return _read_geopackage_layer(path, table)
    raise ValueError("a network file is not a table; give a nodes and a links table")


def _geometry_columns(metadata: dict[bytes, bytes]) -> list[str]:
    """The geometry columns of a GeoParquet file and their bounding box columns."""
    geo = json.loads(metadata.get(b"geo", b"{}"))
    names: list[str] = []
    for name, column in geo.get("columns", {}).items():
        names.append(name)
        covering = column.get("covering", {}).get("bbox", {})
        names += {path[0] for path in covering.values() if path}
    return list(dict.fromkeys(names))


def _read_geopackage_layer(path: str, table: str) -> pa.Table:
    geopandas = import_optional("geopandas", "geo")
    pyogrio = import_optional("pyogrio", "geo")
    with _quiet_geo_libraries():
        layers = [str(name) for name, _ in pyogrio.list_layers(path)]
        layer = table if table in layers else layers[0] if layers else None
        frame = geopandas.read_file(path, layer=layer)
        layer_metadata = pyogrio.read_info(path, layer=layer).get("layer_metadata") or {}
    frame = frame.drop(columns=frame.geometry.name)
    data = pa.Table.from_pandas(frame, preserve_index=False)
    stored_text = layer_metadata.get(_LAYER_METADATA_KEY)
    if not stored_text:
        return data
    stored: dict[str, Any] = json.loads(stored_text)
    sizes = {str(name): int(size) for name, size in stored.pop(_SIZES_KEY, {}).items()}
    return _with_metadata(data, stored, sizes)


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


# The geometry types of a layer of links and of a layer of nodes, as pyogrio names them.
_LINE_TYPES = ("LineString", "MultiLineString")
_POINT_TYPES = ("Point",)


def _layer_of(layers: list[tuple[str, str]], name: str, types: tuple[str, ...]) -> str | None:
    """The layer named ``name``, else the first whose geometry is one of ``types``."""
    for layer, _ in layers:
        if layer == name:
            return layer
    for layer, geometry in layers:
        if str(geometry).removesuffix(" Z").removesuffix(" M").removesuffix(" Z M") in types:
            return layer
    return None


def network_from_layers(
    path: str,
    *,
    a: str = "A",
    b: str = "B",
    n: str = "N",
    direction: str | None = None,
    tolerance: float = 0.0,
) -> Network[Any]:
    """A network from a GeoPackage or GeoParquet file of lines, by
    :meth:`quorvale.Network.from_geodataframe`.

    A GeoPackage gives its layer named ``links`` (else its first layer of lines) as the links
    and its layer named ``nodes`` (else its first layer of points), where it has one, as the
    nodes; a GeoParquet file holds the links alone. The header and lookup tables that
    :func:`write_table` stores come along; other files get the defaults.

    >>> import os, tempfile
    >>> from quorvale import demo_network
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     path = os.path.join(folder, "town.gpkg")
    ...     for table in ("nodes", "links"):
    ...         write_table(demo_network(4, 3), path, table)
    ...     network_from_layers(path).links.shape
    (34, 8)
    """
    geopandas = import_optional("geopandas", "geo")
    kind = format_of(path)
    if kind not in _GEOMETRY_FORMATS:
        raise ValueError("a network is built from the lines of a GeoPackage or GeoParquet file")
    nodes = None
    with _quiet_geo_libraries():
        if kind == "geoparquet":
            import pyarrow.parquet as pq

            links = geopandas.read_parquet(path)
            metadata = pq.read_schema(path).metadata or {}
            stored_text = metadata.get(METADATA_KEY)
        else:
            pyogrio = import_optional("pyogrio", "geo")
            layers = [(str(name), str(kind)) for name, kind in pyogrio.list_layers(path)]
            links_layer = _layer_of(layers, "links", _LINE_TYPES)
            if links_layer is None:
                raise ValueError("the file has no layer of lines to take the links from")
            nodes_layer = _layer_of(
                [layer for layer in layers if layer[0] != links_layer], "nodes", _POINT_TYPES
            )
            links = geopandas.read_file(path, layer=links_layer)
            if nodes_layer is not None:
                nodes = geopandas.read_file(path, layer=nodes_layer)
            layer_metadata = pyogrio.read_info(path, layer=links_layer).get("layer_metadata")
            stored_text = (layer_metadata or {}).get(_LAYER_METADATA_KEY)
    stored: dict[str, Any] = json.loads(stored_text) if stored_text else {}
    return Network.from_geodataframe(
        links,
        nodes,
        a=a,
        b=b,
        n=n,
        direction=direction,
        tolerance=tolerance,
        header={name: stored[name] for name in _HEADER_FIELDS} if stored else None,
        speed_table=stored.get("speed_table"),
        capacity_table=stored.get("capacity_table"),
    )
