"""A user's script: mypy --strict must pass on it with the installed package's types."""

from __future__ import annotations

import dataclasses
from typing import assert_type

import geopandas
import networkx
import numpy as np
import numpy.typing as npt
import pandas as pd
import polars as pl
import pyarrow as pa
import quorvale as qv
import quorvale.dask as qd
import scipy.sparse
from matplotlib.axes import Axes
from matplotlib.figure import Figure


def main(path: str) -> None:
    net = qv.read_network(path, link_columns=["SPEED", "LENGTH"])
    links: pd.DataFrame = net.links  # the pandas backend gives pandas frames
    links["MINUTES"] = links["LENGTH"] / 1000 / links["SPEED"] * 60
    net.header = dataclasses.replace(net.header, run_id="with times")
    speeds: np.ndarray = net.speed_table
    print(speeds.shape, [field.name for field in net.link_fields])
    findings: pd.DataFrame = net.validate()
    if not findings.empty:
        print(findings.to_string())
    net.write("with-times.qvn", atomic=True)
    data: bytes = net.to_bytes()
    info: qv.NetworkInfo = qv.read_info(data)
    print(info.link_row_count, [field.name for field in info.link_fields], info.header.run_id)
    tables: tuple[np.ndarray, np.ndarray] = (info.speed_table, info.capacity_table)
    native: qv.NetworkInfoResult = info.native
    print(tables[0].shape, native.link_schema().field_names())
    arrow = qv.read_network(data, backend="arrow", threads=2)
    assert_type(arrow, qv.Network[pa.Table])  # pyarrow ships no types: Network[Any] then
    print(arrow.nodes.num_rows)
    frames = qv.read_network(data, backend="polars")
    assert_type(frames, qv.Network[pl.DataFrame])
    print(frames.links.height)
    # The extras' own types where their stubs are installed (types-geopandas, types-networkx,
    # scipy-stubs); Any where not.
    assert_type(net.to_geodataframe(crs="EPSG:27700"), geopandas.GeoDataFrame)
    assert_type(net.to_networkx(weight="LENGTH"), networkx.MultiDiGraph[int])
    matrix, node_ids = net.to_scipy("LENGTH")
    assert_type(matrix, scipy.sparse.csr_matrix[np.float64])
    assert_type(node_ids, npt.NDArray[np.int64])
    figure: Figure = net.plot("SPEED").figure
    figure.savefig("speed.png")
    given: Axes = figure.axes[0]
    assert_type(net.plot(ax=given), Axes)
    qv.write_network(
        "pair.qvn",
        {"N": [1, 2]},
        {"A": [1, 2], "B": [2, 1]},
        header=qv.Header(run_id="pair", zones=2),
        speed_table=np.zeros((9, 99)),
    )
    difference = qv.diff(qv.read_network("pair.qvn"), net)
    print(difference.summary(), bool(difference))
    try:
        qv.read_network(path, node_columns=["NO_SUCH"])
    except qv.QuorvaleValidationError as error:
        print(error.kind, error.offset)
    demo: qv.Network[pd.DataFrame] = qv.demo_network(4, 4)
    print(len(demo.nodes))
    many = qd.read_links(["sample.qvn", "pair.qvn"], columns=["SPEED"], path_column="run")
    volumes: pd.Series = many.groupby("run", observed=True).SPEED.mean().compute()
    heads = qd.read_info("*.qvn")  # a Dask DataFrame (whose compute() dask leaves untyped)
    print(volumes, heads.npartitions, qd.read_nodes(".", pattern="p*.qvn").columns)


if __name__ == "__main__":
    main("sample.qvn")
