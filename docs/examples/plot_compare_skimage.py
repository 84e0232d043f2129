"""
Compared with scikit-image's segmenters
=======================================

scikit-image's ``felzenszwalb``, ``slic`` and ``watershed`` also cut an image into
regions. Here each runs on scikit-image's ``coins`` photograph (303 x 384, 8-bit)
with settings that give a few hundred regions, timed as the best of five runs (SRM's
time includes numbering its areas), and the regions are drawn over the image. The
times are this machine's as the site was built, and it may be shared;
:doc:`../benchmarks` has the full comparison on larger images. It needs the ``tools`` extra: ``pip install ".[tools]"``.
"""

import time

import matplotlib.pyplot as plt
import numpy as np
import zelk_srm
from skimage import data, filters
from skimage.segmentation import felzenszwalb, mark_boundaries, slic, watershed

from zelk_srm_tools.compute.areas import label_areas

image = data.coins()


def srm(image):
    """SRM at Q = 16, as labels of the connected areas of equal mean."""
    engine = zelk_srm.SRM2D_u8(image, 16)
    engine.segment()
    return label_areas(engine.get_result())[0]


def gradient_watershed(image):
    """Watershed of the Sobel gradient from 250 markers on a grid."""
    return watershed(filters.sobel(image), markers=250, compactness=0.001)


methods = {
    "SRM, Q = 16": srm,
    "felzenszwalb, scale = 100": lambda image: felzenszwalb(image, scale=100, sigma=0.5, min_size=20),
    "slic, 250 segments": lambda image: slic(image, n_segments=250, compactness=0.1, channel_axis=None),
    "watershed of the gradient": gradient_watershed,
}


def best_time(function, image, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        labels = function(image)
        times.append(time.perf_counter() - start)
    return labels, min(times)


results = {}
for name, function in methods.items():
    labels, seconds = best_time(function, image)
    results[name] = labels, seconds
    print(f"{name:28} {len(np.unique(labels)):5} regions  {seconds * 1000:7.1f} ms")

# %%
# SRM's regions follow the coins' edges and keep the flat background in a few large
# regions; ``slic`` and the gradient's watershed cut every part of the image into
# pieces of about the same size, and ``felzenszwalb`` lies between.

fig, axes = plt.subplots(2, 2, figsize=(10, 8.4), layout="constrained")
for ax, (name, (labels, seconds)) in zip(axes.flat, results.items()):
    ax.imshow(mark_boundaries(image, labels, color=(1, 0.2, 0.1)))
    ax.set_title(f"{name}: {len(np.unique(labels))} regions, {seconds * 1000:.1f} ms")
    ax.set_axis_off()
plt.show()
