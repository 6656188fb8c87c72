"""Scenarios: a diff applied to a base, change sets written and read, and `quorvale apply`."""

from __future__ import annotations

import dataclasses
import doctest
import importlib
import json
import math
import re
import subprocess
import sys
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
import quorvale as qv
from quorvale import Network, apply_changes, diff, read_diff

BACKENDS = ["pandas", "arrow", "polars"]


def as_backend(frame: pd.DataFrame, backend: str) -> Any:
    if backend == "pandas":
        return frame
    table = pa.Table.from_pandas(frame, preserve_index=False)
    if backend == "arrow":
        return table
    polars = pytest.importorskip("polars")
    return polars.from_arrow(table)


def random_pair(seed: int) -> tuple[Network[Any], Network[Any]]:
    """Two versions of a random network: rows removed, added (repeated keys too) and changed,
    columns added and removed, the header and the lookup tables changed."""
    rng = np.random.default_rng(seed)
    n_nodes = int(rng.integers(0, 8))
    nodes = pd.DataFrame(
        {
            "N": rng.integers(1, 6, n_nodes).astype(np.int32),  # repeated node numbers too
            "X": rng.choice([0.0, 1.5, np.nan, 1e300], n_nodes),
            "NAME": pd.Series(rng.choice(["a", "é", "東京", None], n_nodes), dtype=object),
        }
    )
    n_links = int(rng.integers(0, 12))
    links = pd.DataFrame(
        {
            "A": rng.integers(1, 4, n_links).astype(np.int32),
            "B": rng.integers(1, 4, n_links).astype(np.int32),
            "SPEED": rng.choice([30.0, 50.0, np.nan, 0.1 + 0.2], n_links),
            "STREET": pd.Series(rng.choice(["Main", "Side", None], n_links), dtype=object),
            "LANES": rng.integers(1, 3, n_links).astype(np.float64),
        }
    )
    old = Network(nodes, links, qv.Header(zones=3))

    def edit(frame: pd.DataFrame, key: list[str]) -> pd.DataFrame:
        frame = frame.iloc[rng.permutation(len(frame))[: max(0, len(frame) - 2)]]  # some gone
        frame = frame.sort_index(kind="stable").copy()
        extra = frame.iloc[: int(rng.integers(0, 3))].copy()  # repeated keys
        for column in frame.columns:
            if column in key or len(frame) == 0:
                continue
            rows = rng.random(len(frame)) < 0.4
            values = frame[column].to_numpy(copy=True)
            values[rows] = rng.permutation(values)[rows]
            frame[column] = values
        return pd.concat([frame, extra], ignore_index=True)

    new_nodes = edit(nodes, ["N"])
    new_links = edit(links, ["A", "B"]).drop(columns=["LANES"])
    new_links["TOLL"] = rng.choice([0.0, 2.5, np.nan], len(new_links))
    new_nodes["ZONE"] = pd.Series(rng.choice(["in", "out", None], len(new_nodes)), dtype=object)
    new = Network(new_nodes, new_links, qv.Header(zones=4, left_drive=bool(seed % 2)))
    new.speed_table[int(rng.integers(0, 9)), int(rng.integers(0, 99))] = 42.5
    new.capacity_table[0, 0] = np.nan if seed % 3 else 7.0
    return old, new


def in_backend(network: Network[Any], backend: str) -> Network[Any]:
    return Network(
        as_backend(network.nodes, backend),
        as_backend(network.links, backend),
        network.header,
        network.speed_table,
        network.capacity_table,
    )


def missing_as_none(frame: pd.DataFrame) -> pd.DataFrame:
    """Columns of texts (or of mixed values) as objects, a missing value as None."""
    frame = frame.copy()
    for column in frame.columns:
        if not pd.api.types.is_numeric_dtype(frame[column].dtype):
            values = frame[column].astype(object)
            frame[column] = values.where(values.notna(), None)
    return frame


