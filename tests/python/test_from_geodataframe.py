"""Networks from GIS layers: ends from columns or matched from line end points, directions,
per-direction columns, node layers, and the errors that name the row."""

from __future__ import annotations

import math
import re
from typing import Any

import numpy as np
import pandas as pd
import pytest

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")

from quorvale import Network, diff, read_network
from shapely import LineString, MultiLineString, Point


def lines(*coordinates: Any, **columns: Any) -> Any:
    geometry = [c if not isinstance(c, list) else LineString(c) for c in coordinates]
    return gpd.GeoDataFrame(columns, geometry=geometry)


def test_both_way_links_and_per_direction_columns() -> None:
    # Row 0 runs both ways, row 1 from B to A, row 2 from A to B; suffixes in any case.
    layer = lines(
        [(0, 0), (10, 0)],
        [(10, 0), (10, 10)],
        [(10, 10), (0, 0)],
        dir=[0, -1, 1],
        Speed_AB=[50.0, 30.0, 20.0],
        speed_ba=[40.0, 35.0, np.nan],
        LANES_Ab=[2, 1, 1],
        lanes_bA=[1, 2, 0],
        name=["High St", "Mill Ln", None],
    )
    net = Network.from_geodataframe(layer, direction="dir")
    expected = pd.DataFrame(
        {
            "A": [1, 2, 3, 3],
            "B": [2, 1, 2, 1],
            "Speed": [50.0, 40.0, 35.0, 20.0],
            "LANES": [2.0, 1.0, 2.0, 1.0],
            "name": ["High St", "High St", "Mill Ln", ""],
        }
    )
    pd.testing.assert_frame_equal(net.links, expected, check_dtype=False)
    assert net.nodes[["X", "Y"]].to_numpy().tolist() == [[0, 0], [10, 0], [10, 10]]


def test_without_direction_every_column_is_copied_as_it_is() -> None:
    layer = lines([(0, 0), (1, 0)], speed_ab=[50.0], speed_ba=[40.0])
    links = Network.from_geodataframe(layer).links
    assert links.columns.tolist() == ["A", "B", "speed_ab", "speed_ba"]


def test_a_suffix_without_its_partner_is_missing_the_other_way() -> None:
    layer = lines([(0, 0), (1, 0)], d=[0], speed_ab=[50.0], name_ba=["Quay"])
    links = Network.from_geodataframe(layer, direction="d").links
    assert links["speed"].tolist()[0] == 50.0 and math.isnan(links["speed"].tolist()[1])
    assert links["name"].tolist() == ["", "Quay"]


@pytest.mark.parametrize(
    ("tolerance", "numbers", "places"),
    [
        # Exact: -0.0 equals 0.0; the ends 0.4 apart stay two nodes.
        (0.0, [[1, 2], [2, 3], [4, 1]], [[0, 0], [10, 0], [10.4, 0], [0, 5]]),
        # Within 0.5 the chain 10 - 10.4 is one node, placed at its first point.
        (0.5, [[1, 2], [2, 2], [3, 1]], [[0, 0], [10, 0], [0, 5]]),
    ],
)
def test_line_ends_become_nodes(
    tolerance: float, numbers: list[list[int]], places: list[list[float]]
) -> None:
    layer = lines([(-0.0, 0), (10, 0)], [(10, 0), (10.4, 0)], [(0, 5), (0, 0)])
    net = Network.from_geodataframe(layer, tolerance=tolerance)
    assert net.links[["A", "B"]].to_numpy().tolist() == numbers
    assert net.nodes["N"].tolist() == list(range(1, len(places) + 1))
    assert net.nodes[["X", "Y"]].to_numpy().tolist() == places


def test_a_chain_of_near_points_is_one_node() -> None:
    # 0 - 0.3 - 0.6 - 0.9: each within 0.35 of the next, though the ends are 0.9 apart.
    layer = lines(*[[(x, 0), (x, 10 + i)] for i, x in enumerate([0.9, 0.0, 0.6, 0.3])])
    net = Network.from_geodataframe(layer, tolerance=0.35)
    assert net.links["A"].tolist() == [1, 1, 1, 1]
    assert net.nodes.loc[0, ["X", "Y"]].tolist() == [0.9, 0.0]


def test_a_node_layer_with_numbered_links() -> None:
    nodes = gpd.GeoDataFrame(
        {"id": [7, 9], "X": [99.0, 99.0], "zone": ["north", None]},
        geometry=[Point(1, 2), Point(3, 4)],
    )
    links = pd.DataFrame({"a_node": [7, 9], "b_node": [9, 7], "length": [5, 5]})
    net = Network.from_geodataframe(links, nodes, a="a_node", b="b_node", n="id")
    # The points place the nodes: the layer's own X gives way to them.
    assert net.nodes.to_dict("list") == {
        "N": [7, 9],
        "X": [1.0, 3.0],
        "Y": [2.0, 4.0],
        "zone": ["north", ""],
    }
    assert net.links.to_dict("list") == {"A": [7, 9], "B": [9, 7], "length": [5.0, 5.0]}


def test_numbered_lines_without_nodes_place_them_at_the_line_ends() -> None:
    layer = lines([(0, 0), (5, 5), (3, 4)], [(3, 4), (8, 8)], A=[4, 2], B=[2, 6])
    net = Network.from_geodataframe(layer)
    assert net.nodes.to_numpy().tolist() == [[4, 0, 0], [2, 3, 4], [6, 8, 8]]


