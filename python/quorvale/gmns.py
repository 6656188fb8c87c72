"""Networks as GMNS folders: the ``node.csv`` and ``link.csv`` of GMNS, the open network format
that ``osm2gmns`` and other tools write, in a folder or a zip of one.

GMNS names its columns in lower case; a network names them as ``NODE_COLUMNS`` and
``LINK_COLUMNS`` say, both ways:

==================  ======================  =======  ===================================
GMNS column         network column          kind     note
==================  ======================  =======  ===================================
``node_id``         ``N``                   node id  required, unique
``x_coord``         ``X``                   number   required
``y_coord``         ``Y``                   number   required
``z_coord``         ``Z``                   number
``name``            ``NAME``                text
``node_type``       ``NODE_TYPE``           text
``ctrl_type``       ``CTRL_TYPE``           text
``zone_id``         ``ZONE``                id
``parent_node_id``  ``PARENT_NODE``         id
``link_id``         ``LINK_ID``             id       required, unique
``from_node_id``    ``A``                   node id  required, a node of node.csv
``to_node_id``      ``B``                   node id  required, a node of node.csv
``directed``        (none)                  boolean  false: the link runs both ways
``name``            ``NAME``                text
``length``          ``LENGTH``              number
``lanes``           ``LANES``               number
``free_speed``      ``SPEED``               number
``capacity``        ``CAPACITY``            number
``facility_type``   ``FACILITY_TYPE`` text
``geometry_id``     ``GEOMETRY_ID``         id
``geometry``        (left out)              text     WKT, often longer than a text holds
``dir_flag``        ``DIR_FLAG``            number
``parent_link_id``  ``PARENT_LINK``         id
``grade``           ``GRADE``               number
``bike_facility``   ``BIKE_FACILITY`` text
``ped_facility``    ``PED_FACILITY``        text
``parking``         ``PARKING``             text
``allowed_uses``    ``ALLOWED_USES``        text
``toll``            ``TOLL``                number
``jurisdiction``    ``JURISDICTION``        text
``row_width``       ``ROW_WIDTH``           number
==================  ======================  =======  ===================================

A node id is a whole number from 1 to 2147483647 (a node number); an id of another kind is a
number where every value of its column is one, else a text. Columns that the table does not
name pass through under their own names both ways: numbers where every value is one, else
texts. ``columns=`` changes the table: ``{"free_speed": "SPEED_KMH"}`` maps ``free_speed`` to
``SPEED_KMH``, and ``{"geometry": "WKT"}`` keeps the geometry as the text column ``WKT``; a
GMNS column mapped to None is left out. A missing number is NaN, a missing text the empty text.

>>> import os, tempfile
>>> import quorvale
>>> demo = quorvale.demo_network(3, 3)
>>> net = quorvale.Network(demo.nodes, demo.links)  # GMNS holds no header nor lookup tables
>>> with tempfile.TemporaryDirectory() as folder:
...     net.to_gmns(os.path.join(folder, "town"))
...     sorted(os.listdir(os.path.join(folder, "town")))
...     back = quorvale.read_gmns(os.path.join(folder, "town"))
['link.csv', 'node.csv']
>>> back.links.columns.tolist()
['LINK_ID', 'A', 'B', 'LENGTH', 'SPEED', 'LANES', 'CAPACITY', 'STREET', 'TYPE']
"""

from __future__ import annotations

import collections
import contextlib
import csv
import io
import os
import shutil
import zipfile
from collections.abc import Callable, Iterator, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
from pyarrow import csv as pa_csv

from ._analysis import warn_user
from ._atomic import replace_atomically, replace_directory_atomically
from ._errors import io_error
from ._frames import NODE_NUMBER_RANGE, first_row, node_numbers
from ._header import Header
from ._network import Network

__all__ = ["LINK_COLUMNS", "NODE_COLUMNS", "read_gmns", "to_gmns"]

NODE_FILE = "node.csv"
LINK_FILE = "link.csv"

