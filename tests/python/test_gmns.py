"""GMNS folders and zips: the column table, pass-through, link ids, GMNS's rules, errors."""

from __future__ import annotations

import os
import warnings
import zipfile

import numpy as np
import pandas as pd
import pytest
import quorvale as qv
from quorvale import gmns

NODES = "node_id,x_coord,y_coord,name,osm_node_id\n1,0,0,007,900\n2,100,0,Mill,901\n3,100,50,,902\n"
LINKS = (
    "link_id,from_node_id,to_node_id,directed,free_speed,lanes,highway,osm_way_id\n"
    "10,1,2,true,50,2,primary,5000000001\n"
    "11,2,3,false,30,,residential,5000000002\n"
    "12,3,1,,30,1,residential,5000000003\n"  # an empty directed: directed
)


def folder_of(tmp_path, nodes=NODES, links=LINKS, **others):
    folder = tmp_path / "gmns"
    folder.mkdir(exist_ok=True)
    for name, text in {"node.csv": nodes, "link.csv": links, **others}.items():
        (folder / name).write_text(text, encoding="utf-8")
    return str(folder)


def small_network(**link_columns):
    nodes = {"N": [1, 2, 3], "X": [0.0, 100.0, 100.0], "Y": [0.0, 0.0, 50.0]}
    links = {"A": [1, 2, 3], "B": [2, 3, 1], **link_columns}
    return qv.Network(nodes, links)


def test_reading_renames_types_and_passes_columns_through(tmp_path):
    net = qv.read_gmns(folder_of(tmp_path))
    assert net.nodes.columns.tolist() == ["N", "X", "Y", "NAME", "osm_node_id"]
    assert net.nodes["N"].dtype == np.int32
    assert net.nodes["NAME"].tolist() == ["007", "Mill", ""]  # digits stay text
    assert net.nodes["osm_node_id"].tolist() == [900.0, 901.0, 902.0]
    links = net.links
    assert links.columns.tolist() == [
        "LINK_ID", "A", "B", "SPEED", "LANES", "highway", "osm_way_id"
    ]  # fmt: skip
    # The undirected link runs both ways, its reverse right after it.
    rows = [[10, 1, 2], [11, 2, 3], [11, 3, 2], [12, 3, 1]]
    assert links[["LINK_ID", "A", "B"]].to_numpy().tolist() == rows
    assert links["LANES"].isna().tolist() == [False, True, True, False]
    assert links["osm_way_id"].iloc[0] == 5000000001.0


@pytest.mark.parametrize("as_zip", [False, True])
def test_a_network_comes_back_from_gmns(tmp_path, as_zip):
    net = qv.demo_network(4, 3)
    net.links.insert(0, "LINK_ID", np.arange(100, 100 + len(net.links)))
    net.links.loc[0, "STREET"] = 'Quay, "Old"'  # a text CSV must quote
    net.links.loc[1, "SPEED"] = np.nan
    target = str(tmp_path / ("town.zip" if as_zip else "town"))
    with pytest.warns(UserWarning, match="no header and no lookup tables"):
        net.to_gmns(target)
    back = qv.read_gmns(target)
    file = qv.read_network(net.to_bytes())
    tables = {"speed_table": net.speed_table, "capacity_table": net.capacity_table}
    assert not qv.diff(file, qv.Network(back.nodes, back.links, header=net.header, **tables))


def test_written_columns_take_gmns_names_and_whole_numbers_have_no_point(tmp_path):
    net = small_network(LENGTH=[1.5, 2.0, 3.0], LANES=[1.0, np.nan, 2.0], TYPE=["a", "b", None])
    net.to_gmns(tmp_path / "out")
    assert (tmp_path / "out" / "link.csv").read_text().splitlines() == [
        "link_id,from_node_id,to_node_id,directed,length,lanes,TYPE",
        "1,1,2,true,1.5,1,a",
        "2,2,3,true,2,,b",
        "3,3,1,true,3,2,",
    ]
    assert (tmp_path / "out" / "node.csv").read_text().splitlines()[:2] == [
        "node_id,x_coord,y_coord",
        "1,0,0",
    ]


