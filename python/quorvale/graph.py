"""Networks as graphs, and back: a networkx ``MultiDiGraph``, or a SciPy sparse matrix for fast
routing.

Needs the ``graph`` extra (networkx, scipy)::

    pip install 'quorvale[graph]'
"""

from __future__ import annotations

from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._analysis import first_positions, float_array, warn_user
from ._frames import NODE_NUMBER_RANGE, node_numbers, require_columns, to_pandas
from ._header import Header
from ._optional import import_optional
from ._values import column_from_values, is_missing

if TYPE_CHECKING:
    import networkx  # type: ignore[import-untyped, unused-ignore]
    import scipy.sparse  # type: ignore[import-untyped, unused-ignore]

    from ._network import Network

__all__ = ["from_networkx", "network_attributes", "to_networkx", "to_scipy"]

# The graph attributes that keep a network's header and lookup tables in its graph.
GRAPH_HEADER, GRAPH_SPEED_TABLE, GRAPH_CAPACITY_TABLE = "header", "speed_table", "capacity_table"
# The node column that keeps a graph's own node ids where they are not node numbers.
NODE_ID = "NODE_ID"
# What a network's writing errors add for a network made from a graph.
_TEXT_HINT = "Network.from_networkx(..., {option}=[...]) can leave the column out"


def to_networkx(
    nodes: pd.DataFrame, links: pd.DataFrame, weight: str | None = None
) -> networkx.MultiDiGraph[int]:
    """Return the network as a directed multigraph, with the table columns as attributes.

    Every node number ``N`` becomes a graph node whose attributes are the other node columns;
    every link row becomes one edge ``A → B`` whose attributes are the other link columns, so
    repeated links stay separate edges (keys 0, 1, ... in row order). A link end that is not in
    the node table becomes a graph node without attributes. Where a node number appears more than
    once, the attributes of its first row are kept. Values are plain Python objects (``float``,
    ``int``, ``str``); a missing number stays ``nan``.

    Parameters
    ----------
    nodes : pandas.DataFrame
        The node table, with column ``N``. Polars and pyarrow frames are converted with their
        ``to_pandas()``.
    links : pandas.DataFrame
        The link table, with columns ``A`` and ``B``.
    weight : str, optional
        A numeric link column that is also stored as the edge attribute ``"weight"``, the
        attribute networkx routines use by default. Its values must not be missing.

    Returns
    -------
    networkx.MultiDiGraph

    Raises
    ------
    ValueError
        For a missing ``N``, ``A``, ``B`` or weight column, a missing node number, or a weight
        column that is not numeric or has missing values.
    ImportError
        When the ``graph`` extra is not installed.

    Examples
    --------
    >>> import networkx as nx
    >>> import pandas as pd
    >>> nodes = pd.DataFrame({"N": [1, 2, 3]})
    >>> links = pd.DataFrame({"A": [1, 2, 1], "B": [2, 3, 3], "LENGTH": [1.0, 1.0, 5.0]})
    >>> graph = to_networkx(nodes, links, weight="LENGTH")
    >>> nx.shortest_path(graph, 1, 3, weight="weight")
    [1, 2, 3]
    >>> graph.edges[1, 3, 0]
    {'LENGTH': 5.0, 'weight': 5.0}
    """
    nx = import_optional("networkx", "graph")
    nodes = to_pandas(nodes, "nodes")
    links = to_pandas(links, "links")
    require_columns(nodes, ["N"], "nodes")
    require_columns(links, ["A", "B"], "links")
    weights = None if weight is None else _weights(links, weight)

    node_ids = node_numbers(nodes, "N", "nodes")
    index, rows = first_positions(node_ids)
    node_attributes = _records(nodes, [c for c in nodes.columns if c != "N"], rows)

    a = node_numbers(links, "A", "links").tolist()
    b = node_numbers(links, "B", "links").tolist()
    link_attributes = _records(links, [c for c in links.columns if c not in ("A", "B")], None)
    if weights is not None:
        for attributes, value in zip(link_attributes, weights.tolist()):
            attributes["weight"] = value

    graph: networkx.MultiDiGraph[int] = nx.MultiDiGraph()
    graph.add_nodes_from(zip(index.tolist(), node_attributes))
    graph.add_edges_from(zip(a, b, link_attributes))
    return graph


