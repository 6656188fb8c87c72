"""Networks as GeoDataFrames, and back: nodes as points, links as lines between their end nodes.

Needs the ``geo`` extra (geopandas, shapely, pyogrio)::

    pip install 'quorvale[geo]'
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._analysis import float_array, link_end_coordinates, warn_user
from ._frames import node_numbers, require_columns, to_pandas
from ._header import Header
from ._optional import import_optional
from ._values import as_text, writable_column

if TYPE_CHECKING:
    import geopandas  # type: ignore[import-untyped, unused-ignore]

    from ._network import Network

__all__ = ["from_geodataframe", "to_geodataframe"]

# shapely's type ids of the geometries a link may have.
_LINESTRING, _MULTILINESTRING, _POINT = 1, 5, 0
# The suffixes of the columns that hold one value per direction.
_FORWARD, _BACKWARD = "_ab", "_ba"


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


def from_geodataframe(
    links: pd.DataFrame,
    nodes: pd.DataFrame | None = None,
    *,
    a: str = "A",
    b: str = "B",
    n: str = "N",
    direction: str | None = None,
    tolerance: float = 0.0,
    header: Header | Mapping[str, Any] | None = None,
    speed_table: npt.ArrayLike | None = None,
    capacity_table: npt.ArrayLike | None = None,
) -> Network[pd.DataFrame]:
    """A network from a layer of lines and, optionally, a layer of points.

    Where ``links`` has the columns ``a`` and ``b``, they are the link ends (a layer with one of
    them, or without ends named other than ``A`` and ``B``, is refused). ``nodes`` (points,
    node numbers in column ``n``) then gives ``X`` and ``Y`` from its points and its other
    columns as node columns; without ``nodes``, the first and last points of the lines place
    the nodes, at the first line that reaches each.

    Otherwise each line's first and last points are its ends. Without ``nodes``, points within
    ``tolerance`` of each other (in the layer's units; 0 means equal) are one node, also where
    they are joined through a chain of such points; the nodes are numbered from 1 in order of
    first appearance (the start, then the end, of each line in row order) and take the place of
    their first point. With ``nodes``, each end is matched to the nearest node within
    ``tolerance``; an end that matches none is an error naming its row and the distance to the
    nearest node.

    ``direction`` names a column of 1 (the link runs from A to B), -1 (from B to A) and 0
    (both ways): a link of 0 becomes two rows, its A→B row followed by its B→A row, whose ends
    are swapped, and a link of -1 one B→A row. With ``direction``, columns whose names end in
    ``_ab`` and ``_ba`` (in any case) become one column without the suffix, taken from ``_ab``
    on A→B rows and from ``_ba`` on B→A rows (a suffix without its partner gives missing values
    on the rows of the other direction); the ``direction`` column itself is dropped, since each
    row then runs one way. Without ``direction`` every row runs from A to B and all columns are
    copied as they are.

    The geometry is dropped: ``X`` and ``Y`` come from the nodes, in the layer's coordinates.
    Numbers and booleans become numbers, with NaN where missing; texts stay texts, with ""
    where missing; any other column (dates, mixed values) becomes texts.

    Parameters
    ----------
    links : geopandas.GeoDataFrame or pandas.DataFrame
        LineStrings (a MultiLineString of one part counts as a line), or any frame with the
        columns ``a`` and ``b`` when ``nodes`` is given.
    nodes : geopandas.GeoDataFrame or pandas.DataFrame, optional
        Points with node numbers in column ``n``; a frame without geometry gives its columns
        ``X`` and ``Y``.
    a, b, n : str
        The columns of the link ends and of the node numbers.
    direction : str, optional
        The column of the directions 1, -1 and 0.
    tolerance : float
        How far apart two points may be and still be one node.
    header, speed_table, capacity_table
        As for :class:`quorvale.Network`.

    Returns
    -------
    quorvale.Network
        Of pandas frames: nodes ``N``, ``X``, ``Y`` and the node columns; links ``A``, ``B`` and
        the link columns, in the order of ``links``.

    Raises
    ------
    ValueError
        Naming the row: a geometry that is not a line (or a MultiLineString of several parts),
        a direction other than 1, -1 and 0, a missing node number, an end that matches no node.
    ImportError
        When the ``geo`` extra is not installed.

    Examples
    --------
    >>> import geopandas as gpd
    >>> from shapely import LineString
    >>> layer = gpd.GeoDataFrame(
    ...     {"ONEWAY": [0, 1], "SPEED_AB": [50, 30], "SPEED_BA": [40, 0]},
    ...     geometry=[LineString([(0, 0), (100, 0)]), LineString([(100, 0), (100, 80)])],
    ... )
    >>> net = from_geodataframe(layer, direction="ONEWAY")
    >>> net.nodes
       N      X     Y
    0  1    0.0   0.0
    1  2  100.0   0.0
    2  3  100.0  80.0
    >>> net.links
       A  B  SPEED
    0  1  2   50.0
    1  2  1   40.0
    2  2  3   30.0
    """
    from ._network import Network

    import_optional("geopandas", "geo")
    shapely = import_optional("shapely", "geo")
    if not isinstance(links, pd.DataFrame):
        raise TypeError(f"links must be a (Geo)DataFrame, not {type(links).__name__}")
    if nodes is not None and not isinstance(nodes, pd.DataFrame):
        raise TypeError(f"nodes must be a (Geo)DataFrame or None, not {type(nodes).__name__}")
    tolerance = float(tolerance)
    if not tolerance >= 0.0:
        raise ValueError(f"tolerance must be 0 or more, not {tolerance}")
    named = [name for name in (a, b) if name in links.columns]
    if len(named) == 1 or (not named and (a, b) != ("A", "B")):
        missing = b if named == [a] else a
        raise ValueError(f"links has no column {missing!r} of link ends")
    rows, backward = _directions(links, direction)
    link_geometry = _geometry_name(links)
    used = [link_geometry]
    if named:
        starts = node_numbers(links, a, "links").astype(np.int64)
        ends = node_numbers(links, b, "links").astype(np.int64)
        used += [a, b]
        if nodes is not None:
            node_table = _given_nodes(nodes, n, shapely)
        else:
            if link_geometry is None:
                raise ValueError(
                    f"links has the columns {a!r} and {b!r} but no geometry: give the nodes"
                )
            first, last = _line_ends(links, link_geometry, shapely)
            node_table = _nodes_of_numbered_ends(starts, ends, first, last)
    else:
        if link_geometry is None:
            raise ValueError(
                f"links has neither the columns {a!r} and {b!r} nor a geometry of lines"
            )
        first, last = _line_ends(links, link_geometry, shapely)
        if nodes is None:
            starts, ends, node_table = _cluster_ends(first, last, tolerance, shapely)
        else:
            node_table = _given_nodes(nodes, n, shapely)
            starts, ends = _match_ends(first, last, node_table, tolerance, shapely)

    if direction is not None:
        used.append(direction)
    columns = [c for c in links.columns if c not in used]
    link_table: dict[Any, Any] = {
        "A": np.where(backward, ends[rows], starts[rows]),
        "B": np.where(backward, starts[rows], ends[rows]),
    }
    for name, values in _link_columns(links, columns, rows, backward, direction is not None):
        if name in link_table:
            raise ValueError(f"links would have two columns named {name!r}; rename one")
        link_table[name] = values
    return Network(
        node_table,
        pd.DataFrame(link_table),
        header=header,
        speed_table=speed_table,
        capacity_table=capacity_table,
    )


def _geometry_name(frame: pd.DataFrame) -> str | None:
    """The active geometry column of a GeoDataFrame; None for a frame without one."""
    name = getattr(frame, "_geometry_column_name", None)
    return name if isinstance(name, str) and name in frame.columns else None


def _line_ends(
    links: pd.DataFrame, geometry: str, shapely: Any
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The first and last points of every line, each of shape (links, 2)."""
    lines = np.asarray(links[geometry].array, dtype=object)
    kinds = shapely.get_type_id(lines)
    parts = shapely.get_num_geometries(lines)
    single = kinds == _MULTILINESTRING
    wrong = ~((kinds == _LINESTRING) | (single & (parts == 1)))
    if wrong.any():
        row = int(np.argmax(wrong))
        shown = "no geometry" if lines[row] is None else f"a {lines[row].geom_type}"
        if kinds[row] == _MULTILINESTRING:
            shown += f" of {int(parts[row])} parts"
        raise ValueError(
            f"links row {row} has {shown}; a link is a LineString (or a MultiLineString of one"
            " part)"
        )
    if single.any():
        lines = lines.copy()
        lines[single] = shapely.get_geometry(lines[single], 0)
    counts = shapely.get_num_points(lines)
    empty = counts < 2
    if empty.any():
        row = int(np.argmax(empty))
        raise ValueError(f"links row {row} has a line of fewer than two points")
    # All points of all lines in one array, line after line: each line's first point is where
    # it begins, its last just before the next line begins.
    points = shapely.get_coordinates(lines)
    starts = np.zeros(len(lines), dtype=np.intp)
    np.cumsum(counts[:-1], out=starts[1:])
    return points[starts], points[starts + counts - 1]


def _given_nodes(nodes: pd.DataFrame, n: str, shapely: Any) -> pd.DataFrame:
    """The node table of a layer of points: N, X and Y (from the points), the other columns."""
    numbers = node_numbers(nodes, n, "nodes").astype(np.int64)
    geometry = _geometry_name(nodes)
    if geometry is not None:
        points = np.asarray(nodes[geometry].array, dtype=object)
        kinds = shapely.get_type_id(points)
        wrong = (kinds != _POINT) & (kinds != -1)
        if wrong.any():
            row = int(np.argmax(wrong))
            raise ValueError(f"nodes row {row} has a {points[row].geom_type}; a node is a point")
        xs = shapely.get_x(points)
        ys = shapely.get_y(points)
        # The points place the nodes: coordinate columns of their own give way to them.
        skipped = {n, geometry, "X", "Y"}
    else:
        require_columns(nodes, ["X", "Y"], "nodes")
        xs = float_array(nodes, "X", "nodes")
        ys = float_array(nodes, "Y", "nodes")
        skipped = {n, "X", "Y"}
    table: dict[Any, Any] = {"N": numbers, "X": np.asarray(xs, dtype=np.float64)}
    table["Y"] = np.asarray(ys, dtype=np.float64)
    for name in nodes.columns:
        if name not in skipped:
            if name in table:
                raise ValueError(f"nodes would have two columns named {name!r}; rename one")
            table[name] = writable_column(nodes[name]).to_numpy()
    return pd.DataFrame(table)


def _interleaved(
    first: npt.NDArray[np.float64], last: npt.NDArray[np.float64]
) -> npt.NDArray[np.float64]:
    """The ends in order of appearance: the start, then the end, of each line; shape (2n, 2)."""
    return np.stack([first, last], axis=1).reshape(-1, 2)


def _point_codes(points: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]:
    """Each point's group of equal points, numbered from 0 in order of first appearance."""
    # Hashing each coordinate on its own and then the pair of their codes is quicker than
    # hashing points; adding 0.0 makes -0.0 equal to 0.0.
    xs = pd.factorize(points[:, 0] + 0.0)[0].astype(np.int64)
    ys = pd.factorize(points[:, 1] + 0.0)[0].astype(np.int64)
    codes = pd.factorize(xs * (int(ys.max(initial=0)) + 1) + ys)[0]
    return codes.astype(np.intp)


def _exact_groups(
    points: npt.NDArray[np.float64],
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Each point's group of equal points, numbered from 0 in order of first appearance, and
    the row of each group's first point."""
    codes = _point_codes(points)
    firsts = np.full(int(codes.max()) + 1 if len(codes) else 0, len(codes), dtype=np.intp)
    np.minimum.at(firsts, codes, np.arange(len(codes)))
    return codes, firsts


def _nodes_of_numbered_ends(
    starts: npt.NDArray[np.int64],
    ends: npt.NDArray[np.int64],
    first: npt.NDArray[np.float64],
    last: npt.NDArray[np.float64],
) -> pd.DataFrame:
    numbers = np.stack([starts, ends], axis=1).reshape(-1)
    points = _interleaved(first, last)
    rows = np.flatnonzero(~pd.Index(numbers).duplicated(keep="first"))
    return pd.DataFrame({"N": numbers[rows], "X": points[rows, 0], "Y": points[rows, 1]})


def _cluster_ends(
    first: npt.NDArray[np.float64],
    last: npt.NDArray[np.float64],
    tolerance: float,
    shapely: Any,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], pd.DataFrame]:
    """Number the line ends: points within ``tolerance`` (through chains of them) are one node."""
    points = _interleaved(first, last)
    codes, firsts = _exact_groups(points)
    distinct = points[firsts]
    if tolerance > 0 and len(distinct) > 1:
        left, right, _ = _near_pairs(distinct, distinct, tolerance, shapely)
        # Each group takes the smallest label of its chain: minimum labels spread along the
        # pairs, and pointer jumping shortens the chains, until nothing changes.
        labels = np.arange(len(distinct))
        while True:
            before = labels.copy()
            np.minimum.at(labels, left, labels[right])
            np.minimum.at(labels, right, labels[left])
            labels = labels[labels]
            if np.array_equal(labels, before):
                break
        # Groups are in order of first appearance, so a chain's smallest label is its first.
        roots, renumbered = np.unique(labels, return_inverse=True)
        codes = renumbered[codes]
        distinct = distinct[roots]
    numbers = codes.astype(np.int64) + 1
    table = pd.DataFrame(
        {"N": np.arange(1, len(distinct) + 1, dtype=np.int64), "X": distinct[:, 0]}
    )
    table["Y"] = distinct[:, 1]
    return numbers[0::2], numbers[1::2], table


def _near_pairs(
    queries: npt.NDArray[np.float64],
    targets: npt.NDArray[np.float64],
    tolerance: float,
    shapely: Any,
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp], npt.NDArray[np.float64]]:
    """Every pair of a query point and a target point at most ``tolerance`` apart: the rows of
    both and their distance.

    The points are put in square cells of side ``tolerance``: a pair that near lies in one cell
    or in two cells side by side, so each query looks in its own cell and the eight around it.
    Where the cells cannot be numbered in an int64 (coordinates far apart for a tiny
    tolerance), shapely's tree finds the pairs instead.
    """
    located_q = ~np.isnan(queries).any(axis=1)
    located_t = ~np.isnan(targets).any(axis=1)
    both = np.concatenate([queries[located_q], targets[located_t]])
    empty = np.zeros(0, dtype=np.intp)
    if len(both) == 0 or not located_q.any() or not located_t.any():
        return empty, empty, np.zeros(0)
    low = both.min(axis=0)
    with np.errstate(over="ignore", invalid="ignore"):
        spans = np.floor((both.max(axis=0) - low) / tolerance)
    if not np.isfinite(spans).all() or (spans[0] + 3) * (spans[1] + 3) >= 2**62:
        places = shapely.points(targets)
        where, which = shapely.STRtree(places).query(
            shapely.points(queries), predicate="dwithin", distance=tolerance
        )
        return where, which, shapely.distance(shapely.points(queries[where]), places[which])
    width = int(spans[1]) + 3

    def cells(points: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]:
        # Shifted by one cell on both axes, so that a neighbour's number never wraps around.
        cell = np.floor((points - low) / tolerance).astype(np.int64) + 1
        numbers: npt.NDArray[np.int64] = cell[:, 0] * width + cell[:, 1]
        return numbers

    query_rows = np.flatnonzero(located_q)
    target_rows = np.flatnonzero(located_t)
    query_cells = cells(queries[query_rows])
    target_cells = cells(targets[target_rows])
    # The targets by cell: each occupied cell's first position in that order and its count,
    # found for a query's cell through a hash of the occupied cells.
    order = np.argsort(target_cells, kind="stable")
    sorted_cells = target_cells[order]
    first = np.flatnonzero(np.r_[True, sorted_cells[1:] != sorted_cells[:-1]])
    occupied = pd.Index(sorted_cells[first])
    sizes = np.diff(np.r_[first, len(sorted_cells)])
    lefts, rights = [], []
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            found = occupied.get_indexer(pd.Index(query_cells + dx * width + dy))
            low_end = first[found]
            counts = np.where(found >= 0, sizes[found], 0)
            total = int(counts.sum())
            if total == 0:
                continue
            starts = np.repeat(low_end - np.cumsum(counts) + counts, counts)
            lefts.append(np.repeat(np.arange(len(query_rows)), counts))
            rights.append(order[starts + np.arange(total)])
    if not lefts:
        return empty, empty, np.zeros(0)
    where = query_rows[np.concatenate(lefts)]
    which = target_rows[np.concatenate(rights)]
    distance = np.hypot(*(queries[where] - targets[which]).T)
    near = distance <= tolerance
    return where[near], which[near], distance[near]


