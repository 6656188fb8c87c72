"""Command line: ``python -m quorvale demo [PATH]`` writes a sample network,
``python -m quorvale info PATH`` describes a network file without reading its rows."""

from __future__ import annotations

import argparse
import sys

import numpy as np

from . import FieldDef, NetworkInfoResult, QuorvaleError, TableSchema
from ._quorvale import _NetworkCore

DEFAULT_DEMO_PATH = "demo.qvn"


def build_demo(path: str, nodes: int = 4000, links: int = 12000, seed: int = 7) -> None:
    """Write a grid-like network with numeric and string attributes on both tables."""
    rng = np.random.default_rng(seed)
    node_ids = np.arange(1, nodes + 1, dtype=np.int32)
    x = rng.uniform(0.0, 10000.0, nodes).round(1)
    y = rng.uniform(0.0, 10000.0, nodes).round(1)
    zone_names = [f"zone {i % 40 + 1}" for i in range(nodes)]

    a = rng.integers(1, nodes + 1, links, dtype=np.int32)
    b = (a % nodes + 1).astype(np.int32)
    length = rng.uniform(0.05, 3.0, links).round(3)
    lanes = rng.integers(1, 4, links).astype(np.float64)
    speed = rng.choice([30.0, 50.0, 70.0, 100.0], links)
    road_class = [("motorway", "primary", "secondary", "local")[i % 4] for i in range(links)]

    speed_table = np.zeros((9, 99))
    speed_table[0, :10] = np.linspace(20.0, 110.0, 10)
    capacity_table = np.zeros((9, 99))
    capacity_table[0, :10] = np.arange(600, 6600, 600)

    _NetworkCore.write_from_parts(
        path,
        node_ids,
        [FieldDef("x", "numeric"), FieldDef("y", "numeric"), ("zone", "string")],
        [x, y, zone_names],
        a,
        b,
        [
            ("length", "numeric"),
            ("lanes", "numeric"),
            ("speed", "numeric"),
            FieldDef("class", "string", 16),
        ],
        [length, lanes, speed, road_class],
        speed_table,
        capacity_table,
        run_id="demo",
        zones=40,
    )


def describe_schema(title: str, schema: TableSchema) -> list[str]:
    lines = [f"{title} ({schema.field_count} attribute fields)"]
    for field in schema.fields():
        size = "" if field.max_size is None else f", max {field.max_size} bytes"
        lines.append(f"  {field.name}: {field.field_type}{size}")
    return lines


def describe(path: str) -> str:
    info = NetworkInfoResult.open(path)
    lines = [
        f"file:       {path}",
        f"banner:     {info.banner}",
        f"run id:     {info.run_id}",
        f"zones:      {info.zones}",
        f"driving:    {'left' if info.left_drive else 'right'}",
        f"node rows:  {info.node_row_count}",
        f"link rows:  {info.link_row_count}",
    ]
    lines += describe_schema("node schema", info.node_schema())
    lines += describe_schema("link schema", info.link_schema())
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quorvale", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    demo = commands.add_parser("demo", help="write a sample network file")
    demo.add_argument("path", nargs="?", default=DEFAULT_DEMO_PATH)
    info = commands.add_parser("info", help="print a network file's header, row counts and schemas")
    info.add_argument("path")
    args = parser.parse_args(argv)
    try:
        if args.command == "demo":
            build_demo(args.path)
            print(f"wrote {args.path}")
        else:
            print(describe(args.path))
    except (QuorvaleError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
