"""A sample network: a town of two-way streets on a grid, with coordinates in metres."""

from __future__ import annotations

import numpy as np
import pandas as pd

from ._header import Header
from ._network import Network

# Street classes: (name, speed in km/h, lanes per direction, capacity per hour and direction).
_CLASSES = (
    ("residential", 30.0, 1.0, 600.0),
    ("secondary", 40.0, 1.0, 1200.0),
    ("primary", 50.0, 2.0, 3200.0),
)


def _ordinal(number: int) -> str:
    suffix = (
        "th" if 10 <= number % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    )
    return f"{number}{suffix}"


def _street_class(index: int) -> int:
    """Every tenth street is primary, every fifth otherwise secondary, the rest residential."""
    return 2 if index % 10 == 0 else 1 if index % 5 == 0 else 0


def demo_network(
    columns: int = 60,
    rows: int = 60,
    *,
    spacing: float = 120.0,
    origin: tuple[float, float] = (530000.0, 180000.0),
    seed: int = 7,
) -> Network[pd.DataFrame]:
    """A sample network: ``columns`` × ``rows`` junctions joined by two-way streets.

    Node fields: ``X`` and ``Y`` (metres, about ``spacing`` apart, a few metres off the
    exact grid) and ``CONTROL`` ("signals" where two main streets cross, else "priority").
    Link fields: ``LENGTH`` (metres, the distance between the two nodes, to a tenth),
    ``SPEED`` (km/h), ``LANES``, ``CAPACITY`` (vehicles per hour), ``STREET`` (its name) and
    ``TYPE`` ("primary", "secondary" or "residential"). Every street runs both ways, so every
    node reaches every other.

    >>> net = demo_network(4, 3)
    >>> len(net.nodes), len(net.links)
    (12, 34)
    >>> net.links.iloc[0].to_dict()  # doctest: +NORMALIZE_WHITESPACE
    {'A': 1, 'B': 2, 'LENGTH': 128.2, 'SPEED': 50.0, 'LANES': 2.0, 'CAPACITY': 3200.0,
     'STREET': '1st Street', 'TYPE': 'primary'}
    """
    if columns < 2 or rows < 2:
        raise ValueError("a demo network needs at least 2 columns and 2 rows")
    rng = np.random.default_rng(seed)
    column_of = np.tile(np.arange(columns), rows)
    row_of = np.repeat(np.arange(rows), columns)
    jitter = rng.uniform(-spacing / 8, spacing / 8, size=(2, columns * rows))
    x = np.round(origin[0] + column_of * spacing + jitter[0], 1)
    y = np.round(origin[1] + row_of * spacing + jitter[1], 1)
    main = (column_of % 5 == 0) & (row_of % 5 == 0)
    nodes = pd.DataFrame(
        {
            "N": np.arange(1, columns * rows + 1, dtype=np.int32),
            "X": x,
            "Y": y,
            "CONTROL": np.where(main, "signals", "priority"),
        }
    )

    ends: list[tuple[int, int, int, str]] = []  # from, to (0-based), class, street name
    for row in range(rows):
        for column in range(columns):
            here = row * columns + column
            if column + 1 < columns:  # eastwards along the street of this row
                ends.append((here, here + 1, _street_class(row), f"{_ordinal(row + 1)} Street"))
            if row + 1 < rows:  # northwards along the avenue of this column
                name = f"{_ordinal(column + 1)} Avenue"
                ends.append((here, here + columns, _street_class(column), name))
    start = np.array([e[0] for e in ends])
    end = np.array([e[1] for e in ends])
    both_a = np.column_stack([start, end]).ravel()  # each street one way, then the other
    both_b = np.column_stack([end, start]).ravel()
    kind = np.repeat([e[2] for e in ends], 2)
    names = np.repeat([e[3] for e in ends], 2)
    length = np.round(np.hypot(x[both_b] - x[both_a], y[both_b] - y[both_a]), 1)
    speed, lanes, capacity = (np.array([c[i] for c in _CLASSES])[kind] for i in (1, 2, 3))
    links = pd.DataFrame(
        {
            "A": (both_a + 1).astype(np.int32),
            "B": (both_b + 1).astype(np.int32),
            "LENGTH": length,
            "SPEED": speed,
            "LANES": lanes,
            "CAPACITY": capacity,
            "STREET": names,
            "TYPE": np.array([c[0] for c in _CLASSES])[kind],
        }
    )

    speed_table = np.zeros((9, 99))
    capacity_table = np.zeros((9, 99))
    speed_table[0, : len(_CLASSES)] = [c[1] for c in _CLASSES]
    capacity_table[0, : len(_CLASSES)] = [c[3] for c in _CLASSES]
    return Network(
        nodes,
        links,
        header=Header(run_id="DEMO"),
        speed_table=speed_table,
        capacity_table=capacity_table,
    )