def to_scipy(
    nodes: pd.DataFrame, links: pd.DataFrame, weight: str
) -> tuple[scipy.sparse.csr_matrix[np.float64], npt.NDArray[np.int64]]:
    """Return the network as a square CSR matrix of link weights, and the node number of each row.

    Entry ``[i, j]`` holds the ``weight`` of the link from node ``node_ids[i]`` to node
    ``node_ids[j]``; where several links join the same two nodes in the same direction, the
    smallest weight is kept. A zero weight is stored as an explicit entry, so
    ``scipy.sparse.csgraph`` treats it as a link of length zero rather than no link. Self-loops
    are stored on the diagonal.

    The rows (and columns) are the distinct node numbers of the node table in table order (a
    repeated number counts at its first row), followed by the link ends that are not in the node
    table, in ascending order, so that no link is lost. For a clean network ``node_ids`` equals
    ``nodes["N"]``.

    Parameters
    ----------
    nodes : pandas.DataFrame
        The node table, with column ``N``. Polars and pyarrow frames are converted with their
        ``to_pandas()``.
    links : pandas.DataFrame
        The link table, with columns ``A``, ``B`` and ``weight``.
    weight : str
        A numeric link column without missing values, for example a length or a travel time.

    Returns
    -------
    matrix : scipy.sparse.csr_matrix
        Shape ``(len(node_ids), len(node_ids))``, float64.
    node_ids : numpy.ndarray
        The node number of each row, int64.

    Raises
    ------
    ValueError
        For a missing ``N``, ``A``, ``B`` or weight column, a missing node number, or a weight
        column that is not numeric or has missing values.
    ImportError
        When the ``graph`` extra is not installed.

    Examples
    --------
    >>> import pandas as pd
    >>> from scipy.sparse.csgraph import dijkstra
    >>> nodes = pd.DataFrame({"N": [10, 20, 30]})
    >>> links = pd.DataFrame({"A": [10, 20, 10, 10], "B": [20, 30, 30, 30],
    ...                       "LENGTH": [1.0, 1.0, 5.0, 4.0]})
    >>> matrix, node_ids = to_scipy(nodes, links, "LENGTH")
    >>> float(matrix[0, 2])  # the shorter of the two links 10 → 30
    4.0
    >>> dijkstra(matrix, indices=0).tolist()
    [0.0, 1.0, 2.0]
    """
    sparse = import_optional("scipy.sparse", "graph")
    nodes = to_pandas(nodes, "nodes")
    links = to_pandas(links, "links")
    require_columns(nodes, ["N"], "nodes")
    require_columns(links, ["A", "B"], "links")
    weights = _weights(links, weight)

    index, _ = first_positions(node_numbers(nodes, "N", "nodes"))
    a = node_numbers(links, "A", "links")
    b = node_numbers(links, "B", "links")
    ends = np.concatenate([a, b])
    outside = np.unique(ends[index.get_indexer(pd.Index(ends)) < 0])
    node_ids = np.concatenate([index.to_numpy(dtype=np.int64), outside])
    rows_of = pd.Index(node_ids)
    row = rows_of.get_indexer(pd.Index(a))
    column = rows_of.get_indexer(pd.Index(b))

    # Sorting by row, then column, then weight puts the smallest weight of each pair first.
    order = np.lexsort((weights, column, row))
    row, column, weights = row[order], column[order], weights[order]
    first = np.ones(len(row), dtype=bool)
    first[1:] = (row[1:] != row[:-1]) | (column[1:] != column[:-1])
    row, column, weights = row[first], column[first], weights[first]

    size = len(node_ids)
    indptr = np.zeros(size + 1, dtype=np.int64)
    np.cumsum(np.bincount(row, minlength=size), out=indptr[1:])
    matrix: scipy.sparse.csr_matrix[np.float64]
    matrix = sparse.csr_matrix((weights, column, indptr), shape=(size, size))
    return matrix, node_ids


def _weights(links: pd.DataFrame, weight: str) -> npt.NDArray[np.float64]:
    require_columns(links, [weight], "links")
    values = float_array(links, weight, "links")
    missing = np.isnan(values)
    if missing.any():
        raise ValueError(
            f"the link table's weight column {weight!r} has no value in row "
            f"{int(np.argmax(missing))}"
        )
    return values


def _records(
    frame: pd.DataFrame, columns: list[Any], rows: npt.NDArray[np.intp] | None
) -> list[dict[Any, Any]]:
    """One attribute dict per row (all rows, or the given ones), with plain Python values."""
    values = []
    for column in columns:
        array = frame[column].to_numpy()
        values.append((array if rows is None else array[rows]).tolist())
    length = len(frame) if rows is None else len(rows)
    if not columns:
        return [{} for _ in range(length)]
    return [dict(zip(columns, row)) for row in zip(*values)]


