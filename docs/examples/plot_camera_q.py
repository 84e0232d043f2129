"""
A photograph at several Q
=========================

How finely Statistical Region Merging cuts an image is set by one number, ``Q``:
the larger it is, the more and smaller the regions. Here is scikit-image's
``camera`` photograph (512 x 512, 8-bit) segmented at ``Q`` = 2, 8, 32, 128 and
512 (each 4 times the last), with the number of connected areas of equal value
that each gives. It needs the ``tools`` extra: ``pip install ".[tools]"``.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
import zelk_srm
from skimage import data
from skimage.segmentation import find_boundaries

from zelk_srm_tools.compute.areas import count_areas

image = data.camera()
qs = [2, 8, 32, 128, 512]

results, areas = {}, {}
for Q in qs:
    srm = zelk_srm.SRM2D_u8(image, Q)
    start = time.perf_counter()
    srm.segment()
    seconds = time.perf_counter() - start
    results[Q] = srm.get_result()
    areas[Q] = count_areas(results[Q])
    print(f"Q = {Q:3}: {areas[Q]:6,} connected areas in {seconds * 1000:.0f} ms")

# %%
# Each result holds every pixel's region mean. Drawn in grey, the small-``Q``
# results look like a poster; the boundaries of the regions (in red) show how the
# cut gets finer as ``Q`` grows.

fig, axes = plt.subplots(2, len(qs), figsize=(12, 5.4), layout="constrained")
for column, Q in enumerate(qs):
    axes[0, column].imshow(results[Q], cmap="gray", vmin=0, vmax=255)
    axes[0, column].set_title(f"Q = {Q}\n{areas[Q]:,} areas")
    edges = np.dstack([image] * 3)
    edges[find_boundaries(results[Q], mode="inner")] = (230, 30, 30)
    axes[1, column].imshow(edges[100:300, 150:350])
    axes[1, column].set_title("boundaries (detail)", fontsize=9)
for ax in axes.flat:
    ax.set_axis_off()
plt.show()

# %%
# Each factor of 4 in ``Q`` multiplies the count of areas by 3 to 11 here, which is
# why ``Q`` is best explored in steps of 2 to 8 rather than by small increments.

fig, ax = plt.subplots(figsize=(5, 3.4), layout="constrained")
ax.loglog(qs, [areas[Q] for Q in qs], "o-")
ax.set_xlabel("Q")
ax.set_ylabel("connected areas")
ax.set_xticks(qs, [str(Q) for Q in qs])
ax.grid(True, which="major", alpha=0.3)
plt.show()
