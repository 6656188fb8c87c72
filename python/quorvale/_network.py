"""The Network class: two data frames, a header and two lookup tables; writing it."""

from __future__ import annotations

import os
import textwrap
from collections.abc import Iterable, Mapping
from typing import IO, TYPE_CHECKING, Any, Generic, TypeVar, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _fields, _frames, _writer
from ._header import Header
from ._quorvale import FieldDef
from ._sources import Target

if TYPE_CHECKING:
    import geopandas  # type: ignore[import-untyped, unused-ignore]
    import networkx  # type: ignore[import-untyped, unused-ignore]
    import scipy.sparse  # type: ignore[import-untyped, unused-ignore]
    from matplotlib.axes import Axes

    from .plot import AxesT, MapAxes

FrameT = TypeVar("FrameT")
TABLE_SHAPE = (9, 99)

ENCODING_NOTE = """\
Notes
-----
What the file keeps, and what it changes: identifiers (N, A, B) are written as whole numbers
from 1 to 2147483647 and read back as int32. Every other column is written as numbers or as
texts. Numbers (of any integer, float or boolean dtype, pandas nullable types included) read
back as float64, a missing number as NaN. Each number is stored in the shortest of a few exact
forms, with one exception: a positive number that lies within 1e-9 of a short decimal after
scaling by 10, 100, 1000 or 10000 (the first that fits, below 2**32 units) is stored as that
decimal, so that 0.30000000000000004 reads back as 0.3 and a number below about 1e-10 as 0;
negative zero reads back as 0. Numbers that are short decimals already (12.34, 1234.5678) and
all whole numbers read back unchanged.

Texts (object, string, Arrow-backed, categorical or polars columns) read back as texts without
their trailing blanks and NUL characters; a text may hold at most 255 UTF-8 bytes. A string
column keeps the max_size it was read with while its texts still fit, and otherwise takes the
size of its longest text (at least 1).

The speed table is stored in tenths from 0 to 6553.5 and the capacity table in whole units from
0 to 65535 (rounded half away from zero, clamped, NaN as 0). The banner loses its trailing
blanks and NULs, the run id its trailing NULs and a leading "ID=".
"""


def documents_encoding(function: Any) -> Any:
    """Append the note on what writing changes to a writing function's docstring.

    The note takes the indentation of the docstring it joins, so that the docstring stays one
    block of text (a method's is indented deeper than a function's).
    """
    doc = (function.__doc__ or "").rstrip()
    lines = [line for line in doc.splitlines()[1:] if line.strip()]
    indent = min((len(line) - len(line.lstrip()) for line in lines), default=0)
    function.__doc__ = doc + "\n\n" + textwrap.indent(ENCODING_NOTE, " " * indent)
    return function


def lookup_table(value: object, name: str) -> npt.NDArray[np.float64]:
    """A (9, 99) float64 array: a copy of ``value``, or zeros for None."""
    if value is None:
        return np.zeros(TABLE_SHAPE, dtype=np.float64)
    try:
        table = np.array(value, dtype=np.float64, order="C")
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a (9, 99) array of numbers: {error}") from None
    if table.shape != TABLE_SHAPE:
        raise ValueError(f"{name} must have shape (9, 99), not {table.shape}")
    return table