def assert_same_diff(first: qv.NetworkDiff, second: qv.NetworkDiff) -> None:
    """Field by field: the frames (a text column may come back as the text type of pandas),
    the key and the occurrences."""
    for field in dataclasses.fields(first):
        a, b = getattr(first, field.name), getattr(second, field.name)
        if isinstance(a, pd.DataFrame):
            pd.testing.assert_frame_equal(
                missing_as_none(a), missing_as_none(b), check_dtype=False, obj=field.name
            )
            for column in a.columns:
                if pd.api.types.is_numeric_dtype(a[column].dtype):
                    assert a[column].dtype == b[column].dtype, (field.name, column)
        elif field.name == "occurrences":
            assert a.keys() == b.keys()
            for name in a:
                np.testing.assert_array_equal(a[name], b[name], err_msg=name)
        else:
            assert a == b


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("seed", range(8))
def test_a_diff_applied_to_the_old_network_gives_the_new(
    seed: int, backend: str, tmp_path: Path
) -> None:
    old, new = random_pair(seed)
    old = in_backend(old, backend)
    changes = diff(old, new)
    scenario = changes.apply(old)
    assert type(scenario.links) is type(old.links)
    assert type(scenario.nodes) is type(old.nodes)
    assert not diff(scenario, new), diff(scenario, new).summary()
    changes.write(tmp_path / "changes.json")
    assert_same_diff(changes, read_diff(tmp_path / "changes.json"))
    assert not diff(read_diff(tmp_path / "changes.json").apply(old), new)


def test_a_scenario_written_and_read_keeps_its_changes(tmp_path: Path) -> None:
    old, new = random_pair(5)
    for net in (old, new):  # a file holds no missing texts
        net.nodes, net.links = (
            frame.fillna({"NAME": "", "STREET": "", "ZONE": ""}) for frame in (net.nodes, net.links)
        )
    old.write(tmp_path / "old.qvn")
    new.write(tmp_path / "new.qvn")
    base = qv.read_network(tmp_path / "old.qvn")
    changes = diff(base, qv.read_network(tmp_path / "new.qvn"))
    changes.apply(base).write(tmp_path / "scenario.qvn")
    assert not diff(
        qv.read_network(tmp_path / "scenario.qvn"), qv.read_network(tmp_path / "new.qvn")
    )


def base_network() -> Network[pd.DataFrame]:
    return Network(
        {"N": [1, 2, 3], "X": [0.0, 1.0, 2.0]},
        {
            "A": [1, 1, 2, 2],
            "B": [2, 2, 3, 1],
            "SPEED": [50.0, 60.0, 30.0, 50.0],
            "STREET": ["Main", "Main", "Side", "Main"],
        },
        qv.Header(run_id="BASE"),
    )


def project() -> qv.NetworkDiff:
    """Slows the second of the two 1-2 links, removes 2-3, adds 3-1, adds a column TOLL,
    removes X, renames the run and sets a speed-table cell."""
    old = base_network()
    new = base_network()
    new.links.loc[1, "SPEED"] = 40.0
    new.links = pd.concat(
        [
            new.links.drop(index=2),
            pd.DataFrame({"A": [3], "B": [1], "SPEED": [20.0], "STREET": ["New"]}),
        ],
        ignore_index=True,
    )
    new.links["TOLL"] = [1.0, 2.0, 3.0, 4.0]
    new.nodes = new.nodes.drop(columns=["X"])
    new.header = qv.Header(run_id="PLAN")
    new.speed_table[0, 1] = 25.0
    return diff(old, new)


def moved(**edits: Any) -> Network[pd.DataFrame]:
    """The base network after someone else's edit."""
    net = base_network()
    for edit in edits.values():
        edit(net)
    return net


CONFLICTS = [
    pytest.param(
        lambda n: n.links.__setitem__("SPEED", [50.0, 45.0, 30.0, 50.0]),
        "links (A=1, B=2) (row 2 with this key): column 'SPEED' expected 60.0, found 45.0",
        id="changed-value",
    ),
    pytest.param(
        lambda n: setattr(n, "links", n.links.drop(index=1)),
        "links (A=1, B=2) (row 2 with this key): column 'SPEED' expected 60.0, found no such row",
        id="changed-row-gone",
    ),
    pytest.param(
        lambda n: setattr(n, "links", n.links.drop(columns=["SPEED"])),
        "links (A=1, B=2) (row 2 with this key): column 'SPEED' expected 60.0, found no such column",
        id="changed-column-gone",
    ),
    pytest.param(
        lambda n: setattr(n, "links", n.links.drop(index=2)),
        "links (A=2, B=3): the row to remove: expected a row, found none",
        id="removed-row-gone",
    ),
    pytest.param(
        lambda n: setattr(
            n, "links", pd.concat([n.links, n.links.iloc[[0]].assign(A=3, B=1)], ignore_index=True)
        ),
        "links (A=3, B=1): the row to add: expected no row with this key, found one",
        id="added-row-there",
    ),
    pytest.param(
        lambda n: n.links.__setitem__("TOLL", 0.0),
        "links: column 'TOLL' to add: expected no such column, found one",
        id="added-column-there",
    ),
    pytest.param(
        lambda n: setattr(n, "nodes", n.nodes.drop(columns=["X"])),
        "nodes: column 'X' to remove: expected it, found no such column",
        id="removed-column-gone",
    ),
    pytest.param(
        lambda n: setattr(n, "header", qv.Header(run_id="OTHER")),
        "header: field 'run_id' expected 'BASE', found 'OTHER'",
        id="header",
    ),
    pytest.param(
        lambda n: n.speed_table.__setitem__((0, 1), 5.0),
        "speed_table: cell (0, 1) expected 0.0, found 5.0",
        id="lookup-table",
    ),
]