# GMNS column -> (network column, kind). Kinds: "node" (a node number), "id" (a number where
# the whole column is numbers, else a text), "number", "text", "boolean".
NODE_COLUMNS: dict[str, tuple[str | None, str]] = {
    "node_id": ("N", "node"),
    "x_coord": ("X", "number"),
    "y_coord": ("Y", "number"),
    "z_coord": ("Z", "number"),
    "name": ("NAME", "text"),
    "node_type": ("NODE_TYPE", "text"),
    "ctrl_type": ("CTRL_TYPE", "text"),
    "zone_id": ("ZONE", "id"),
    "parent_node_id": ("PARENT_NODE", "id"),
}
LINK_COLUMNS: dict[str, tuple[str | None, str]] = {
    "link_id": ("LINK_ID", "id"),
    "from_node_id": ("A", "node"),
    "to_node_id": ("B", "node"),
    "directed": (None, "boolean"),
    "name": ("NAME", "text"),
    "length": ("LENGTH", "number"),
    "lanes": ("LANES", "number"),
    "free_speed": ("SPEED", "number"),
    "capacity": ("CAPACITY", "number"),
    "facility_type": ("FACILITY_TYPE", "text"),
    "geometry_id": ("GEOMETRY_ID", "id"),
    "geometry": (None, "text"),
    "dir_flag": ("DIR_FLAG", "number"),
    "parent_link_id": ("PARENT_LINK", "id"),
    "grade": ("GRADE", "number"),
    "bike_facility": ("BIKE_FACILITY", "text"),
    "ped_facility": ("PED_FACILITY", "text"),
    "parking": ("PARKING", "text"),
    "allowed_uses": ("ALLOWED_USES", "text"),
    "toll": ("TOLL", "number"),
    "jurisdiction": ("JURISDICTION", "text"),
    "row_width": ("ROW_WIDTH", "number"),
}
# The columns GMNS requires, and the ones whose network names cannot change.
REQUIRED = {
    "nodes": ("node_id", "x_coord", "y_coord"),
    "links": ("link_id", "from_node_id", "to_node_id"),
}
FIXED = ("node_id", "from_node_id", "to_node_id", "directed")
SOURCE_LINK_ID = "source_link_id"
# An empty ``directed`` says nothing: the link is taken as a network's links are, directed.
_TRUE = frozenset({"true", "t", "yes", "y", "1", ""})
_FALSE = frozenset({"false", "f", "no", "n", "0"})
# A decimal number, as a CSV file writes one.
_NUMBER = r"^[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|(?i:nan|inf|infinity))$"


def _table_of(
    kind: str, columns: Mapping[str, str | None] | None
) -> dict[str, tuple[str | None, str]]:
    """The mapping of one file, with ``columns`` over the documented one."""
    table = dict(NODE_COLUMNS if kind == "nodes" else LINK_COLUMNS)
    for gmns_name, network_name in (columns or {}).items():
        if gmns_name in FIXED:
            raise ValueError(f"columns cannot change where GMNS's {gmns_name!r} goes")
        if network_name is not None and not isinstance(network_name, str):
            raise TypeError(f"columns[{gmns_name!r}] must be a column name or None")
        default = table.get(gmns_name)
        # A column GMNS does not name keeps the kind its values show.
        table[gmns_name] = (network_name, default[1] if default else "infer")
    return table


# ----------------------------------------------------------------------------------- reading
@contextlib.contextmanager
def _opened(source: str) -> Iterator[tuple[Callable[[str], bytes], str, list[str]]]:
    """How to read a member of a GMNS folder or zip, the name its files are shown under, and
    the names of the other CSV files that it holds."""
    if os.path.isdir(source):

        def read_folder(name: str) -> bytes:
            path = os.path.join(source, name)
            try:
                with open(path, "rb") as file:
                    return file.read()
            except FileNotFoundError:
                raise ValueError(
                    f"{path}: no such file; a GMNS folder holds {NODE_FILE} and {LINK_FILE}"
                ) from None
            except OSError as error:
                raise io_error(path, error) from error

        others = sorted(
            name
            for name in os.listdir(source)
            if name.lower().endswith(".csv") and name not in (NODE_FILE, LINK_FILE)
        )
        yield read_folder, source, others
        return
    try:
        archive = zipfile.ZipFile(source)
    except zipfile.BadZipFile:
        raise ValueError(f"{source}: neither a folder nor a zip of one") from None
    except OSError as error:
        raise io_error(source, error) from error
    with archive:
        names = [name for name in archive.namelist() if not name.endswith("/")]
        # The files may sit at the top of the zip or in one folder (a zip of the folder).
        folders = {os.path.dirname(n) for n in names if os.path.basename(n) == NODE_FILE}
        if len(folders) > 1 and "" not in folders:
            raise ValueError(f"{source}: {NODE_FILE} in more than one folder: {sorted(folders)}")
        folder = "" if "" in folders or not folders else folders.pop()
        prefix = f"{folder}/" if folder else ""

        def read_member(name: str) -> bytes:
            try:
                return archive.read(prefix + name)
            except KeyError:
                raise ValueError(
                    f"{source}: no {prefix + name} in the zip; a GMNS zip holds {NODE_FILE}"
                    f" and {LINK_FILE}"
                ) from None

        others = sorted(
            n[len(prefix) :]
            for n in names
            if n.startswith(prefix)
            and n.lower().endswith(".csv")
            and n[len(prefix) :] not in (NODE_FILE, LINK_FILE)
        )
        yield read_member, f"{source}: {prefix}", others


