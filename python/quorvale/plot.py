"""A quick map of a network: every link as a straight line between its end nodes.

Needs the ``plot`` extra (matplotlib)::

    pip install 'quorvale[plot]'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, TypeVar, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

from ._analysis import float_array, link_end_coordinates
from ._frames import require_columns, to_pandas
from ._optional import import_optional

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    class MapAxes(Axes):
        """The axes of a figure of their own, as ``plot`` makes them without ``ax``.

        matplotlib types ``Axes.figure`` as ``Figure | SubFigure``; axes made by
        ``pyplot.subplots`` belong to a whole ``Figure``, so ``.figure.savefig`` type-checks.
        """

        @property
        def figure(self) -> Figure: ...


# Axes given to draw on come back as they were given.
AxesT = TypeVar("AxesT", bound="Axes")

__all__ = ["plot"]

_LINE_WIDTH = 0.6
_MISSING_VALUE_COLOUR = "lightgrey"
# A text column: the most frequent categories get a colour each, the rest one grey.
_MOST_CATEGORIES = 10
# matplotlib's ten category colours (tab10) with black for their grey, which is "other"'s.
_CATEGORY_COLOURS = (
    *("tab:blue", "tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown", "tab:pink"),
    *("black", "tab:olive", "tab:cyan"),
)
_OTHER_COLOUR = "grey"
_OTHER_LABEL = "other"
_MISSING_LABEL = "no value"
# Coordinates in metres spanning this much or more are shown in kilometres.
_KILOMETRE_SPAN = 1000.0


@overload
def plot(
    nodes: pd.DataFrame,
    links: pd.DataFrame,
    column: str | None = None,
    *,
    ax: None = None,
    crs: object = None,
) -> MapAxes: ...


@overload
def plot(
    nodes: pd.DataFrame,
    links: pd.DataFrame,
    column: str | None = None,
    *,
    ax: AxesT,
    crs: object = None,
) -> AxesT: ...


def plot(
    nodes: pd.DataFrame,
    links: pd.DataFrame,
    column: str | None = None,
    *,
    ax: Axes | None = None,
    crs: object = None,
) -> Axes:
    """Draw the links of a network from the node coordinates ``X`` and ``Y``.

    All links are drawn as one ``LineCollection``, which keeps drawing fast for a million links.
    With a numeric (or boolean) ``column``, each link is coloured by its value and a colour bar
    labelled with the column name is added. With a text column, each of the ten most frequent
    values gets a colour of its own, the other values share one grey labelled "other", and a
    legend titled with the column name lists them (move it with
    ``ax.get_legend().set_loc(...)``). Links without a value are drawn light grey. The axes get
    an equal aspect ratio, so distances look right in a projected coordinate system.

    The axes read in the units of the coordinates: degrees (``13.4°``) where ``crs`` is a
    geographic coordinate system or, without ``crs``, where every ``X`` lies within ±180 and
    every ``Y`` within ±90; else metres, in kilometres (``530.5``, axes labelled ``X (km)`` and
    ``Y (km)``) where the coordinates span a kilometre or more.

    A link whose ``A`` or ``B`` is not in the node table, or whose end node has no coordinates,
    is left out, with one ``UserWarning`` saying how many. Where a node number appears more than
    once in the node table, links take the coordinates of its first row.

    Parameters
    ----------
    nodes : pandas.DataFrame
        The node table, with columns ``N``, ``X`` and ``Y``. Polars and pyarrow frames are
        converted with their ``to_pandas()``.
    links : pandas.DataFrame
        The link table, with columns ``A`` and ``B``.
    column : str, optional
        A link column to colour the links by: numeric, boolean or text.
    ax : matplotlib.axes.Axes, optional
        The axes to draw on; by default a new figure with one axes is made with
        ``matplotlib.pyplot``.
    crs : object, optional
        The coordinate reference system of ``X`` and ``Y``, anything ``pyproj`` accepts
        ("EPSG:27700", "EPSG:4326", a ``pyproj.CRS``; needs the ``geo`` extra). It only decides
        between degrees and metres on the axes.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on. The line collection is ``ax.collections[-1]``.

    Raises
    ------
    ValueError
        For a missing ``N``, ``X``, ``Y``, ``A``, ``B`` or colour column, or a missing node
        number.
    ImportError
        When the ``plot`` extra is not installed (or, for ``crs``, the ``geo`` extra).

    Examples
    --------
    >>> import pandas as pd
    >>> nodes = pd.DataFrame({"N": [1, 2, 3], "X": [0.0, 900.0, 900.0], "Y": [0.0, 0.0, 800.0]})
    >>> links = pd.DataFrame({"A": [1, 2], "B": [2, 3], "SPEED": [50.0, 30.0]})
    >>> ax = plot(nodes, links, "SPEED", crs="EPSG:27700")
    >>> import io
    >>> ax.figure.savefig(io.BytesIO(), format="png")
    >>> links["TYPE"] = ["primary", "residential"]
    >>> ax = plot(nodes, links, "TYPE")
    >>> [text.get_text() for text in ax.get_legend().get_texts()]
    ['primary', 'residential']
    """
    matplotlib = import_optional("matplotlib", "plot")
    collections = import_optional("matplotlib.collections", "plot")
    nodes = to_pandas(nodes, "nodes")
    links = to_pandas(links, "links")
    values: pd.Series[Any] | npt.NDArray[np.float64] | None = None
    if column is not None:
        require_columns(links, [column], "links")
        if _is_text(links[column]):
            values = links[column]
        else:
            values = float_array(links, column, "links")
    degrees = None if crs is None else _is_geographic(crs)
    coords, located = link_end_coordinates(nodes, links, "X", "Y", "they are not drawn")

    if ax is None:
        pyplot = import_optional("matplotlib.pyplot", "plot")
        _, ax = pyplot.subplots()
    segments = coords[located]
    lines = collections.LineCollection(segments, linewidths=_LINE_WIDTH)
    legend: list[Any] = []
    if isinstance(values, pd.Series):
        colours, legend = _category_colours(values[located])
        lines.set_color(colours)
    elif values is not None:
        colours = matplotlib.colormaps["viridis"]
        lines.set_cmap(colours.with_extremes(bad=_MISSING_VALUE_COLOUR))
        lines.set_array(np.ma.masked_invalid(values[located]))
    # The data limits come from the coordinates at once; letting matplotlib measure every path
    # of a large collection takes seconds.
    ax.add_collection(lines, autolim=False)
    if len(segments):
        ends = segments.reshape(-1, 2)
        ax.update_datalim(np.array([ends.min(axis=0), ends.max(axis=0)]))
        # All that the axes show decides, so that networks drawn on the same axes agree.
        low, high = np.asarray(ax.dataLim.get_points(), dtype=np.float64)
        if degrees is None:
            degrees = bool(np.all(np.abs(np.concatenate([low, high])) <= [180, 90, 180, 90]))
        _label_axes(ax, degrees, float(np.max(high - low)))
    ax.autoscale_view()
    ax.set_aspect("equal")
    if legend:
        ax.legend(handles=legend, title=column, loc="upper right", framealpha=0.9)
    elif values is not None:
        ax.figure.colorbar(lines, ax=ax, label=column)
    return ax


def _is_text(series: pd.Series[Any]) -> bool:
    dtype = series.dtype
    return not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))


def _is_geographic(crs: object) -> bool:
    pyproj = import_optional("pyproj", "geo")
    return bool(pyproj.CRS.from_user_input(crs).is_geographic)


def _category_colours(values: pd.Series[Any]) -> tuple[npt.NDArray[np.float64], list[Any]]:
    """The colour of each link (RGBA rows) and the legend's entries, most frequent first."""
    to_rgba = import_optional("matplotlib.colors", "plot").to_rgba
    line = import_optional("matplotlib.lines", "plot").Line2D
    texts = values.astype(object).where(values.notna(), None)
    missing = texts.isna().to_numpy()
    counts = texts[~missing].map(str).value_counts()
    # Most frequent first; equally frequent ones by name, so that the colours do not depend on
    # the order of the rows.
    ranked = sorted(counts.items(), key=lambda item: (-item[1], item[0]))
    named = [str(name) for name, _ in ranked[:_MOST_CATEGORIES]]
    table = np.array(
        [to_rgba(colour) for colour in _CATEGORY_COLOURS[: len(named)]]
        + [to_rgba(_OTHER_COLOUR), to_rgba(_MISSING_VALUE_COLOUR)]
    )
    codes = pd.Index(named).get_indexer(pd.Index(texts[~missing].map(str)))
    which = np.full(len(texts), len(named) + 1)
    which[~missing] = np.where(codes >= 0, codes, len(named))
    labels = named + [_OTHER_LABEL, _MISSING_LABEL]
    shown = [i for i in range(len(labels)) if i < len(named) or (which == i).any()]
    entries = [line([], [], color=table[i], linewidth=2, label=labels[i]) for i in shown]
    return table[which], entries


