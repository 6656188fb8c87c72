"""
Two scenarios compared
======================

A base network and a scenario with two changes: a faster avenue and a new bypass. :func:`quorvale.diff`
finds them; the map shows the changed links in one colour and the new ones in another, over the
base network in grey.
"""

from itertools import pairwise

import matplotlib.pyplot as plt
import pandas as pd
import quorvale as qv

base = qv.demo_network(24, 16)

# %%
# The scenario: 12th Avenue becomes a 50 km/h road with two lanes, and a bypass of four links
# joins the south-west corner to the middle of the east side, both ways.
plan = qv.demo_network(24, 16)
avenue = plan.links["STREET"] == "12th Avenue"
plan.links.loc[avenue, ["SPEED", "LANES"]] = [50.0, 2.0]

nodes = plan.nodes.set_index("N")
stops = [1, 8 * 24 + 6, 12 * 24 + 15, 8 * 24 + 24]  # node numbers along the bypass
ends = list(pairwise(stops))
ends += [(b, a) for a, b in ends]
bypass = pd.DataFrame(ends, columns=["A", "B"])
bypass["LENGTH"] = (
    (nodes.loc[bypass["A"], ["X", "Y"]].to_numpy() - nodes.loc[bypass["B"], ["X", "Y"]].to_numpy())
    ** 2
).sum(axis=1) ** 0.5
bypass = bypass.assign(SPEED=70.0, LANES=2.0, CAPACITY=3600.0, STREET="Bypass", TYPE="primary")
plan.links = pd.concat([plan.links, bypass.round({"LENGTH": 1})], ignore_index=True)

# %%
# The comparison pairs links by their end nodes:
d = qv.diff(base, plan)
print(d.summary())

# %%
# Changed links are in ``links_changed`` (one row per changed value), new ones in
# ``links_added``. Each is drawn as a network of its own on the same axes.
changed = plan.links.iloc[d.links_changed["new_row"].unique()]
added = d.links_added

fig, ax = plt.subplots(figsize=(8, 5.6))
base.plot(ax=ax).collections[-1].set(color="lightgrey", linewidth=0.6)
for links, colour, label in ((changed, "tab:orange", "changed"), (added, "tab:blue", "added")):
    qv.Network(plan.nodes, links).plot(ax=ax).collections[-1].set(
        color=colour, linewidth=2.5, label=f"{label} ({len(links)} links)"
    )
ax.legend(loc="upper left")
ax.set_title("The scenario against the base network")
fig.tight_layout()