@pytest.mark.parametrize(("tolerance", "b"), [(0.0, [2, 1]), (0.2, [2, 1])])
def test_line_ends_matched_to_given_nodes(tolerance: float, b: list[int]) -> None:
    nodes = gpd.GeoDataFrame({"N": [1, 2]}, geometry=[Point(0, 0), Point(10, 0)])
    shift = tolerance / 2
    layer = lines([(shift, 0), (10, shift)], [(10, 0), (0, -shift)])
    net = Network.from_geodataframe(layer, nodes, tolerance=tolerance)
    assert net.links["A"].tolist() == [1, 2] and net.links["B"].tolist() == b


@pytest.mark.parametrize("far", [1e3, 1e200])
def test_matching_within_a_tolerance_far_from_the_origin(far: float) -> None:
    # Coordinates 1e200 apart for a tolerance of 1e-3 cannot be put in numbered cells.
    nodes = gpd.GeoDataFrame({"N": [1, 2]}, geometry=[Point(0, 0), Point(far, 0)])
    layer = lines([(0.0005, 0), (far, 0.0005)], [(far, 0), (0, 0)], [(0, 0.0004), (far, 0)])
    matched = Network.from_geodataframe(layer, nodes, tolerance=1e-3).links
    assert matched[["A", "B"]].to_numpy().tolist() == [[1, 2], [2, 1], [1, 2]]
    clustered = Network.from_geodataframe(layer, tolerance=1e-3).links
    assert clustered[["A", "B"]].to_numpy().tolist() == [[1, 2], [2, 1], [1, 2]]


def test_one_part_multilines_are_lines_and_values_are_writable() -> None:
    layer = gpd.GeoDataFrame(
        {
            "flag": [True, False],
            "count": pd.array([3, None], dtype="Int64"),
            "note": ["x", None],
            "mixed": ["a", 2],
        },
        geometry=[MultiLineString([[(0, 0), (1, 0)]]), LineString([(1, 0), (2, 0)])],
    )
    net = Network.from_geodataframe(layer)
    back = read_network(net.to_bytes())
    assert back.links["flag"].tolist() == [1.0, 0.0]
    assert back.links["count"].tolist()[0] == 3.0 and math.isnan(back.links["count"][1])
    assert back.links["note"].tolist() == ["x", ""]
    assert back.links["mixed"].tolist() == ["a", "2"]
    assert not diff(net, back)


def _unmatched() -> Any:
    nodes = gpd.GeoDataFrame({"N": [1, 2]}, geometry=[Point(0, 0), Point(10, 0)])
    layer = lines([(0, 0), (10, 0)], [(10, 0), (13, 4)])
    return Network.from_geodataframe(layer, nodes, tolerance=1.0)


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (
            lambda: Network.from_geodataframe(
                gpd.GeoDataFrame(
                    geometry=[
                        LineString([(0, 0), (1, 1)]),
                        MultiLineString([[(0, 0), (1, 0)], [(2, 0), (3, 0)]]),
                    ]
                )
            ),
            "links row 1 has a MultiLineString of 2 parts",
        ),
        (
            lambda: Network.from_geodataframe(gpd.GeoDataFrame(geometry=[None, Point(0, 0)])),
            "links row 0 has no geometry",
        ),
        (
            lambda: Network.from_geodataframe(
                lines([(0, 0), (1, 0)], [(1, 0), (2, 0)], d=[1, 2]), direction="d"
            ),
            "links column 'd' holds 2 at row 1; a direction is 1 (A to B), -1 (B to A) or 0",
        ),
        (
            lambda: Network.from_geodataframe(
                lines([(0, 0), (1, 0)], [(1, 0), (2, 0)], d=[1, None]), direction="d"
            ),
            "links column 'd' holds nan at row 1",
        ),
        (
            lambda: Network.from_geodataframe(
                lines([(0, 0), (1, 0)], d=["one way"]), direction="d"
            ),
            "links column 'd' holds 'one way' at row 0",
        ),
        (
            _unmatched,
            (
                "links row 1: its last point (13, 4) matches no node within the tolerance 1;"
                " the nearest node, 2, is 5 away"
            ),
        ),
        (
            lambda: Network.from_geodataframe(
                pd.DataFrame({"A": [1, None], "B": [2, 1]}),
                pd.DataFrame({"N": [1, 2], "X": [0.0, 1.0], "Y": [0.0, 0.0]}),
            ),
            "links column 'A' has a missing value at row 1",
        ),
        (
            lambda: Network.from_geodataframe(
                lines([(0, 0), (1, 0)], d=[0], s_ab=[1], S_AB=[2]), direction="d"
            ),
            "links has two columns for 'S_AB' in one direction: 's_ab' and 'S_AB'",
        ),
        (
            lambda: Network.from_geodataframe(lines([(0, 0), (1, 0)], A=[1]), a="A", b="B"),
            "links has no column 'B' of link ends",
        ),
        (
            lambda: Network.from_geodataframe(lines([(0, 0), (1, 0)]), a="from", b="to"),
            "links has no column 'from' of link ends",
        ),
        (
            lambda: Network.from_geodataframe(lines([(0, 0), (1, 0)]), tolerance=-1),
            "tolerance must be 0 or more",
        ),
    ],
)
def test_refused_layers_name_the_row(make: Any, message: str) -> None:
    with pytest.raises(ValueError, match=re.escape(message)):
        make()