def _match_ends(
    first: npt.NDArray[np.float64],
    last: npt.NDArray[np.float64],
    nodes: pd.DataFrame,
    tolerance: float,
    shapely: Any,
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]:
    """The node number of every line end: the nearest node within ``tolerance``."""
    node_xy = nodes[["X", "Y"]].to_numpy(dtype=np.float64)
    numbers = nodes["N"].to_numpy(dtype=np.int64)
    points = _interleaved(first, last)
    if tolerance == 0:
        # The nodes and the ends coded together: an end matches the first node of its code.
        codes = _point_codes(np.concatenate([node_xy, points]))
        node_codes, end_codes = codes[: len(node_xy)], codes[len(node_xy) :]
        first_node = np.full(int(codes.max(initial=-1)) + 1, len(node_xy), dtype=np.intp)
        np.minimum.at(first_node, node_codes, np.arange(len(node_xy)))
        matched = first_node[end_codes]
        matched[matched == len(node_xy)] = -1
    else:
        where, which, distance = _near_pairs(points, node_xy, tolerance, shapely)
        # The nearest node of each end first (the first such node on a tie), then one per end.
        order = np.lexsort((which, distance, where))
        where, which = where[order], which[order]
        first = np.ones(len(where), dtype=bool)
        first[1:] = where[1:] != where[:-1]
        where, which = where[first], which[first]
        matched = np.full(len(points), -1, dtype=np.intp)
        matched[where] = which
    if (matched < 0).any():
        end = int(np.argmax(matched < 0))
        _refuse_unmatched(end, points[end], node_xy, numbers, tolerance, shapely)
    chosen = numbers[matched]
    return chosen[0::2], chosen[1::2]


