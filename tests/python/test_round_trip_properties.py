"""Whole networks written from parts and read back, for arbitrary values: every value returns
unchanged except for exactly the changes the encodings make."""

from __future__ import annotations

import math

import numpy as np
from conftest import zero_table
from hypothesis import given, settings
from hypothesis import strategies as st
from quorvale._quorvale import _NetworkCore


def expected_number(x: float) -> float:
    """What a written number reads back as."""
    if x == 0:
        return 0.0  # negative zero is written as 0
    if not math.isfinite(x) or (x == int(x) and abs(x) < 134217728):
        return x
    if x > 0:
        # Positive values within 1e-9 of a tenth .. ten-thousandth are stored as that decimal.
        for scale in (10.0, 100.0, 1000.0, 10000.0):
            y = x * scale
            if not math.isfinite(y):
                break
            r = math.floor(y + 0.5)
            if abs(y - r) < 1e-9 and r < 2**32:
                return r / scale
    return x


def expected_text(text: str) -> str:
    return text.rstrip(" \0")


ids = st.integers(min_value=1, max_value=2**31 - 1)
numbers = (
    st.floats(allow_nan=True, allow_infinity=True)
    | st.integers(-(2**40), 2**40).map(float)
    | st.decimals(min_value=0, max_value=10**6, places=4, allow_nan=False).map(float)
)
texts = st.text(st.characters(codec="utf-8"), max_size=20) | st.sampled_from(
    ["", " ", "a  ", "\0b\0"]
)


@st.composite
def tables(draw):
    rows = draw(st.integers(0, 12))
    kinds = draw(st.lists(st.sampled_from(["numeric", "string"]), max_size=4))
    columns = []
    for kind in kinds:
        if kind == "numeric":
            columns.append(
                np.array(draw(st.lists(numbers, min_size=rows, max_size=rows)), dtype=np.float64)
            )
        else:
            columns.append(draw(st.lists(texts, min_size=rows, max_size=rows)))
    fields = [(f"f{i}", kind) for i, kind in enumerate(kinds)]
    return rows, fields, columns


@settings(max_examples=300, deadline=None, derandomize=True)
@given(nodes=tables(), links=tables(), node_id=ids, data=st.data())
def test_values_read_back_as_the_encodings_say(nodes, links, node_id, data):
    node_rows, node_fields, node_columns = nodes
    link_rows, link_fields, link_columns = links
    node_ids = np.array(
        data.draw(st.lists(ids, min_size=node_rows, max_size=node_rows)), dtype=np.int32
    )
    a = np.array(data.draw(st.lists(ids, min_size=link_rows, max_size=link_rows)), dtype=np.int32)
    b = np.full(link_rows, node_id, dtype=np.int32)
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
    core = _NetworkCore.from_bytes(written)
    assert core.node_ids().tolist() == node_ids.tolist()
    assert core.link_a().tolist() == a.tolist() and core.link_b().tolist() == b.tolist()
    for side, fields, columns in (
        ("node", node_fields, node_columns),
        ("link", link_fields, link_columns),
    ):
        for (name, kind), column in zip(fields, columns):
            if kind == "numeric":
                got = getattr(core, f"{side}_numeric_column")(name)
                want = np.array([expected_number(float(x)) for x in column])
                assert np.array_equal(got, want, equal_nan=True), name
                assert not np.signbit(got[got == 0]).any()
            else:
                got = getattr(core, f"{side}_string_column")(name)
                assert got == [expected_text(t) for t in column], name
    # What was read writes itself again byte for byte.
    assert _NetworkCore.from_bytes(core.to_bytes()).to_bytes() == core.to_bytes()
