"""
A scenario built from change sets
=================================

Two projects, each saved as a change set: a slower centre and a new ring road. The scenario is
the base with both applied by :func:`quorvale.apply_changes`; the map shows the links the
scenario changed and the links it added, over the base in grey.
"""

import os
import tempfile
from itertools import pairwise

import matplotlib.pyplot as plt
import pandas as pd
import quorvale as qv

base = qv.demo_network(24, 16)
folder = tempfile.mkdtemp()

# %%
# The first project slows every street of the centre to 30 km/h: the links whose both ends
# lie within 900 m of the middle of the town.
nodes = base.nodes.set_index("N")
middle = nodes[["X", "Y"]].mean()
near = ((nodes[["X", "Y"]] - middle) ** 2).sum(axis=1) ** 0.5 < 900
central = near.loc[base.links["A"]].to_numpy() & near.loc[base.links["B"]].to_numpy()
calm = qv.demo_network(24, 16)
calm.links.loc[central & (calm.links["SPEED"] > 30), "SPEED"] = 30.0
qv.diff(base, calm).write(os.path.join(folder, "calm_centre.json"))

# %%
# The second project builds a ring road at 80 km/h through eight junctions around the centre,
# both ways.
ring = qv.demo_network(24, 16)
stops = [2 * 24 + 5, 2 * 24 + 20, 8 * 24 + 23, 14 * 24 + 20, 14 * 24 + 5, 8 * 24 + 2]
ends = list(pairwise([*stops, stops[0]]))
ends += [(b, a) for a, b in ends]
road = pd.DataFrame(ends, columns=["A", "B"])
offset = nodes.loc[road["A"], ["X", "Y"]].to_numpy() - nodes.loc[road["B"], ["X", "Y"]].to_numpy()
road["LENGTH"] = ((offset**2).sum(axis=1) ** 0.5).round(1)
road = road.assign(SPEED=80.0, LANES=2.0, CAPACITY=3600.0, STREET="Ring Road", TYPE="primary")
ring.links = pd.concat([ring.links, road], ignore_index=True)
qv.diff(base, ring).write(os.path.join(folder, "ring_road.json"))

# %%
# The scenario: both change sets applied to the base, in order.
scenario = qv.apply_changes(
    base, [os.path.join(folder, "calm_centre.json"), os.path.join(folder, "ring_road.json")]
)
changes = qv.diff(base, scenario)
print(changes.summary())

# %%
# The changed links are the rows of the scenario named by ``new_row`` in ``links_changed``;
# the added ones are ``links_added``. Each is drawn as a network of its own on the same axes.
changed = scenario.links.iloc[changes.links_changed["new_row"].unique()]
added = changes.links_added

fig, ax = plt.subplots(figsize=(8, 5.6))
base.plot(ax=ax).collections[-1].set(color="lightgrey", linewidth=0.6)
for links, colour, label in (
    (changed, "tab:orange", "slowed to 30 km/h"),
    (added, "tab:blue", "ring road, added"),
):
    qv.Network(scenario.nodes, links).plot(ax=ax).collections[-1].set(
        color=colour, linewidth=2.5, label=f"{label} ({len(links)} links)"
    )
ax.legend(loc="upper left")
ax.set_title(f"The scenario: {len(changed)} links changed, {len(added)} added")
fig.tight_layout()
