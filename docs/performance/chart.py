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
fig, axes = plt.subplots(
    1, 3, figsize=(11, 3.4), gridspec_kw={"width_ratios": [5, 3.4, 2.2]}, layout="constrained"
)
for ax, task in zip(axes[:2], ("read", "write")):
    chosen = [row for row in rows if row["task"] == task]
    labels = [row["label"] for row in chosen][::-1]
    values = [row[figures["statistic"]] * 1e3 for row in chosen][::-1]
    colours = ["tab:blue" if label.startswith("quorvale") else "tab:grey" for label in labels]
    bars = ax.barh(labels, values, color=colours)
    ax.bar_label(bars, labels=[f"{value:,.0f} ms" for value in values], padding=3, fontsize=8)
    ax.set_title(f"full {task}")
    ax.set_xlabel("milliseconds (less is better)")
    ax.set_xlim(0, max(values, default=1) * 1.3)
    ax.tick_params(axis="y", labelsize=8)
memory = figures["memory"]
names = ["decoded\ncolumns", "peak of\nthe read"]
sizes = [memory["decoded_columns_mb"], memory["peak_mb"] - memory["before_read_mb"]]
bars = axes[2].bar(names, sizes, color=["tab:grey", "tab:blue"])
axes[2].bar_label(bars, labels=[f"{size:,.0f} MB" for size in sizes], fontsize=8)
axes[2].set_title("memory of a full read")
axes[2].set_ylim(0, max(sizes) * 1.25)
axes[2].tick_params(axis="x", labelsize=8)
fig.suptitle(
    f"{figures['network']} (file {figures['file_mb']} MB, Parquet {figures['parquet_mb']} MB);"
    f" {figures['statistic']} of {figures['repeat']} runs, {figures['measured']},"
    f" {figures['machine']}",
    fontsize=8,
)
