"""Networks from networkx graphs: node ids, attribute kinds, graphs shaped as OpenStreetMap
tools make them, and the round trip through to_networkx."""

from __future__ import annotations

import math
import re
import warnings
from typing import Any

import numpy as np
import pytest

nx = pytest.importorskip("networkx")

from quorvale import Header, Network, demo_network, diff, read_network


def street_graph() -> Any:
    """A graph as OpenStreetMap tools make one: ids beyond 2**31, merged ways with lists,
    attributes on some edges only, parallel edges, geometries and a dict of tags."""
    shapely = pytest.importorskip("shapely")
    graph = nx.MultiDiGraph(crs="EPSG:4326")
    for number, (x, y) in enumerate([(10.0, 50.0), (10.1, 50.0), (10.1, 50.1)]):
        graph.add_node(6_000_000_000 + number, x=x, y=y, street_count=2)
    graph.nodes[6_000_000_000]["highway"] = "traffic_signals"
    graph.nodes[6_000_000_001]["geometry"] = shapely.Point(10.1, 50.0)
    first, second, third = list(graph.nodes)
    graph.add_edge(
        first,
        second,
        osmid=[11, 12, 11],
        name=["Quay", "Quay", "Dock Rd"],
        oneway=True,
        lanes=["2", "3"],
        length=120.5,
        geometry=shapely.LineString([(10.0, 50.0), (10.1, 50.0)]),
    )
    graph.add_edge(first, second, osmid=13, name="Quay", oneway=False, lanes="1", length=80.0)
    graph.add_edge(second, third, osmid=14, oneway=False, length=50.0, tags={"surface": "sett"})
    return graph


def test_a_street_graph_becomes_a_network() -> None:
    with pytest.warns(UserWarning) as caught:
        net = Network.from_networkx(street_graph())
    assert [str(w.message) for w in caught] == [
        (
            "left out the node attributes 'geometry' and the edge attributes 'geometry', 'tags':"
            " a network holds numbers and texts, not geometries or dicts (X and Y come from the"
            " nodes' coordinates)"
        )
    ]
    nodes = net.nodes.to_dict("list")
    assert nodes["N"] == [1, 2, 3]
    assert nodes["NODE_ID"] == [6_000_000_000, 6_000_000_001, 6_000_000_002]
    assert nodes["X"] == [10.0, 10.1, 10.1] and nodes["Y"] == [50.0, 50.0, 50.1]
    assert nodes["highway"] == ["traffic_signals", "", ""]
    links = net.links.to_dict("list")
    # Parallel edges are repeated links; lists are their distinct items joined by ';'; a column
    # of lists and numbers is texts; booleans are 0 and 1; a missing text is "".
    assert links["A"] == [1, 1, 2] and links["B"] == [2, 2, 3]
    assert links["osmid"] == ["11;12", "13", "14"]
    assert links["name"] == ["Quay;Dock Rd", "Quay", ""]
    assert links["oneway"] == [1.0, 0.0, 0.0]
    assert links["lanes"] == ["2;3", "1", ""]
    assert links["length"] == [120.5, 80.0, 50.0]
    back = read_network(net.to_bytes())
    assert not diff(net, back)


def test_chosen_attributes_leave_the_others_out_without_a_warning() -> None:
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        net = Network.from_networkx(
            street_graph(), node_columns=["street_count"], link_columns=["length", "oneway"]
        )
    assert net.nodes.columns.tolist() == ["N", "X", "Y", "NODE_ID", "street_count"]
    assert net.links.columns.tolist() == ["A", "B", "length", "oneway"]


@pytest.mark.parametrize(
    ("graph", "ends", "node_ids"),
    [
        (nx.MultiDiGraph([(3, 5), (3, 5), (5, 3)]), [(3, 5), (3, 5), (5, 3)], None),
        # An undirected graph's edge runs both ways.
        (nx.Graph([(3, 5), (5, 8)]), [(3, 5), (5, 3), (5, 8), (8, 5)], None),
        (nx.DiGraph([(0, 1)]), [(1, 2)], [0, 1]),
        (nx.DiGraph([("x", "y")]), [(1, 2)], ["x", "y"]),
        (nx.DiGraph([(2**31, 1)]), [(1, 2)], [2**31, 1]),
    ],
)
def test_node_ids_and_edges(graph: Any, ends: list[tuple[int, int]], node_ids: Any) -> None:
    net = Network.from_networkx(graph)
    assert list(zip(net.links["A"], net.links["B"])) == ends
    if node_ids is None:
        assert "NODE_ID" not in net.nodes
    else:
        assert net.nodes["NODE_ID"].tolist() == node_ids


def test_a_column_of_mixed_or_missing_values() -> None:
    graph = nx.MultiDiGraph()
    graph.add_edge(1, 2, ref=7, speed=np.float32(30), width=None)
    graph.add_edge(2, 1, ref="A7", note="x")
    links = Network.from_networkx(graph).links
    assert links["ref"].tolist() == ["7", "A7"]
    assert links["speed"].tolist()[0] == 30.0 and math.isnan(links["speed"][1])
    assert math.isnan(links["width"][0]) and math.isnan(links["width"][1])
    assert links["note"].tolist() == ["", "x"]


def test_a_text_too_long_is_refused_at_write_with_the_way_out() -> None:
    graph = nx.MultiDiGraph()
    graph.add_edge(1, 2, note="short")
    graph.add_edge(2, 1, note="é" * 200)
    net = Network.from_networkx(graph)
    with pytest.raises(ValueError) as caught:
        net.to_bytes()
    message = str(caught.value)
    assert "links column 'note' holds a text of 400 UTF-8 bytes at row 1" in message
    assert "link_columns=[...]) can leave the column out" in message


@pytest.mark.parametrize(
    ("graph", "options", "message"),
    [
        (nx.DiGraph([(1, 2)]), {"link_columns": ["speed"]}, "no edge has the attribute 'speed'"),
        (
            nx.DiGraph([(1, 2, {"A": 5})]),
            {},
            "the edge attribute 'A' would take the place of the network's column 'A'",
        ),
    ],
)
def test_refused_graphs(graph: Any, options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        Network.from_networkx(graph, **options)


def test_coordinate_attributes_of_other_names() -> None:
    graph = nx.DiGraph()
    graph.add_node(1, lon=1.5, lat=2.5)
    assert Network.from_networkx(graph, x="lon", y="lat").nodes.to_dict("list") == {
        "N": [1],
        "X": [1.5],
        "Y": [2.5],
    }


def test_to_networkx_and_back_is_the_same_network() -> None:
    net = demo_network(4, 3)
    net.header = Header(run_id="base 2030", zones=12, left_drive=True)
    net.speed_table = np.full((9, 99), 42.5)
    net.capacity_table[2, 3] = 900.0
    back = Network.from_networkx(net.to_networkx())
    assert not diff(net, back)
    assert back.header == net.header
    assert (back.speed_table == net.speed_table).all()
