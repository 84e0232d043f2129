"""Block-wise segmentation as a lazy Dask array: the graph that `segment` and
`label` build when given `blocks`, over the steps of `blocks`.

Per image (each frame of a stack on its own, with the stack's one setting):

- the setting, from one reduction of the whole array to its minimum and maximum
  (none for ``levels="type"``), before any block;
- per block, a pass that reads its window (core and halo), runs `blocks.block_pass`
  and keeps the fragments in its result, and a small task that keeps only their
  summary (counts, sums, seams: no pixels), which is all that leaves the worker;
- one reduction over the summaries, and per block its part of the tables it gives;
- per block, its core's labels or means: its fragments looked up in its part.

The output's chunks are the grid's cores. A NumPy input is cut into its windows as
the graph is built (views, no copies); a Zarr array is read window by window
inside the passes; a Dask array is sliced, and its tasks run twice: once for the
extremes, once for the windows, so that no chunk waits in memory for the setting.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from .._shared.arrays import checked_frame_ndim, is_dask, is_zarr
from .._shared.rules import bool_as_grey, checked_levels, checked_q, grey_dtype, shape_text
from . import blocks as steps
from .levels import Setting, choose

if TYPE_CHECKING:
    from dask.array import Array as DaskArray


def blockwise(
    image: Any, q: Any, levels: Any, frame_ndim: Any, block: Any, halo: Any, want: str, unsigned: Any
) -> DaskArray:
    """`want` ("labels" or "means") of `image` (NumPy, Dask or Zarr), segmented in
    blocks of `block` with a halo of `halo`, as a lazy Dask array chunked by the
    grid's cores. `unsigned` checks the pixel type as the functions do (it takes an
    array and gives it back as uint8, uint16 or uint32)."""
    import dask.array as da

    zarr_input = is_zarr(image)
    if zarr_input:
        unsigned(np.empty((0,), image.dtype))  # the type's message, without reading a value
    else:
        image = unsigned(image)
    frame_ndim = checked_frame_ndim(image.ndim, frame_ndim)
    q, levels = checked_q(q), checked_levels(levels)
    lead = image.ndim - frame_ndim
    grid = steps.Grid.of(image.shape[lead:], block, halo)
    if zarr_input:
        _check_zarr_chunks(image.chunks[lead:], grid)
    dtype = grey_dtype(image.dtype)
    setting = _setting(image, q, levels, zarr_input, (1,) * lead + grid.block)
    out_dtype = steps.label_dtype(grid.pixel_count) if want == "labels" else dtype
    token = _token(image, zarr_input, q, levels, grid, want)
    frames = {
        index: _frame(image, index, grid, setting, want, out_dtype, f"{token}-{'_'.join(map(str, index))}")
        for index in np.ndindex(*image.shape[:lead])
    }
    return _stacked(frames, image.shape[:lead], da)


def _setting(image: Any, q: float, levels: Any, zarr_input: bool, cores: tuple[int, ...]) -> Any:
    """The stack's one setting: a value, or a task of the graph that reduces a copy
    of the input's own tasks (a Dask input's chunks are then read again for the
    windows, as they are needed, rather than held from the reduction on), or a Zarr
    array read in the blocks' cores (not in its own chunks, which may be many more)."""
    if levels == "type":  # the type's setting reads no values
        return choose(np.empty((0,), grey_dtype(image.dtype)), q, levels)
    if not zarr_input and not is_dask(image):
        return choose(image, q, levels)  # in memory already: one pass now
    import dask
    import dask.array as da
    from dask.graph_manipulation import clone

    lazy = bool_as_grey(da.from_zarr(image, chunks=cores)) if zarr_input else clone(image, seed="extremes")
    extremes = da.stack([lazy.min(), lazy.max()]).rechunk(-1).to_delayed().item()
    return dask.delayed(choose, pure=True)(extremes, q, levels)


