"""Networks as graphs: networkx with attributes, SciPy CSR with repeated links reduced."""

from __future__ import annotations

import doctest
import sys
from collections.abc import Callable

import numpy as np
import pandas as pd
import pytest

nx = pytest.importorskip("networkx")
csgraph = pytest.importorskip("scipy.sparse.csgraph")

import quorvale.graph
from quorvale.graph import to_networkx, to_scipy


def nodes() -> pd.DataFrame:
    return pd.DataFrame({"N": [30, 10, 20], "X": [2.0, 0.0, 1.0], "KIND": ["c", "a", "b"]})


def links() -> pd.DataFrame:
    # 10→20 twice (lengths 4 and 2), 20→30, 10→30 the long way, a loop at 30, 30→99 (no node).
    return pd.DataFrame(
        {
            "A": [10, 20, 10, 10, 30, 30],
            "B": [20, 30, 20, 30, 30, 99],
            "LENGTH": [4.0, 1.0, 2.0, 5.0, 0.0, 7.0],
            "STREET": ["Main", "Side", "Main", "Long", "Loop", "Out"],
        }
    )


def test_networkx_graph_keeps_nodes_links_and_their_attributes() -> None:
    graph = to_networkx(nodes(), links())
    assert isinstance(graph, nx.MultiDiGraph)
    assert list(graph.nodes(data=True)) == [
        (30, {"X": 2.0, "KIND": "c"}),
        (10, {"X": 0.0, "KIND": "a"}),
        (20, {"X": 1.0, "KIND": "b"}),
        (99, {}),
    ]
    assert graph.number_of_edges() == 6
    assert graph.get_edge_data(10, 20) == {
        0: {"LENGTH": 4.0, "STREET": "Main"},
        1: {"LENGTH": 2.0, "STREET": "Main"},
    }
    assert type(graph.nodes[10]["X"]) is float
    assert type(next(iter(graph.nodes))) is int


def test_networkx_weight_and_shortest_path() -> None:
    graph = to_networkx(nodes(), links(), weight="LENGTH")
    assert graph.edges[10, 20, 1] == {"LENGTH": 2.0, "STREET": "Main", "weight": 2.0}
    assert nx.shortest_path(graph, 10, 30, weight="weight") == [10, 20, 30]
    assert nx.shortest_path_length(graph, 10, 30, weight="weight") == 3.0


def test_a_repeated_node_number_keeps_its_first_row() -> None:
    repeated = pd.concat([nodes(), pd.DataFrame({"N": [10], "X": [9.0], "KIND": ["z"]})])
    graph = to_networkx(repeated, links())
    assert graph.nodes[10] == {"X": 0.0, "KIND": "a"}
    _, node_ids = to_scipy(repeated, links(), "LENGTH")
    assert node_ids.tolist() == [30, 10, 20, 99]


def test_scipy_matrix_reduces_repeated_links_to_the_minimum() -> None:
    matrix, node_ids = to_scipy(nodes(), links(), "LENGTH")
    # Rows follow the node table, then link ends that are not in it, ascending.
    assert node_ids.tolist() == [30, 10, 20, 99]
    assert node_ids.dtype == np.int64
    assert matrix.shape == (4, 4)
    assert matrix.format == "csr"
    row = {n: i for i, n in enumerate(node_ids.tolist())}
    assert matrix[row[10], row[20]] == 2.0
    assert matrix[row[30], row[99]] == 7.0
    assert matrix.nnz == 5  # the zero-length loop is an explicit entry on the diagonal
    assert matrix[row[30], row[30]] == 0.0
    assert matrix.has_sorted_indices


def test_scipy_and_networkx_agree_on_shortest_paths() -> None:
    rng = np.random.default_rng(7)
    side = 6
    ids = np.arange(side * side) + 100
    grid = nx.grid_2d_graph(side, side).to_directed()
    pairs = np.array([(ids[u[0] * side + u[1]], ids[v[0] * side + v[1]]) for u, v in grid.edges])
    pairs = np.concatenate([pairs, pairs[:20]])  # repeated links with other lengths
    lengths = rng.uniform(0.0, 10.0, len(pairs)).round(1)
    node_frame = pd.DataFrame({"N": rng.permutation(ids)})
    link_frame = pd.DataFrame({"A": pairs[:, 0], "B": pairs[:, 1], "LENGTH": lengths})

    matrix, node_ids = to_scipy(node_frame, link_frame, "LENGTH")
    distances = csgraph.dijkstra(matrix, indices=0)
    expected = nx.single_source_dijkstra_path_length(
        to_networkx(node_frame, link_frame, weight="LENGTH"), int(node_ids[0])
    )
    assert {int(n): d for n, d in zip(node_ids, distances)} == pytest.approx(expected)


def test_empty_tables() -> None:
    matrix, node_ids = to_scipy(
        pd.DataFrame({"N": []}), pd.DataFrame({"A": [], "B": [], "W": []}), "W"
    )
    assert matrix.shape == (0, 0) and node_ids.tolist() == []
    graph = to_networkx(pd.DataFrame({"N": [1]}), pd.DataFrame({"A": [], "B": []}))
    assert list(graph.nodes) == [1] and graph.number_of_edges() == 0


@pytest.mark.parametrize("convert", [to_scipy, lambda n, l, w: to_networkx(n, l, weight=w)])
@pytest.mark.parametrize(
    ("weight", "link_frame", "message"),
    [
        ("TIME", links(), r"links has no column 'TIME'; its columns are: 'A', 'B', 'LENGTH'"),
        ("STREET", links(), "the link table's column 'STREET' is not numeric"),
        (
            "LENGTH",
            links().assign(LENGTH=[1, 2, None, 4, 5, 6]),
            "weight column 'LENGTH' has no value in row 2",
        ),
        ("LENGTH", links().drop(columns="B"), "links has no column 'B'"),
        (
            "LENGTH",
            links().assign(A=[10, 20, 10.5, 10, 30, 30]),
            "links column 'A' holds 10.5 at row 2, which is not a node number",
        ),
    ],
)
def test_refused_input(
    convert: Callable[..., object], weight: str, link_frame: pd.DataFrame, message: str
) -> None:
    with pytest.raises(ValueError, match=message):
        convert(nodes(), link_frame, weight)


@pytest.mark.parametrize("module", ["networkx", "scipy.sparse"])
def test_a_missing_extra_is_named(monkeypatch: pytest.MonkeyPatch, module: str) -> None:
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match=r"pip install 'quorvale\[graph\]'"):
        if module == "networkx":
            to_networkx(nodes(), links())
        else:
            to_scipy(nodes(), links(), "LENGTH")


def test_docstring_examples() -> None:
    assert doctest.testmod(quorvale.graph).failed == 0
