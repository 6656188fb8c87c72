"""A map of the links: one line collection, colour bar, equal aspect, on the Agg backend."""

from __future__ import annotations

import doctest
import sys

import numpy as np
import pandas as pd
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import quorvale.plot
from matplotlib import pyplot
from matplotlib.collections import LineCollection
from quorvale.plot import plot


@pytest.fixture(autouse=True)
def close_figures() -> object:
    yield
    pyplot.close("all")


def nodes() -> pd.DataFrame:
    return pd.DataFrame({"N": [1, 2, 3], "X": [0.0, 100.0, 100.0], "Y": [0.0, 0.0, 50.0]})


def links() -> pd.DataFrame:
    return pd.DataFrame(
        {"A": [1, 2, 3], "B": [2, 3, 1], "SPEED": [50.0, np.nan, 30.0], "NAME": ["a", "b", "c"]}
    )


def test_links_as_one_line_collection_coloured_by_a_column() -> None:
    ax = plot(nodes(), links(), "SPEED")
    assert len(ax.collections) == 1
    lines = ax.collections[0]
    assert isinstance(lines, LineCollection)
    assert [s.tolist() for s in lines.get_segments()] == [
        [[0.0, 0.0], [100.0, 0.0]],
        [[100.0, 0.0], [100.0, 50.0]],
        [[100.0, 50.0], [0.0, 0.0]],
    ]
    values = lines.get_array()
    assert values.tolist() == [50.0, None, 30.0]  # the missing value is masked: drawn grey
    assert lines.colorbar is not None
    assert lines.colorbar.ax.get_ylabel() == "SPEED"
    assert ax.get_aspect() == 1.0
    assert ax.get_xlim()[0] <= 0.0 and ax.get_xlim()[1] >= 100.0
    ax.figure.canvas.draw()


def test_without_a_column_there_is_no_colour_bar_and_given_axes_are_used() -> None:
    figure, given = pyplot.subplots()
    ax = plot(nodes(), links(), ax=given)
    assert ax is given
    assert figure.axes == [given]
    assert ax.collections[0].get_array() is None


def test_links_without_end_nodes_are_left_out_with_a_warning() -> None:
    odd = links().assign(B=[2, 3, 7])
    with pytest.warns(UserWarning, match="^1 of 3 links have an end node that is not in the node"):
        ax = plot(nodes(), odd, "SPEED")
    assert len(ax.collections[0].get_segments()) == 2


@pytest.mark.parametrize(
    ("column", "node_frame", "message"),
    [
        ("NAME", nodes(), "the link table's column 'NAME' is not numeric"),
        ("LANES", nodes(), "links has no column 'LANES'"),
        (None, nodes().drop(columns="Y"), "nodes has no column 'Y'"),
    ],
)
def test_refused_input(column: str | None, node_frame: pd.DataFrame, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        plot(node_frame, links(), column)


def test_a_missing_extra_is_named(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "matplotlib.collections", None)
    with pytest.raises(ImportError, match=r"pip install 'quorvale\[plot\]'"):
        plot(nodes(), links())


def test_docstring_examples() -> None:
    assert doctest.testmod(quorvale.plot).failed == 0
