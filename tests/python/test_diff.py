"""Comparing two networks: pairing of rows, values within a tolerance, header and lookup tables."""

from __future__ import annotations

import dataclasses
import doctest
import subprocess
import sys
from types import SimpleNamespace
from typing import Any

import numpy as np
import pandas as pd
import pytest
from quorvale import diff


@dataclasses.dataclass(frozen=True)
class Header:
    banner: str = "NET PGM=QUORVALE VER=0.2.1"
    run_id: str = "QUORVALE"
    zones: int = 0
    left_drive: bool = False


@dataclasses.dataclass
class Net:
    """Stands in for a network: the attributes that diff reads, nothing more."""

    nodes: Any
    links: Any
    header: object = dataclasses.field(default_factory=Header)
    speed_table: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros((9, 99)))
    capacity_table: np.ndarray = dataclasses.field(default_factory=lambda: np.zeros((9, 99)))


def small() -> Net:
    nodes = pd.DataFrame(
        {"N": [1, 2, 3], "X": [0.0, 100.0, 100.0], "Y": [0.0, 0.0, 50.0], "NAME": ["a", "b", "c"]}
    )
    links = pd.DataFrame(
        {
            "A": [1, 2, 2, 1],
            "B": [2, 3, 1, 2],
            "LENGTH": [0.1, 0.05, 0.1, 0.12],
            "STREET": ["Main", "Side", "Main", None],
        }
    )
    return Net(nodes, links)


def edited(**changes: object) -> Net:
    return dataclasses.replace(small(), **changes)


def test_identical_networks_differ_in_nothing() -> None:
    d = diff(small(), small())
    assert not d
    assert d.summary() == "no differences"
    assert list(d.links_changed.columns) == ["A", "B", "old_row", "new_row", "column", "old", "new"]
    assert list(d.nodes_changed.columns) == ["N", "old_row", "new_row", "column", "old", "new"]
    assert list(d.table_changes.columns) == ["table", "row", "column", "old", "new"]
    assert list(d.header_changes.columns) == ["field", "old", "new"]
    assert list(d.links_added.columns) == ["A", "B", "LENGTH", "STREET"]
    assert repr(d).startswith("NetworkDiff(nodes_added=0, ")


@pytest.mark.parametrize("backend", ["pyarrow", "polars"])
def test_frames_of_other_libraries_are_compared_as_pandas(backend: str) -> None:
    pytest.importorskip(backend)
    if backend == "polars":
        import polars

        convert = polars.from_pandas
    else:
        import pyarrow

        convert = pyarrow.Table.from_pandas
    base = small()
    other = Net(convert(base.nodes), convert(base.links))
    assert not diff(base, other)
    other.links = convert(base.links.assign(LENGTH=[0.1, 0.05, 0.1, 0.2]))
    assert diff(base, other).links_changed[["column", "old", "new"]].values.tolist() == [
        ["LENGTH", 0.12, 0.2]
    ]


def test_nodes_added_removed_and_changed() -> None:
    nodes = small().nodes
    new_nodes = pd.DataFrame(
        {"N": [1, 3, 4], "X": [0.0, 101.0, 5.0], "Y": [0.0, 50.0, 5.0], "NAME": ["a", "C", "d"]}
    )
    d = diff(small(), edited(nodes=new_nodes))
    assert d
    pd.testing.assert_frame_equal(d.nodes_added, new_nodes.iloc[[2]].rename_axis("row"))
    pd.testing.assert_frame_equal(d.nodes_removed, nodes.iloc[[1]].rename_axis("row"))
    assert d.nodes_changed.to_dict("records") == [
        {"N": 3, "old_row": 2, "new_row": 1, "column": "X", "old": 100.0, "new": 101.0},
        {"N": 3, "old_row": 2, "new_row": 1, "column": "NAME", "old": "c", "new": "C"},
    ]


