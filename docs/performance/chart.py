"""The chart of the performance page, drawn from figures.json, which bench/bench_formats.py writes."""

import json
import os
import sys

import matplotlib.pyplot as plt

# Run as a script, or by the documentation's plot directive, which names the script in argv.
HERE = os.path.dirname(os.path.abspath(globals().get("__file__", sys.argv[0])))
with open(os.path.join(HERE, "figures.json"), encoding="utf-8") as source:
    figures = json.load(source)

rows = figures["seconds"]
reads = [row for row in rows if row["task"] == "read"]
writes = [row for row in rows if row["task"] == "write"]
fig, axes = plt.subplots(
    3,
    1,
    figsize=(8, 6.8),
    gridspec_kw={"height_ratios": [max(len(reads), 1), max(len(writes), 1), 2]},
    layout="constrained",
)


def bars(ax, labels, values, unit, title):
    colours = [
        "tab:blue" if label.startswith(("quorvale", "peak")) else "tab:grey" for label in labels
    ]
    drawn = ax.barh(labels[::-1], values[::-1], color=colours[::-1])
    ax.bar_label(drawn, labels=[f"{value:,.0f} {unit}" for value in values[::-1]], padding=3)
    ax.set_xlim(0, max(values, default=1) * 1.2)
    ax.set_title(title, loc="left", fontsize=10)


for ax, chosen, task in ((axes[0], reads, "read"), (axes[1], writes, "write")):
    bars(
        ax,
        [row["label"] for row in chosen],
        [row[figures["statistic"]] * 1e3 for row in chosen],
        "ms",
        f"full {task}, milliseconds (less is better)",
    )
memory = figures["memory"]
bars(
    axes[2],
    ["decoded columns", "peak growth of a full read"],
    [memory["decoded_columns_mb"], memory["peak_mb"] - memory["before_read_mb"]],
    "MB",
    "memory, MB",
)
fig.suptitle(
    f"{figures['network']}; file {figures['file_mb']} MB, Parquet {figures['parquet_mb']} MB\n"
    f"{figures['statistic']} of {figures['repeat']} runs, {figures['measured']},"
    f" {figures['machine']}" + (f"\n{figures['note']}" if figures.get("note") else ""),
    fontsize=8,
)