@pytest.mark.parametrize(("edit", "message"), CONFLICTS)
def test_every_conflict_is_named_and_nothing_applied(edit: Any, message: str) -> None:
    base = moved(edit=edit)
    before = (base.nodes.copy(), base.links.copy(), base.header, base.speed_table.copy())
    with pytest.raises(ValueError) as raised:
        project().apply(base)
    assert str(raised.value).startswith(message)  # then any others, after a semicolon
    pd.testing.assert_frame_equal(base.nodes, before[0])
    pd.testing.assert_frame_equal(base.links, before[1])
    assert base.header == before[2]
    np.testing.assert_array_equal(base.speed_table, before[3])


@pytest.mark.parametrize(("edit", "message"), CONFLICTS)
def test_not_strict_skips_the_conflict_and_makes_the_rest(edit: Any, message: str) -> None:
    base = moved(edit=edit)
    with pytest.warns(UserWarning) as caught:
        scenario = project().apply(base, strict=False)
    assert len(caught) == 1
    shown = str(caught[0].message)
    assert re.match(
        r"(1 change conflicts|\d+ changes conflict) with the base and (was|were) skipped: ", shown
    )
    assert shown.split(" skipped: ", 1)[1].startswith(message)
    # What did not conflict was made: the other edits of the project are there.
    done = diff(base, scenario)
    assert len(done.header_changes) + len(done.table_changes) + len(done.links_added) > 0


def test_a_project_applies_to_a_base_that_moved_on() -> None:
    base = moved(
        more=lambda n: setattr(
            n,
            "links",
            pd.concat(
                [
                    n.links.assign(SPEED=n.links["SPEED"].where(n.links["A"] != 2, 35.0)),
                    pd.DataFrame({"A": [1], "B": [3], "SPEED": [70.0], "STREET": ["Ring"]}),
                ],
                ignore_index=True,
            ),
        )
    )
    base.links.loc[2, "SPEED"] = 30.0  # the row the project removes is as it expects
    base.links.loc[3, "SPEED"] = 35.0
    scenario = project().apply(base)
    links = scenario.links
    assert links[["A", "B", "SPEED"]].values.tolist() == [
        [1, 2, 50.0],
        [1, 2, 40.0],
        [2, 1, 35.0],
        [1, 3, 70.0],
        [3, 1, 20.0],
    ]
    # The link the project does not know gets no toll; the others get theirs.
    assert links["TOLL"].tolist()[:3] == [1.0, 2.0, 3.0]
    assert math.isnan(links["TOLL"].iat[3]) and links["TOLL"].iat[4] == 4.0
    assert scenario.header.run_id == "PLAN" and "X" not in scenario.nodes.columns


def test_links_keyed_by_another_column(tmp_path: Path) -> None:
    old = Network({"N": [1, 2]}, {"A": [1, 2], "B": [2, 1], "ID": ["x", "y"], "V": [1.0, 2.0]})
    new = Network({"N": [1, 2]}, {"A": [2, 2], "B": [1, 1], "ID": ["x", "z"], "V": [1.5, 2.0]})
    changes = diff(old, new, key="ID")
    changes.write(tmp_path / "c.json")
    back = read_diff(tmp_path / "c.json")
    assert back.key == ("ID",)
    assert not diff(back.apply(old), new, key="ID")
    assert back.links_changed[["ID", "column", "new"]].values.tolist() == [
        ["x", "A", 2], ["x", "B", 1], ["x", "V", 1.5],
    ]  # fmt: skip


def test_many_conflicts_are_counted_and_the_first_shown() -> None:
    base = base_network()
    base.links["SPEED"] = 1.0
    base.links["TOLL"] = 0.0
    base.header = qv.Header(run_id="OTHER")
    base.speed_table[0, 1] = 1.0
    with pytest.raises(ValueError) as raised:
        project().apply(base)
    assert str(raised.value) == (
        "links: column 'TOLL' to add: expected no such column, found one;"
        " links (A=1, B=2) (row 2 with this key): column 'SPEED' expected 60.0, found 1.0;"
        " header: field 'run_id' expected 'BASE', found 'OTHER' (and 1 more conflict)"
    )