def _label_axes(ax: Axes, degrees: bool, span: float) -> None:
    """Tick labels in degrees, or in metres as kilometres where the map spans that much."""
    if degrees:
        scale, suffix, names = 1.0, "°", ("longitude", "latitude")
    elif span >= _KILOMETRE_SPAN:
        scale, suffix, names = 1000.0, "", ("X (km)", "Y (km)")
    else:
        scale, suffix, names = 1.0, "", ("X (m)", "Y (m)")
    for axis, name in zip((ax.xaxis, ax.yaxis), names):
        axis.set_major_formatter(_unit_formatter(scale, suffix))
        axis.set_label_text(name)
    ax.xaxis.set_major_locator(_spaced_locator())


def _unit_formatter(scale: float, suffix: str) -> Any:
    """Tick labels of ``value / scale`` with ``suffix``, as many decimals as the ticks need and
    never an offset or a power of ten; a ScalarFormatter, so ``ax.ticklabel_format`` works."""
    ticker = import_optional("matplotlib.ticker", "plot")

    class UnitFormatter(ticker.ScalarFormatter):  # type: ignore[misc, name-defined]
        def set_locs(self, locs: Any) -> None:
            super().set_locs([loc / scale for loc in locs])

        def __call__(self, value: float, pos: int | None = None) -> str:
            return str(super().__call__(value / scale, pos)) + suffix

    formatter = UnitFormatter(useOffset=False)
    formatter.set_scientific(False)
    return formatter


def _spaced_locator() -> Any:
    """Ticks for a horizontal axis no closer than their labels are wide.

    matplotlib spaces ticks for labels about three font sizes wide; coordinates such as
    ``529950`` or ``13.375°`` are wider and would run into one another.
    """
    ticker = import_optional("matplotlib.ticker", "plot")

    class SpacedLocator(ticker.MaxNLocator):  # type: ignore[misc, name-defined]
        def __call__(self) -> Any:
            low, high = self.axis.get_view_interval()
            # The room, in font sizes, that matplotlib gives each tick times the ticks it fits.
            room = 3.0 * max(1, self.axis.get_tick_space())
            formatter = self.axis.get_major_formatter()
            for bins in range(max(1, self.axis.get_tick_space()), 0, -1):
                self.set_params(nbins=bins)
                locs = self.tick_values(low, high)
                labels = formatter.format_ticks(locs)
                shown = sum(1 for loc in locs if low <= loc <= high)
                # A digit is about 0.6 of a font size wide; one font size between labels.
                if shown * (0.6 * max(map(len, labels), default=0) + 1.0) <= room:
                    break
            return locs

    return SpacedLocator(nbins="auto", steps=[1, 2, 2.5, 5, 10])