@pytest.mark.parametrize(
    ("link_id", "why", "written", "source"),
    [
        (None, None, [1, 2, 3], None),  # none: numbered, nothing to keep
        ([7, 8, 9], None, [7, 8, 9], None),  # unique: kept
        ([7, 7, 9], "not unique", [1, 2, 3], [7, 7, 9]),  # as after a two-way link was split
        ([7, np.nan, 9], "missing", [1, 2, 3], [7, np.nan, 9]),
    ],
)
def test_link_ids_are_unique_in_gmns(tmp_path, link_id, why, written, source):
    net = small_network(**({} if link_id is None else {"LINK_ID": link_id}))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        net.to_gmns(tmp_path / "out")
    said = [
        (
            f"the links' LINK_ID is {why}, and GMNS needs a unique link_id: the links are"
            " numbered from 1 in row order and their LINK_ID kept as source_link_id"
        )
    ]
    assert [str(w.message) for w in caught] == (said if why else [])
    back = qv.read_gmns(tmp_path / "out")
    assert back.links["LINK_ID"].tolist() == written
    if source is None:
        assert "source_link_id" not in back.links
    else:
        np.testing.assert_array_equal(back.links["source_link_id"], source)


def test_columns_override_the_table_both_ways(tmp_path):
    geometry = "LINESTRING (0 0, 100 0)"
    links = 'link_id,from_node_id,to_node_id,free_speed,geometry\n1,1,2,50,"' + geometry + '"\n'
    folder = folder_of(tmp_path, links=links)
    with pytest.warns(UserWarning, match=r"left out link.csv column 'geometry'"):
        assert "geometry" not in qv.read_gmns(folder).links
    net = qv.read_gmns(folder, columns={"free_speed": "SPEED_KMH", "geometry": "WKT", "name": None})
    assert net.links.columns.tolist() == ["LINK_ID", "A", "B", "SPEED_KMH", "WKT"]
    assert net.links["WKT"].tolist() == [geometry] and "NAME" not in net.nodes
    net.links["SPEED"] = [20.0]  # not GMNS's free_speed under this table: passes through
    net.to_gmns(tmp_path / "out", columns={"free_speed": "SPEED_KMH", "geometry": "WKT"})
    header = (tmp_path / "out" / "link.csv").read_text().splitlines()[0]
    assert header == "link_id,from_node_id,to_node_id,directed,free_speed,geometry,SPEED"


def test_other_files_are_named_in_one_warning(tmp_path):
    folder = folder_of(tmp_path, **{"zone.csv": "zone_id\n1\n"})
    with pytest.warns(UserWarning) as caught:
        qv.read_gmns(folder)
    assert [str(w.message) for w in caught] == [
        (
            f"{folder}: left out the file zone.csv (a column can be kept with columns=, such as"
            " columns={'geometry': 'WKT'}; texts hold at most 255 bytes)"
        )
    ]


def test_a_zip_of_the_folder_is_read(tmp_path):
    with zipfile.ZipFile(tmp_path / "net.zip", "w") as archive:
        archive.writestr("net/node.csv", NODES)
        archive.writestr("net/link.csv", LINKS)
    assert len(qv.read_gmns(tmp_path / "net.zip").links) == 4
    with zipfile.ZipFile(tmp_path / "bad.zip", "w") as archive:
        archive.writestr("node.csv", "node_id,x_coord,y_coord\nx,0,0\n")
        archive.writestr("link.csv", "link_id,from_node_id,to_node_id\n")
    with pytest.raises(ValueError, match=r"bad.zip: node.csv: column 'node_id', row 0: 'x' is"):
        qv.read_gmns(tmp_path / "bad.zip")


BAD_ROWS = [
    ("node.csv", "node_id", "1,0,0\nA7,1,1\n", "row 1: 'A7' is not a node number"),
    ("node.csv", "node_id", "1,0,0\n0,1,1\n", "row 1: '0' is not a node number"),
    ("node.csv", "node_id", "1.5,0,0\n", "row 0: '1.5' is not a node number"),
    ("node.csv", "node_id", "2147483648,0,0\n", "row 0: '2147483648' is not a node number"),
    ("node.csv", "node_id", ",0,0\n", "row 0: '' is not a node number"),
    ("node.csv", "node_id", "1,0,0\n1,1,1\n", "row 1: '1' is repeated"),
    ("node.csv", "x_coord", "1,east,0\n", "row 0: 'east' is not a number"),
]


