"""What the table of a Labels result (its features) adds to a run of the napari
plugin with labels, beside the segmentation and labelling themselves.

    python benchmarks/features.py

For an 8-bit camera photograph with noise and uniform noise at 1024² (the most
areas), and a 16-bit volume of cells at 64 × 256 × 256, in pixels and with a pixel size, prints the median of five
runs of: segmenting with labels, the table of the labels (what a Labels layer
then carries as features), and napari's taking it (`layer.features = ...`,
which indexes the rows by label).
"""

import functools
import statistics
import sys
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).parents[1] / "tests"  # the image makers shared with the tests
sys.path.insert(0, str(TESTS))

from images import photograph

from zelk_srm_tools.compute import outcome as pipeline
from zelk_srm_tools.viewer import features, samples

TRIES = 5


def noisy_camera(size):
    base = photograph("camera", size, 8)
    noise = np.random.default_rng(0).integers(-8, 9, base.shape)
    return np.clip(base.astype(np.int64) + noise, 0, 255).astype(np.uint8)


def cells():
    volume = samples.cells()[0][0]  # 64 x 128 x 128
    return np.ascontiguousarray(np.repeat(np.repeat(volume, 2, axis=1), 2, axis=2))


def median_seconds(work, *args):
    times = []
    for _ in range(TRIES):
        start = time.perf_counter()
        work(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    from napari.components import ViewerModel

    layer = ViewerModel().add_labels(np.zeros((2, 2), np.int32))
    noise = np.random.default_rng(0).integers(0, 256, (1024, 1024), dtype=np.uint8)  # the most areas
    inputs = [
        ("camera 1024² uint8", noisy_camera(1024)),
        ("noise 1024² uint8", noise),
        ("cells 64×256×256 uint16", cells()),
    ]
    for name, image in inputs:
        outcome = pipeline.segment(image, 32.0, labelled=True)
        segmenting = median_seconds(functools.partial(pipeline.segment, labelled=True), image, 32.0)
        print(f"{name}: {outcome.areas:,} areas; segmenting with labels {segmenting:.3f} s")
        for size in (None, ((0.5,) * image.ndim, "um")):
            arguments = (image, outcome.labels, outcome.areas, image.ndim, size)
            table = features.table(*arguments)
            measuring = median_seconds(features.table, *arguments)
            layer.data = outcome.labels
            taking = median_seconds(setattr, layer, "features", table)
            unit = "pixels" if size is None else "um"
            print(f"  table in {unit}: {measuring:.3f} s; napari's features set: {taking:.3f} s")


if __name__ == "__main__":
    main()
