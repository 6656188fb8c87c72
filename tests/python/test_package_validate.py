"""Network.validate: the four topology rules, one finding per offending row."""

from __future__ import annotations

import pytest
import quorvale as qv

CASES = [
    # nodes, links (A, B pairs), findings as (table, row, rule)
    ([1, 2, 3], [(1, 2), (2, 3)], []),
    ([1, 2, 2, 3, 2], [], [("nodes", 2, "duplicate_node"), ("nodes", 4, "duplicate_node")]),
    (
        [1, 2],
        [(1, 9), (8, 2), (7, 6)],
        [
            ("links", 0, "missing_node"),
            ("links", 1, "missing_node"),
            ("links", 2, "missing_node"),
            ("links", 2, "missing_node"),
        ],
    ),
    ([1, 2], [(1, 1), (2, 1)], [("links", 0, "self_loop")]),
    (
        [1, 2],
        [(1, 2), (2, 1), (1, 2), (1, 2)],
        [
            ("links", 2, "repeated_link"),
            ("links", 3, "repeated_link"),
        ],
    ),
    (
        [5, 5],
        [(5, 5), (5, 5), (5, 6)],
        [
            ("nodes", 1, "duplicate_node"),
            ("links", 0, "self_loop"),
            ("links", 1, "self_loop"),
            ("links", 1, "repeated_link"),
            ("links", 2, "missing_node"),
        ],
    ),
    ([], [], []),
]


@pytest.mark.parametrize(("nodes", "pairs", "expected"), CASES)
def test_rules(nodes, pairs, expected):
    links = {"A": [a for a, _ in pairs], "B": [b for _, b in pairs]}
    findings = qv.Network({"N": nodes}, links).validate()
    assert list(findings.columns) == ["table", "row", "rule", "message"]
    assert list(findings[["table", "row", "rule"]].itertuples(index=False, name=None)) == expected


def test_messages_name_the_values_and_the_first_row():
    net = qv.Network({"N": [4, 4]}, {"A": [4, 4, 4], "B": [9, 4, 9]})
    assert net.validate()["message"].tolist() == [
        "node 4 is already in row 0",
        "B 9 is not a node",
        "link 4-4 starts and ends at node 4",
        "B 9 is not a node",
        "link 4-9 is already in row 0",
    ]


@pytest.mark.parametrize("backend", ["arrow", "polars"])
def test_every_backend(backend):
    if backend == "polars":
        pytest.importorskip("polars")
    data = qv.Network({"N": [1, 1]}, {"A": [1], "B": [2]}).to_bytes()
    findings = qv.read_network(data, backend=backend).validate()
    assert findings["rule"].tolist() == ["duplicate_node", "missing_node"]


def test_writing_does_not_depend_on_it():
    net = qv.Network({"N": [1, 1]}, {"A": [1, 1], "B": [1, 7]})
    again = qv.read_network(net.to_bytes())
    assert len(again.validate()) == len(net.validate()) == 3
