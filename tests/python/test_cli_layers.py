"""The command line's GIS-layer input: convert LINES.gpkg OUT.qvn with the layer options."""

from __future__ import annotations

from typing import Any

import pytest
import quorvale as qv
from quorvale import cli

gpd = pytest.importorskip("geopandas")
pytest.importorskip("pyogrio")

from shapely import LineString, Point


def run(capsys: Any, *argv: str) -> tuple[int, str, str]:
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def folder(tmp_path: Any, monkeypatch: pytest.MonkeyPatch) -> Any:
    monkeypatch.chdir(tmp_path)
    return tmp_path


def street_lines() -> Any:
    return gpd.GeoDataFrame(
        {"oneway": [0, 1], "speed_ab": [50, 30], "speed_ba": [40, 0]},
        geometry=[LineString([(0, 0), (100, 0)]), LineString([(100.2, 0), (100, 80)])],
        crs="EPSG:25832",
    )


@pytest.mark.parametrize("suffix", [".gpkg", ".geoparquet"])
def test_lines_become_a_network(capsys: Any, folder: Any, suffix: str) -> None:
    frame = street_lines()
    if suffix == ".gpkg":
        frame.to_file("streets.gpkg", layer="roads")
    else:
        frame.to_parquet("streets.geoparquet")
    argv = ("convert", f"streets{suffix}", "net.qvn", "--direction", "oneway", "--tolerance", "1")
    status, out, err = run(capsys, *argv)
    assert (status, err) == (0, "")
    assert out == f"wrote net.qvn from the layers of streets{suffix}: 3 nodes, 3 links\n"
    links = qv.read_network("net.qvn").links
    assert links.to_dict("list") == {
        "A": [1, 2, 2],
        "B": [2, 1, 3],
        "speed": [50.0, 40.0, 30.0],
    }


def test_the_nodes_layer_and_named_end_columns(capsys: Any, folder: Any) -> None:
    gpd.GeoDataFrame(
        {"from_id": [5], "to_id": [6]}, geometry=[LineString([(0, 0), (1, 1)])], crs="EPSG:25832"
    ).to_file("town.gpkg", layer="streets")
    gpd.GeoDataFrame(
        {"node": [5, 6], "kind": ["gate", "well"]},
        geometry=[Point(0, 0), Point(1, 1)],
        crs="EPSG:25832",
    ).to_file("town.gpkg", layer="junctions")
    argv = ("convert", "town.gpkg", "net.qvn", "--a", "from_id", "--b", "to_id", "--n", "node")
    assert run(capsys, *argv)[0] == 0
    net = qv.read_network("net.qvn")
    assert net.nodes.to_dict("list") == {
        "N": [5, 6],
        "X": [0.0, 1.0],
        "Y": [0.0, 1.0],
        "kind": ["gate", "well"],
    }
    assert net.links[["A", "B"]].to_numpy().tolist() == [[5, 6]]


def test_a_geopackage_written_by_convert_comes_back_whole(capsys: Any, folder: Any) -> None:
    net = qv.demo_network(4, 3)
    net.header = qv.Header(run_id="base 2030", zones=12)
    net.write("town.qvn")
    for table in ("nodes", "links"):
        run(capsys, "convert", "town.qvn", "town.gpkg", "--table", table)
    assert run(capsys, "convert", "town.gpkg", "back.qvn")[0] == 0
    assert run(capsys, "diff", "town.qvn", "back.qvn")[:2] == (0, "no differences\n")


@pytest.mark.parametrize(
    ("argv", "words"),
    [
        (
            ("convert", "streets.gpkg", "net.qvn", "--direction", "speed_ab"),
            ["streets.gpkg: links column 'speed_ab' holds 50 at row 0"],
        ),
        (
            ("convert", "streets.gpkg", "net.qvn"),
            ["streets.gpkg: links row 1: its first point", "matches no node"],
        ),
        (
            ("convert", "net.qvn", "out.qvn", "--tolerance", "1"),
            ["net.qvn: --tolerance applies to a GIS layer input"],
        ),
        (
            ("convert", "streets.gpkg", "dir/", "--direction", "oneway"),
            ["dir/: --direction applies to IN.gpkg OUT.qvn only"],
        ),
    ],
)
def test_refused_layers_are_one_line_errors(
    capsys: Any, folder: Any, argv: Any, words: Any
) -> None:
    street_lines().to_file("streets.gpkg", layer="links")
    # A file of points alone is taken as the nodes layer: the lines' ends must match a point.
    gpd.GeoDataFrame(
        {"N": [1, 2, 3]}, geometry=[Point(0, 0), Point(100, 0), Point(100, 80)], crs="EPSG:25832"
    ).to_file("streets.gpkg", layer="nodes")
    qv.demo_network(3, 3).write("net.qvn")
    status, _, err = run(capsys, *argv)
    assert status == 2 and err.count("\n") == 1 and "Traceback" not in err, err
    for word in words:
        assert word in err
