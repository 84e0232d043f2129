"""
A 12-bit microscopy volume
==========================

A 12-bit camera writes values 0..4095 into 16-bit files. The module sets its merge
bound by the levels of the pixel type (65,536 for 16 bits), so to it the cells'
contrast is 16 times smaller than the type allows, and at ``Q = 32`` the volume
comes out as one region. The programs' levels rule, :func:`zelk_srm_tools.compute.levels.choose`,
segments on the levels the values use instead.

The volume is the package's sample ``zelk_srm_tools.data.cells()`` (``zelk-srm
--sample cells`` writes it as a file): 64 x 128 x 128 voxels of round cells of
several brightnesses on a dim background, with a 12-bit camera's range and noise,
made locally. It needs the ``tools`` extra: ``pip install ".[tools]"``.
"""

import matplotlib.pyplot as plt
import numpy as np

from zelk_srm_tools import data
from zelk_srm_tools.compute import areas, levels

volume = data.cells()
print(volume.shape, volume.dtype, "values", volume.min(), "..", volume.max())

# %%
# The module as it is (``levels="type"``) and the levels rule (``"auto"``, the
# default of the commands). :func:`~zelk_srm_tools.compute.levels.describe` says in one line what
# the rule did, as the commands print it.

as_typed = levels.choose(volume, 32, levels="type")
by_values = levels.choose(volume, 32)
print(levels.describe(volume, by_values))

flat = areas.segment(volume, as_typed)
segmented = areas.segment(volume, by_values)
labels, count = areas.label_areas(segmented)
print(f"type's levels: {areas.count_areas(flat)} area; values' levels: {count} areas")

# %%
# The same ``Q`` gives one flat volume on the type's levels, and the cells on the
# values' levels. Each connected area of equal value gets a label of its own (lower
# right, in colours; the background, the largest, in black). Areas are connected in
# 3-D: two cells that touch in another slice are one area, and share a colour here.

z = volume.shape[0] // 2
background = np.bincount(labels.ravel()).argmax()
colours = plt.cm.tab20(np.arange(count + 1) % 20)[:, :3]
colours[background] = 0

panels = [
    (volume[z], "original (slice 32)"),
    (flat[z], f"levels of the type\n{as_typed.class_name(3)}, Q = {as_typed.module_Q:g}"),
    (
        segmented[z],
        f"levels of the values ({by_values.levels})\n{by_values.class_name(3)}, Q = {by_values.module_Q:g}",
    ),
    (colours[labels[z]], f"connected areas\n({count} in the volume)"),
]
fig, axes = plt.subplots(2, 2, figsize=(8, 8.4), layout="constrained")
for ax, (panel, title) in zip(axes.flat, panels):
    ax.imshow(panel, cmap="gray", vmin=0, vmax=4095, interpolation="nearest")
    ax.set_title(title, fontsize=10)
    ax.set_axis_off()
plt.show()

# %%
# The result can be made again with one call of the module: the rule only picks the
# class and the module's ``Q``.

import zelk_srm

engine = getattr(zelk_srm, by_values.class_name(volume.ndim))(volume, by_values.module_Q)
engine.segment()
print("same as one call of the module:", np.array_equal(engine.get_result(), segmented))
