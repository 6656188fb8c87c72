"""What the package's errors say: the file, what is wrong with it, and where a bad value is."""

from __future__ import annotations

import io
import os
import re

import numpy as np
import pandas as pd
import polars as pl
import pytest
import quorvale as qv
from conftest import rec
from quorvale import QuorvaleError, QuorvaleIoError, QuorvaleParseError
from quorvale._optional import import_optional


@pytest.fixture
def whole() -> bytes:
    return qv.demo_network(4, 3).to_bytes()


# ------------------------------------------------------------------------------ reading errors
# Data that is not a network file, and the first bytes the message shows.
NOT_NETWORKS = [
    ("png", b"\x89PNG\r\n\x1a\n" + b"\0" * 40, r"begins with b'\x89PNG\r\n\x1a\n'"),
    ("parquet", b"PAR1\x15\x04\x15\x10\x15\x14L\x15", "begins with b'PAR1\\x15\\x04\\x15\\x10'"),
    ("csv", b"A,B,LENGTH\n1,2,3.5\n", r"begins with b'A,B,LENG'"),
    ("python", b"import quorvale\n", "begins with b'import q'"),
    ("empty", b"", "is empty"),
    ("short length", b"\x02\x00\x00\x00", r"begins with b'\x02\x00\x00\x00'"),
    ("other banner", rec(b"END\0") + rec(b"ID=x\0"), "begins with b'\\x08\\x00\\x00\\x00END\\x00'"),
]


@pytest.mark.parametrize(
    ("kind", "data", "shown"), NOT_NETWORKS, ids=[row[0] for row in NOT_NETWORKS]
)
@pytest.mark.parametrize("reader", ["read_network", "read_info"])
def test_data_that_is_not_a_network_says_so_and_shows_its_first_bytes(
    tmp_path, kind, data, shown, reader
):
    path = tmp_path / f"input.{kind}"
    path.write_bytes(data)
    read = getattr(qv, reader)
    for source, name, what in (
        (path, f"{path}: ", "the file"),
        (data, "", "the data"),
        (open(path, "rb"), f"{path}: ", "the data"),  # noqa: SIM115  (closed below)
    ):
        with pytest.raises(QuorvaleParseError) as caught:
            read(source)
        message = str(caught.value)
        assert message.startswith(f"{name}not a network file: {what} "), message
        assert shown in message
        assert caught.value.kind in ("unexpected_eof", "invalid_record_length", "invalid_banner")
        if hasattr(source, "close"):
            source.close()


@pytest.mark.parametrize("reader", ["read_network", "read_info"])
def test_a_cut_file_names_the_file_and_its_size(tmp_path, whole, reader):
    read = getattr(qv, reader)
    # Cut in the rows (read_info reads the head alone: it is cut in the head for it).
    cut = whole[: len(whole) - 40] if reader == "read_network" else whole[:60]
    path = tmp_path / "cut.qvn"
    path.write_bytes(cut)
    with pytest.raises(QuorvaleParseError) as caught:
        read(path)
    assert caught.value.kind == "unexpected_eof"
    assert re.fullmatch(
        rf"{re.escape(str(path))}: at byte offset \d+: unexpected end of file"
        rf" \(the file has {len(cut)} bytes\)",
        str(caught.value),
    )
    with pytest.raises(QuorvaleParseError, match=rf"\(the data has {len(cut)} bytes\)$"):
        read(cut)


def test_every_read_error_names_the_file(tmp_path, whole):
    path = tmp_path / "net.qvn"
    path.write_bytes(whole)
    with pytest.raises(qv.QuorvaleValidationError, match=f"^{re.escape(str(path))}: field "):
        qv.read_network(path, link_columns=["NOPE"])
    with pytest.raises(QuorvaleIoError, match=re.escape(str(tmp_path / "missing.qvn"))):
        qv.read_info(tmp_path / "missing.qvn")
    # A file object is named by its name; a bytes object has none.
    with open(path, "rb") as stream, pytest.raises(QuorvaleError, match=f"^{re.escape(str(path))}"):
        qv.read_network(stream, node_columns=["NOPE"])
    with pytest.raises(QuorvaleError, match="^field "):
        qv.read_network(io.BytesIO(whole), node_columns=["NOPE"])


