"""A map of the links: one line collection, colour bar, equal aspect, on the Agg backend."""

from __future__ import annotations

import doctest
import itertools
import sys
from typing import Any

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
        ("LANES", nodes(), "links has no column 'LANES'"),
        (None, nodes().drop(columns="Y"), "nodes has no column 'Y'"),
    ],
)
def test_refused_input(column: str | None, node_frame: pd.DataFrame, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        plot(node_frame, links(), column)


def test_a_text_column_colours_by_category_with_a_legend_of_the_most_frequent() -> None:
    # Twelve names, "n00" on 12 links down to "n11" on 1: ten get a colour, two are "other".
    names = [f"n{i:02d}" for i in range(12) for _ in range(12 - i)]
    many = pd.DataFrame({"A": [1, 2, 3] * 26, "B": [2, 3, 1] * 26, "NAME": names})
    ax = plot(nodes(), many, "NAME")
    legend = ax.get_legend()
    assert legend.get_title().get_text() == "NAME"
    assert [t.get_text() for t in legend.get_texts()] == [*sorted(set(names))[:10], "other"]
    colours = [tuple(c) for c in ax.collections[-1].get_colors()]
    by_name = pd.Series(colours).groupby(pd.Series(names)).agg(set)
    assert all(len(colour) == 1 for colour in by_name)  # one colour per name
    assert by_name["n10"] == by_name["n11"] != by_name["n09"]  # the other two share grey
    assert len(set().union(*by_name)) == 11
    assert ax.collections[-1].colorbar is None and len(ax.figure.axes) == 1
    ax.figure.canvas.draw()


def test_equally_frequent_categories_are_ranked_by_name_and_missing_text_is_said() -> None:
    text = links().assign(NAME=pd.Series(["b", None, "a"], dtype=object))
    ax = plot(nodes(), text, "NAME")
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["a", "b", "no value"]


def tick_labels(ax: Any) -> list[str]:
    """The x tick labels within the axes, checked not to run into one another."""
    ax.figure.canvas.draw()
    low, high = ax.get_xlim()
    ticks = zip(ax.xaxis.get_majorticklocs(), ax.get_xticklabels())
    shown = [text for loc, text in ticks if low <= loc <= high]
    boxes = [t.get_window_extent() for t in shown]
    assert all(a.x1 < b.x0 for a, b in itertools.pairwise(boxes)), "tick labels overlap"
    return [t.get_text() for t in shown]


@pytest.mark.parametrize(
    ("x0", "y0", "size", "crs", "label", "scale", "example"),
    [
        # Metres spanning kilometres, where the ticks in metres ran into one another.
        (530000.0, 180000.0, 7000.0, None, "X (km)", 1000.0, "530"),
        (530000.0, 180000.0, 400.0, None, "X (m)", 1.0, "530200"),
        (13.3, 52.5, 0.1, None, "longitude", 1.0, "13.30°"),
        (13.3, 52.5, 0.1, "EPSG:4326", "longitude", 1.0, "13.30°"),
        # A projected system says metres where the numbers would pass for degrees.
        (0.0, 0.0, 100.0, "EPSG:27700", "X (m)", 1.0, "40"),
    ],
)
def test_axes_read_in_kilometres_metres_or_degrees(
    x0: float, y0: float, size: float, crs: str | None, label: str, scale: float, example: str
) -> None:
    if crs is not None:
        pytest.importorskip("pyproj")
    square = pd.DataFrame(
        {"N": [1, 2, 3], "X": [x0, x0 + size, x0 + size], "Y": [y0, y0, y0 + size / 2]}
    )
    ax = plot(square, links(), crs=crs)
    assert ax.get_xlabel() == label
    assert ax.get_ylabel() == label.replace("X", "Y").replace("longitude", "latitude")
    shown = tick_labels(ax)
    assert example in shown and len(shown) >= 3
    degrees = label == "longitude"
    assert all(text.endswith("°") == degrees for text in shown)
    low, high = ax.get_xlim()
    values = [float(text.rstrip("°").replace("\N{MINUS SIGN}", "-")) * scale for text in shown]
    assert all(low <= value <= high for value in values)


def test_networks_drawn_on_the_same_axes_agree_on_the_units() -> None:
    town = pd.DataFrame({"N": [1, 2, 3], "X": [530000.0, 537000.0, 537000.0], "Y": [180000.0] * 3})
    ax = plot(town, links())
    ax = plot(town, links().iloc[:1].assign(B=1), ax=ax)  # a part within a metre
    assert ax.get_xlabel() == "X (km)"
    ax.ticklabel_format(useOffset=False, style="plain")  # still a scalar formatter
    assert "530" in tick_labels(ax)


def test_a_missing_extra_is_named(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "matplotlib.collections", None)
    with pytest.raises(ImportError, match=r"pip install 'quorvale\[plot\]'"):
        plot(nodes(), links())


def test_docstring_examples() -> None:
    assert doctest.testmod(quorvale.plot).failed == 0