def network_attributes(network: Network[Any]) -> dict[str, Any]:
    """The graph attributes that keep a network's header and lookup tables: ``header`` (a dict
    of the :class:`quorvale.Header` values), ``speed_table`` and ``capacity_table`` ((9, 99)
    arrays). :meth:`quorvale.Network.to_networkx` puts them in ``graph.graph``.

    >>> from quorvale import demo_network
    >>> sorted(network_attributes(demo_network(3, 3)))
    ['capacity_table', 'header', 'speed_table']
    """
    header = network.header
    return {
        GRAPH_HEADER: {
            "banner": header.banner,
            "run_id": header.run_id,
            "zones": header.zones,
            "left_drive": header.left_drive,
        },
        GRAPH_SPEED_TABLE: network.speed_table.copy(),
        GRAPH_CAPACITY_TABLE: network.capacity_table.copy(),
    }


def from_networkx(
    graph: networkx.Graph[Any],
    *,
    x: str = "x",
    y: str = "y",
    node_columns: Iterable[str] | None = None,
    link_columns: Iterable[str] | None = None,
    header: Header | Mapping[str, Any] | None = None,
    speed_table: npt.ArrayLike | None = None,
    capacity_table: npt.ArrayLike | None = None,
) -> Network[pd.DataFrame]:
    """A network from a networkx graph: its nodes and edges with their attributes.

    Node attributes ``x`` and ``y`` become ``X`` and ``Y``, the other node attributes node
    columns. Node ids that are all whole numbers from 1 to 2147483647 are the node numbers;
    otherwise (OpenStreetMap's ids beyond 2**31, texts) the nodes are numbered from 1 in the
    graph's order and their ids kept in the column ``NODE_ID`` (numbers where the ids are all
    whole numbers, else texts).

    Every edge becomes a link, in the graph's order: parallel edges of a multigraph are
    repeated links, and an undirected graph's edge becomes two links, ``u → v`` followed by
    ``v → u``. Edge attributes become link columns: numbers as numbers, booleans as 0 and 1,
    texts as texts; a list (as OpenStreetMap tools make of merged ways) becomes its distinct
    items in order of first appearance joined by ``;``; a column of mixed kinds becomes texts;
    an attribute missing on some edges is NaN (numbers) or "" (texts).

    ``node_columns`` and ``link_columns`` name the attributes to keep (all by default).
    Attributes a network cannot hold, shapely geometries (the coordinates come from ``x`` and
    ``y``) and dicts, are left out with one warning naming them. A text longer than 255 bytes
    is refused when the network is written, naming the column and the row; that message says
    that ``node_columns`` or ``link_columns`` can leave the column out.

    A graph made by :meth:`quorvale.Network.to_networkx` carries the network's header and
    lookup tables in its graph attributes (:func:`network_attributes`); they are taken from
    there unless given here, so that :func:`quorvale.diff` finds
    ``Network.from_networkx(net.to_networkx())`` equal to ``net`` (the links come in the graph's
    order, grouped by their ``A``, which may differ from the rows' order).

    Parameters
    ----------
    graph : networkx.Graph, DiGraph, MultiGraph or MultiDiGraph
    x, y : str
        The node attributes of the coordinates.
    node_columns, link_columns : iterable of str, optional
        The node and edge attributes to keep; each must be on at least one node or edge.
    header, speed_table, capacity_table
        As for :class:`quorvale.Network`.

    Returns
    -------
    quorvale.Network
        Of pandas frames.

    Raises
    ------
    ValueError
        For a named attribute that no node or edge has, or an attribute whose name a column
        of the network already takes.
    ImportError
        When the ``graph`` extra is not installed.

    Examples
    --------
    >>> import networkx as nx
    >>> graph = nx.MultiDiGraph()
    >>> graph.add_node(4_000_000_001, x=10.0, y=5.0)
    >>> graph.add_node(4_000_000_002, x=10.5, y=5.0)
    >>> _ = graph.add_edge(4_000_000_001, 4_000_000_002, name=["Quay", "Quay"], oneway=True)
    >>> net = from_networkx(graph)
    >>> net.nodes
       N     X    Y     NODE_ID
    0  1  10.0  5.0  4000000001
    1  2  10.5  5.0  4000000002
    >>> net.links
       A  B  name  oneway
    0  1  2  Quay     1.0
    """
    from ._network import Network

    import_optional("networkx", "graph")
    stored = graph.graph if isinstance(getattr(graph, "graph", None), dict) else {}
    if header is None and isinstance(stored.get(GRAPH_HEADER), Mapping):
        header = stored[GRAPH_HEADER]
    if speed_table is None:
        speed_table = stored.get(GRAPH_SPEED_TABLE)
    if capacity_table is None:
        capacity_table = stored.get(GRAPH_CAPACITY_TABLE)

    left_out: dict[str, list[str]] = {"node": [], "edge": []}
    ids = list(graph.nodes)
    number_of = _node_numbering(ids)
    node_data = [data for _, data in graph.nodes(data=True)]
    node_table: dict[Any, Any] = {
        "N": np.asarray([number_of(i) for i in ids] if number_of else ids, dtype=np.int64)
    }
    coordinates = {x: "X", y: "Y"}
    for attribute, column in coordinates.items():
        values = [data.get(attribute) for data in node_data]
        if any(not is_missing(value) for value in values):
            node_table[column] = column_from_values(values).to_numpy()
    if number_of is not None:
        node_table[NODE_ID] = _original_ids(ids)
    _add_attributes(node_table, node_data, node_columns, set(coordinates), "node", left_out)

    directed = graph.is_directed()
    ends: list[Any] = []
    edge_data: list[dict[Any, Any]] = []
    for u, v, data in graph.edges(data=True):
        ends.append((u, v))
        edge_data.append(data)
        if not directed:
            ends.append((v, u))
            edge_data.append(data)
    if number_of is not None:
        a = [number_of(u) for u, _ in ends]
        b = [number_of(v) for _, v in ends]
    else:
        a = [u for u, _ in ends]
        b = [v for _, v in ends]
    link_table: dict[Any, Any] = {
        "A": np.asarray(a, dtype=np.int64),
        "B": np.asarray(b, dtype=np.int64),
    }
    _add_attributes(link_table, edge_data, link_columns, set(), "edge", left_out)
    if left_out["node"] or left_out["edge"]:
        named = [
            f"{kind} attributes {', '.join(map(repr, names))}"
            for kind, names in left_out.items()
            if names
        ]
        warn_user(
            f"left out the {' and the '.join(named)}: a network holds numbers and texts, not"
            " geometries or dicts (X and Y come from the nodes' coordinates)"
        )
    network: Network[pd.DataFrame] = Network(
        pd.DataFrame(node_table),
        pd.DataFrame(link_table),
        header=header,
        speed_table=speed_table,
        capacity_table=capacity_table,
    )
    network._write_hints = {
        "nodes": _TEXT_HINT.format(option="node_columns"),
        "links": _TEXT_HINT.format(option="link_columns"),
    }
    return network