def _csv(data: bytes, shown: str) -> pd.DataFrame:
    """Every cell of a CSV file as the text it holds ("" where empty)."""
    data = data.removeprefix(b"\xef\xbb\xbf")  # a byte order mark some editors write
    try:
        first = next(csv.reader(io.TextIOWrapper(io.BytesIO(data), encoding="utf-8")), None)
        if not first:
            raise ValueError("it has no header line")
        repeated = [name for name, count in collections.Counter(first).items() if count > 1]
        if repeated:
            raise ValueError(f"the column {repeated[0]!r} appears twice")
        table = pa_csv.read_csv(
            io.BytesIO(data),
            convert_options=pa_csv.ConvertOptions(
                column_types={name: pa.string() for name in first},
                strings_can_be_null=False,
                quoted_strings_can_be_null=False,
            ),
        )
    except (pa.ArrowInvalid, UnicodeDecodeError, ValueError, csv.Error) as error:
        raise ValueError(
            f"{shown}: not a CSV file GMNS can hold: {' '.join(str(error).split())}"
        ) from None
    frame: pd.DataFrame = table.to_pandas()
    return frame


def _bad(shown: str, column: str, row: int, text: str, what: str) -> ValueError:
    return ValueError(f"{shown}: column {column!r}, row {row}: {text!r} is not {what}")


def _numbers(texts: pd.Series) -> tuple[npt.NDArray[np.float64], int | None]:
    """The values of a column as float64 (NaN where empty) and the row of the first text that
    is not a number, or None."""
    stripped = pc.utf8_trim_whitespace(pa.array(texts, type=pa.string()))
    blank = pc.equal(stripped, "")
    try:
        values = pc.cast(pc.if_else(blank, pa.scalar(None, pa.string()), stripped), pa.float64())
    except pa.ArrowInvalid:
        # Only now find the row, as a column of numbers never needs it.
        number = pc.or_(blank, pc.match_substring_regex(stripped, _NUMBER))
        if not pc.all(number, min_count=0).as_py():
            return np.full(len(texts), np.nan), first_row(pc.invert(number))
        # Numbers in a form the cast does not take (the pattern is one Python's float takes).
        read = [float(text) if text else np.nan for text in stripped.to_pylist()]
        return np.array(read, dtype=np.float64), None
    return values.to_numpy(zero_copy_only=False), None


def _column(texts: pd.Series, kind: str, shown: str, column: str) -> Any:
    """A GMNS column, given as texts, as the network holds it."""
    if kind == "text":
        return texts.to_numpy(dtype=object)
    if kind == "boolean":
        lowered = texts.str.strip().str.lower()
        invalid = ~lowered.isin(_TRUE | _FALSE).to_numpy()
        if invalid.any():
            row = int(np.argmax(invalid))
            raise _bad(shown, column, row, texts.iloc[row], "true or false")
        return lowered.isin(_TRUE).to_numpy()
    values, wrong = _numbers(texts)
    if kind == "node":
        low, high = NODE_NUMBER_RANGE
        bad = ~(
            np.isfinite(values) & (values == np.floor(values)) & (values >= low) & (values <= high)
        )
        if bad.any():
            row = int(np.argmax(bad)) if wrong is None else wrong
            raise _bad(
                shown,
                column,
                row,
                texts.iloc[row],
                f"a node number: a network numbers its nodes with whole numbers from {low} to"
                f" {high}",
            )
        return values.astype(np.int32)
    if wrong is None:
        return values
    if kind == "number":
        raise _bad(shown, column, wrong, texts.iloc[wrong], "a number")
    return texts.to_numpy(dtype=object)  # an id or an unnamed column that holds texts


