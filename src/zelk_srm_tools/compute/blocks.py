"""Block-wise segmentation of an image or volume past one engine's limit (or of
any, on many cores): the steps that the functions' Dask graph and the batch's
tasks both take, on arrays in memory.

1. `Grid` cuts the image into blocks, each a core and a halo of `halo` pixels on
   every side, clipped at the image's edges (its window), and one pixel more past
   the core's far faces, where the seam pairs' second pixels lie.
2. `block_pass` segments one window with the whole image's setting, and the
   whole image's pixel count in the merge bound; the engine's regions cut to the
   core are the block's fragments, with their pixel counts and sums of values,
   and the pairs across the core's far faces are its seams.
3. `reduce` replays every block's seam pairs in the engine's order over the
   fragments (a union-find in the compiled pass): each fragment's label, numbered
   1..N in raster order of the regions' first pixels, and its region's mean.
4. A block's labels and means are then its fragments looked up in those two.

Memory: a block pass holds about 32 bytes per pixel of its window (the engine's
tables and the regions' roots) and 4 per pixel of its core; the reduction holds
44 bytes per fragment and 24 per seam pair of the whole image, no pixels.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from .. import _regions

# The grid's geometry is shared with the files' layer (a store's records name blocks):
from .._shared.grid import (  # noqa: F401  (re-exported: the block-wise steps' names)
    DEFAULT_BLOCK,
    DEFAULT_HALO,
    MAX_BLOCKS,
    MIN_BLOCK,
    Block,
    Grid,
    too_small,
)
from .._shared.rules import LEVELS
from .levels import Setting


@dataclass
class Fragments:
    """What a block pass gives: the core's fragment of each pixel, and per fragment
    its pixel count, sum of values and first pixel's whole-image index; the seams
    across the core's far faces (per axis: None, or difference, slot and the near
    pixel's fragment); and the fragments of the core's first plane along each axis,
    where the blocks before it meet it."""

    fragments: np.ndarray
    count: np.ndarray
    sum: np.ndarray
    first: np.ndarray
    seams: list[dict[str, np.ndarray] | None]
    near: list[np.ndarray | None] = field(default_factory=list)

    def summary(self) -> Fragments:
        """The same without the per-pixel fragments: all the reduction needs."""
        return Fragments(np.empty((0,), np.uint32), self.count, self.sum, self.first, self.seams, self.near)


def block_pass(window: np.ndarray, block: Block, grid: Grid, setting: Setting) -> Fragments:
    """Segments one block's window (its pixels, as read) with the whole image's
    `setting`: its fragments (see `Fragments`)."""
    # Aligned too: an array unpickled from another process's message may not be.
    pixels = np.require(window.astype(setting.dtype, copy=False), requirements=("C", "A"))
    done = _regions.block_pass(
        pixels, setting.module_Q, block.core_in_window, block.origin, grid.shape, log_pixels=grid.pixel_count
    )
    fragments = done["fragments"]
    near = [
        np.ascontiguousarray(np.take(fragments, 0, axis=axis)).ravel() if block.core[axis].start > 0 else None
        for axis in range(len(grid.shape))
    ]
    return Fragments(fragments, done["count"], done["sum"], done["first"], list(done["seams"]), near)


def reduce(parts: dict[tuple[int, ...], Fragments], grid: Grid, setting: Setting) -> tuple[dict, int]:
    """Each block's (labels, means) of its fragments, and the number of labels: the
    seams of every block (`parts`, by block index) replayed over all fragments."""
    order = sorted(parts)
    offsets, total = {}, 0
    for index in order:
        offsets[index] = total
        total += len(parts[index].count)
    seams: dict[str, list[np.ndarray]] = {"difference": [], "slot": [], "a": [], "b": []}
    for index in order:
        for axis, seam in enumerate(parts[index].seams):
            if seam is None:
                continue
            after = tuple(k + (axis == j) for j, k in enumerate(index))
            seams["difference"].append(seam["difference"])
            seams["slot"].append(seam["slot"])
            seams["a"].append(seam["fragment"].astype(np.uint64) + offsets[index])
            near = parts[after].near[axis]
            assert near is not None  # a block after another has its first plane
            seams["b"].append(near.astype(np.uint64) + offsets[after])
    joined = {
        key: np.concatenate(values) if values else np.zeros(0, np.uint64) for key, values in seams.items()
    }
    done = _regions.reduce_seams(
        np.concatenate([parts[i].count for i in order]),
        np.concatenate([parts[i].sum for i in order]),
        np.concatenate([parts[i].first for i in order]),
        joined["difference"],
        joined["slot"],
        joined["a"],
        joined["b"],
        LEVELS[setting.dtype],
        setting.module_Q,
        grid.pixel_count,
    )
    labels, means = done["label"], done["mean"]
    luts = {}
    for index in order:
        start, stop = offsets[index], offsets[index] + len(parts[index].count)
        luts[index] = (labels[start:stop], means[start:stop])
    return luts, int(done["labels"])


def relabel(
    fragments: np.ndarray, lut: tuple[np.ndarray, np.ndarray], dtype: Any
) -> tuple[np.ndarray, np.ndarray]:
    """A block's (labels, means): its fragments looked up in its part of `reduce`'s
    tables, the means in `dtype` (the image's)."""
    labels, means = lut
    return labels[fragments], means[fragments].astype(dtype, copy=False)


def label_dtype(pixel_count: int) -> np.dtype:
    """The labels' type of an image of `pixel_count` pixels: uint32 while every pixel
    could have a label of its own in it, else uint64."""
    return np.dtype(np.uint32) if pixel_count <= np.iinfo(np.uint32).max else np.dtype(np.uint64)


def partial_table(
    values: np.ndarray | None, labels: np.ndarray, origin: tuple[int, ...]
) -> dict[str, np.ndarray]:
    """The table of the labels present in one block's core (`labels`, `values` the
    input's there, or None), as sums that `combine` adds up over the blocks: per
    label its pixel count, the sum, least and largest of its values, the sum of its
    pixels' coordinates along each axis and its bounding box, in whole-image
    coordinates (`origin`, the core's first pixel)."""
    present, ranks = np.unique(labels, return_inverse=True)
    ranks = (ranks.reshape(labels.shape) + 1).astype(np.uint32)
    columns = _regions.measure_areas(
        None if values is None else np.ascontiguousarray(values), ranks, len(present)
    )
    n = columns["num_pixels"]
    out = {"label": present, "num_pixels": n}
    if values is not None:
        # the mean times the count is the exact sum while it stays below 2**53; the
        # means of the whole are then within a few units of the last place
        out |= {
            "sum": columns["intensity_mean"] * n,
            "min": columns["intensity_min"],
            "max": columns["intensity_max"],
        }
    for axis, start in enumerate(origin):
        out[f"position-{axis}"] = (columns[f"centroid-{axis}"] + start) * n
        out[f"bbox-{axis}"] = columns[f"bbox-{axis}"] + start
        out[f"bbox-{labels.ndim + axis}"] = columns[f"bbox-{labels.ndim + axis}"] + start
    return out


def combine(parts: list[dict[str, np.ndarray]], count: int, ndim: int, dtype: Any) -> dict[str, np.ndarray]:
    """The columns of `compute.regions.table` for labels 1..`count` from the blocks'
    partial tables: counts, extremes and bounding boxes exactly, means and
    centroids within 1e-9 relative of the table of the whole in memory."""
    ids = np.concatenate([part["label"] for part in parts]).astype(np.int64)
    pixels = np.zeros(count + 1, np.int64)
    np.add.at(pixels, ids, np.concatenate([part["num_pixels"] for part in parts]))
    columns: dict[str, np.ndarray] = {
        "label": np.arange(1, count + 1, dtype=label_dtype(count)),
        "num_pixels": pixels[1:],
    }
    if "sum" in parts[0]:
        sums = np.bincount(ids, weights=np.concatenate([p["sum"] for p in parts]), minlength=count + 1)
        low = np.full(count + 1, np.iinfo(dtype).max, dtype)
        high = np.zeros(count + 1, dtype)
        np.minimum.at(low, ids, np.concatenate([p["min"] for p in parts]).astype(dtype))
        np.maximum.at(high, ids, np.concatenate([p["max"] for p in parts]).astype(dtype))
        columns |= {
            "intensity_mean": sums[1:] / pixels[1:],
            "intensity_min": low[1:],
            "intensity_max": high[1:],
        }
    for axis in range(ndim):
        positions = np.bincount(
            ids, weights=np.concatenate([p[f"position-{axis}"] for p in parts]), minlength=count + 1
        )
        columns[f"centroid-{axis}"] = positions[1:] / pixels[1:]
    for axis in range(ndim):
        first = np.full(count + 1, np.iinfo(np.int64).max, np.int64)
        np.minimum.at(first, ids, np.concatenate([p[f"bbox-{axis}"] for p in parts]))
        columns[f"bbox-{axis}"] = first[1:]
    for axis in range(ndim):
        last = np.zeros(count + 1, np.int64)
        np.maximum.at(last, ids, np.concatenate([p[f"bbox-{ndim + axis}"] for p in parts]))
        columns[f"bbox-{ndim + axis}"] = last[1:]
    return columns


def in_place(columns: dict[str, np.ndarray], ndim: int, spacing, origin) -> dict[str, np.ndarray]:
    """A table in pixels given its size and centroids in the unit of `spacing` (as
    `regions.table` gives them), the centroids from the input's `origin`."""
    from .regions import with_spacing

    columns = with_spacing(columns, ndim, spacing)
    if spacing is not None and origin is not None:
        for axis, offset in enumerate(origin):
            columns[f"centroid-{axis}"] = columns[f"centroid-{axis}"] + offset
    return columns