@pytest.mark.parametrize(("file", "column", "rows", "words"), BAD_ROWS)
def test_bad_node_rows_are_named(tmp_path, file, column, rows, words):
    folder = folder_of(
        tmp_path,
        nodes="node_id,x_coord,y_coord\n" + rows,
        links="link_id,from_node_id,to_node_id\n",
    )
    with pytest.raises(ValueError, match="^" + f"{folder}/{file}: column '{column}', {words}"):
        qv.read_gmns(folder)


@pytest.mark.parametrize(
    ("links", "words"),
    [
        ("link_id,from_node_id,to_node_id\n1,1,2\n1,2,1\n", "column 'link_id', row 1: '1' is rep"),
        (
            "link_id,from_node_id,to_node_id\n1,1,4\n",
            "column 'to_node_id', row 0: node 4 is not in",
        ),
        ("link_id,from_node_id,to_node_id,directed\n1,1,2,maybe\n", "row 0: 'maybe' is not true"),
        ("link_id,from_node_id,to_node_id,length\n1,1,2,long\n", "row 0: 'long' is not a number"),
        ("link_id,from_node_id\n1,1\n", "no column 'to_node_id'; GMNS needs link_id, from_node_id"),
        ("from_node_id,to_node_id\n1,2\n", "no column 'link_id'"),
        ("link_id,from_node_id,to_node_id,A\n1,1,2,3\n", "'from_node_id' and 'A' would both be"),
    ],
)
def test_bad_links_are_named(tmp_path, links, words):
    folder = folder_of(tmp_path, links=links)
    with pytest.raises(ValueError, match=f"^{folder}/link.csv: .*{words}"):
        qv.read_gmns(folder)


def test_what_is_no_gmns_folder(tmp_path):
    (tmp_path / "half").mkdir()
    (tmp_path / "half" / "node.csv").write_text("node_id,x_coord,y_coord\n")
    (tmp_path / "junk.zip").write_text("not a zip")
    for name, words in [
        ("half", "half/link.csv: no such file; a GMNS folder holds node.csv and link.csv"),
        ("junk.zip", "junk.zip: neither a folder nor a zip of one"),
    ]:
        with pytest.raises(ValueError, match=words):
            qv.read_gmns(tmp_path / name)


@pytest.mark.parametrize(
    ("columns", "net", "words"),
    [
        ({"node_id": "NODE"}, small_network(), "cannot change where GMNS's 'node_id' goes"),
        (None, qv.Network({"N": [1]}, {"A": [], "B": []}), "nodes has no column 'X'"),
        (None, small_network(directed=[1, 1, 1]), "links has a column 'directed'"),
        (None, small_network(LINK_ID=[1, 1, 2], source_link_id=[0, 0, 0]), "'source_link_id'"),
        (None, small_network(LINK_ID=[1, 2, 3], link_id=[1, 2, 3]), "would both be GMNS's"),
        (None, qv.Network({"N": [0], "X": [0], "Y": [0]}, {"A": [], "B": []}), "holds 0 at row 0"),
    ],
)
def test_what_gmns_cannot_hold_is_refused_before_writing(tmp_path, columns, net, words):
    with pytest.raises(ValueError, match=words):
        net.to_gmns(tmp_path / "out", columns=columns)
    assert os.listdir(tmp_path) == []


def test_a_failed_write_leaves_the_folder_as_it_was(tmp_path, monkeypatch):
    target = tmp_path / "out"
    small_network().to_gmns(target)
    (target / "notes.txt").write_text("mine")
    before = {name: (target / name).read_text() for name in os.listdir(target)}

    def fail_on_links(data, path):
        if path.endswith("link.csv"):
            raise OSError(28, "No space left on device")
        with open(path, "wb") as file:
            file.write(data)

    monkeypatch.setattr(gmns, "_write_file", fail_on_links)
    for where in (target, tmp_path / "new"):
        with pytest.raises(OSError, match="No space"):
            small_network().to_gmns(where)
    assert os.listdir(tmp_path) == ["out"]
    assert {name: (target / name).read_text() for name in os.listdir(target)} == before
    monkeypatch.undo()
    net = small_network(LENGTH=[1.0, 2.0, 3.0])
    net.to_gmns(target)  # into an existing folder: its files replaced, the others kept
    assert sorted(os.listdir(target)) == ["link.csv", "node.csv", "notes.txt"]
    pd.testing.assert_series_equal(qv.read_gmns(target).links["LENGTH"], net.links["LENGTH"])
