"""
Choosing Q by a sweep
=====================

SRM's one parameter, Q, is easiest to choose where the result hardly changes
when Q does. :func:`zelk_srm_tools.sweep` segments one image at Q = 1, 2, 4,
..., 65536 (one process per core), compares the result at each Q with the next
one's by the adjusted Rand index (ARI), and suggests the middle Q of the widest
range where neighbouring results agree (ARI >= 0.9).

The image is made here: discs of several brightnesses on a dim background in
Gaussian noise, as a fluorescence image in 8 bits looks. It needs the ``tools``
extra and pandas: ``pip install ".[tools]" pandas``.
"""

import matplotlib.pyplot as plt
import numpy as np

from zelk_srm_tools import label, sweep

rng = np.random.default_rng(0)
y, x = np.indices((256, 256))
image = np.full((256, 256), 60.0)
for _ in range(14):
    cy, cx = rng.uniform(0, 256, 2)
    image[(y - cy) ** 2 + (x - cx) ** 2 < rng.uniform(6, 22) ** 2] = rng.uniform(100, 220)
image = np.clip(image + rng.normal(0, 20, image.shape), 0, 255).astype(np.uint8)

found = sweep(image)
print("suggested Q:", found.suggested, "stable ranges:", found.ranges)

# %%
# The table is a dict of NumPy columns, as ``measure`` gives: one row per Q.

import pandas as pd

pd.DataFrame(found.table)

# %%
# Where neighbouring results agree the curve is flat near 1: the stable range
# (shaded). Past it, noise starts to split into specks (the areas climb by orders
# of magnitude) and the agreement falls. The boundary share shows, for every
# pixel, at how many of the Q values it lies on a boundary: object outlines are
# boundaries at nearly every Q, the noise only at the large ones.

q = found.table["q"]
fig, axes = plt.subplots(2, 2, figsize=(8, 7.4), layout="constrained")
axes[0, 0].imshow(image, cmap="gray")
axes[0, 0].set_title("image")
shown = axes[0, 1].imshow(found.boundary_frequency, cmap="magma", vmin=0, vmax=1)
axes[0, 1].set_title("boundary share over Q")
fig.colorbar(shown, ax=axes[0, 1])
axes[1, 0].loglog(q, found.table["areas"], "o-")
axes[1, 0].set(xlabel="Q", ylabel="connected areas")
axes[1, 1].semilogx(q[:-1], found.table["ari_next"][:-1], "o-", color="tab:green")
axes[1, 1].set(xlabel="Q", ylabel="ARI with the next Q", ylim=(-0.05, 1.05))
for ax in axes[1]:
    for low, high in found.ranges:
        ax.axvspan(low, high, alpha=0.15)
    ax.axvline(found.suggested, color="tab:red")
for ax in axes[0]:
    ax.set_axis_off()
plt.show()

# %%
# The suggested Q, segmented: each connected area of equal mean is one label.

labels = label(image, found.suggested)
print(f"Q = {found.suggested:g}: {labels.max()} connected areas")
plt.figure(figsize=(4, 4))
plt.imshow(labels, cmap="tab20", interpolation="nearest")
plt.axis("off")
plt.show()