def _refuse_repeats(values: Any, texts: pd.Series, shown: str, column: str) -> None:
    repeated = pd.Series(values).duplicated().to_numpy()
    if repeated.any():
        row = int(np.argmax(repeated))
        raise ValueError(
            f"{shown}: column {column!r}, row {row}: {texts.iloc[row]!r} is repeated;"
            f" GMNS needs a unique {column}"
        )


def _frame(
    texts: pd.DataFrame, kind: str, table: Mapping[str, tuple[str | None, str]], shown: str
) -> tuple[dict[str, Any], list[str]]:
    """The columns of one GMNS file under their network names, and the GMNS columns left out."""
    missing = [name for name in REQUIRED[kind] if name not in texts.columns]
    if missing:
        raise ValueError(
            f"{shown}: no column {missing[0]!r}; GMNS needs {', '.join(REQUIRED[kind])}"
        )
    columns: dict[str, Any] = {}
    named_by: dict[str, str] = {}
    left_out: list[str] = []
    for gmns_name in texts.columns:
        name, column_kind = table.get(gmns_name, (gmns_name, "infer"))
        if name is None:
            if column_kind == "boolean":
                columns[gmns_name] = _column(texts[gmns_name], column_kind, shown, gmns_name)
            else:
                left_out.append(gmns_name)
            continue
        if name in named_by:
            raise ValueError(
                f"{shown}: columns {named_by[name]!r} and {gmns_name!r} would both be the"
                f" network's {name!r}"
            )
        named_by[name] = gmns_name
        columns[name] = _column(texts[gmns_name], column_kind, shown, gmns_name)
    return columns, left_out


def read_gmns(
    source: str | os.PathLike[str], *, columns: Mapping[str, str | None] | None = None
) -> Network[pd.DataFrame]:
    """A network of a GMNS folder (``node.csv`` and ``link.csv``) or a zip of one.

    The columns are renamed and typed as the module's table says, ``columns`` changing it.
    GMNS's rules are checked: the required columns are there; node ids are node numbers (a whole
    number from 1 to 2147483647, so that a text id is refused); ``node_id`` and ``link_id`` are
    unique; every link's ends are nodes of ``node.csv``; ``directed`` is true, false or empty
    (taken as true). A link with ``directed`` false runs both ways and becomes two rows, the
    second with its ends swapped. Each failure raises ``ValueError`` naming the file, the column
    and the row (rows count from 0 after the header line). The ``geometry`` column and the files
    other than these two are not read, and a warning says so. The header takes its defaults and
    the lookup tables are zeros: GMNS holds neither.

    >>> import os, tempfile
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     with open(os.path.join(folder, "node.csv"), "w") as file:
    ...         _ = file.write("node_id,x_coord,y_coord,name\\n1,0,0,007\\n2,100,0,Mill\\n")
    ...     with open(os.path.join(folder, "link.csv"), "w") as file:
    ...         _ = file.write("link_id,from_node_id,to_node_id,directed,free_speed\\n")
    ...         _ = file.write("7,1,2,false,50\\n")
    ...     net = read_gmns(folder)
    >>> net.links
       LINK_ID  A  B  SPEED
    0      7.0  1  2   50.0
    1      7.0  2  1   50.0
    >>> net.nodes["NAME"].tolist()
    ['007', 'Mill']
    """
    path = os.fsdecode(os.fspath(source))
    node_table, link_table = _table_of("nodes", columns), _table_of("links", columns)
    with _opened(path) as (read, shown, others):
        node_shown, link_shown = (
            os.path.join(shown, name) if os.path.isdir(path) else shown + name
            for name in (NODE_FILE, LINK_FILE)
        )
        node_texts = _csv(read(NODE_FILE), node_shown)
        link_texts = _csv(read(LINK_FILE), link_shown)
    nodes, node_left = _frame(node_texts, "nodes", node_table, node_shown)
    links, link_left = _frame(link_texts, "links", link_table, link_shown)
    _refuse_repeats(nodes["N"], node_texts["node_id"], node_shown, "node_id")
    if "LINK_ID" in links and link_table["link_id"][0] == "LINK_ID":
        _refuse_repeats(links["LINK_ID"], link_texts["link_id"], link_shown, "link_id")
    for end, gmns_name in (("A", "from_node_id"), ("B", "to_node_id")):
        unknown = ~np.isin(links[end], nodes["N"])
        if unknown.any():
            row = int(np.argmax(unknown))
            raise ValueError(
                f"{link_shown}: column {gmns_name!r}, row {row}: node {links[end][row]} is not"
                f" in {NODE_FILE}"
            )
    frame = pd.DataFrame(links)
    directed = frame.pop("directed").to_numpy() if "directed" in frame else None
    if directed is not None and not directed.all():
        frame = _both_ways(frame, directed)
    asked = set(columns or {})  # what the caller left out needs no warning
    said = [f"{NODE_FILE} column {n!r}" for n in node_left if n not in asked]
    said += [f"{LINK_FILE} column {n!r}" for n in link_left if n not in asked]
    if said or others:
        parts = said + [f"the file {name}" for name in others]
        warn_user(
            f"{path}: left out {', '.join(parts)} (a column can be kept with columns=, such as"
            " columns={'geometry': 'WKT'}; texts hold at most 255 bytes)"
        )
    return Network(pd.DataFrame(nodes), frame.reset_index(drop=True))


