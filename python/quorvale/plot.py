"""A quick map of a network: every link as a straight line between its end nodes.

Needs the ``plot`` extra (matplotlib)::

    pip install 'quorvale[plot]'
"""

from __future__ import annotations

from typing import TYPE_CHECKING, TypeVar, overload

import numpy as np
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


@overload
def plot(
    nodes: pd.DataFrame, links: pd.DataFrame, column: str | None = None, *, ax: None = None
) -> MapAxes: ...


@overload
def plot(
    nodes: pd.DataFrame, links: pd.DataFrame, column: str | None = None, *, ax: AxesT
) -> AxesT: ...


def plot(
    nodes: pd.DataFrame,
    links: pd.DataFrame,
    column: str | None = None,
    *,
    ax: Axes | None = None,
) -> Axes:
    """Draw the links of a network from the node coordinates ``X`` and ``Y``.

    All links are drawn as one ``LineCollection``, which keeps drawing fast for a million links.
    With ``column``, each link is coloured by the value of that numeric link column and a colour
    bar labelled with the column name is added; links without a value are drawn light grey. The
    axes get an equal aspect ratio, so distances look right in a projected coordinate system.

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
        A numeric (or boolean) link column to colour the links by.
    ax : matplotlib.axes.Axes, optional
        The axes to draw on; by default a new figure with one axes is made with
        ``matplotlib.pyplot``.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on. The line collection is ``ax.collections[-1]``.

    Raises
    ------
    ValueError
        For a missing ``N``, ``X``, ``Y``, ``A``, ``B`` or colour column, a colour column that is
        not numeric, or a missing node number.
    ImportError
        When the ``plot`` extra is not installed.

    Examples
    --------
    >>> import pandas as pd
    >>> nodes = pd.DataFrame({"N": [1, 2, 3], "X": [0.0, 100.0, 100.0], "Y": [0.0, 0.0, 80.0]})
    >>> links = pd.DataFrame({"A": [1, 2], "B": [2, 3], "SPEED": [50.0, 30.0]})
    >>> ax = plot(nodes, links, "SPEED")
    >>> import io
    >>> ax.figure.savefig(io.BytesIO(), format="png")
    """
    collections = import_optional("matplotlib.collections", "plot")
    nodes = to_pandas(nodes, "nodes")
    links = to_pandas(links, "links")
    values = None
    if column is not None:
        require_columns(links, [column], "links")
        values = float_array(links, column, "links")
    coords, located = link_end_coordinates(nodes, links, "X", "Y", "they are not drawn")

    if ax is None:
        pyplot = import_optional("matplotlib.pyplot", "plot")
        _, ax = pyplot.subplots()
    segments = coords[located]
    lines = collections.LineCollection(segments, linewidths=_LINE_WIDTH)
    if values is not None:
        colours = import_optional("matplotlib", "plot").colormaps["viridis"]
        lines.set_cmap(colours.with_extremes(bad=_MISSING_VALUE_COLOUR))
        lines.set_array(np.ma.masked_invalid(values[located]))
    # The data limits come from the coordinates at once; letting matplotlib measure every path
    # of a large collection takes seconds.
    ax.add_collection(lines, autolim=False)
    if len(segments):
        ends = segments.reshape(-1, 2)
        ax.update_datalim(np.array([ends.min(axis=0), ends.max(axis=0)]))
    ax.autoscale_view()
    ax.set_aspect("equal")
    if values is not None:
        ax.figure.colorbar(lines, ax=ax, label=column)
    return ax