@pytest.mark.parametrize(
    "value",
    [math.nan, 1.7976931348623157e308, 5e-324, -0.0, 0.1 + 0.2, 1e-310, 2.0**53 + 2, math.inf],
)
def test_numbers_read_back_as_the_same_float64(value: float, tmp_path: Path) -> None:
    old = Network({"N": [1]}, {"A": [1], "B": [1], "V": [1.0]})
    new = Network({"N": [1]}, {"A": [1], "B": [1], "V": [value]})
    changes = diff(old, new)
    changes.write(tmp_path / "c.json")
    back = read_diff(tmp_path / "c.json")
    assert_same_diff(changes, back)
    got = back.links_changed["new"].iat[0]
    assert (math.isnan(got) and math.isnan(value)) or (
        got == value and math.copysign(1, got) == math.copysign(1, value)
    )


def test_texts_empty_tables_and_stable_lines(tmp_path: Path) -> None:
    old = Network({"N": []}, {"A": [], "B": []})
    new = Network({"N": [7]}, {"A": [7], "B": [7], "NAME": ["Ærøskøbing 東京 🚲"], "EMPTY": [None]})
    changes = diff(old, new)
    path = tmp_path / "c.json"
    changes.write(path)
    text = path.read_text(encoding="utf-8")
    assert "Ærøskøbing 東京 🚲" in text  # written as it is, not escaped
    assert_same_diff(changes, read_diff(path))
    assert_same_diff(diff(old, old), _written(diff(old, old), tmp_path))
    assert not diff(read_diff(path).apply(old), new)
    # Written twice, the same bytes; each change is one line.
    changes.write(tmp_path / "again.json")
    assert (tmp_path / "again.json").read_bytes() == path.read_bytes()
    lines = text.splitlines()
    assert any(line.strip().startswith('{"key": [7], "occurrence": 0, "row": 0') for line in lines)


def _written(changes: qv.NetworkDiff, folder: Path) -> qv.NetworkDiff:
    changes.write(folder / "w.json")
    return read_diff(folder / "w.json")


def test_changes_are_sorted_by_key_in_the_file(tmp_path: Path) -> None:
    old = Network({"N": [3, 1, 2]}, {"A": [], "B": []})
    new = Network({"N": [3, 1, 2], "Z": [30.0, 10.0, 20.0]}, {"A": [], "B": []})
    new.nodes = new.nodes.iloc[::-1].reset_index(drop=True)
    path = tmp_path / "c.json"
    diff(old, new).write(path)
    keys = [
        json.loads(line.rstrip(","))["key"]
        for line in path.read_text().splitlines()
        if line.strip().startswith('{"key"')
    ]
    assert keys == [[1], [2], [3]]


def good_document(tmp_path: Path) -> dict[str, Any]:
    path = tmp_path / "good.json"
    project().write(path)
    return json.loads(path.read_text())


@pytest.mark.parametrize(
    ("edit", "message"),
    [
        (
            lambda d: d.__setitem__("version", 2),
            "version: change sets of version 2 are newer than this quorvale reads (up to 1); upgrade",
        ),
        (
            lambda d: d.__setitem__("version", "1"),
            'version: expected a whole number, found "1"',
        ),
        (lambda d: d.pop("format"), "the top: not a change set"),
        (lambda d: d.pop("links"), "the top: 'links' is missing"),
        (
            lambda d: d["links"]["changed"][0].__setitem__("old_row", -1),
            "links.changed[0].old_row: expected a row position of 0 or more",
        ),
        (
            lambda d: d["links"]["changed"][0].__setitem__("column", "NOPE"),
            "links.changed[0].column: 'NOPE' is not a column of both tables",
        ),
        (
            lambda d: d["links"]["changed"][0].__setitem__("new", "fast"),
            'links.changed[0].new: expected a number or null, found "fast"',
        ),
        (
            lambda d: d["links"]["changed"][0].__setitem__("key", [1]),
            "links.changed[0].key: expected 2 values (A, B), found 1",
        ),
        (
            lambda d: d["links"]["added"][0]["values"].pop("STREET"),
            "links.added[0].values: the column 'STREET' is missing",
        ),
        (
            lambda d: d["links"]["added"][0]["values"].__setitem__("STREET", 5),
            "links.added[0].values.STREET: expected a text or null, found 5",
        ),
        (
            lambda d: d["links"]["old_columns"].__setitem__("SPEED", "decimal"),
            "links.old_columns.SPEED: expected a type",
        ),
        (
            lambda d: d["header"][0].__setitem__("field", "colour"),
            "header[0].field: expected one of banner, run_id, zones, left_drive",
        ),
        (
            lambda d: d["lookup_tables"].append(7),
            "lookup_tables[1]: expected an object, found 7",
        ),
    ],
)
def test_malformed_change_sets_name_the_file_and_the_place(
    edit: Any, message: str, tmp_path: Path
) -> None:
    document = good_document(tmp_path)
    edit(document)
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(document))
    with pytest.raises(ValueError) as raised:
        read_diff(path)
    assert str(raised.value).startswith(f"{path}: {message}")


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (b'{"format": "quorvale change set",\n  "version": 1,,}', "line 2, column 16: not JSON"),
        (b"\xff\xfe", "byte 0: not UTF-8 text"),
        (b"[]", "the top: not a change set"),
    ],
)
def test_what_is_no_change_set_is_refused(content: bytes, message: str, tmp_path: Path) -> None:
    path = tmp_path / "bad.json"
    path.write_bytes(content)
    with pytest.raises(ValueError, match="^" + str(path).replace("\\", "\\\\") + ": " + message):
        read_diff(path)


