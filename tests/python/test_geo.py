"""Networks as GeoDataFrames: points, two-point lines, missing ends, CRS, files through geopandas."""

from __future__ import annotations

import doctest
import sys
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest

gpd = pytest.importorskip("geopandas")
shapely = pytest.importorskip("shapely")

import quorvale.geo
from quorvale.geo import to_geodataframe


def nodes() -> pd.DataFrame:
    return pd.DataFrame(
        {"N": [1, 2, 3], "X": [0.0, 300.0, 300.0], "Y": [0.0, 0.0, 400.0], "NAME": ["a", "b", "c"]},
        index=[10, 11, 12],
    )


def links() -> pd.DataFrame:
    return pd.DataFrame(
        {"A": [1, 2, 3], "B": [2, 3, 1], "LENGTH": [0.3, 0.4, 0.5], "STREET": ["x", "y", "z"]}
    )


def coordinates(frame: Any) -> list[list[list[float]]]:
    return [shapely.get_coordinates(g).tolist() for g in frame.geometry]


def test_nodes_become_points_keeping_columns_and_index() -> None:
    frame = to_geodataframe(nodes(), links(), "nodes")
    assert list(frame.columns) == ["N", "X", "Y", "NAME", "geometry"]
    assert frame.index.tolist() == [10, 11, 12]
    assert coordinates(frame) == [[[0.0, 0.0]], [[300.0, 0.0]], [[300.0, 400.0]]]
    assert frame.crs is None


def test_links_become_lines_from_their_end_nodes() -> None:
    frame = to_geodataframe(nodes(), links(), crs="EPSG:25832")
    assert list(frame.columns) == ["A", "B", "LENGTH", "STREET", "geometry"]
    assert coordinates(frame) == [
        [[0.0, 0.0], [300.0, 0.0]],
        [[300.0, 0.0], [300.0, 400.0]],
        [[300.0, 400.0], [0.0, 0.0]],
    ]
    assert frame.geometry.length.tolist() == [300.0, 400.0, 500.0]
    assert frame.crs.to_epsg() == 25832


def test_other_coordinate_columns() -> None:
    frame = to_geodataframe(nodes().rename(columns={"X": "E", "Y": "N_"}), links(), x="E", y="N_")
    assert frame.geometry.length.tolist() == [300.0, 400.0, 500.0]