def _both_ways(frame: pd.DataFrame, directed: np.ndarray) -> pd.DataFrame:
    """Each row, followed by its reverse where ``directed`` is false."""
    reverse = frame[~directed].copy()
    reverse["A"], reverse["B"] = (
        frame.loc[~directed, "B"].to_numpy(),
        frame.loc[~directed, "A"].to_numpy(),
    )
    position = np.arange(len(frame), dtype=np.float64)
    order = np.concatenate([position, position[~directed] + 0.5])
    both = pd.concat([frame, reverse], ignore_index=True)
    return both.iloc[np.argsort(order, kind="stable")]


# ----------------------------------------------------------------------------------- writing
def _cells(values: pd.Series) -> pd.Series:
    """A column as a CSV file holds it: booleans as 1 and 0, numbers as numbers (written in their
    shortest exact form, whole ones without a decimal point), texts as texts; a missing value is
    an empty cell."""
    if pd.api.types.is_bool_dtype(values.dtype):
        return values.astype("Int8")
    if pd.api.types.is_numeric_dtype(values.dtype):
        return values
    return values.astype(object).where(values.notna(), "").astype(str)


def _gmns_frame(
    frame: pd.DataFrame, kind: str, table: Mapping[str, tuple[str | None, str]]
) -> pd.DataFrame:
    """One table of a network under its GMNS names, as a CSV file holds it."""
    gmns_of = {name: gmns_name for gmns_name, (name, _) in table.items() if name is not None}
    out: dict[str, pd.Series] = {}
    for name in frame.columns:
        gmns_name = gmns_of.get(str(name), str(name))
        if gmns_name in out:
            raise ValueError(
                f"{kind} columns {name!r} and another would both be GMNS's {gmns_name!r}"
            )
        out[gmns_name] = _cells(frame[name])
    # The links are given a link_id when they have none.
    missing = [n for n in REQUIRED[kind] if n not in out and n != "link_id"]
    if missing:
        wanted = table[missing[0]][0]
        raise ValueError(f"{kind} has no column {wanted!r}; GMNS's {missing[0]} needs one")
    return pd.DataFrame(out)


def _link_ids(links: pd.DataFrame, name: str | None) -> pd.DataFrame:
    """``links`` with a unique ``link_id`` first: its own where it has unique ones, else numbers
    from 1 in row order, its own kept as ``source_link_id``."""
    numbered = pd.Series(np.arange(1, len(links) + 1), index=links.index)
    if name is None or "link_id" not in links:
        links.insert(0, "link_id", numbered)
        return links
    own = links.pop("link_id")
    missing = own.isna() | (own.astype(object) == "")
    if not missing.any() and not own.duplicated().any():
        links.insert(0, "link_id", own)
        return links
    if SOURCE_LINK_ID in links:
        raise ValueError(
            f"links has a column {SOURCE_LINK_ID!r}: the links' own {name} cannot be kept"
        )
    why = "missing" if missing.any() else "not unique"
    warn_user(
        f"the links' {name} is {why}, and GMNS needs a unique link_id: the links are numbered"
        f" from 1 in row order and their {name} kept as {SOURCE_LINK_ID}"
    )
    links.insert(0, "link_id", numbered)
    links.insert(1, SOURCE_LINK_ID, own)
    return links