def _check_zarr_chunks(chunks: tuple[int, ...], grid: steps.Grid) -> None:
    """Blocks whose cores are whole chunks of the store: each chunk of a core is read
    by one pass, and a result written with the store's chunks lines up with it."""
    if all(size % chunk == 0 or size == n for size, chunk, n in zip(grid.block, chunks, grid.shape)):
        return
    fitting = [-(-size // chunk) * chunk for size, chunk in zip(grid.block, chunks)]
    raise ValueError(
        f"blocks of {shape_text(grid.block)} do not line up with the Zarr array's chunks of "
        f"{shape_text(chunks)}: give whole multiples of them, such as blocks={tuple(fitting)}"
    )


def _token(image: Any, zarr_input: bool, *args: Any) -> str:
    from dask.base import tokenize

    if is_dask(image):
        source = image.name
    elif zarr_input:  # the store and the array's place in it, as dask's from_zarr names them
        source = tokenize(str(image.store), image.path, image.shape, image.chunks, image.dtype)
    else:
        source = tokenize(image)
    return tokenize(source, *args)


def _frame(
    image: Any, lead: tuple[int, ...], grid: steps.Grid, setting: Any, want: str, dtype: np.dtype, token: str
) -> DaskArray:
    """One image's graph (see the module's docstring), assembled from its blocks."""
    import dask
    import dask.array as da

    passes, summaries = {}, {}
    for block in grid.blocks():
        name = block.name
        window = lead + block.window
        if is_zarr(image):
            passes[block.index] = dask.delayed(_read_and_pass, pure=True)(
                image, window, block, grid, setting, dask_key_name=f"srm-pass-{token}-{name}"
            )
        else:
            passes[block.index] = dask.delayed(_pass, pure=True)(
                image[window], block, grid, setting, dask_key_name=f"srm-pass-{token}-{name}"
            )
        summaries[block.index] = dask.delayed(_summary, pure=True)(
            passes[block.index], dask_key_name=f"srm-summary-{token}-{name}"
        )
    reduced = dask.delayed(_reduce, pure=True)(summaries, grid, setting, dask_key_name=f"srm-reduce-{token}")
    cores = {}
    for block in grid.blocks():
        name = block.name
        lut = dask.delayed(_part_of, pure=True)(reduced, block.index, dask_key_name=f"srm-lut-{token}-{name}")
        out = dask.delayed(_relabel, pure=True)(
            passes[block.index], lut, want, dtype, dask_key_name=f"srm-{want}-{token}-{name}"
        )
        shape = tuple(c.stop - c.start for c in block.core)
        cores[block.index] = da.from_delayed(out, shape, dtype=dtype, meta=np.empty((0,) * len(shape), dtype))
    return da.block(_nested(cores, grid.counts))


def _stacked(frames: dict[tuple[int, ...], DaskArray], lead: tuple[int, ...], da: Any) -> DaskArray:
    """The frames' arrays stacked along the leading axes of `lead`."""
    if not lead:
        return frames[()]

    def stack(nested: Any) -> DaskArray:
        return da.stack([stack(item) for item in nested]) if isinstance(nested, list) else nested

    return stack(_nested(frames, lead))


def _nested(items: dict[tuple[int, ...], Any], counts: tuple[int, ...], prefix: tuple[int, ...] = ()) -> Any:
    """The items of a dict by index as nested lists, one level per axis of `counts`."""
    if len(prefix) == len(counts):
        return items[prefix]
    return [_nested(items, counts, (*prefix, k)) for k in range(counts[len(prefix)])]


def _pass(window: np.ndarray, block: steps.Block, grid: steps.Grid, setting: Setting) -> steps.Fragments:
    return steps.block_pass(np.asarray(window), block, grid, setting)


def _read_and_pass(
    array: Any, window: tuple, block: steps.Block, grid: steps.Grid, setting: Setting
) -> steps.Fragments:
    """A Zarr array's window, read here, in the pass's own task."""
    return _pass(bool_as_grey(array[window]), block, grid, setting)


def _summary(part: steps.Fragments) -> steps.Fragments:
    return part.summary()


def _reduce(summaries: dict, grid: steps.Grid, setting: Setting) -> tuple[dict, int]:
    return steps.reduce(summaries, grid, setting)


def _part_of(reduced: tuple[dict, int], index: tuple[int, ...]) -> tuple[np.ndarray, np.ndarray]:
    return reduced[0][index]


def _relabel(part: steps.Fragments, lut: tuple[np.ndarray, np.ndarray], want: str, dtype: np.dtype) -> Any:
    labels, means = steps.relabel(part.fragments, lut, dtype)
    return labels.astype(dtype, copy=False) if want == "labels" else means


def engine_takes(shape: Any, frame_ndim: Any) -> None:
    """Nothing, or a ValueError in one line for an image past one engine's limit
    without blocks, before anything is read (a store is not read whole to find out)."""
    from .._shared.rules import MAX_PIXELS

    if not isinstance(shape, tuple):
        return
    try:
        ndim = checked_frame_ndim(len(shape), frame_ndim)
    except ValueError:
        return  # said by the checks in their order
    pixels = math.prod(shape[len(shape) - ndim :])
    if pixels > MAX_PIXELS:
        raise ValueError(
            f"one image of {pixels:,} pixels is more than the {MAX_PIXELS:,} one engine takes: "
            f"segment it block-wise, with blocks= (such as blocks={steps.DEFAULT_BLOCK[ndim]})"
        )