def test_repeated_link_keys_pair_in_order_of_occurrence() -> None:
    # old: (1,2) at rows 0 and 3; new: (1,2) at rows 1, 2 and 4, the second one changed.
    new_links = pd.DataFrame(
        {
            "A": [2, 1, 1, 2, 1],
            "B": [3, 2, 2, 1, 2],
            "LENGTH": [0.05, 0.1, 0.125, 0.1, 0.3],
            "STREET": ["Side", "Main", None, "Main", "New"],
        }
    )
    d = diff(small(), edited(links=new_links))
    assert d.links_changed.to_dict("records") == [
        {"A": 1, "B": 2, "old_row": 3, "new_row": 2, "column": "LENGTH", "old": 0.12, "new": 0.125}
    ]
    assert d.links_added.index.tolist() == [4]
    assert d.links_added["STREET"].tolist() == ["New"]
    assert d.links_removed.empty

    fewer = diff(edited(links=new_links), small())
    assert fewer.links_removed.index.tolist() == [4]
    assert fewer.links_added.empty


def test_a_key_of_other_columns() -> None:
    old = edited(links=small().links.assign(ID=[10, 11, 12, 13]))
    new = edited(links=small().links.assign(ID=[10, 11, 12, 14]))
    by_id = diff(old, new, key="ID")
    assert by_id.links_added["ID"].tolist() == [14]
    assert by_id.links_removed["ID"].tolist() == [13]
    assert by_id.links_changed.empty
    by_ends = diff(old, new)
    assert by_ends.links_changed[["A", "B", "column", "old", "new"]].values.tolist() == [
        [1, 2, "ID", 13, 14]
    ]


@pytest.mark.parametrize(
    ("old", "new", "atol", "equal"),
    [
        ([1.0], [1.0 + 1e-9], 0.0, False),
        ([1.0], [1.0 + 1e-9], 1e-6, True),
        ([1.0], [1.1], 1e-6, False),
        ([np.nan], [np.nan], 0.0, True),
        ([np.nan], [1.0], 1e6, False),
        ([np.inf], [np.inf], 0.5, True),
        ([np.inf], [-np.inf], 0.5, False),
        (pd.array([pd.NA], dtype="Float64"), [np.nan], 0.0, True),
        (pd.array([3], dtype="Int64"), [3.0], 0.0, True),
        ([2**53 + 1], [2**53], 0.0, False),
        (["a"], ["a"], 0.0, True),
        (["a"], ["a "], 0.0, False),
        (["a"], [None], 0.0, False),
        ([None], [np.nan], 0.0, True),
        (pd.Categorical(["a"]), ["a"], 0.0, True),
        (["1"], [1.0], 1.0, False),
    ],
)
def test_when_values_count_as_equal(old: object, new: object, atol: float, equal: bool) -> None:
    def net(values: object) -> Net:
        return Net(pd.DataFrame({"N": [1]}), pd.DataFrame({"A": [1], "B": [1], "V": values}))

    d = diff(net(old), net(new), atol=atol)
    assert bool(d) is not equal
    assert len(d.links_changed) == (0 if equal else 1)


def test_columns_in_one_network_only_are_reported_once() -> None:
    new = edited(
        links=small().links.drop(columns="STREET").assign(LANES=2),
        nodes=small().nodes[["Y", "X", "NAME", "N"]],  # order alone is no change
    )
    d = diff(small(), new)
    assert d
    assert d.column_changes.to_dict("records") == [
        {"table": "links", "column": "LANES", "change": "added"},
        {"table": "links", "column": "STREET", "change": "removed"},
    ]
    assert d.links_changed.empty
    assert d.nodes_changed.empty


def test_header_changes_from_a_dataclass_or_plain_attributes() -> None:
    d = diff(small(), edited(header=Header(run_id="SCENARIO 2", left_drive=True)))
    assert d.header_changes.to_dict("records") == [
        {"field": "run_id", "old": "QUORVALE", "new": "SCENARIO 2"},
        {"field": "left_drive", "old": False, "new": True},
    ]
    plain = SimpleNamespace(banner="NET PGM=QUORVALE VER=0.2.1", run_id="QUORVALE", zones=7)
    d = diff(small(), edited(header=plain))
    assert d.header_changes.to_dict("records") == [
        {"field": "zones", "old": 0, "new": 7},
        {"field": "left_drive", "old": False, "new": None},
    ]


