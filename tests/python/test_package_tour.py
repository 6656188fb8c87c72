"""The everyday jobs, each in one or two lines of user code, and the README's tour as written."""

from __future__ import annotations

import re
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import quorvale as qv

README = Path(__file__).resolve().parents[2] / "README.md"


@pytest.fixture
def sample(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    qv.demo_network(8, 6).write("sample.qvn")
    return tmp_path / "sample.qvn"


def test_read_and_inspect(sample):
    net = qv.read_network(sample)
    assert list(net.nodes.columns) == ["N", "X", "Y", "CONTROL"]
    assert list(net.links.columns)[:3] == ["A", "B", "LENGTH"]
    info = qv.read_info(sample)
    assert (info.node_row_count, info.link_row_count) == (len(net.nodes), len(net.links))
    assert net.header == qv.Header(run_id="DEMO")


def test_edit_and_write_back(sample):
    net = qv.read_network(sample)
    net.links.loc[net.links["TYPE"] == "primary", "SPEED"] = 60.0
    net.write("edited.qvn")
    again = qv.read_network("edited.qvn")
    assert (again.links.loc[again.links["TYPE"] == "primary", "SPEED"] == 60.0).all()
    assert [repr(f) for f in again.link_fields] == [repr(f) for f in net.link_fields]


def test_write_from_any_two_tables(tmp_path):
    qv.write_network(tmp_path / "two.qvn", {"N": [1, 2]}, {"A": [1, 2], "B": [2, 1]})
    assert qv.read_info(tmp_path / "two.qvn").link_row_count == 2


def test_validate(sample):
    assert qv.read_network(sample).validate().empty


def test_diff(sample):
    old = qv.read_network(sample)
    new = qv.read_network(sample)
    new.links.loc[0, "SPEED"] = 99.0
    assert qv.diff(old, new) and not qv.diff(old, qv.read_network(sample))


def test_geodataframe(sample):
    pytest.importorskip("geopandas")
    links = qv.read_network(sample).to_geodataframe(crs="EPSG:27700")
    assert len(links) == len(qv.read_network(sample).links)
    assert links.crs.to_epsg() == 27700


def test_shortest_path(sample):
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    matrix, node_ids = qv.read_network(sample).to_scipy("LENGTH")
    distances = csgraph.dijkstra(matrix, indices=0)
    assert np.isfinite(distances).all() and list(node_ids[:2]) == [1, 2]


def test_networkx(sample):
    pytest.importorskip("networkx")
    graph = qv.read_network(sample).to_networkx(weight="LENGTH")
    assert graph.number_of_edges() == len(qv.read_network(sample).links)


def test_plot(sample):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    ax = qv.read_network(sample).plot("SPEED")
    ax.figure.savefig("speed.png")
    assert Path("speed.png").stat().st_size > 0


def readme_tour() -> str:
    """The README's tour: its python block that begins ``import quorvale as qv``."""
    text = README.read_text(encoding="utf-8")
    tour = re.search(r"```python\n(import quorvale as qv\n.*?)```", text, re.DOTALL)
    assert tour is not None, "the README has no tour"
    return tour.group(1)


def test_readme_tour_runs_as_written(sample):
    """The README's tour, line for line, on the sample network of the README's first command."""
    for module in ("geopandas", "pyogrio", "scipy", "matplotlib"):
        pytest.importorskip(module)
    import matplotlib

    matplotlib.use("Agg")
    code = readme_tour()
    assert len(code.strip().splitlines()) <= 10
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(compile(code, str(README), "exec"), {})  # noqa: S102  (the README is ours)
    for made in ("edited.qvn", "streets.gpkg", "speed.png"):
        assert Path(made).stat().st_size > 0


def test_readme_tour_passes_mypy_strict(tmp_path):
    """A user's ``mypy --strict`` on the tour, with the types of the installed package."""
    pytest.importorskip("mypy")
    (tmp_path / "tour.py").write_text(readme_tour(), encoding="utf-8")
    command = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", "cache", "tour.py"]
    run = subprocess.run(command, cwd=tmp_path, capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
