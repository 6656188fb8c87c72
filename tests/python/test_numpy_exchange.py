"""Arrays handed to Python: flags, owners and lifetimes, whichever object made them."""

from __future__ import annotations

import gc

import numpy as np
import pytest
from conftest import network
from quorvale._quorvale import NetworkInfoResult, _NetworkCore

# Nodes 1..3 with a numeric field x (5, 7, 0) and a string field s; no links.
DATA = network(
    bytes([0x05, 0x01, 0x05, 0xC2, 0x61, 0x62, 0x02, 0x02, 0x07, 0x01, 0x03]),
    par=b"PAR Zones=0 Nodes=3 Links=0 NodeRecs=3\0",
    nvr=b"NVR 3\0N\0x\0s=8\0",
)


def from_core(get):
    core = _NetworkCore.from_bytes(DATA)
    return get(core), core


def from_snapshot(get):
    snapshot = _NetworkCore.from_bytes(DATA).take_snapshot()
    return get(snapshot), snapshot


def from_info(get):
    info = NetworkInfoResult.from_bytes(DATA)
    return get(info), info


SOURCES = {
    "core node_ids": (from_core, lambda c: c.node_ids(), np.int32, [1, 2, 3]),
    "core link_b": (from_core, lambda c: c.link_b(), np.int32, []),
    "core numeric": (from_core, lambda c: c.node_numeric_column("x"), np.float64, [5, 7, 0]),
    "core speed_table": (from_core, lambda c: c.speed_table(), np.float64, None),
    "snapshot node_ids": (from_snapshot, lambda s: s.node_ids(), np.int32, [1, 2, 3]),
    "snapshot link_a": (from_snapshot, lambda s: s.link_a(), np.int32, []),
    "snapshot numeric": (from_snapshot, lambda s: s.node_columns()[0], np.float64, [5, 7, 0]),
    "snapshot capacity_table": (from_snapshot, lambda s: s.capacity_table(), np.float64, None),
    "info speed_table": (from_info, lambda i: i.speed_table(), np.float64, None),
}


@pytest.mark.parametrize("make, get, dtype, values", SOURCES.values(), ids=SOURCES.keys())
def test_result_arrays_borrow_an_owner_and_outlive_their_source(make, get, dtype, values):
    array, source = make(get)
    assert array.dtype == dtype and array.flags.c_contiguous
    assert array.flags.writeable and not array.flags.owndata
    owner = array.base
    assert owner is not None and not isinstance(owner, np.ndarray)
    assert type(owner).__module__ == "quorvale._quorvale"
    with pytest.raises(TypeError, match="^cannot create "):
        type(owner)()
    if values is None:
        assert array.shape == (9, 99) and array.strides == (99 * 8, 8)
    else:
        assert array.shape == (len(values),) and array.tolist() == values
    view = array[::-1]
    del array, source
    gc.collect()
    view[...] = 1  # the buffer is still there, and writeable through a view
    assert view.all()


def test_snapshot_of_zero_rows_gives_empty_columns():
    data = network(nvr=b"NVR 3\0N\0x\0s=4\0")
    snapshot = _NetworkCore.from_bytes(data).take_snapshot()
    numeric, strings = snapshot.node_columns()
    assert numeric.shape == (0,) and numeric.dtype == np.float64 and numeric.flags.writeable
    assert numeric.sum() == 0.0 and np.concatenate([numeric, [1.0]]).tolist() == [1.0]
    assert strings == []
