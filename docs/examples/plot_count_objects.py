"""
Counting and measuring objects
==============================

A segmentation becomes numbers in three calls: :func:`zelk_srm_tools.segment`
gives the region means, :func:`zelk_srm_tools.label` numbers the connected areas
of equal mean 1..N, and :func:`zelk_srm_tools.measure` makes a table of them with
scikit-image's ``regionprops_table``, which pandas takes as it is.

First the coins of scikit-image's ``coins`` photograph (2-D), then the cells of
the package's sample volume (3-D, with a pixel size that differs between the
slices and within them). It needs the ``tools`` extra and pandas: ``pip install
".[tools]" pandas``.
"""

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd

import zelk_srm_tools as zs
from zelk_srm_tools import data

image = data.coins()
labels = zs.label(image, q=16)
table = pd.DataFrame(zs.measure(image, labels))
print(f"{len(table)} areas; the table's columns: {', '.join(table.columns)}")

# %%
# Every pixel belongs to one area: the background falls into many. The coins are
# the areas that are brighter than the background and of a coin's size.

coins = table.query("300 < num_pixels < 20000 and intensity_mean > 120")
print(f"{len(coins)} coins, {coins.num_pixels.min()} to {coins.num_pixels.max()} pixels")

outline = np.isin(labels, coins.label)
fig, axes = plt.subplots(1, 2, figsize=(10, 4), layout="constrained")
axes[0].imshow(image, cmap="gray")
axes[0].contour(outline, levels=[0.5], colors="tab:orange", linewidths=1)
axes[0].set_title(f"{len(coins)} coins found at Q = 16", fontsize=10)
axes[0].set_axis_off()
axes[1].hist(coins.num_pixels, bins=12, color="tab:orange")
axes[1].set_xlabel("coin size (pixels)")
axes[1].set_ylabel("coins")
plt.show()

# %%
# In 3-D the same calls measure volumes. The sample's slices are 2 µm apart and
# its pixels 0.5 µm wide: with ``spacing`` (one value per axis, z first) the table
# gains a ``volume`` column in µm³, and its centroids are in µm. The volume has
# 12-bit values in a 16-bit type; the functions segment on the levels the values
# use, as the commands do.

volume = data.cells()
spacing = data.CELLS_PIXEL_SIZE  # (2.0, 0.5, 0.5) µm
cell_labels = zs.label(volume, q=32)
cell_table = pd.DataFrame(zs.measure(volume, cell_labels, spacing=spacing))
found = cell_table.query("intensity_mean > 600").sort_values("volume")
print(
    found[["label", "num_pixels", "volume", "intensity_mean", "centroid-0"]].round(1).to_string(index=False)
)

# %%
# Cells that touch are one connected area when their truncated means are equal,
# and two areas otherwise; here each label is one cell or a cluster of cells.

z = volume.shape[0] // 2
colours = plt.cm.tab20(np.arange(cell_labels.max() + 1) % 20)[:, :3]
colours[~np.isin(np.arange(len(colours)), found.label)] = 0
fig, axes = plt.subplots(1, 2, figsize=(10, 4.2), layout="constrained")
axes[0].imshow(colours[cell_labels[z]], interpolation="nearest")
axes[0].set_title(f"cells in slice {z} ({len(found)} in the volume)", fontsize=10)
axes[0].set_axis_off()
axes[1].barh(found.label.astype(str), found.volume, color="tab:blue")
axes[1].set_xlabel("volume (µm³)")
axes[1].set_ylabel("label")
plt.show()