def test_a_link_without_its_end_node_gets_an_empty_line_and_one_warning() -> None:
    odd = pd.DataFrame({"A": [1, 9, 2, 8], "B": [2, 1, 9, 8]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = to_geodataframe(nodes(), odd)
    assert [str(w.message) for w in caught] == [
        "3 of 4 links have an end node that is not in the node table; their geometry is empty"
    ]
    assert caught[0].filename == __file__  # points at the caller, not into the package
    assert frame.geometry.is_empty.tolist() == [False, True, True, True]
    assert frame.geometry.geom_type.tolist() == ["LineString"] * 4


def test_missing_coordinates_give_empty_geometry_and_a_warning() -> None:
    holes = nodes().assign(X=[0.0, np.nan, 300.0])
    with pytest.warns(UserWarning, match="^1 of 3 nodes have no coordinates in 'X'/'Y'"):
        points = to_geodataframe(holes, links(), "nodes")
    assert points.geometry.is_empty.tolist() == [False, True, False]
    with pytest.warns(UserWarning, match="^2 of 3 links have an end node without coordinates"):
        lines = to_geodataframe(holes, links())
    assert lines.geometry.is_empty.tolist() == [True, True, False]


def test_a_repeated_node_number_places_links_at_its_first_row() -> None:
    repeated = pd.concat([nodes(), pd.DataFrame({"N": [1], "X": [-5.0], "Y": [-5.0]})])
    frame = to_geodataframe(repeated, links())
    assert coordinates(frame)[0] == [[0.0, 0.0], [300.0, 0.0]]


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: to_geodataframe(nodes(), links(), "edges"), "table must be 'nodes' or 'links'"),
        (
            lambda: to_geodataframe(nodes(), links(), x="LON"),
            r"nodes has no column 'LON'; its columns are: 'N', 'X', 'Y', 'NAME'",
        ),
        (
            lambda: to_geodataframe(nodes(), links(), "nodes", y="NAME"),
            "the node table's column 'NAME' is not numeric",
        ),
        (
            lambda: to_geodataframe(nodes(), links().assign(geometry="road")),
            "the link table already has a column named 'geometry'",
        ),
        (
            lambda: to_geodataframe(nodes(), links().assign(A=[1.0, None, 2.0])),
            "links column 'A' has a missing value at row 1",
        ),
    ],
)
def test_refused_input(call: Callable[[], object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        call()


@pytest.mark.parametrize(("suffix", "table"), [(".gpkg", "links"), (".parquet", "nodes")])
def test_file_round_trip_through_geopandas(tmp_path: Path, suffix: str, table: str) -> None:
    frame = to_geodataframe(nodes(), links(), table, crs="EPSG:25832").reset_index(drop=True)
    path = tmp_path / f"network{suffix}"
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
        frame.to_parquet(path)
        back = gpd.read_parquet(path)
    else:
        pytest.importorskip("pyogrio")
        frame.to_file(path, engine="pyogrio")
        back = gpd.read_file(path, engine="pyogrio")
    assert back.crs.to_epsg() == 25832
    assert back.geometry.geom_equals(frame.geometry).all()
    pd.testing.assert_frame_equal(
        pd.DataFrame(back.drop(columns="geometry")),
        pd.DataFrame(frame.drop(columns="geometry")),
        check_dtype=False,
    )


def test_a_missing_extra_is_named(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "geopandas", None)
    with pytest.raises(ImportError, match=r"pip install 'quorvale\[geo\]'"):
        to_geodataframe(nodes(), links())


def test_docstring_examples() -> None:
    assert doctest.testmod(quorvale.geo).failed == 0


def edited_network() -> Any:
    """A network whose header, lookup tables and string sizes all differ from the defaults."""
    import quorvale as qv

    net = qv.demo_network(4, 3)
    speeds, capacities = net.speed_table.copy(), net.capacity_table.copy()
    speeds[2, 5], capacities[8, 98] = 12.5, 900.0
    net.speed_table, net.capacity_table = speeds, capacities
    return qv.read_network(net.to_bytes())  # the string sizes as a file gives them


@pytest.mark.parametrize("suffix", [".geoparquet", ".gpkg"])
def test_geo_files_of_convert_carry_the_network_whole(tmp_path: Path, suffix: str) -> None:
    """Header, lookup tables and string sizes live in the file's own metadata, beside the
    geometry, so network -> geo file -> network is the same network."""
    pytest.importorskip("pyogrio")
    import quorvale as qv
    from quorvale import convert

    net = edited_network()
    paths = {table: str(tmp_path / f"{table}{suffix}") for table in ("nodes", "links")}
    if suffix == ".gpkg":  # one GeoPackage holds both layers
        paths = dict.fromkeys(paths, str(tmp_path / "network.gpkg"))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no library warning without a CRS either
        for table, path in paths.items():
            convert.write_table(net, path, table)
    back = convert.network_from_tables(
        *(convert.read_table(path, table) for table, path in paths.items())
    )
    difference = qv.diff(net, back)
    assert not difference, difference.summary()
    assert back.header == net.header
    assert repr(back.link_fields) == repr(net.link_fields)
    assert repr(back.node_fields) == repr(net.node_fields)


def test_a_geopackage_layer_keeps_the_other_layers(tmp_path: Path) -> None:
    pytest.importorskip("pyogrio")
    import pyogrio
    from quorvale import convert

    path = str(tmp_path / "network.gpkg")
    to_geodataframe(nodes(), links(), crs="EPSG:25832").to_file(path, layer="streets")
    convert.write_table(edited_network(), path, "links", crs="EPSG:27700")
    assert sorted(pyogrio.list_layers(path)[:, 0]) == ["links", "streets"]
    assert convert.read_table(path, "links").schema.metadata[convert.METADATA_KEY]


def test_a_csv_file_warns_what_it_loses(tmp_path: Path) -> None:
    from quorvale import convert

    with pytest.warns(UserWarning, match="the header, the lookup tables and the string sizes"):
        convert.write_table(edited_network(), str(tmp_path / "links.csv"))