class Network(Generic[FrameT]):
    """A transport network: a node table, a link table, a header and two lookup tables.

    ``nodes`` has the node number column ``N`` and the node attributes; ``links`` has the
    endpoint columns ``A`` and ``B`` and the link attributes. Both are data frames of one
    backend: pandas, pyarrow or polars (``read_network`` chooses it). ``header`` is a frozen
    :class:`Header`; ``speed_table`` and ``capacity_table`` are (9, 99) float64 arrays.
    All five can be replaced, and the frames edited, before the network is written.

    A network is built from any table-like input: pandas, polars and pyarrow frames are kept
    as they are, a dict of columns becomes a pandas DataFrame, any other Arrow table (a record
    batch, an object with ``__arrow_c_stream__``) a pyarrow Table. A missing header takes the
    defaults of :class:`Header`; a missing lookup table is all zeros.

    >>> net = Network({"N": [1, 2]}, {"A": [1, 2], "B": [2, 1], "LENGTH": [120.0, 120.0]})
    >>> net.link_fields
    [FieldDef(name="LENGTH", field_type="numeric")]
    >>> read_network(net.to_bytes()).links
       A  B  LENGTH
    0  1  2   120.0
    1  2  1   120.0
    """

    nodes: FrameT
    links: FrameT
    header: Header

    @overload
    def __init__(
        self: Network[pd.DataFrame],
        nodes: Mapping[str, Any],
        links: Mapping[str, Any],
        header: Header | Mapping[str, Any] | None = None,
        speed_table: npt.ArrayLike | None = None,
        capacity_table: npt.ArrayLike | None = None,
    ) -> None: ...

    @overload
    def __init__(
        self,
        nodes: FrameT,
        links: FrameT,
        header: Header | Mapping[str, Any] | None = None,
        speed_table: npt.ArrayLike | None = None,
        capacity_table: npt.ArrayLike | None = None,
    ) -> None: ...

    def __init__(
        self,
        nodes: Any,
        links: Any,
        header: Header | Mapping[str, Any] | None = None,
        speed_table: npt.ArrayLike | None = None,
        capacity_table: npt.ArrayLike | None = None,
    ) -> None:
        self.nodes = _frames.adopt(nodes, "nodes")
        self.links = _frames.adopt(links, "links")
        for table, frame in (("nodes", self.nodes), ("links", self.links)):
            _frames.require_columns(frame, _frames.STRUCTURAL[table], table)
        self.header = Header.of(header)
        self.speed_table = lookup_table(speed_table, "speed_table")
        self.capacity_table = lookup_table(capacity_table, "capacity_table")
        # Fields as read from a file: string sizes survive frames that cannot carry them.
        self._known: dict[str, dict[str, FieldDef]] = {"nodes": {}, "links": {}}
        # Per table, what a too-long text's error adds: how the network's maker can avoid it.
        self._write_hints: dict[str, str] = {}

    @classmethod
    def from_geodataframe(
        cls,
        links: pd.DataFrame,
        nodes: pd.DataFrame | None = None,
        *,
        a: str = "A",
        b: str = "B",
        n: str = "N",
        direction: str | None = None,
        tolerance: float = 0.0,
        header: Header | Mapping[str, Any] | None = None,
        speed_table: npt.ArrayLike | None = None,
        capacity_table: npt.ArrayLike | None = None,
    ) -> Network[pd.DataFrame]:
        """A network from a layer of lines (and one of points), as
        :func:`quorvale.geo.from_geodataframe` builds it.

        Ends from the columns ``a`` and ``b`` or matched from the lines' end points within
        ``tolerance``; ``direction`` (1, -1, 0) splits two-way links into two rows and picks
        each ``_ab``/``_ba`` column by direction. Needs the ``geo`` extra.

        >>> import geopandas as gpd
        >>> from shapely import LineString
        >>> layer = gpd.GeoDataFrame(geometry=[LineString([(0, 0), (3, 4)])])
        >>> Network.from_geodataframe(layer).links
           A  B
        0  1  2
        """
        from .geo import from_geodataframe

        return from_geodataframe(
            links,
            nodes,
            a=a,
            b=b,
            n=n,
            direction=direction,
            tolerance=tolerance,
            header=header,
            speed_table=speed_table,
            capacity_table=capacity_table,
        )

    @classmethod
    def from_networkx(
        cls,
        graph: networkx.Graph[Any],
        *,
        x: str = "x",
        y: str = "y",
        node_columns: Iterable[str] | None = None,
        link_columns: Iterable[str] | None = None,
        header: Header | Mapping[str, Any] | None = None,
        speed_table: npt.ArrayLike | None = None,
        capacity_table: npt.ArrayLike | None = None,
    ) -> Network[pd.DataFrame]:
        """A network from a networkx graph: :func:`quorvale.graph.from_networkx`.

        Node attributes ``x``/``y`` become ``X``/``Y``, edges links with their attributes;
        a graph from :meth:`to_networkx` gives its network back. Needs the ``graph`` extra.

        >>> net = demo_network(4, 3)
        >>> bool(diff(net, Network.from_networkx(net.to_networkx())))
        False
        """
        from .graph import from_networkx

        return from_networkx(
            graph,
            x=x,
            y=y,
            node_columns=node_columns,
            link_columns=link_columns,
            header=header,
            speed_table=speed_table,
            capacity_table=capacity_table,
        )

    @property
    def speed_table(self) -> npt.NDArray[np.float64]:
        """The speed table, a (9, 99) float64 array (stored in tenths from 0 to 6553.5)."""
        return self._speed_table

    @speed_table.setter
    def speed_table(self, value: npt.ArrayLike) -> None:
        self._speed_table = lookup_table(value, "speed_table")

    @property
    def capacity_table(self) -> npt.NDArray[np.float64]:
        """The capacity table, a (9, 99) float64 array (stored as whole units, 0 to 65535)."""
        return self._capacity_table

    @capacity_table.setter
    def capacity_table(self, value: npt.ArrayLike) -> None:
        self._capacity_table = lookup_table(value, "capacity_table")

    @property
    def node_fields(self) -> list[FieldDef]:
        """The node attribute fields as the tables are now, as they would be written.

        >>> Network({"N": [1], "NAME": ["Market Square"]}, {"A": [], "B": []}).node_fields
        [FieldDef(name="NAME", field_type="string", max_size=13)]
        """
        return prepared(self, "nodes").fields

    @property
    def link_fields(self) -> list[FieldDef]:
        """The link attribute fields as the tables are now, as they would be written."""
        return prepared(self, "links").fields

    def _write(self, target: Target | None, atomic: bool, threads: int | None) -> bytes | None:
        return _writer.write(
            target,
            nodes=prepared(self, "nodes"),
            links=prepared(self, "links"),
            header=self.header,
            speed_table=self.speed_table,
            capacity_table=self.capacity_table,
            atomic=atomic,
            threads=threads,
        )

    @documents_encoding
    def write(
        self,
        path: str | os.PathLike[str] | IO[bytes],
        *,
        atomic: bool = True,
        threads: int | None = None,
    ) -> None:
        """Write the network to a file.

        With ``atomic=True`` (the default) the file is written beside ``path`` and moved over
        it only once complete, keeping an existing file's permission bits: a failed write
        leaves the old file untouched and no stray file behind. ``atomic=False`` writes in
        place, for pipes and special files. A binary file object is written to as it is.
        ``threads`` caps the threads that encode the rows (``None``: every core the process
        may use, as many as the work can take); the bytes are the same for any count. A count
        below 1 raises ``ValueError``, one that is not an int ``TypeError``.

        >>> import tempfile, os
        >>> net = Network({"N": [1, 2]}, {"A": [1], "B": [2]})
        >>> with tempfile.TemporaryDirectory() as folder:
        ...     net.write(os.path.join(folder, "net.qvn"))
        ...     read_network(os.path.join(folder, "net.qvn")).links.shape
        (1, 2)
        """
        self._write(path, atomic, threads)

    @documents_encoding
    def to_bytes(self, *, threads: int | None = None) -> bytes:
        """The network file as ``bytes``; ``threads`` as for :meth:`write`.

        >>> Network({"N": [1]}, {"A": [], "B": []}).to_bytes()[:30]
        b' \\x00\\x00\\x00NET PGM=QUORVALE VER=0.2.1'
        """
        result = self._write(None, True, threads)
        assert result is not None
        return result

    def validate(self) -> pd.DataFrame:
        """Check the network's topology; a pandas DataFrame of findings, empty when clean.

        Columns: ``table`` ("nodes" or "links"), ``row`` (0-based position in that table),
        ``rule`` and ``message``. Rules: ``duplicate_node`` (a node number seen in an earlier
        row), ``missing_node`` (a link whose ``A`` or ``B`` is not a node, one finding per
        endpoint), ``self_loop`` (``A`` equals ``B``) and ``repeated_link`` (an ``A``-``B``
        pair seen in an earlier row). Writing does not depend on it: the file holds such
        networks as they are. Identifier columns are read as writing reads them, so a missing
        or fractional identifier raises ``ValueError``, and so does a node number that the file
        cannot hold: each must be a whole number from 1 to 2147483647.

        >>> net = Network({"N": [1, 2]}, {"A": [1, 1, 2], "B": [2, 2, 3]})
        >>> net.validate()[["table", "row", "rule"]]
           table  row           rule
        0  links    1  repeated_link
        1  links    2   missing_node
        """
        from ._validate import validate

        return validate(
            _frames.node_numbers(self.nodes, "N", "nodes"),
            _frames.node_numbers(self.links, "A", "links"),
            _frames.node_numbers(self.links, "B", "links"),
        )

    def to_gmns(
        self,
        target: str | os.PathLike[str],
        *,
        columns: Mapping[str, str | None] | None = None,
    ) -> None:
        """Write the network as a GMNS folder (``node.csv`` and ``link.csv``), or a zip of one
        where ``target`` ends in ``.zip``.

        The columns take their GMNS names as :mod:`quorvale.gmns` lists them (``N`` as
        ``node_id``, ``A`` as ``from_node_id``, ``SPEED`` as ``free_speed``…), ``columns``
        changing the table as for :func:`read_gmns`; the other columns keep their names. Every
        link is written ``directed`` (it runs from ``A`` to ``B``). GMNS needs a unique
        ``link_id``: the network's ``LINK_ID`` where it is set and unique, else the links are
        numbered from 1 in row order, and a ``LINK_ID`` with repeated or missing values (as
        after a two-way link became two rows) is kept as ``source_link_id`` with a warning.
        Whole numbers are written without a decimal point, a missing value as an empty cell.
        GMNS holds no header nor lookup tables; a warning says so where they are not the
        defaults. The folder is written beside ``target`` and moved into place once complete
        (into an existing folder, each file moved over its namesake, other files kept); a zip
        is replaced as :meth:`write` replaces a file.

        >>> import os, tempfile
        >>> with tempfile.TemporaryDirectory() as folder:
        ...     Network({"N": [1, 2], "X": [0, 100], "Y": [0, 0]}, {"A": [1], "B": [2]}).to_gmns(
        ...         os.path.join(folder, "net.zip")
        ...     )
        ...     read_gmns(os.path.join(folder, "net.zip")).links
           LINK_ID  A  B
        0      1.0  1  2
        """
        from .gmns import to_gmns

        to_gmns(self, target, columns=columns)

    def to_geodataframe(
        self, table: str = "links", *, x: str = "X", y: str = "Y", crs: object = None
    ) -> geopandas.GeoDataFrame:
        """The nodes as points or the links as two-point lines, in a GeoDataFrame.

        Coordinates come from the node columns ``x`` and ``y``; a link whose endpoint is not a
        node gets an empty geometry and a warning. Needs the ``geo`` extra.

        >>> links = demo_network(4, 3).to_geodataframe(crs="EPSG:27700")
        >>> links.geometry.length.round(1).tolist()[:2]
        [128.2, 128.2]
        """
        from .geo import to_geodataframe

        nodes, links = self._pandas()
        return to_geodataframe(nodes, links, table, x=x, y=y, crs=crs)

    def to_networkx(self, weight: str | None = None) -> networkx.MultiDiGraph[int]:
        """A ``networkx.MultiDiGraph`` with the nodes and the links and their attributes.

        The graph's own attributes keep the header (as a dict) and the lookup tables under
        ``header``, ``speed_table`` and ``capacity_table``, so that :meth:`from_networkx` gives
        the network back. Needs the ``graph`` extra.

        >>> graph = demo_network(4, 3).to_networkx(weight="LENGTH")
        >>> graph.number_of_nodes(), graph.number_of_edges()
        (12, 34)
        """
        from .graph import network_attributes, to_networkx

        nodes, links = self._pandas()
        graph = to_networkx(nodes, links, weight)
        graph.graph.update(network_attributes(self))
        return graph

    def to_scipy(
        self, weight: str
    ) -> tuple[scipy.sparse.csr_matrix[np.float64], npt.NDArray[np.int64]]:
        """A CSR matrix of ``weight`` and the node numbers in the order of its rows.

        Repeated links are reduced to their minimum. Needs the ``graph`` extra.

        >>> matrix, node_ids = demo_network(4, 3).to_scipy("LENGTH")
        >>> matrix.shape, node_ids[:3].tolist()
        ((12, 12), [1, 2, 3])
        """
        from .graph import to_scipy

        nodes, links = self._pandas()
        return to_scipy(nodes, links, weight)

    @overload
    def plot(
        self, column: str | None = None, *, ax: None = None, crs: object = None
    ) -> MapAxes: ...

    @overload
    def plot(self, column: str | None = None, *, ax: AxesT, crs: object = None) -> AxesT: ...

    def plot(
        self, column: str | None = None, *, ax: Axes | None = None, crs: object = None
    ) -> Axes:
        """Draw the links as one line collection, coloured by ``column``: a numeric column with
        a colour bar, a text column by category with a legend.

        The axes read in degrees or, for metres, in kilometres (``crs`` or the coordinates
        tell which: :func:`quorvale.plot.plot`). Returns the matplotlib axes: ``ax`` where
        given, else new axes of a figure of their own (typed so that ``.figure`` is that
        ``Figure``). Needs the ``plot`` extra.

        >>> ax = demo_network(4, 3).plot("SPEED")
        >>> len(ax.collections[-1].get_segments())
        34
        """
        from .plot import plot

        nodes, links = self._pandas()
        return plot(nodes, links, column, ax=ax, crs=crs)

    def _pandas(self) -> tuple[pd.DataFrame, pd.DataFrame]:
        return _frames.to_pandas(self.nodes, "nodes"), _frames.to_pandas(self.links, "links")

    def __repr__(self) -> str:
        parts = []
        for table, frame in (("nodes", self.nodes), ("links", self.links)):
            names = _frames.column_names(frame, table)
            parts.append(f"{table}={_frames.row_count(frame)} rows {names}")
        return f"Network({', '.join(parts)}, header={self.header!r})"


def prepared(network: Network[Any], table: str) -> _fields.Prepared:
    """One table of ``network`` as the writer takes it, with the fields it is written with."""
    frame = network.nodes if table == "nodes" else network.links
    try:
        return _fields.prepare(frame, table, network._known[table])
    except ValueError as error:
        hint = network._write_hints.get(table)
        if hint and f"at most {_fields.TEXT_LIMIT} bytes" in str(error):
            raise ValueError(f"{error}; {hint}") from None
        raise


def check_table(network: Network[Any], table: str) -> None:
    """Raise the error that writing ``network`` would raise for a value of one of its tables.

    Every value a file cannot hold is refused here as when writing, naming the table, the column
    and the row: what ``prepared`` checks, and node numbers below 1, which the writer refuses.
    """
    frame = network.nodes if table == "nodes" else network.links
    prepared(network, table)
    for name in _frames.STRUCTURAL[table]:
        _frames.node_numbers(frame, name, table)


def keep_read_fields(
    network: Network[Any], node_fields: list[FieldDef], link_fields: list[FieldDef]
) -> None:
    """Remember the fields ``network`` was read with: string sizes outlive the frames."""
    network._known = {
        "nodes": _fields.field_list(node_fields),
        "links": _fields.field_list(link_fields),
    }