def test_apply_changes_in_order_naming_the_change_set(tmp_path: Path) -> None:
    base = base_network()
    first, second = base_network(), base_network()
    first.links["SPEED"] = 20.0
    second.nodes["X"] = -1.0
    diff(base, first).write(tmp_path / "slow.json")
    scenario = apply_changes(base, [tmp_path / "slow.json", diff(base, second)])
    assert scenario.links["SPEED"].tolist() == [20.0] * 4
    assert scenario.nodes["X"].tolist() == [-1.0] * 3
    assert apply_changes(base, []).links.equals(base.links)
    with pytest.raises(ValueError, match=r"^change set 2: links \(A=1, B=2\): column 'SPEED'"):
        apply_changes(base, [diff(base, first), diff(base, first)])
    with pytest.raises(ValueError, match=f"^{tmp_path / 'slow.json'}: links"):
        apply_changes(scenario, [str(tmp_path / "slow.json")])
    with pytest.raises(TypeError, match="a change set is a path or a NetworkDiff, not int"):
        apply_changes(base, [3])


def run(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quorvale", *args],
        check=False,
        cwd=cwd,
        capture_output=True,
        text=True,
    )


def test_the_command_line_builds_scenarios(tmp_path: Path) -> None:
    base = base_network()
    plan = base_network()
    plan.links["SPEED"] = 20.0
    other = base_network()
    other.links.loc[0, "SPEED"] = 10.0
    for name, net in (("base", base), ("plan", plan), ("other", other)):
        net.write(tmp_path / f"{name}.qvn")

    made = run("diff", "base.qvn", "plan.qvn", "--output", "slow.json", cwd=tmp_path)
    assert made.returncode == 1 and made.stdout.startswith("links: 0 added, 0 removed, 4 changed")
    assert (
        run("diff", "base.qvn", "base.qvn", "--output", "none.json", cwd=tmp_path).returncode == 0
    )

    done = run("apply", "base.qvn", "slow.json", "none.json", "out.qvn", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert not diff(qv.read_network(tmp_path / "out.qvn"), qv.read_network(tmp_path / "plan.qvn"))

    conflict = run("apply", "other.qvn", "none.json", "slow.json", "bad.qvn", cwd=tmp_path)
    assert conflict.returncode == 2
    assert conflict.stderr == (
        "quorvale apply: slow.json: links (A=1, B=2): column 'SPEED' expected 50.0, found 10.0\n"
    )
    assert not (tmp_path / "bad.qvn").exists()

    forced = run("apply", "other.qvn", "slow.json", "forced.qvn", "--force", cwd=tmp_path)
    assert forced.returncode == 0
    assert forced.stderr.startswith("quorvale apply: slow.json: 1 change conflicts with the base")
    assert qv.read_network(tmp_path / "forced.qvn").links["SPEED"].tolist() == [
        10.0,
        20.0,
        20.0,
        20.0,
    ]

    (tmp_path / "broken.json").write_text("{")
    for args, line in [
        (("base.qvn", "broken.json", "x.qvn"), "quorvale apply: broken.json: line 1, column 2"),
        (("base.qvn", "missing.json", "x.qvn"), "quorvale apply: missing.json: No such file"),
        (("base.qvn", "slow.json", "x.csv"), "quorvale apply: x.csv: a scenario is written as"),
    ]:
        failed = run("apply", *args, cwd=tmp_path)
        assert failed.returncode == 2 and failed.stderr.startswith(line), failed.stderr
        assert not (tmp_path / "x.qvn").exists()


@pytest.mark.parametrize("name", ["quorvale._apply", "quorvale._changeset"])
def test_docstring_examples(name: str) -> None:
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0
