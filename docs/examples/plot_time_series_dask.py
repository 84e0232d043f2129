"""
A time series with Dask
=======================

A time-lapse is a stack of frames, and each frame is segmented on its own. With
``dask.array``, the series is cut into one chunk per frame, and
``zelk_srm_tools.segment`` and ``label`` with ``frame_ndim=2`` (the last two axes
make one image) segment each chunk frame by frame; nothing runs until the result is
computed, so the same code serves a series that is larger than memory (a Zarr
store, a folder of TIFF files) and sends frames to a cluster.

The series here is made locally: 12 frames of 256 x 256, 16-bit with a 12-bit
camera's range, in which a few bright cells drift and one divides. It needs the ``tools`` extra: ``pip install ".[tools]"``.
(Dask comes with it.)
"""

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.ticker import MaxNLocator

import zelk_srm_tools as zs
from zelk_srm_tools.compute import levels

rng = np.random.default_rng(3)
frames, size = 12, 256
y, x = np.indices((size, size))
cells = [(70, 70, 18, 2600), (170, 80, 18, 1800), (90, 180, 26, 3400), (190, 190, 16, 1200)]
series = np.empty((frames, size, size), np.uint16)
for t in range(frames):
    frame = np.full((size, size), 400.0)
    for k, (cy, cx, radius, brightness) in enumerate(cells):
        cy, cx = cy + 3 * t * np.sin(k), cx + 3 * t * np.cos(k)
        centres = [(cy, cx)] if k or t < 3 else [(cy, cx - 4 * (t - 3)), (cy, cx + 4 * (t - 3))]
        for py, px in centres:
            frame[(y - py) ** 2 + (x - px) ** 2 <= radius**2] = brightness
    series[t] = np.clip(frame + rng.normal(0, 80, frame.shape), 0, 4095)

# %%
# One setting for the whole series: fixing the levels at 4096, as
# ``zelk-srm-batch --levels 4096`` does, makes every frame be segmented alike,
# whatever its own span of values. (The functions' default, ``levels="auto"``,
# also gives every frame one setting, from the extremes of the whole series.)

setting = levels.choose(series, 32, levels=4096)
print(f"{setting.class_name(2)}, {setting.levels} levels, module Q = {setting.module_Q:g}")

lazy = da.from_array(series, chunks=(1, size, size))
segmented = zs.segment(lazy, 32, levels=4096, frame_ndim=2)
labels = zs.label(lazy, 32, levels=4096, frame_ndim=2)
counts = labels.max(axis=(1, 2))  # each frame's areas are numbered 1..N
print(segmented)

# %%
# Computing both at once reads every frame once; ``label`` segments the frames
# itself, so the two cost two segmentations of each frame (the counts alone, one).
# The module holds the interpreter lock while it segments, so Dask's default
# threads take the frames one after another; for several cores, use processes (a
# ``distributed.Client``, or ``zelk-srm-batch``, which gives each worker one
# thread).

segmented, counts = da.compute(segmented, counts)
for t in range(0, frames, 3):
    print(f"frame {t:2}: {counts[t]} connected areas")

# %%
# Four frames of the series and their segmentation, and the count of areas over
# time: the step is the cell that divides.

shown = [0, 4, 8, 11]
fig, axes = plt.subplots(
    2,
    len(shown) + 1,
    figsize=(12, 5),
    gridspec_kw={"width_ratios": [1] * len(shown) + [1.4]},
    layout="constrained",
)
for column, t in enumerate(shown):
    axes[0, column].imshow(series[t], cmap="gray", vmin=0, vmax=4095)
    axes[0, column].set_title(f"frame {t}")
    axes[1, column].imshow(segmented[t], cmap="gray", vmin=0, vmax=4095)
    axes[1, column].set_title(f"segmented: {counts[t]} areas", fontsize=9)
for ax in axes[:, :-1].flat:
    ax.set_axis_off()
gs = axes[0, -1].get_gridspec()
for ax in axes[:, -1]:
    ax.remove()
chart = fig.add_subplot(gs[:, -1])
chart.plot(range(frames), counts, "o-")
chart.set_xlabel("frame")
chart.set_ylabel("connected areas")
for axis in (chart.xaxis, chart.yaxis):
    axis.set_major_locator(MaxNLocator(integer=True))
plt.show()