# ------------------------------------------------------------------- values a file cannot hold
NODES = {"N": [1, 2]}
BAD_VALUES = [
    ("node number 0", {"A": [1, 0], "B": [2, 1]}, qv.QuorvaleValidationError, '"A".*links row 1'),
    ("node number -5", {"A": [1, 2], "B": [2, -5]}, qv.QuorvaleValidationError, '"B".*links row 1'),
    ("fraction", {"A": [1, 1.5], "B": [2, 1]}, ValueError, "links column 'A' holds 1.5 at row 1"),
    (
        "complex",
        {"A": [1, 2], "B": [2, 1], "Z": np.array([1j, 2j])},
        TypeError,
        "links column 'Z' cannot be written: it must hold numbers or texts, not complex128",
    ),
    (
        "lone surrogate",
        {"A": [1, 2], "B": [2, 1], "NAME": ["ok", "a\ud800b"]},
        ValueError,
        r"links column 'NAME' holds a text that is not valid Unicode at row 1 \('a\\ud800b'",
    ),
    (
        "lone surrogate, object column",
        pd.DataFrame({"A": [1, 2], "B": [2, 1], "T": pd.Series(["\udcff", "b"], dtype=object)}),
        ValueError,
        "links column 'T' holds a text that is not valid Unicode at row 0",
    ),
    (
        "empty name",
        {"A": [1, 2], "B": [2, 1], "": [1.0, 2.0]},
        ValueError,
        r"links column 2 \(''\) cannot be a field: field name must not be empty",
    ),
    (
        "empty name, polars",
        pl.DataFrame({"A": [1], "B": [2], "X": [1.0]}).rename({"X": ""}),
        ValueError,
        r"links column 2 \(''\) cannot be a field",
    ),
]


@pytest.mark.parametrize(
    ("case", "links", "error", "words"), BAD_VALUES, ids=[row[0] for row in BAD_VALUES]
)
def test_a_value_or_column_the_file_cannot_hold_names_table_column_and_row(
    case, links, error, words
):
    with pytest.raises(error, match=words):
        qv.write_network(io.BytesIO(), NODES, links)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_an_io_error_of_the_writer_names_the_path():
    # /dev/full: every write fails with ENOSPC, which the core reports without the path.
    with pytest.raises(QuorvaleIoError, match="^/dev/full: I/O error: .*No space left"):
        qv.demo_network(3, 3).write("/dev/full", atomic=False)


# -------------------------------------------------------------------------------------- header
@pytest.mark.parametrize("banner", ["hello", "net lower", " NET leading blank", ""])
def test_a_banner_that_does_not_begin_with_net_says_so(banner):
    for make in (
        lambda: qv.Header(banner=banner),
        lambda: qv.write_network(
            io.BytesIO(), NODES, {"A": [], "B": []}, header={"banner": banner}
        ),
    ):
        with pytest.raises(QuorvaleParseError) as caught:
            make()
        assert caught.value.kind == "invalid_banner" and caught.value.offset is None
        assert str(caught.value) == (
            "invalid or missing banner record: a banner must begin with 'NET' (upper case,"
            f" nothing before it), and {banner!r} does not"
        )


# ------------------------------------------------------------------------------- column order
@pytest.mark.parametrize("backend", ["pandas", "arrow", "polars"])
def test_selected_columns_come_in_the_order_asked_for(whole, backend):
    net = qv.read_network(
        whole,
        node_columns=["Y", "N", "X"],
        link_columns=["SPEED", "B", "LENGTH", "SPEED"],
        backend=backend,
    )
    names = (
        (net.nodes.column_names, net.links.column_names)
        if backend == "arrow"
        else (list(net.nodes.columns), list(net.links.columns))
    )
    assert names == (["N", "Y", "X"], ["A", "B", "SPEED", "LENGTH"])
    if backend == "pandas":
        everything = qv.read_network(whole).links
        pd.testing.assert_frame_equal(net.links, everything[["A", "B", "SPEED", "LENGTH"]])


# ------------------------------------------------------------------------------------- install
def test_the_version_is_the_installed_one():
    import importlib.metadata

    assert qv.__version__ == importlib.metadata.version("quorvale")


def test_a_missing_extra_says_what_works_from_a_checkout():
    with pytest.raises(ImportError) as caught:
        import_optional("no_such_module", "geo")
    assert str(caught.value) == (
        "no_such_module is needed for this; install the 'geo' extra: pip install '.[geo]' in the"
        " folder of the quorvale source (pip install 'quorvale[geo]' where quorvale came from a"
        " package index), or its packages by name: pip install geopandas shapely pyogrio"
    )
    with pytest.raises(ImportError, match=r"pip install 'dask\[dataframe,distributed\]'$"):
        import_optional("no_such_module", "dask")
