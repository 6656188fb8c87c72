"""Networks as graphs: a networkx ``MultiDiGraph``, or a SciPy sparse matrix for fast routing.

Needs the ``graph`` extra (networkx, scipy)::

    pip install 'quorvale[graph]'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._analysis import first_positions, float_array
from ._frames import node_numbers, require_columns, to_pandas
from ._optional import import_optional

if TYPE_CHECKING:
    import networkx  # type: ignore[import-untyped, unused-ignore]
    import scipy.sparse  # type: ignore[import-untyped, unused-ignore]

__all__ = ["to_networkx", "to_scipy"]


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