def _refuse_unmatched(
    end: int,
    point: npt.NDArray[np.float64],
    node_xy: npt.NDArray[np.float64],
    numbers: npt.NDArray[np.int64],
    tolerance: float,
    shapely: Any,
) -> None:
    row, side = divmod(end, 2)
    which = "last" if side else "first"
    where = f"links row {row}: its {which} point ({point[0]:g}, {point[1]:g})"
    located = ~np.isnan(node_xy).any(axis=1)
    if not located.any():
        raise ValueError(f"{where} matches no node: no node has coordinates")
    distances = shapely.distance(shapely.points(node_xy[located]), shapely.points(point))
    nearest = int(np.argmin(distances))
    raise ValueError(
        f"{where} matches no node within the tolerance {tolerance:g}; the nearest node,"
        f" {int(numbers[located][nearest])}, is {float(distances[nearest]):g} away"
    )


def _directions(
    links: pd.DataFrame, direction: str | None
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.bool_]]:
    """The input row of every output row, and whether it runs from B to A."""
    count = len(links)
    if direction is None:
        return np.arange(count), np.zeros(count, dtype=bool)
    require_columns(links, [direction], "links")
    given = links[direction]
    values = pd.to_numeric(given, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    wrong = ~np.isin(values, (1.0, -1.0, 0.0))
    if wrong.any():
        row = int(np.argmax(wrong))
        value = given.iloc[row]
        value = value.item() if isinstance(value, np.generic) else value
        raise ValueError(
            f"links column {direction!r} holds {value!r} at row {row}; a direction"
            " is 1 (A to B), -1 (B to A) or 0 (both ways)"
        )
    forward = values >= 0
    both = values == 0
    rows = np.repeat(np.arange(count), 1 + both)
    # A two-way link's second row, and a one-way B→A link's only row, run from B to A.
    backward = np.repeat(~forward, 1 + both)
    second = np.zeros(len(rows), dtype=bool)
    second[1:] = rows[1:] == rows[:-1]
    return rows, backward | second


def _link_columns(
    links: pd.DataFrame,
    columns: list[Any],
    rows: npt.NDArray[np.intp],
    backward: npt.NDArray[np.bool_],
    paired: bool,
) -> list[tuple[Any, Any]]:
    """The link columns of the output rows, with each ``_ab``/``_ba`` pair as one column."""
    pairs: dict[str, dict[str, Any]] = {}
    order: list[tuple[str, Any]] = []
    for name in columns:
        suffix = str(name)[-3:].lower() if isinstance(name, str) else ""
        if paired and suffix in (_FORWARD, _BACKWARD) and len(name) > 3:
            key = name[:-3].lower()
            if key not in pairs:
                pairs[key] = {"name": name[:-3]}
                order.append(("pair", key))
            if suffix in pairs[key]:
                raise ValueError(
                    f"links has two columns for {name!r} in one direction:"
                    f" {pairs[key][suffix]!r} and {name!r}"
                )
            pairs[key][suffix] = name
        else:
            order.append(("plain", name))
    result: list[tuple[Any, Any]] = []
    for kind, item in order:
        if kind == "plain":
            # Taking from the column's own array keeps Arrow-backed texts in Arrow.
            result.append((item, writable_column(links[item]).array.take(rows)))
            continue
        pair = pairs[item]
        forward = _one_direction(links, pair.get(_FORWARD), pair.get(_BACKWARD))
        reverse = _one_direction(links, pair.get(_BACKWARD), pair.get(_FORWARD))
        if forward.dtype != reverse.dtype:
            # Numbers one way and texts the other: texts both ways, as for any mixed column.
            forward = np.array([as_text(v) for v in forward], dtype=object)
            reverse = np.array([as_text(v) for v in reverse], dtype=object)
        result.append((pair["name"], np.where(backward, reverse[rows], forward[rows])))
    return result


def _one_direction(links: pd.DataFrame, name: Any, partner: Any) -> npt.NDArray[Any]:
    """One direction's column, or missing values of its partner's kind where it has none."""
    if name is not None:
        return writable_column(links[name]).to_numpy()
    other = writable_column(links[partner]).to_numpy()
    if other.dtype == np.float64:
        return np.full(len(links), np.nan)
    return np.full(len(links), "", dtype=object)
