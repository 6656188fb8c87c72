"""
A map by street type with geopandas
===================================

The links as a GeoDataFrame in the British National Grid, coloured by a text column with a
legend, as geopandas draws it. :meth:`quorvale.Network.to_geodataframe` needs the ``geo``
extra.
"""

import matplotlib.pyplot as plt
import quorvale as qv

net = qv.demo_network(24, 16)
links = net.to_geodataframe(crs="EPSG:27700")
print(links.crs.name)

# %%
# geopandas colours a text column by category and adds a legend.
fig, ax = plt.subplots(figsize=(8, 5.6))
links.plot(
    column="TYPE", ax=ax, legend=True, linewidth=1.2, cmap="Set1", legend_kwds={"loc": "upper left"}
)
ax.set_title("Street types")
ax.ticklabel_format(useOffset=False, style="plain")
fig.tight_layout()