def _csv_field(text: str) -> str:
    """A text as one CSV field: quoted where it holds a comma, a quote or a line break."""
    if any(mark in text for mark in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def _csv_bytes(frame: pd.DataFrame) -> bytes:
    """``frame`` as a CSV file: quotes only where some text needs them."""
    data = pa.Table.from_pandas(frame, preserve_index=False)
    # The header line is written here (pyarrow 21 quotes every name); texts that hold a comma, a
    # quote or a line break need quotes, and so every text does then.
    buffer = io.BytesIO()
    buffer.write((",".join(_csv_field(str(name)) for name in frame.columns) + "\n").encode())
    start = buffer.tell()
    for style in ("none", "needed"):
        buffer.seek(start)
        buffer.truncate()
        options = pa_csv.WriteOptions(include_header=False, quoting_style=style)
        try:
            pa_csv.write_csv(data, buffer, options)
            break
        except pa.ArrowInvalid:
            continue
    return buffer.getvalue()


def _write_file(data: bytes, path: str) -> None:
    with open(path, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())


def _keep_other_files(existing: str, new: str) -> None:
    """Link (or, across file systems, copy) the entries of the folder ``existing`` that a GMNS
    write does not make into the new folder ``new``, so that replacing the folder loses none."""
    if not os.path.isdir(existing):
        return

    def link_or_copy(source: str, destination: str) -> None:
        try:
            os.link(source, destination)
        except OSError:
            shutil.copy2(source, destination)

    for entry in os.scandir(existing):
        if entry.name in (NODE_FILE, LINK_FILE):
            continue
        destination = os.path.join(new, entry.name)
        if entry.is_dir(follow_symlinks=False):
            shutil.copytree(entry.path, destination, symlinks=True, copy_function=link_or_copy)
        elif entry.is_symlink():
            os.symlink(os.readlink(entry.path), destination)
        else:
            link_or_copy(entry.path, destination)


def to_gmns(
    network: Network[Any],
    target: str | os.PathLike[str],
    *,
    columns: Mapping[str, str | None] | None = None,
) -> None:
    """Write ``network`` as a GMNS folder, or as a zip of one where ``target`` ends in ``.zip``.

    :meth:`quorvale.Network.to_gmns` calls it; see there.
    """
    path = os.fsdecode(os.fspath(target))
    node_table, link_table = _table_of("nodes", columns), _table_of("links", columns)
    nodes, links = network._pandas()
    node_numbers(nodes, "N", "nodes")
    for end in ("A", "B"):
        node_numbers(links, end, "links")
    gmns_nodes = _gmns_frame(nodes, "nodes", node_table)
    gmns_links = _gmns_frame(links, "links", link_table)
    if "directed" in gmns_links:
        raise ValueError(
            "links has a column 'directed': every link of a network runs from A to B, and"
            " to_gmns writes GMNS's directed itself"
        )
    gmns_links = _link_ids(gmns_links, link_table["link_id"][0])
    # Every link of a network runs from A to B.
    gmns_links.insert(3 if SOURCE_LINK_ID not in gmns_links else 4, "directed", True)
    front = ["link_id", SOURCE_LINK_ID, "from_node_id", "to_node_id", "directed"]
    order = [n for n in front if n in gmns_links] + [n for n in gmns_links if n not in front]
    gmns_links = gmns_links[order]
    front = ["node_id", "x_coord", "y_coord"]
    gmns_nodes = gmns_nodes[front + [n for n in gmns_nodes if n not in front]]
    if network.header != Header() or network.speed_table.any() or network.capacity_table.any():
        warn_user("GMNS holds no header and no lookup tables: they are not written")

    files = {NODE_FILE: _csv_bytes(gmns_nodes), LINK_FILE: _csv_bytes(gmns_links)}

    def write_folder(folder: str) -> None:
        # A folder that holds more than the two files keeps the rest.
        _keep_other_files(path, folder)
        for name, data in files.items():
            _write_file(data, os.path.join(folder, name))

    if path.lower().endswith(".zip"):

        def write_zip(file: str) -> None:
            # The fastest compression: a CSV file shrinks well at any level.
            with zipfile.ZipFile(file, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
                for name, data in files.items():
                    archive.writestr(name, data)

        replace_atomically(path, write_zip)
    else:
        replace_directory_atomically(path, write_folder)


def is_gmns(path: str) -> bool:
    """Whether ``path`` is a GMNS folder (one holding node.csv and link.csv) or a zip file."""
    if os.path.isdir(path):
        return all(os.path.isfile(os.path.join(path, name)) for name in (NODE_FILE, LINK_FILE))
    return path.lower().endswith(".zip")
