"""Every table file that convert writes replaces the old one in one step: a failure or an
interrupt while writing leaves the old file as it was and nothing beside it."""

from __future__ import annotations

import importlib
import os

import pytest
import quorvale as qv
from quorvale import convert

pytest.importorskip("geopandas")


def half_then(error, real):
    """A library writer that writes half a file where it is told to, then fails (and writes
    buffers in memory as it would)."""

    def write(data, where, *args, **kwargs):
        if not isinstance(where, (str, os.PathLike)):
            return real(data, where, *args, **kwargs)
        with open(where, "wb") as stream:
            stream.write(b"half a file")
        raise error

    return write


def half_a_layer_then(error, real=None):
    def to_file(frame, where, *args, **kwargs):
        with open(where, "ab") as stream:
            stream.write(b"half a layer")
        raise error

    return to_file


# (suffix, the library function that writes it, its stand-in)
WRITERS = [
    (".parquet", "pyarrow.parquet.write_table", half_then),
    (".csv", "pyarrow.csv.write_csv", half_then),
    (".geoparquet", "pyarrow.parquet.write_table", half_then),
    (".gpkg", "geopandas.GeoDataFrame.to_file", half_a_layer_then),
]


@pytest.mark.filterwarnings("ignore:a CSV file keeps the values only")
@pytest.mark.parametrize("error", [OSError(28, "No space left on device"), KeyboardInterrupt()])
@pytest.mark.parametrize(("suffix", "writer", "stand_in"), WRITERS)
def test_a_failed_write_keeps_the_old_file_and_leaves_nothing(
    tmp_path, monkeypatch, suffix, writer, stand_in, error
):
    path = tmp_path / f"links{suffix}"
    net = qv.demo_network(3, 3)
    convert.write_table(net, str(path), "links")
    before = path.read_bytes()
    module, name = writer.rsplit(".", 1)
    real = getattr(importlib.import_module(module), name) if module.startswith("pyarrow") else None
    monkeypatch.setattr(writer, stand_in(error, real))
    with pytest.raises(type(error)):
        convert.write_table(qv.demo_network(4, 4), str(path), "links")
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


def test_a_layer_written_into_a_geopackage_keeps_the_file_whole_until_it_is_complete(
    tmp_path, monkeypatch
):
    pyogrio = pytest.importorskip("pyogrio")
    path = tmp_path / "network.gpkg"
    net = qv.demo_network(3, 3)
    convert.write_table(net, str(path), "nodes")
    monkeypatch.setattr("geopandas.GeoDataFrame.to_file", half_a_layer_then(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        convert.write_table(net, str(path), "links")
    monkeypatch.undo()
    assert sorted(pyogrio.list_layers(path)[:, 0]) == ["nodes"]
    convert.write_table(net, str(path), "links")
    assert sorted(pyogrio.list_layers(path)[:, 0]) == ["links", "nodes"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["network.gpkg"]