def _node_numbering(ids: list[Any]) -> Any:
    """None where the ids are node numbers already; else the number of each id, from 1."""
    low, high = NODE_NUMBER_RANGE
    if all(
        isinstance(i, (int, np.integer))
        and not isinstance(i, (bool, np.bool_))
        and low <= i <= high
        for i in ids
    ):
        return None
    numbers = {node: position for position, node in enumerate(ids, start=1)}
    return numbers.__getitem__


def _original_ids(ids: list[Any]) -> npt.NDArray[Any]:
    """Node ids as a column: whole numbers as int64 (written as numbers), anything else as texts."""
    if all(isinstance(i, (int, np.integer)) and not isinstance(i, (bool, np.bool_)) for i in ids):
        try:
            return np.asarray(ids, dtype=np.int64)
        except OverflowError:
            pass
    return np.asarray([str(i) for i in ids], dtype=object)


def _add_attributes(
    table: dict[Any, Any],
    records: list[dict[Any, Any]],
    wanted: Iterable[str] | None,
    taken: set[str],
    kind: str,
    left_out: dict[str, list[str]],
) -> None:
    """Add the attributes of ``records`` as columns of ``table``, in order of first appearance
    (or of ``wanted``); note those a network cannot hold in ``left_out``."""
    # The names in order of first appearance (the values are of no use here).
    present: dict[Any, Any] = {}
    for record in records:
        present.update(record)
    if wanted is None:
        names = [name for name in present if name not in taken]
    else:
        names = list(dict.fromkeys(wanted))
        missing = [name for name in names if name not in present]
        if missing:
            raise ValueError(f"no {kind} has the attribute {missing[0]!r}")
    for name in names:
        values = [record.get(name) for record in records]
        types = set(map(type, values))
        if any(_unholdable(value_type) for value_type in types):
            left_out[kind].append(str(name))
            continue
        if name in table:
            raise ValueError(
                f"the {kind} attribute {name!r} would take the place of the network's column"
                f" {name!r}; leave it out with {'node' if kind == 'node' else 'link'}_columns"
            )
        table[name] = column_from_values(values, types).to_numpy()


def _unholdable(kind: type) -> bool:
    """Dicts and shapely geometries: values a network column cannot hold."""
    return issubclass(kind, Mapping) or kind.__module__.startswith("shapely")
