"""
Shortest and quickest paths on the map
======================================

The shortest path between two corners of the demo town by length, and the quickest by travel
time, computed with SciPy on the matrix that :meth:`quorvale.Network.to_scipy` gives, and drawn
on the map.
"""

from itertools import pairwise

import matplotlib.pyplot as plt
import quorvale as qv
from scipy.sparse.csgraph import dijkstra

net = qv.demo_network(24, 16)
net.links["TIME"] = net.links["LENGTH"] / net.links["SPEED"] * 3.6  # seconds

# %%
# One path per weight: Dijkstra from the origin, then the predecessors walked back from the
# destination. ``node_ids`` maps the matrix rows back to node numbers.
origin, destination = 1, 24 * 16


def path(weight):
    matrix, node_ids = net.to_scipy(weight)
    row_of = {node: row for row, node in enumerate(node_ids)}
    cost, previous = dijkstra(matrix, indices=row_of[origin], return_predecessors=True)
    rows = [row_of[destination]]
    while previous[rows[-1]] >= 0:
        rows.append(previous[rows[-1]])
    nodes = node_ids[rows[::-1]]
    pairs = set(pairwise(nodes))
    on_path = [(a, b) in pairs for a, b in zip(net.links["A"], net.links["B"])]
    return net.links[on_path], cost[row_of[destination]]


shortest, metres = path("LENGTH")
quickest, seconds = path("TIME")
print(f"shortest: {metres:.0f} m, {shortest['TIME'].sum() / 60:.1f} min")
print(f"quickest: {quickest['LENGTH'].sum():.0f} m, {seconds / 60:.1f} min")

# %%
# The quickest path keeps to the primary streets (50 km/h), every tenth street of the grid.
fig, ax = plt.subplots(figsize=(8, 5.6))
net.plot(ax=ax).collections[-1].set(color="lightgrey", linewidth=0.6)
for links, colour, label in (
    (shortest, "tab:red", "shortest"),
    (quickest, "tab:green", "quickest"),
):
    qv.Network(net.nodes, links).plot(ax=ax).collections[-1].set(
        color=colour, linewidth=3, label=label
    )
ends = net.nodes.set_index("N").loc[[origin, destination]]
ax.scatter(ends["X"], ends["Y"], s=60, color="black", zorder=3)
ax.legend(loc="upper left")
ax.set_title("From the south-west corner to the north-east corner")
fig.tight_layout()