def test_lookup_table_cells_within_atol() -> None:
    speed = np.zeros((9, 99))
    speed[2, 5] = 60.0
    speed[8, 98] = 1e-9
    capacity = np.zeros((9, 99))
    capacity[0, 0] = np.nan
    old = edited(capacity_table=capacity.copy())
    new = edited(speed_table=speed, capacity_table=capacity)
    d = diff(old, new)
    assert d.table_changes.to_dict("records") == [
        {"table": "speed_table", "row": 2, "column": 5, "old": 0.0, "new": 60.0},
        {"table": "speed_table", "row": 8, "column": 98, "old": 0.0, "new": 1e-9},
    ]
    assert diff(old, new, atol=1e-6).table_changes["column"].tolist() == [5]
    assert diff(old, new, atol=np.int64(1)).table_changes["column"].tolist() == [5]
    with pytest.raises(ValueError, match="speed_tables differ in shape"):
        diff(old, edited(speed_table=np.zeros((9, 98))))


def test_summary_names_every_kind_of_change() -> None:
    speed = np.zeros((9, 99))
    speed[0, :3] = 1.0
    new = edited(
        nodes=small().nodes.assign(X=[0.0, 100.5, 99.0], NAME=["a", "b", "c2"]),
        links=small().links.iloc[:3].assign(LANES=1),
        header=Header(run_id="B"),
        speed_table=speed,
    )
    assert diff(small(), new).summary() == (
        "nodes: 0 added, 0 removed, 2 changed (values in X: 2, NAME: 1)\n"
        "links: 0 added, 1 removed, 0 changed\n"
        "links: column 'LANES' added (only in the new network)\n"
        "header: run_id 'QUORVALE' -> 'B'\n"
        "speed_table: 3 cells changed"
    )
    assert str(diff(small(), new)) == diff(small(), new).summary()


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"atol": -1.0}, "atol must be a finite number"),
        ({"atol": float("nan")}, "atol must be a finite number"),
        ({"atol": "0.1"}, "atol must be a finite number"),
        ({"key": ()}, "key must name at least one link column"),
        ({"key": "ID"}, r"old links has no column 'ID'; its columns are: 'A', 'B', 'LENGTH'"),
        ({"key": ("A", "column")}, "may not be named 'column'"),
    ],
)
def test_refused_arguments(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        diff(small(), small(), **kwargs)


def test_something_that_is_no_network_is_refused() -> None:
    with pytest.raises(TypeError, match="has no 'links' table"):
        diff(small(), SimpleNamespace(nodes=small().nodes))
    with pytest.raises(TypeError, match="nodes must be a pandas, polars or pyarrow"):
        diff(small(), Net(nodes={"N": [1]}, links=small().links))


def test_docstring_examples() -> None:
    assert doctest.testmod(sys.modules["quorvale._diff"]).failed == 0


def test_the_analysis_modules_import_without_their_extras() -> None:
    script = """
import sys

class Missing:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in {"geopandas", "shapely", "pyogrio", "networkx", "scipy",
                                      "matplotlib"}:
            raise ImportError(f"No module named {name!r}")

sys.meta_path.insert(0, Missing())
import pandas as pd
import quorvale._diff, quorvale.geo, quorvale.graph, quorvale.plot
frame = pd.DataFrame({"N": [1]})
try:
    quorvale.graph.to_scipy(frame, frame, "W")
except ImportError as error:
    print(error)
"""
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True
    )
    assert result.stdout == (
        "scipy.sparse is needed for this; install the 'graph' extra: pip install '.[graph]' in"
        " the folder of the quorvale source (pip install 'quorvale[graph]' where quorvale came"
        " from a package index), or its packages by name: pip install networkx scipy\n"
    )
