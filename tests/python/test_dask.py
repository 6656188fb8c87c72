"""quorvale.dask: sets of networks read on a two-process Dask cluster, checked against pandas."""

from __future__ import annotations

import doctest
import logging
import os
import shutil

import numpy as np
import pandas as pd
import pytest
import quorvale as qv
from quorvale import QuorvaleParseError, QuorvaleValidationError
from quorvale._frames import pandas_taking

dask = pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")
qd = pytest.importorskip("quorvale.dask")

EXACT = {"dataframe.convert-string": False}  # keep the reader's own text dtype
# Tests that run in this process on purpose while the module's cluster is up.
IN_THIS_PROCESS = pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")


@pytest.fixture(scope="module")
def client():
    """One cluster for the module: two worker processes of one thread each."""
    with (
        distributed.LocalCluster(
            n_workers=2,
            processes=True,
            threads_per_worker=1,
            dashboard_address=":0",
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as connected,
    ):
        yield connected


def scenario(columns: int, rows: int, run_id: str, volume_scale: float) -> qv.Network:
    net = qv.demo_network(columns, rows, seed=columns * rows)
    net.links["VOLUME"] = np.arange(len(net.links)) * volume_scale
    net.header = qv.Header("NET scenario", run_id, zones=columns, left_drive=False)
    return net


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Four networks with the same fields and differing rows, texts, string sizes and headers,
    one of them empty, written in an order other than their sorted one."""
    folder = tmp_path_factory.mktemp("runs")
    base = scenario(4, 3, "BASE", 1.0)
    wide = scenario(5, 4, "WIDE", 2.5)
    wide.links["STREET"] = wide.links["STREET"] + " (widened)"
    empty = scenario(3, 3, "EMPTY", 1.0)
    empty.nodes, empty.links = empty.nodes.iloc[:0], empty.links.iloc[:0]
    for name, net in (("c_wide", wide), ("a_base", base), ("d_empty", empty)):
        net.write(folder / f"{name}.qvn")
    scenario(3, 5, "TALL", 0.5).write(folder / "b_tall.qvn")
    files = sorted(str(path) for path in folder.glob("*.qvn"))
    heads = [qv.read_info(path) for path in files]
    assert len({tuple(head.link_schema().field_names()) for head in heads}) == 1
    assert len({head.link_schema().find("STREET").max_size for head in heads}) > 1
    return folder, files


def concatenated(files, table, columns=None, path_column="path"):
    """What the pandas reads of ``files``, one after the other, give."""
    if columns is not None:
        columns = [name for name in columns if name != path_column]
    frames = []
    for path in files:
        net = (
            qv.read_network(path, node_columns=columns, link_columns=[])
            if table == "nodes"
            else qv.read_network(path, node_columns=[], link_columns=columns)
        )
        frame = net.nodes if table == "nodes" else net.links
        if path_column:
            frame[path_column] = pd.Categorical([path] * len(frame), categories=files)
        frames.append(frame)
    return pd.concat(frames)


@pytest.mark.parametrize(
    ("table", "columns"),
    [
        ("links", None),
        ("links", ["VOLUME", "STREET"]),
        ("links", ["B", "SPEED", "path"]),
        ("nodes", None),
        ("nodes", ["Y"]),
    ],
)
def test_a_set_reads_as_the_pandas_reads_concatenated(client, runs, table, columns):
    folder, files = runs
    reader = qd.read_nodes if table == "nodes" else qd.read_links
    with dask.config.set(EXACT):
        frame = reader(str(folder), columns)
        expected = concatenated(files, table, columns)
        assert frame.npartitions == len(files)
        pd.testing.assert_series_equal(frame.dtypes, expected.dtypes)  # from the first head
        pd.testing.assert_frame_equal(frame.compute(), expected)


def test_selected_columns_come_in_the_order_asked_for(client, runs):
    _, files = runs
    links = qd.read_links(files, ["VOLUME", "B", "STREET"])
    nodes = qd.read_nodes(files, ["Y", "X"])
    for frame, names in ((links, ["A", "B", "VOLUME", "STREET"]), (nodes, ["N", "Y", "X"])):
        assert list(frame.columns) == [*names, "path"]  # the metadata
        assert list(frame.compute().columns) == [*names, "path"]  # the partitions


def test_a_later_column_selection_reaches_the_reader(client, runs):
    folder, files = runs
    with dask.config.set(EXACT):
        selected = qd.read_links(str(folder))[["VOLUME", "path"]]
        expected = concatenated(files, "links", ["VOLUME"])[["VOLUME", "path"]]
        pd.testing.assert_frame_equal(selected.compute(), expected)
        volume = qd.read_links(str(folder), path_column=None).VOLUME.sum().compute()
        assert volume == expected.VOLUME.sum()


@IN_THIS_PROCESS
def test_only_the_selected_fields_are_read(runs, monkeypatch):
    folder, files = runs
    asked = []

    def spy(table, opener):
        def opened(path, *, columns, **options):
            asked.append((table, columns))
            return opener(path, columns=columns, **options)

        return opened

    monkeypatch.setattr(qd, "open_links", spy("links", qv.open_links))
    monkeypatch.setattr(qd, "open_nodes", spy("nodes", qv.open_nodes))
    with dask.config.set(scheduler="sync"):  # in this process, where the spy is
        qd.read_links(str(folder))[["VOLUME", "path"]].compute()
        qd.read_links(files, ["STREET"])["B"].compute()
        qd.read_nodes(files).Y.compute()
    # Only the table asked for is opened, and only the fields used are decoded.
    assert asked == [("links", ["VOLUME"])] * 4 + [("links", [])] * 4 + [("nodes", ["Y"])] * 4


def test_texts_follow_the_dask_string_setting(client, runs):
    folder, files = runs
    frame = qd.read_links(str(folder), ["STREET"]).compute()
    expected = concatenated(files, "links", ["STREET"])
    assert frame.STREET.dtype == pd.StringDtype("pyarrow")
    pd.testing.assert_frame_equal(frame, expected.astype({"STREET": frame.STREET.dtype}))


@IN_THIS_PROCESS
@pytest.mark.parametrize("convert", [True, False])
def test_partitions_are_made_with_the_text_dtype_dask_keeps(runs, monkeypatch, convert):
    # Under Dask's string conversion the partitions hold Arrow strings from the start: no
    # Python object per text (pandas 2) for Dask to turn back into Arrow strings.
    _, files = runs
    made = []

    def spy(*args, **kwargs):
        frame = pandas_taking(*args, **kwargs)
        made.append(frame.STREET.dtype)
        return frame

    monkeypatch.setattr(qd, "pandas_taking", spy)
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": convert}):
        frame = qd.read_links(files, ["STREET"]).compute()
    expected = concatenated(files, "links", ["STREET"])
    if convert:
        assert made == [pd.StringDtype("pyarrow")] * len(files)
        expected = expected.astype({"STREET": pd.StringDtype("pyarrow")})
    else:
        assert made == [expected.STREET.dtype] * len(files)
    pd.testing.assert_frame_equal(frame, expected)


def test_the_path_column_can_be_renamed_or_left_out(runs):
    _, files = runs
    assert list(qd.read_links(files, ["VOLUME"], path_column="scenario").columns) == [
        "A",
        "B",
        "VOLUME",
        "scenario",
    ]
    assert list(qd.read_nodes(files, ["X"], path_column=None).columns) == ["N", "X"]
    twice = qd.read_links([files[0], files[0]])  # read twice, one category
    assert twice.npartitions == 2 and list(twice.path.cat.categories) == [files[0]]
    with pytest.raises(ValueError, match="path_column 'SPEED' is a column of the links"):
        qd.read_links(files, path_column="SPEED")


def test_an_unknown_column_is_refused_before_any_read(runs):
    _, files = runs
    with pytest.raises(QuorvaleValidationError, match="did you mean 'VOLUME'") as raised:
        qd.read_links(files, ["VOLUMES"])
    assert raised.value.kind == "field_not_found"
    assert str(raised.value).startswith(f'{files[0]}: field "VOLUMES" not found')
    with pytest.raises(TypeError, match="not a str"):
        qd.read_links(files, "VOLUME")


@pytest.mark.parametrize(
    ("change", "difference"),
    [
        (lambda links: links.drop(columns="VOLUME"), "no field 'VOLUME'"),
        (lambda links: links.assign(VOLUME="high"), "'VOLUME' is string, not numeric"),
        (lambda links: links.assign(FLOW=1.0), "an extra field 'FLOW'"),
    ],
)
def test_a_file_whose_fields_differ_fails_on_the_worker_naming_it(
    client, runs, tmp_path, change, difference
):
    _, files = runs
    for path in files:
        shutil.copy(path, tmp_path)
    odd = scenario(3, 3, "ODD", 1.0)
    odd.links = change(odd.links)
    odd.write(tmp_path / "b_odd.qvn")
    frame = qd.read_links(str(tmp_path))  # the first file's head alone: no error yet
    with pytest.raises(ValueError, match="differ") as raised:
        frame.compute()
    message = str(raised.value)
    assert message.startswith(f"{tmp_path / 'b_odd.qvn'}: its link fields differ from those of")
    assert difference in message and files[0].rsplit(os.sep, 1)[1] in message
    # Fields that are not read may differ.
    if "SPEED" in odd.links:
        assert len(qd.read_links(str(tmp_path), ["SPEED"]).compute()) > 0


def test_a_damaged_file_fails_naming_it(client, runs, tmp_path):
    _, files = runs
    shutil.copy(files[0], tmp_path)
    with open(files[1], "rb") as whole:
        data = whole.read()
    cut = tmp_path / "b_cut.qvn"
    cut.write_bytes(data[: len(data) - 40])  # the head is whole, the rows are not
    frame = qd.read_links(str(tmp_path))
    with pytest.raises(QuorvaleParseError) as raised:
        frame.compute()
    assert str(raised.value).startswith(f"{cut}: at byte offset")


def test_read_info_gives_one_row_per_file_from_the_heads(client, runs, monkeypatch):
    folder, files = runs
    monkeypatch.setattr(qd, "INFO_FILES_PER_PARTITION", 3)
    info = qd.read_info(os.path.join(str(folder), "*.qvn"))
    assert info.npartitions == 2 and info.divisions == (0, 3, 3)
    with dask.config.set(EXACT):
        table = qd.read_info(os.path.join(str(folder), "*.qvn")).compute()
    assert table.path.tolist() == files and table.index.tolist() == [0, 1, 2, 3]
    for row, path in zip(table.itertuples(), files):
        head = qv.read_info(path)
        assert (row.banner, row.run_id, row.zones, row.left_drive) == (
            head.banner,
            head.run_id,
            head.zones,
            head.left_drive,
        )
        assert (row.node_row_count, row.link_row_count) == (
            head.node_row_count,
            head.link_row_count,
        )
    assert table.link_row_count.tolist()[-1] == 0  # d_empty


def test_paths_expand_in_sorted_order(tmp_path):
    for name in ("b.qvn", "a.qvn", "c.net", "sub/d.qvn", "sub/e.qvn/x.qvn"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    root = str(tmp_path)

    def on(*names):
        return [os.path.join(root, *name.split("/")) for name in names]

    cases = [
        (root, {}, on("a.qvn", "b.qvn")),
        (tmp_path, {"pattern": "*.net"}, on("c.net")),
        (os.path.join(root, "[ab].qvn"), {}, on("a.qvn", "b.qvn")),
        (
            os.path.join(root, "**", "*.qvn"),
            {},
            on("a.qvn", "b.qvn", "sub/d.qvn", "sub/e.qvn/x.qvn"),
        ),
        (on("b.qvn", "a.qvn"), {}, on("b.qvn", "a.qvn")),  # a list keeps its order
        ((tmp_path / "b.qvn",), {}, on("b.qvn")),
        (os.path.join(root, "missing.qvn"), {}, on("missing.qvn")),  # one file: read later
    ]
    for paths, options, expected in cases:
        assert qd.expand_paths(paths, **options) == expected, paths
    for paths, error in [
        (os.path.join(root, "*.csv"), FileNotFoundError),
        ([], ValueError),
        (b"runs", TypeError),
        ([root, 3], TypeError),
    ]:
        with pytest.raises(error):
            qd.expand_paths(paths)
    with pytest.raises(FileNotFoundError, match="no file in the directory"):
        qd.expand_paths(tmp_path / "sub", pattern="*.net")


@IN_THIS_PROCESS
def test_docstring_examples(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the examples write their files here, and read them in threads
    with dask.config.set(scheduler="threads"):
        result = doctest.testmod(qd, extraglobs={"qv": qv}, optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
