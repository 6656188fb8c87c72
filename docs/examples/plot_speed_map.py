"""
A network coloured by speed
===========================

A map of the demo town's links, coloured by their speed limit, after a change every town
planner has made: a 20 km/h zone around the centre.
"""

import matplotlib.pyplot as plt
import numpy as np
import quorvale as qv

net = qv.demo_network(24, 16)

# %%
# The zone: every link whose two end nodes lie within 700 m of the centre of the town.
nodes = net.nodes.set_index("N")
centre = nodes[["X", "Y"]].mean()
distance = np.hypot(nodes["X"] - centre["X"], nodes["Y"] - centre["Y"])
inside = (distance[net.links["A"]].to_numpy() < 700) & (distance[net.links["B"]].to_numpy() < 700)
net.links.loc[inside, "SPEED"] = 20.0
print(f"{inside.sum()} of {len(net.links)} links in the 20 km/h zone")

# %%
# :meth:`~quorvale.Network.plot` draws all links as one line collection and adds a colour bar;
# the rest is ordinary matplotlib.
fig, ax = plt.subplots(figsize=(8, 5.6))
net.plot("SPEED", ax=ax)
ax.set_title("Speed limits (km/h) with a 20 km/h zone in the centre")
ax.set_xlabel("easting (km)")
ax.set_ylabel("northing (km)")
fig.tight_layout()
