"""The command line: each subcommand's output and exit status, and one-line errors."""

from __future__ import annotations

import concurrent.futures
import contextlib
import io
import json
import multiprocessing
import multiprocessing.connection
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import pandas as pd
import pytest
import quorvale as qv
from quorvale import cli


@pytest.fixture
def sample(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    qv.demo_network(6, 5).write("sample.qvn")
    return "sample.qvn"


def run(capsys, *argv):
    status = cli.main(list(argv))
    out, err = capsys.readouterr()
    return status, out, err


def assert_one_line_error(status, err, *words):
    assert status == 2
    assert err.count("\n") == 1 and "Traceback" not in err, err
    for word in words:
        assert word in err


def test_info(capsys, sample):
    status, out, _ = run(capsys, "info", sample)
    assert status == 0
    assert "run id:     DEMO" in out and "link rows:  98" in out
    assert "  STREET: string (max 10 bytes)" in out
    status, out, _ = run(capsys, "info", sample, "--json")
    summary = json.loads(out)
    assert (summary["node_row_count"], summary["link_row_count"]) == (30, 98)
    assert summary["node_fields"][0] == {"name": "X", "field_type": "numeric", "max_size": None}


@pytest.mark.parametrize(
    ("argv", "words"),
    [
        (["info", "missing.qvn"], ["quorvale info: missing.qvn: I/O error"]),
        (["validate", "junk.qvn"], ["quorvale validate: junk.qvn: not a network file"]),
        (["head", "sample.qvn", "--columns", "SPED"], ["did you mean 'SPEED'?"]),
        (["convert", "sample.qvn", "out.xlsx"], ["out.xlsx: cannot tell the format"]),
        (["convert", "sample.qvn", "out.csv", "--crs", "EPSG:27700"], ["--crs applies"]),
        (["convert", "a.csv", "b.csv", "out.csv"], ["out.csv: two tables"]),
        (["convert", "missing.parquet", "b.csv", "out.qvn"], ["missing.parquet:"]),
        (["diff", "sample.qvn", "missing.qvn"], ["missing.qvn: I/O error"]),
        (["demo", "no/such/folder/x.qvn"], ["no/such/folder/x.qvn: No such file or directory"]),
    ],
)
def test_errors_are_one_line_naming_the_file(capsys, sample, argv, words):
    with open("junk.qvn", "wb") as junk:
        junk.write(b"\x02\x00\x00\x00")
    status, _, err = run(capsys, *argv)
    assert_one_line_error(status, err, *words)


def test_usage_errors_exit_2(capsys, sample):
    with pytest.raises(SystemExit) as caught:
        cli.main(["convert", "a", "b", "c", "d"])
    assert caught.value.code == 2
    with pytest.raises(SystemExit) as caught:
        cli.main([])
    assert caught.value.code == 2


def test_demo(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, out, _ = run(capsys, "demo")
    assert status == 0 and "wrote demo.qvn: 3600 nodes, 14160 links" in out
    assert qv.read_info("demo.qvn").link_row_count == 14160


def test_head(capsys, sample):
    status, out, _ = run(capsys, "head", sample)
    lines = out.splitlines()
    assert status == 0 and len(lines) == 11 and lines[0].split()[:3] == ["A", "B", "LENGTH"]
    status, out, _ = run(capsys, "head", sample, "--table", "nodes", "-n", "2", "--columns", "Y")
    assert out.splitlines()[0].split() == ["N", "Y"] and len(out.splitlines()) == 3
    status, out, _ = run(capsys, "head", sample, "--columns", "TYPE,B", "SPEED")
    assert out.splitlines()[0].split() == ["A", "TYPE", "B", "SPEED"]


def test_validate(capsys, sample):
    status, out, _ = run(capsys, "validate", sample)
    assert (status, out) == (0, "sample.qvn: no findings\n")
    qv.write_network("bad.qvn", {"N": [1, 1]}, {"A": [1], "B": [3]})
    status, out, _ = run(capsys, "validate", "bad.qvn")
    assert status == 1
    assert "duplicate_node" in out and "B 3 is not a node" in out
    assert out.endswith("bad.qvn: 2 findings\n")


def test_diff(capsys, sample):
    status, out, _ = run(capsys, "diff", sample, sample)
    assert status == 0 and out.strip()
    net = qv.read_network(sample)
    net.links.loc[3, "SPEED"] = 80.0
    net.write("changed.qvn")
    status, out, _ = run(capsys, "diff", sample, "changed.qvn")
    assert status == 1 and out.strip()


def test_convert_to_tables_and_back(capsys, sample):
    pytest.importorskip("pyarrow.parquet")
    for table in ("nodes", "links"):
        status, out, _ = run(capsys, "convert", sample, f"{table}.parquet", "--table", table)
        assert status == 0 and f"wrote the {table} table of sample.qvn" in out
    status, _, _ = run(capsys, "convert", "nodes.parquet", "links.parquet", "back.qvn")
    assert status == 0
    # The Parquet files carried the header, the lookup tables and the string sizes along.
    with open("sample.qvn", "rb") as first, open("back.qvn", "rb") as second:
        assert first.read() == second.read()
    status, _, _ = run(capsys, "convert", sample, "links.csv")
    status, _, _ = run(capsys, "convert", sample, "nodes.csv", "--table", "nodes")
    assert status == 0
    status, _, _ = run(capsys, "convert", "nodes.csv", "links.csv", "fromcsv.qvn")
    back = qv.read_network("fromcsv.qvn")
    assert status == 0 and back.links.equals(qv.read_network(sample).links)
    assert back.header == qv.Header()  # CSV carries no header


HEADER_LOST = "GMNS holds no header and no lookup tables: they are not written"


@pytest.mark.parametrize(
    ("argv", "gmns"),
    [
        (["sample.qvn", "town", "--to", "gmns"], "town"),
        (["sample.qvn", "town/", "--to", "gmns"], "town/"),  # the folder itself, not one in it
        (["sample.qvn", "town.zip"], "town.zip"),
    ],
)
def test_convert_to_gmns_and_back(capsys, sample, argv, gmns):
    status, out, err = run(capsys, "convert", *argv)
    assert (status, out) == (0, f"wrote the network of sample.qvn to {gmns}\n")
    assert err == f"quorvale convert: {gmns}: {HEADER_LOST}\n"
    status, out, _ = run(capsys, "convert", gmns, "back.qvn")
    assert (status, out) == (0, f"wrote the network of {gmns} to back.qvn\n")
    back = qv.read_network("back.qvn")
    assert back.links.drop(columns="LINK_ID").equals(qv.read_network(sample).links)


def test_convert_many_to_and_from_gmns(capsys, sample):
    qv.demo_network(3, 3).write("small.qvn")
    status, out, _ = run(capsys, "convert", sample, "small.qvn", "out/", "--to", "gmns", "-j", "1")
    assert status == 0 and out.startswith("wrote the networks of 2 of 2 files to out/ (gmns")
    assert sorted(os.listdir("out/small")) == ["link.csv", "node.csv"]
    status, _, _ = run(capsys, "convert", "out/sample", "out/small", "back/", "--to", "qvn")
    assert status == 0 and sorted(os.listdir("back")) == ["sample.qvn", "small.qvn"]


def test_convert_names_the_gmns_file_column_and_row(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("town")
    with open("town/node.csv", "w") as file:
        file.write("node_id,x_coord,y_coord\n1,0,0\nN2,1,0\n")
    with open("town/link.csv", "w") as file:
        file.write("link_id,from_node_id,to_node_id\n")
    status, _, err = run(capsys, "convert", "town", "out.qvn")
    assert_one_line_error(status, err, "quorvale convert: town/node.csv: column 'node_id', row 1")
    assert not os.path.exists("out.qvn")


@pytest.fixture
def scenarios(tmp_path, monkeypatch):
    """Three networks of differing sizes in runs/, one more in extra/."""
    monkeypatch.chdir(tmp_path)
    for folder, name, columns in (("runs", "b", 4), ("runs", "a", 3), ("runs", "c", 5)):
        (tmp_path / folder).mkdir(exist_ok=True)
        qv.demo_network(columns, 3).write(f"{folder}/{name}.qvn")
    (tmp_path / "extra").mkdir()
    qv.demo_network(2, 2).write("extra/d.qvn")
    return ["runs/a.qvn", "runs/b.qvn", "runs/c.qvn"]


def test_convert_many_files_into_a_directory_on_several_processes(capsys, scenarios):
    pq = pytest.importorskip("pyarrow.parquet")
    status, out, err = run(capsys, "convert", "runs/*.qvn", "extra/d.qvn", "out/", "-j", "2")
    assert (status, err) == (0, "")
    assert out == "wrote the links tables of 4 of 4 files to out/ (parquet, 2 processes)\n"
    for path in [*scenarios, "extra/d.qvn"]:
        name = path.split("/")[1].replace(".qvn", ".parquet")
        table = pq.read_table(f"out/{name}").to_pandas()
        pd.testing.assert_frame_equal(table, qv.read_network(path).links, check_dtype=False)
    # Into an existing directory, another format, a directory of networks as the input.
    status, out, _ = run(capsys, "convert", "runs", "out", "--to", "qvn", "--table", "nodes")
    assert status == 0 and "networks of 3 of 3 files to out (qvn, " in out
    for path in scenarios:
        with open(path, "rb") as source, open(path.replace("runs", "out"), "rb") as copy:
            assert source.read() == copy.read()


def test_convert_many_reports_each_failure_and_converts_the_rest(capsys, scenarios):
    with open("runs/0junk.qvn", "wb") as junk:
        junk.write(b"\x02\x00\x00\x00")
    open("runs/zempty.qvn", "wb").close()
    status, out, err = run(capsys, "convert", "runs", "out/", "--to", "csv", "-j", "1")
    assert status == 2 and "of 3 of 5 files" in out
    lines = err.splitlines()
    assert len(lines) == 3 and "Traceback" not in err
    assert lines[0].startswith("quorvale convert: runs/0junk.qvn: not a network file")
    assert lines[1].startswith("quorvale convert: runs/zempty.qvn: ")
    assert lines[2].startswith("quorvale convert: out/: a CSV file keeps the values only")
    assert sorted(os.listdir("out")) == ["a.csv", "b.csv", "c.csv"]


@pytest.mark.parametrize(
    ("argv", "words"),
    [
        (["runs/*.net", "out/"], ["runs/*.net: no file matches"]),
        (["runs/a.qvn", "extra/a.qvn", "out/"], ["extra/a.qvn: its output out/a.parquet"]),
        (["runs/a.qvn", "runs/", "--to", "qvn"], ["runs/a.qvn: its output would replace it"]),
        (["runs", "out/", "--crs", "EPSG:27700"], ["--crs applies"]),
        (["runs/a.qvn", "a.parquet", "--to", "csv"], ["--to applies when the output is a dir"]),
    ],
)
def test_convert_many_refuses_before_writing(capsys, scenarios, argv, words):
    qv.demo_network(2, 2).write("extra/a.qvn")
    status, _, err = run(capsys, "convert", *argv)
    assert_one_line_error(status, err, *words)
    assert not os.path.exists("out") and not os.path.exists("a.parquet")


@pytest.mark.parametrize("suffix", [".geoparquet", ".gpkg"])
def test_convert_to_geographic_files(capsys, sample, suffix):
    geopandas = pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    status, _, _ = run(capsys, "convert", sample, f"streets{suffix}", "--crs", "EPSG:27700")
    assert status == 0
    frame = (geopandas.read_parquet if suffix == ".geoparquet" else geopandas.read_file)(
        f"streets{suffix}"
    )
    assert len(frame) == 98 and frame.crs.to_epsg() == 27700
    # A GeoPackage holds both tables as layers named after them.
    nodes = "streets.gpkg" if suffix == ".gpkg" else "junctions.geoparquet"
    run(capsys, "convert", sample, nodes, "--table", "nodes", "--crs", "EPSG:27700")
    status, _, _ = run(capsys, "convert", nodes, f"streets{suffix}", "back.qvn")
    back = qv.read_network("back.qvn")
    assert status == 0 and back.links.equals(qv.read_network(sample).links)
    assert back.nodes.equals(qv.read_network(sample).nodes)


@pytest.mark.parametrize("suffix", [".geoparquet", ".gpkg"])
def test_geo_round_trip_keeps_the_network_and_says_in_one_line_that_there_is_no_crs(
    capsys, sample, suffix
):
    pytest.importorskip("geopandas")
    pytest.importorskip("pyogrio")
    nodes, links = (f"nodes{suffix}", f"links{suffix}")
    for table, target in (("nodes", nodes), ("links", links)):
        status, out, err = run(capsys, "convert", sample, target, "--table", table)
        assert status == 0 and out == f"wrote the {table} table of sample.qvn to {target}\n"
        assert err == f"quorvale convert: {target}: {NO_CRS}\n"
    status, _, err = run(capsys, "convert", nodes, links, "back.qvn")
    assert (status, err) == (0, "")
    status, out, _ = run(capsys, "diff", sample, "back.qvn")
    assert (status, out) == (0, "no differences\n")


CSV_LOSS = (
    "a CSV file keeps the values only; the header, the lookup tables and the string sizes are"
    " lost (Parquet, GeoParquet and GeoPackage files keep them)"
)
NO_CRS = "written without a coordinate reference system (give one with --crs, e.g. EPSG:27700)"


@pytest.mark.parametrize(
    ("argv", "err"),
    [
        (["sample.qvn", "links.gpkg", "--crs", "EPSG:27700"], ""),
        (["sample.qvn", "links.csv"], f"quorvale convert: links.csv: {CSV_LOSS}\n"),
        (["sample.qvn", "tables/", "--to", "csv"], f"quorvale convert: tables/: {CSV_LOSS}\n"),
        (["sample.qvn", "tables/", "--to", "gpkg"], f"quorvale convert: tables/: {NO_CRS}\n"),
    ],
)
def test_convert_says_what_a_target_loses_in_one_line(capsys, sample, argv, err):
    if "gpkg" in " ".join(argv):
        pytest.importorskip("geopandas")
        pytest.importorskip("pyogrio")
    status, _, said = run(capsys, "convert", *argv)
    assert (status, said) == (0, err)


def test_plot(capsys, sample):
    pytest.importorskip("matplotlib")
    status, out, _ = run(capsys, "plot", sample, "map.png", "--column", "SPEED")
    assert status == 0 and out == "wrote map.png\n"
    with open("map.png", "rb") as image:
        assert image.read(8) == b"\x89PNG\r\n\x1a\n"
    status, _, err = run(capsys, "plot", sample, "map.png", "--column", "SPEEED")
    assert_one_line_error(status, err, "sample.qvn:", "did you mean 'SPEED'?")


ORDINALS = ("1st", "2nd", "3rd", "4th", "5th")


@pytest.mark.parametrize(
    ("argv", "legend"),
    [
        (["--column", "TYPE"], ["residential", "primary", "secondary"]),
        # Five streets on ten links each, six avenues on eight: the sixth avenue is "other".
        (
            ["--column", "STREET", "--crs", "EPSG:27700"],
            [f"{n} Street" for n in ORDINALS] + [f"{n} Avenue" for n in ORDINALS] + ["other"],
        ),
    ],
)
def test_plot_colours_by_a_text_column_with_a_legend(capsys, sample, monkeypatch, argv, legend):
    pytest.importorskip("matplotlib")
    if "--crs" in argv:
        pytest.importorskip("pyproj")
    from matplotlib.figure import Figure

    drawn = []
    monkeypatch.setattr(Figure, "savefig", lambda figure, *args, **kwargs: drawn.append(figure))
    status, out, err = run(capsys, "plot", sample, "map.png", *argv)
    assert (status, out, err) == (0, "wrote map.png\n", "")
    (ax,) = drawn[0].axes
    assert ax.get_legend().get_title().get_text() == argv[1]
    shown = [text.get_text() for text in ax.get_legend().get_texts()]
    assert shown == legend
    assert ax.get_xlabel() == "X (m)"  # the sample spans less than a kilometre


def test_progress_bar_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True

    screen = Terminal()
    progress = cli.Progress(2, screen, width=4)
    progress.step("reading a")
    progress.step("reading b")
    progress.close()
    assert "[....] 0/2 reading a" in screen.getvalue()
    assert "[##..] 1/2 reading b" in screen.getvalue()
    assert screen.getvalue().endswith("[####] 2/2 done\x1b[K\n")
    screen = Terminal()
    progress = cli.Progress(2, screen, width=4)
    progress.advance("a.qvn")  # files finish in any order: the bar counts what is done
    assert screen.getvalue() == "\r[##..] 1/2 a.qvn\x1b[K"
    quiet = io.StringIO()
    cli.Progress(1, quiet).step("x")
    assert quiet.getvalue() == ""


def test_version(capsys):
    with pytest.raises(SystemExit) as caught:
        cli.main(["--version"])
    assert caught.value.code == 0
    assert capsys.readouterr().out == f"quorvale {qv.__version__}\n"


def test_info_of_a_cut_file_says_so_and_exits_1(capsys, sample):
    with open(sample, "rb") as whole:
        data = whole.read()
    for cut, record in ((len(data) - 50, "LNK"), (len(data) - 3, "END")):
        with open("cut.qvn", "wb") as short:
            short.write(data[:cut])
        status, out, err = run(capsys, "info", "cut.qvn")
        assert status == 1 and "link rows:  98" in out
        assert err.startswith("quorvale info: cut.qvn: the file is cut short: ")
        assert f"it has {cut} bytes, but its {record} record" in err and err.count("\n") == 1
    status, _, err = run(capsys, "info", sample)
    assert status == 0 and err == ""


@pytest.mark.parametrize(
    ("nodes", "links", "words"),
    [
        ("N,X\n1,0.5\n2,1.5\n", "A,B\n1,2\n2,\n", "links.csv: links column 'B' has a missing"),
        ("N,X\n1,0.5\n0,1.5\n", "A,B\n1,2\n", "nodes.csv: nodes column 'N' holds 0 at row 1"),
        ("N,X\n1,0.5\n2,1.5\n", "A,B\n1,2\n-5,1\n", "links.csv: links column 'A' holds -5"),
    ],
)
def test_convert_names_the_input_that_holds_a_bad_value(capsys, tmp_path, nodes, links, words):
    (tmp_path / "nodes.csv").write_text(nodes)
    (tmp_path / "links.csv").write_text(links)
    os.chdir(tmp_path)
    status, _, err = run(capsys, "convert", "nodes.csv", "links.csv", "out.qvn")
    assert_one_line_error(status, err, f"quorvale convert: {words}")
    assert not os.path.exists("out.qvn")


def test_python_dash_m(sample):
    done = subprocess.run(
        [sys.executable, "-m", "quorvale", "info", "missing.qvn"],
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 2 and done.stderr.startswith("quorvale info: missing.qvn: ")
    done = subprocess.run(
        [sys.executable, "-m", "quorvale", "validate", sample],
        capture_output=True,
        text=True,
        check=False,
    )
    assert (done.returncode, done.stdout) == (0, "sample.qvn: no findings\n")


@pytest.mark.parametrize(
    ("module", "argv", "extra"),
    [
        ("geopandas", ["convert", "sample.qvn", "streets.gpkg"], "geo"),
        ("matplotlib", ["plot", "sample.qvn", "map.png"], "plot"),
    ],
)
def test_a_missing_extra_is_a_one_line_error(capsys, sample, monkeypatch, module, argv, extra):
    monkeypatch.setitem(sys.modules, module, None)
    status, _, err = run(capsys, *argv)
    assert_one_line_error(status, err, f"pip install 'quorvale[{extra}]'")


def interrupt(*args, **kwargs):
    raise KeyboardInterrupt


# (where Ctrl-C comes, how to make it come there, the line printed)
INTERRUPTS = [
    ("reading the arguments", "quorvale.cli.parser", "quorvale: interrupted"),
    ("reading the input", "quorvale.cli.read_network", "quorvale convert: interrupted"),
    ("writing the output", "pyarrow.parquet.write_table", "quorvale convert: interrupted"),
    (
        "after the output is in place",
        "quorvale._atomic._sync_directory",
        "quorvale convert: interrupted; written in full before it: out.parquet",
    ),
]


@pytest.mark.parametrize(
    ("moment", "where", "line"), INTERRUPTS, ids=[row[0] for row in INTERRUPTS]
)
def test_ctrl_c_exits_130_with_one_line_saying_what_was_written(
    capsys, sample, monkeypatch, moment, where, line
):
    qv.demo_network(2, 2).write("old.qvn")
    cli.main(["convert", "old.qvn", "out.parquet"])
    before = pathlib.Path("out.parquet").read_bytes()
    capsys.readouterr()
    with monkeypatch.context() as patch:
        patch.setattr(where, interrupt)
        status, out, err = run(capsys, "convert", sample, "out.parquet")
    assert (status, out, err) == (130, "", line + "\n")
    if "written in full" in line:
        assert len(qv.convert.read_table("out.parquet")) == 98
    else:
        assert pathlib.Path("out.parquet").read_bytes() == before
    assert sorted(os.listdir()) == ["old.qvn", "out.parquet", "sample.qvn"]


# Paths with line breaks and control characters, shown escaped in one line.
ODD_PATHS = [
    (["info", "no\nsuch.qvn"], 2, "no\\nsuch.qvn"),
    (["validate", "a\r\x1b[2J.qvn"], 2, "a\\r\\x1b[2J.qvn"),
    (["convert", "sample.qvn", "out\n.xlsx"], 2, "out\\n.xlsx"),
    (["demo", "new\nline.qvn"], 0, "wrote new\\nline.qvn: "),
    (["convert", "sample.qvn", "tab\tbed\u2028.parquet"], 0, "tab\\tbed\\u2028.parquet"),
]


@pytest.mark.parametrize(("argv", "status", "words"), ODD_PATHS)
def test_a_path_with_control_characters_is_shown_escaped_on_one_line(
    capsys, sample, argv, status, words
):
    code, out, err = run(capsys, *argv)
    assert code == status
    shown = err if status else out
    assert shown.count("\n") == 1 and words in shown, shown
    assert not any(char in shown[:-1] for char in "\n\r\x1b\t\u2028")


CONVERT_MANY = (
    "import sys; sys.argv = ['quorvale', 'convert', *sys.argv[1:]];"
    " from _quorvale_launcher import main; sys.exit(main())"
)


@pytest.mark.skipif(sys.platform == "win32", reason="a shell and SIGTERM")
def test_a_worker_of_convert_told_to_end_midway_leaves(tmp_path):
    # Were the exit taken for the task's failure, the worker would wait for more work and a
    # command that ends its workers would wait for it forever.
    started = tmp_path / "started"
    pool = concurrent.futures.ProcessPoolExecutor(
        1, mp_context=multiprocessing.get_context("spawn"), initializer=cli._worker_start
    )
    try:
        pool.submit(
            cli._in_worker, subprocess.run, ["sh", "-c", f"touch '{started}'; exec sleep 60"]
        )
        for _ in range(1200):  # until the task runs; a bound, not a time check
            if started.exists():
                break
            time.sleep(0.1)
        (worker,) = pool._processes.values()
        worker.terminate()
        # Its sentinel, not is_alive(), which the pool's thread reaping it may hold up.
        ended = bool(multiprocessing.connection.wait([worker.sentinel], 60))
    finally:
        for worker in list(pool._processes.values()):
            worker.kill()
        pool.shutdown(wait=True, cancel_futures=True)
    assert ended


@pytest.mark.skipif(not hasattr(os, "killpg"), reason="process groups")
def test_ctrl_c_to_a_conversion_on_several_processes_is_one_line_and_leaves_no_part(tmp_path):
    for index in range(4):
        qv.demo_network(40, 40).write(tmp_path / f"n{index}.qvn")
    inputs = [str(tmp_path / f"n{index}.qvn") for index in range(4)]
    out = tmp_path / "out"
    rng = random.Random(7)
    for _ in range(3):
        # Ctrl-C reaches every process of the terminal's group: the command and its workers.
        child = subprocess.Popen(
            [sys.executable, "-c", CONVERT_MANY, *inputs, f"{out}/", "--to", "gpkg", "-j", "2"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
        )
        time.sleep(rng.uniform(0.5, 8.0))  # some moment of it, not a time check
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signal.SIGINT)
        _, err = child.communicate(timeout=300)
        assert child.returncode in (0, 130)
        if child.returncode == 130:
            assert err.count(b"\n") == 1 and b"interrupted" in err, err
        left = sorted(p.name for p in out.iterdir()) if out.exists() else []
        assert all(name.endswith(".gpkg") and not name.startswith(".") for name in left), left
