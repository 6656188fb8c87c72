"""The package documents itself: docstring examples run, help() lists the API, the demo is real."""

from __future__ import annotations

import doctest
import importlib
import pydoc
import re
from pathlib import Path

import numpy as np
import pytest
import quorvale as qv

MODULES = [
    "quorvale",
    "quorvale._header",
    "quorvale._network",
    "quorvale._io",
    "quorvale._info",
    "quorvale._demo",
    "quorvale._optional",
    "quorvale._errors",
    "quorvale._framing",
    "quorvale.cli",
    "quorvale.convert",
    "quorvale._frames",
    "quorvale._analysis",
    "quorvale._values",
    "quorvale.gmns",
    "quorvale._stream",
]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    module = importlib.import_module(name)
    result = doctest.testmod(module, extraglobs=vars(qv), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0


def test_help_lists_the_public_api():
    text = pydoc.render_doc(qv, renderer=pydoc.plaintext)
    for name in qv.__all__:
        assert name in text
    for name in ("read_network", "read_info", "write_network", "Network", "Header"):
        assert getattr(qv, name).__doc__.strip()


@pytest.mark.parametrize("function", [qv.write_network, qv.Network.write, qv.Network.to_bytes])
def test_write_docstrings_say_what_writing_changes(function):
    doc = " ".join(function.__doc__.split())
    for words in ("0.30000000000000004 reads back as 0.3", "trailing blanks and NUL", "max_size"):
        assert words in doc


def test_the_demo_is_a_grid_of_two_way_streets():
    net = qv.demo_network()
    nodes, links = net.nodes.set_index("N"), net.links
    assert (len(nodes), len(links)) == (3600, 14160)
    dx = nodes.loc[links["B"], "X"].to_numpy() - nodes.loc[links["A"], "X"].to_numpy()
    dy = nodes.loc[links["B"], "Y"].to_numpy() - nodes.loc[links["A"], "Y"].to_numpy()
    np.testing.assert_allclose(links["LENGTH"], np.hypot(dx, dy), atol=0.05)
    assert 80 < links["LENGTH"].min() and links["LENGTH"].max() < 160  # metres, 120 apart
    pairs = set(zip(links["A"], links["B"]))
    assert all((b, a) in pairs for a, b in pairs)  # every street both ways
    assert net.validate().empty
    strings = [f.name for f in net.link_fields + net.node_fields if f.field_type == "string"]
    assert strings == ["STREET", "TYPE", "CONTROL"]
    csgraph = pytest.importorskip("scipy.sparse.csgraph")
    matrix, _ = net.to_scipy("LENGTH")
    count, _ = csgraph.connected_components(matrix, directed=True, connection="strong")
    assert count == 1


def test_the_sites_code_blocks_wrap_rather_than_hide_the_end_of_long_lines():
    """At 1280 px the guide's column is narrower than its longest code lines (100 columns)."""
    docs = Path(__file__).resolve().parents[2] / "docs"
    assert '"quorvale.css"' in (docs / "conf.py").read_text(encoding="utf-8")
    css = re.sub(r"/\*.*?\*/", "", (docs / "_static" / "quorvale.css").read_text(), flags=re.DOTALL)
    rules = {
        selector.strip(): body
        for selectors, body in re.findall(r"([^{}]+)\{([^}]*)\}", css)
        for selector in selectors.split(",")
    }
    for selector in ("div.highlight pre", "pre.literal-block"):
        assert re.search(r"white-space:\s*pre-wrap", rules.get(selector, "")), selector
