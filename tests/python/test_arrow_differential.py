"""Random networks, whole and damaged, through both modules: quorvale._arrow.read gives the values
_quorvale gives, or the same error (class, kind, offset and message), on one thread and on two."""

from __future__ import annotations

import numpy as np
import pyarrow as pa
from conftest import assert_follows_kind_table, zero_table
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from quorvale import _arrow
from quorvale._quorvale import QuorvaleError, _NetworkCore

numbers = (
    st.floats(allow_nan=True, allow_infinity=True)
    | st.integers(-(2**31), 2**31).map(float)
    | st.decimals(min_value=0, max_value=10**5, places=3, allow_nan=False).map(float)
)
texts = st.text(st.characters(codec="utf-8"), max_size=70) | st.sampled_from(
    ["", " ", "a  ", "\0b\0"]
)


@st.composite
def table_rows(draw, structural: int):
    """A few distinct rows of a table, repeated into enough rows for several decoding blocks."""
    kinds = draw(st.lists(st.sampled_from(["numeric", "string"]), max_size=3))
    distinct = draw(st.integers(1, 6))
    repeat = draw(st.sampled_from([1, 2, 5000]))
    ids = [
        draw(st.lists(st.integers(1, 2**31 - 1), min_size=distinct, max_size=distinct))
        for _ in range(structural)
    ]
    columns = []
    for kind in kinds:
        values = draw(
            st.lists(numbers if kind == "numeric" else texts, min_size=distinct, max_size=distinct)
        )
        columns.append(
            np.tile(np.array(values, dtype=np.float64), repeat)
            if kind == "numeric"
            else values * repeat
        )
    fields = [(f"f{i}", kind) for i, kind in enumerate(kinds)]
    return [np.tile(np.array(c, dtype=np.int32), repeat) for c in ids], fields, columns


@st.composite
def damage(draw, size: int):
    """Up to three changes at random places: a byte set, a cut, bytes put in."""
    changes = []
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(st.sampled_from(["set", "cut", "insert"]))
        # Half the damage lands in the row data, which fills all but the first few hundred bytes.
        last = max(size - 1, 0)
        at = draw(st.integers(0, last) | st.integers(min(300, last), last))
        changes.append((kind, at, draw(st.binary(min_size=1, max_size=3))))
    return changes


def damaged(data: bytes, changes) -> bytes:
    out = bytearray(data)
    for kind, at, piece in changes:
        at = min(at, len(out))
        if kind == "set" and at < len(out):
            out[at] = piece[0]
        elif kind == "cut":
            del out[at:]
        elif kind == "insert":
            out[at:at] = piece
    return bytes(out)


def core_outcome(call):
    try:
        snapshot = call().take_snapshot()
    except QuorvaleError as e:
        assert_follows_kind_table(e)
        return ("error", type(e), e.kind, e.offset, str(e))
    nodes = [snapshot.node_ids()]
    links = [snapshot.link_a(), snapshot.link_b()]
    nodes += snapshot.node_columns()
    links += snapshot.link_columns()
    return (
        "network",
        snapshot.banner,
        snapshot.run_id,
        snapshot.zones,
        snapshot.left_drive,
        snapshot.speed_table().tobytes(),
        snapshot.capacity_table().tobytes(),
        [repr(f) for f in snapshot.node_fields()],
        [repr(f) for f in snapshot.link_fields()],
        [comparable(c) for c in nodes],
        [comparable(c) for c in links],
    )


def arrow_outcome(call):
    try:
        result = call()
    except QuorvaleError as e:
        assert_follows_kind_table(e)
        return ("error", type(e), e.kind, e.offset, str(e))
    nodes, links = pa.table(result.nodes), pa.table(result.links)
    nodes.validate(full=True)
    links.validate(full=True)
    return (
        "network",
        result.banner,
        result.run_id,
        result.zones,
        result.left_drive,
        result.speed_table.tobytes(),
        result.capacity_table.tobytes(),
        [repr(f) for f in result.node_fields],
        [repr(f) for f in result.link_fields],
        [comparable(c) for c in nodes.columns],
        [comparable(c) for c in links.columns],
    )


def comparable(column):
    """Numbers by their bits (NaN payloads and signed zeros count), texts as they are."""
    if isinstance(column, list):
        return column
    if isinstance(column, pa.ChunkedArray):
        if pa.types.is_large_string(column.type):
            return column.to_pylist()
        column = column.to_numpy()
    return column.astype(column.dtype.newbyteorder("=")).tobytes()


@settings(
    max_examples=150,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(nodes=table_rows(1), links=table_rows(2), data=st.data())
def test_both_modules_agree_on_random_and_damaged_networks(nodes, links, data):
    (node_ids,), node_fields, node_columns = nodes
    (a, b), link_fields, link_columns = links
    written = _NetworkCore.to_bytes_from_parts(
        node_ids,
        node_fields,
        node_columns,
        a,
        b,
        link_fields,
        link_columns,
        zero_table(),
        zero_table(),
    )
    source = damaged(written, data.draw(damage(len(written))))
    expected = core_outcome(lambda: _NetworkCore.from_bytes(source))
    for threads in (1, 2):
        assert (
            arrow_outcome(lambda threads=threads: _arrow.read(source, threads=threads)) == expected
        )

    # The same with a selection of fields, which skips the others.
    node_names = data.draw(st.lists(st.sampled_from(["f0", "f1", "f2", "absent"]), max_size=2))
    link_names = data.draw(st.lists(st.sampled_from(["f0", "f1", "f3"]), max_size=2))
    expected = core_outcome(lambda: _NetworkCore.from_bytes_fields(source, node_names, link_names))
    for threads in (1, 2):
        assert (
            arrow_outcome(
                lambda threads=threads: _arrow.read(source, node_names, link_names, threads=threads)
            )
            == expected
        )
