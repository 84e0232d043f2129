"""Segmentation as functions: `segment` gives the image of region means, `label`
numbers its connected areas (and `measure`, in its own module, makes a table of them).

`segment` and `label` pick the class and the module's Q by the programs' levels
rule (`levels.choose`) and call the module through `areas.segment`, so a result
is exactly the module's for that class and Q.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, overload

import numpy as np
import numpy.typing as npt

from .._shared.arrays import as_array, checked_frame_ndim, is_dask
from .._shared.rules import PIXEL_TYPES, Levels, bool_as_grey, checked_levels, checked_q
from . import areas, lazy_blocks
from .levels import Setting, choose

if TYPE_CHECKING:
    from dask.array import Array as DaskArray

Step = Callable[[np.ndarray, Setting], np.ndarray]
Blocks = int | Sequence[int]

__all__ = ["segment", "label"]


@overload
def segment(
    image: DaskArray,
    q: float = 32.0,
    *,
    levels: Levels = "auto",  # type: ignore[overload-overlap]
    frame_ndim: int | None = None,
    blocks: Blocks | None = None,
    halo: int | None = None,
) -> DaskArray: ...
@overload
def segment(
    image: Any,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: Blocks,
    halo: int | None = None,
) -> DaskArray: ...
@overload
def segment(
    image: npt.ArrayLike,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: None = None,
    halo: None = None,
) -> npt.NDArray[np.unsignedinteger[Any]]: ...
def segment(
    image: Any,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: Blocks | None = None,
    halo: int | None = None,
) -> Any:
    """Segment an image or volume by Statistical Region Merging.

    Parameters
    ----------
    image : ndarray or dask.array.Array
        A 2-D image or 3-D volume, an ndarray of unsigned integers: ``uint8``,
        ``uint16`` or ``uint32``, or ``bool``, taken as black and white, 0 and
        255, as the commands and the napari plugin take it. Signed,
        floating-point and ``uint64`` arrays are refused rather than mapped, and
        so is a Python list of numbers, which NumPy makes ``int64``: convert
        deliberately, for instance with ``np.asarray(image, np.uint8)``,
        ``image.astype(np.uint16)`` for whole numbers from 0 to 65,535,
        ``skimage.util.img_as_ubyte(image)`` for an 8-bit photograph with values
        in [0, 1], or ``skimage.util.img_as_uint(image)`` for 16-bit data. An RGB
        photograph, shape (Y, X, 3), would be taken as a volume of 3 slices:
        segment its luminance, ``img_as_ubyte(skimage.color.rgb2gray(photo))``.
        With `frame_ndim`, the leading axes (time, position, ...) of a NumPy or
        Dask array hold frames.
    q : float, optional
        A real number: larger values keep more and smaller regions apart, and 32
        suits photographs. Q = 0 merges every pair of regions it tests: the whole
        image becomes one region. A negative Q (-0.0 included), +inf or NaN
        merges nothing: every pixel stays a region of its own.
    levels : {"auto", "type"} or int, optional
        "auto" segments on the levels the values use: the smallest class that
        holds the largest value, and Q scaled to the span of the values, so that
        12-bit data in a 16-bit array is not one flat region. "type" gives the
        module the array's own type and `q` as they are; a number sets the levels.
        A stack is segmented with one setting for all its frames, taken from the
        extremes of the whole stack.
    frame_ndim : {2, 3}, optional
        The number of trailing axes that make one image; the axes before them, of
        a NumPy or a Dask array, are segmented frame by frame. By default the
        whole array is one image.
    blocks : int or sequence of int, optional
        Segment block-wise, in blocks of this shape (one size for every axis of
        an image, or one per axis), and give a lazy Dask array chunked by them:
        for an image past the 357,913,941 pixels one run of the module takes,
        or to use many cores. Blocks are 16 pixels or more along every axis,
        and at most 10,000 to an image. The input may then also be a
        ``zarr.Array``, read window by window. See Notes.
    halo : int, optional
        With `blocks`: how many pixels past its core, on every side, each
        block's run sees (32 by default).

    Returns
    -------
    means : ndarray or dask.array.Array
        Each pixel's region mean with the fraction dropped, in the input's dtype
        (``uint8`` for ``bool``): exactly what ``zelk_srm.SRM2D_u8`` and its
        siblings give for the class and Q that `levels` picks. A Dask array,
        or any input with `blocks`, gives a Dask array (see Notes).

    Raises
    ------
    ValueError
        For values that are not unsigned integers of 8 to 32 bits, an array that
        is no 2-D or 3-D image (or stack of them), bad `q`, `levels`,
        `frame_ndim`, `blocks` or `halo`, blocks that a Zarr array's chunks do
        not divide, or an image past the module's 357,913,941 pixels without
        `blocks`.
    TypeError
        For input that is not an array of numbers.

    Notes
    -----
    A Dask array is not computed here: the result is computed, frame by frame,
    when it is. Each task segments one chunk of whole frames (the image axes are
    rechunked into one chunk, the leading axes keep theirs). Unless
    ``levels="type"``, the graph also reduces the whole array to its minimum and
    maximum, once per computation, for the one setting all frames share:
    computing a single frame then reads every frame too.

    With `blocks`, each block is segmented with its halo, by the whole image's
    setting and pixel count; the pairs of pixels across the blocks' faces are
    then replayed in the module's order over the blocks' regions, and each
    block's pixels take their region's mean (or label). One task reads and
    segments each block (a worker holds about 36 bytes per pixel of its block
    and halo, and keeps 4 per pixel of its core until the end), one task
    replays the seams (40 to 70 bytes per region piece and seam pair, no
    pixels), one task per block writes its part of the result. The whole
    array's minimum and maximum are reduced first unless ``levels="type"``: a
    Dask or Zarr input is read twice. The result is near the whole image's, not
    equal to it: for objects in noise, as close as the image mirrored gives;
    large smooth regions of a volume can come out in pieces. The guide's
    :doc:`block-wise section </guide/labels>` has the measurements.

    Examples
    --------
    >>> import numpy as np
    >>> from zelk_srm_tools import segment
    >>> image = np.array([[10, 12, 200, 203],
    ...                   [11, 14, 199, 202]], np.uint8)
    >>> segment(image)
    array([[ 11,  11, 201, 201],
           [ 11,  11, 201, 201]], dtype=uint8)
    >>> segment(image, q=1e6)  # nearly every pixel its own region
    array([[ 10,  12, 200, 203],
           [ 11,  14, 199, 202]], dtype=uint8)

    Block-wise, lazily, the image tiled 8 times each way (16 x 32 pixels) in blocks
    of 16 x 16 pixels (blocks are 16 pixels or more) with a halo of 4:

    >>> tiled = np.tile(image, (8, 8))
    >>> means = segment(tiled, blocks=16, halo=4)
    >>> means.chunks
    ((16,), (16, 16))
    >>> np.array_equal(means.compute(), segment(tiled))
    True
    """
    if blocks is not None or halo is not None:
        return _in_blocks(image, q, levels, frame_ndim, blocks, halo, "means")
    return _apply(image, q, levels, frame_ndim, areas.segment, None, "segment")


@overload
def label(
    image: DaskArray,
    q: float = 32.0,
    *,
    levels: Levels = "auto",  # type: ignore[overload-overlap]
    frame_ndim: int | None = None,
    blocks: Blocks | None = None,
    halo: int | None = None,
) -> DaskArray: ...
@overload
def label(
    image: Any,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: Blocks,
    halo: int | None = None,
) -> DaskArray: ...
@overload
def label(
    image: npt.ArrayLike,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: None = None,
    halo: None = None,
) -> npt.NDArray[np.uint32]: ...
def label(
    image: Any,
    q: float = 32.0,
    *,
    levels: Levels = "auto",
    frame_ndim: int | None = None,
    blocks: Blocks | None = None,
    halo: int | None = None,
) -> Any:
    """Segment an image or volume and number the connected areas of equal mean.

    Parameters
    ----------
    image, q, levels, frame_ndim, blocks, halo
        As for `segment`.

    Returns
    -------
    labels : ndarray or dask.array.Array of uint32
        The connected areas of equal value in ``segment(image, q, levels=levels)``,
        4-connected in 2-D and 6-connected in 3-D, numbered 1 to N in raster
        order (by each area's first pixel): every pixel has a label, there is no
        background, and ``uint32`` holds any count the module can reach. In a
        stack each frame is numbered 1 to N on its own: measure it with the same
        `frame_ndim`, ``measure(stack, labels, frame_ndim=2)``. With `blocks`, a
        lazy Dask array of the algorithm's regions themselves, numbered the same
        way, in ``uint32``, or ``uint64`` for an image past 2**32 - 1 pixels.

    Notes
    -----
    A label is a connected area of equal truncated mean, not always one of the
    algorithm's regions: two touching regions whose means truncate to the same
    integer get one label. That is rare. Measured with the repository's
    ``benchmarks/label_agreement.py``, which compares the labels with the
    algorithm's own regions: none of 7,736 regions on random test images of
    every class at a Q that merges; on scikit-image's photographs (camera,
    astronaut in grey, coins, moon) at most 0.15 % at Q = 4 to 4096 (2 of 1,335
    regions, astronaut at Q = 32), and up to 0.9 % at Q = 65536, where regions
    are a few pixels (988 of 108,039, camera).
    A Q that merges nothing (negative, infinite, NaN) leaves equal neighbouring
    pixels as regions of their own, which one label joins.

    Examples
    --------
    >>> import numpy as np
    >>> from zelk_srm_tools import label
    >>> image = np.array([[10, 12, 200, 203],
    ...                   [11, 14, 199, 202]], np.uint8)
    >>> label(image)
    array([[1, 1, 2, 2],
           [1, 1, 2, 2]], dtype=uint32)
    >>> tiled = np.tile(image, (8, 8))  # 16 x 32 pixels, in blocks of 16 or more
    >>> np.array_equal(label(tiled, blocks=(16, 16), halo=4).compute(), label(tiled))
    True
    """
    if blocks is not None or halo is not None:
        return _in_blocks(image, q, levels, frame_ndim, blocks, halo, "labels")
    return _apply(image, q, levels, frame_ndim, _numbered, np.dtype(np.uint32), "label")


def _in_blocks(
    image: Any, q: float, levels: Levels, frame_ndim: int | None, blocks: Any, halo: Any, want: str
) -> DaskArray:
    if blocks is None:
        raise ValueError("halo goes with blocks: give blocks= too, the block shape to segment in")
    return lazy_blocks.blockwise(image, q, levels, frame_ndim, blocks, halo, want, _as_unsigned)


def _apply(
    image: Any,
    q: float,
    levels: Levels,
    frame_ndim: int | None,
    step: Step,
    dtype: np.dtype | None,
    name: str,
) -> Any:
    """`step(frame, setting)` for each frame of `image`, into an array of `dtype`
    (None: the input's), lazily for a Dask array, whose tasks `name` names."""
    lazy_blocks.engine_takes(getattr(image, "shape", None), frame_ndim)  # before a store is read whole
    image = _as_unsigned(image)
    frame_ndim = checked_frame_ndim(image.ndim, frame_ndim)
    q = checked_q(q)
    levels = checked_levels(levels)
    dtype = image.dtype if dtype is None else dtype
    if is_dask(image):
        return _lazily(image, q, levels, frame_ndim, step, dtype, name)
    return _frames(image, frame_ndim, choose(image, q, levels), step, dtype)


def _frames(
    stack: np.ndarray, frame_ndim: int, setting: Setting, step: Step, out_dtype: np.dtype
) -> np.ndarray:
    if stack.ndim == frame_ndim:  # one image: its result as it comes, not a copy
        return step(stack, setting)
    out = np.empty(stack.shape, out_dtype)
    for index in np.ndindex(*stack.shape[: stack.ndim - frame_ndim]):
        out[index] = step(stack[index], setting)
    return out


def _lazily(
    image: DaskArray, q: float, levels: Levels, frame_ndim: int, step: Step, dtype: np.dtype, name: str
) -> DaskArray:
    """The frames' results as a Dask array, one task per chunk of whole frames.
    The setting is a task of the graph: the levels rule reads only the dtype and
    the extremes, so it is given the two of them, reduced lazily over the array."""
    import dask
    import dask.array as da

    if image.size == 0:
        return da.zeros(image.shape, dtype=dtype, chunks=image.chunks)
    lead = image.ndim - frame_ndim
    image = image.rechunk({axis: -1 for axis in range(lead, image.ndim)})
    if levels == "type":  # the setting of the type reads no values
        setting = choose(image, q, levels)
    else:
        # Unoptimized: optimizing the reduction's graph on its own would rename the
        # tasks that read the frames, and every frame would be read twice.
        extremes = da.stack([image.min(), image.max()]).rechunk(-1).to_delayed(optimize_graph=False).item()
        setting = dask.delayed(choose, pure=True)(extremes, q, levels)
    return da.map_blocks(
        _frames,
        image,
        frame_ndim,
        setting=setting,
        step=step,
        out_dtype=dtype,
        dtype=dtype,
        meta=np.empty((0,) * image.ndim, dtype),
        token=name,
    )


def _numbered(frame: np.ndarray, setting: Setting) -> np.ndarray:
    labels, _ = areas.label_areas(areas.segment(frame, setting))
    return labels.astype(np.uint32, copy=False)


def _as_unsigned(image: Any) -> Any:
    """`image` as an array of uint8, uint16 or uint32 (bool as 0 and 255), or an error
    that says how to convert it."""
    given = image
    if not is_dask(image):
        image = as_array(image, "image")
    image = bool_as_grey(image)
    if image.dtype in PIXEL_TYPES:
        return image
    wanted = f"image must hold unsigned integers of 8, 16 or 32 bits, not {image.dtype}"
    if image.dtype.kind == "i" and not hasattr(given, "dtype"):
        raise ValueError(
            f"{wanted}, which NumPy makes of Python's whole numbers: give the type, "
            "e.g. np.asarray(image, np.uint8)"
        )
    if image.dtype.kind == "f":
        raise ValueError(
            f"{wanted}: convert it deliberately, e.g. skimage.util.img_as_ubyte(image) for "
            "an 8-bit photograph in [0, 1], or img_as_uint(image) for 16-bit data"
        )
    raise ValueError(
        f"{wanted}: convert it deliberately, e.g. image.astype(np.uint16) for whole values 0..65535"
    )
