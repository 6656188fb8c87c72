"""Networks as GeoDataFrames: nodes as points, links as straight lines between their end nodes.

Needs the ``geo`` extra (geopandas, shapely, pyogrio)::

    pip install 'quorvale[geo]'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from ._analysis import float_array, link_end_coordinates, warn_user
from ._frames import require_columns, to_pandas
from ._optional import import_optional

if TYPE_CHECKING:
    import geopandas  # type: ignore[import-untyped, unused-ignore]

__all__ = ["to_geodataframe"]


def to_geodataframe(
    nodes: pd.DataFrame,
    links: pd.DataFrame,
    table: str = "links",
    *,
    x: str = "X",
    y: str = "Y",
    crs: object = None,
) -> geopandas.GeoDataFrame:
    """Return one table of a network as a GeoDataFrame.

    With ``table="nodes"`` every node row becomes a point at its coordinates ``(x, y)``. With
    ``table="links"`` (the default) every link row becomes a two-point line string from the
    coordinates of its node ``A`` to those of its node ``B``. All columns of the table are kept,
    in their order, and the geometry is added as the last column, ``geometry``.

    A link whose ``A`` or ``B`` is not in the node table, or whose end node has no coordinates,
    gets an empty line string, and one ``UserWarning`` says how many links that affects; a node
    without coordinates gets an empty point, also with one warning. Where a node number appears
    more than once in the node table, links take the coordinates of its first row.

    Parameters
    ----------
    nodes : pandas.DataFrame
        The node table: column ``N`` and the coordinate columns. Polars and pyarrow frames are
        converted with their ``to_pandas()``.
    links : pandas.DataFrame
        The link table: columns ``A`` and ``B`` (not needed for ``table="nodes"``).
    table : {"links", "nodes"}
        Which table to return.
    x, y : str
        The node columns holding the coordinates, in the units of ``crs``.
    crs : object, optional
        Anything ``geopandas`` accepts as a coordinate reference system ("EPSG:25832", a
        ``pyproj.CRS``, ...); ``None`` leaves the frame without one.

    Returns
    -------
    geopandas.GeoDataFrame
        The rows of the table, in order, with the index of the input frame.

    Raises
    ------
    ValueError
        For an unknown ``table``, a missing or non-numeric coordinate column, a missing node
        number, or a table that already has a column named ``geometry``.
    ImportError
        When the ``geo`` extra is not installed.

    Examples
    --------
    >>> import pandas as pd
    >>> nodes = pd.DataFrame({"N": [1, 2], "X": [0.0, 30.0], "Y": [0.0, 40.0]})
    >>> links = pd.DataFrame({"A": [1], "B": [2], "NAME": ["High St"]})
    >>> frame = to_geodataframe(nodes, links, crs="EPSG:25832")
    >>> frame.geometry.length.tolist()
    [50.0]
    >>> import os, tempfile
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     frame.to_file(os.path.join(folder, "links.gpkg"))
    """
    gpd = import_optional("geopandas", "geo")
    shapely = import_optional("shapely", "geo")
    if table not in ("nodes", "links"):
        raise ValueError(f"table must be 'nodes' or 'links', not {table!r}")
    nodes = to_pandas(nodes, "nodes")
    frame = nodes if table == "nodes" else to_pandas(links, "links")
    if "geometry" in frame.columns:
        raise ValueError(
            f"the {table[:-1]} table already has a column named 'geometry'; rename it first"
        )
    if table == "nodes":
        require_columns(nodes, [x, y], "nodes")
        xy = np.column_stack([float_array(nodes, x, "nodes"), float_array(nodes, y, "nodes")])
        located = np.asarray(~np.isnan(xy).any(axis=1))
        geometry = _filled(len(nodes), shapely.Point(), shapely.points(xy[located]), located)
        if not located.all():
            warn_user(
                f"{int((~located).sum())} of {len(nodes)} nodes have no coordinates in "
                f"{x!r}/{y!r}; their geometry is empty"
            )
    else:
        coords, located = link_end_coordinates(nodes, frame, x, y, "their geometry is empty")
        lines = shapely.linestrings(coords[located])
        geometry = _filled(len(frame), shapely.LineString(), lines, located)
    result: geopandas.GeoDataFrame = gpd.GeoDataFrame(frame, geometry=geometry, crs=crs)
    return result


def _filled(length: int, empty: Any, made: Any, where: np.ndarray[Any, Any]) -> Any:
    """An object array of ``length`` geometries: ``made`` where ``where``, else ``empty``."""
    geometry = np.full(length, empty, dtype=object)
    geometry[where] = made
    return geometry
