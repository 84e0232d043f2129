"""The geometry of block-wise segmentation: an image cut into blocks, each a core
and a halo around it, and the limits on blocks' sizes and numbers. Shared by the
computing (the steps on each block) and the files (a store's records, which name
each block's digests), so plain Python and NumPy alone."""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from .rules import MAX_PIXELS, shape_text

DEFAULT_HALO = (
    32  # measured: larger halos gain little, smaller blocks lose more (benchmarks/block_agreement.py)
)
DEFAULT_BLOCK = {2: 4096, 3: 256}  # per axis: about 16.8 M pixels a block, 32 bytes each in a pass
# Each block is tasks of its own (its pass, its summary, its part of the tables, its
# labels or means) and seams on its faces, whatever its size: blocks of 16 pixels
# of a 1024 x 1024 image, 4,096 of them, take some 40 s where the whole image takes
# 0.1 s, and the cost of the graph grows faster than the number of blocks. Narrower
# blocks are all overhead; more blocks would take minutes before a pixel is read.
MIN_BLOCK = 16  # pixels along each axis
MAX_BLOCKS = 10_000  # in one image's grid


@dataclass(frozen=True)
class Block:
    """One block of a grid: its index along each axis, its core and its window (the
    core, its halo and the far faces' next pixels), in whole-image coordinates."""

    index: tuple[int, ...]
    core: tuple[slice, ...]
    window: tuple[slice, ...]

    @property
    def core_in_window(self) -> tuple[tuple[int, int], ...]:
        return tuple((c.start - w.start, c.stop - w.start) for c, w in zip(self.core, self.window))

    @property
    def origin(self) -> tuple[int, ...]:
        return tuple(w.start for w in self.window)

    @property
    def name(self) -> str:
        return "b" + "_".join(map(str, self.index))


def too_small(sizes: tuple[int, ...]) -> str | None:
    """Why blocks of `sizes` pixels (whole numbers of at least 1) are too small to
    segment in, or None: narrower than MIN_BLOCK along an axis, even one that the
    image is narrower along still (a block is cut to the image)."""
    if min(sizes) >= MIN_BLOCK:
        return None
    return (
        f"blocks of {shape_text(sizes)} pixels are too small: a block narrower than "
        f"{MIN_BLOCK} pixels is mostly seams, its tasks costing far more than its pixels; "
        f"give {MIN_BLOCK} or more along every axis"
    )


@dataclass(frozen=True)
class Grid:
    """An image of `shape` cut into blocks of `block` pixels (the last ones smaller)
    with a halo of `halo` pixels."""

    shape: tuple[int, ...]
    block: tuple[int, ...]
    halo: int

    @classmethod
    def of(cls, shape, block=None, halo=None) -> Grid:
        """The grid of `block` (a shape, or one size for every axis; by default a
        size that a worker's memory holds) and `halo` (by default DEFAULT_HALO),
        or a ValueError that says in one line what is wrong with them."""
        shape = tuple(int(n) for n in shape)
        ndim = len(shape)
        if ndim not in (2, 3):
            raise ValueError(f"block-wise segmentation takes 2-D images and 3-D volumes, not {ndim}-D")
        if math.prod(shape) == 0:
            raise ValueError(f"the image holds no pixels ({shape_text(shape)})")
        if block is None:  # the default, or smaller where one engine would not take it
            block = DEFAULT_BLOCK[ndim]
            while (
                block > 1 and (block + 2 * (DEFAULT_HALO if halo is None else halo) + 1) ** ndim > MAX_PIXELS
            ):
                block //= 2
        sizes = (block,) * ndim if _whole(block) else block
        # A sequence of whole numbers only: not a string of digits, not sizes rounded down.
        if isinstance(sizes, (str, bytes)) or not all(_whole(size) for size in _items(sizes)):
            raise ValueError(f"blocks must be a whole number or {ndim} of them, not {block!r}")
        sizes = tuple(int(size) for size in sizes)
        if len(sizes) != ndim or any(size < 1 for size in sizes):
            raise ValueError(
                f"blocks must be {ndim} whole numbers of at least {MIN_BLOCK} (a block's shape), not {block!r}"
            )
        if reason := too_small(sizes):
            raise ValueError(reason)
        sizes = tuple(int(min(size, n)) for size, n in zip(sizes, shape))
        halo = DEFAULT_HALO if halo is None else halo
        if not isinstance(halo, (int, np.integer)) or isinstance(halo, bool) or halo < 0:
            raise ValueError(f"halo must be a whole number of pixels of at least 0, not {halo!r}")
        cut = [size for size, n in zip(sizes, shape) if size < n]  # a halo matters only where blocks meet
        if cut and halo > min(cut):
            raise ValueError(
                f"a halo of {halo} pixels is larger than the blocks' {min(cut)}: give larger blocks"
            )
        grid = cls(shape, tuple(int(size) for size in sizes), int(halo))
        if (count := math.prod(grid.counts)) > MAX_BLOCKS:
            larger = max(sizes)
            while math.prod(-(-n // min(larger, n)) for n in shape) > MAX_BLOCKS:
                larger *= 2
            raise ValueError(
                f"blocks of {shape_text(sizes)} cut {shape_text(shape)} pixels into "
                f"{count:,} blocks, more than {MAX_BLOCKS:,}, whose tasks would cost far more than "
                f"their pixels: give larger blocks, such as {larger}"
            )
        largest = math.prod(min(size + 2 * grid.halo + 1, n) for size, n in zip(sizes, shape))
        if largest > MAX_PIXELS:
            raise ValueError(
                f"blocks of {shape_text(sizes)} with a halo of {grid.halo} hold {largest:,} pixels, "
                f"more than the {MAX_PIXELS:,} one engine takes: give smaller blocks"
            )
        return grid

    @property
    def counts(self) -> tuple[int, ...]:
        """The number of blocks along each axis."""
        return tuple(-(-n // size) for n, size in zip(self.shape, self.block))

    def blocks(self) -> list[Block]:
        """Every block, in raster order of their indices."""
        return [self.at(index) for index in itertools.product(*(range(n) for n in self.counts))]

    def at(self, index: tuple[int, ...]) -> Block:
        core, window = [], []
        for k, n, size in zip(index, self.shape, self.block):
            start, stop = k * size, min((k + 1) * size, n)
            core.append(slice(start, stop))
            far = max(self.halo, 1) if stop < n else 0  # one pixel past a face with a neighbour: its seams
            window.append(slice(max(start - self.halo, 0), min(stop + far, n)))
        return Block(tuple(index), tuple(core), tuple(window))

    @property
    def pixel_count(self) -> int:
        return math.prod(self.shape)


def _whole(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def _items(values: Any) -> list:
    try:
        return list(values)
    except TypeError:
        return [None]  # not a sequence: no whole numbers
