"""Segmentation as functions: `segment` gives the image of region means, `label`
numbers its connected areas, `measure` makes a table of them.

`segment` and `label` pick the class and the module's Q by the programs' levels
rule (`srm.choose`) and call the module through `srm.segment`, so a result is
exactly the module's for that class and Q.
"""

from __future__ import annotations

import math
import numbers
import reprlib
import sys
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import srm

if TYPE_CHECKING:
    from dask.array import Array as DaskArray

Levels = Literal["auto", "type"] | int
Step = Callable[[np.ndarray, srm.Setting], np.ndarray]

__all__ = ["segment", "label", "measure"]

EXACT_IN_FLOAT64 = 2**53  # every integer of at most this magnitude is a float64


@overload
def segment(
    image: DaskArray,
    q: float = 32.0,
    *,
    levels: Levels = "auto",  # type: ignore[overload-overlap]
    frame_ndim: int | None = None,
) -> DaskArray: ...
@overload
def segment(
    image: npt.ArrayLike, q: float = 32.0, *, levels: Levels = "auto", frame_ndim: int | None = None
) -> npt.NDArray[np.unsignedinteger[Any]]: ...
def segment(image: Any, q: float = 32.0, *, levels: Levels = "auto", frame_ndim: int | None = None) -> Any:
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

    Returns
    -------
    means : ndarray or dask.array.Array
        Each pixel's region mean with the fraction dropped, in the input's dtype
        (``uint8`` for ``bool``): exactly what ``zelk_srm.SRM2D_u8`` and its
        siblings give for the class and Q that `levels` picks. A Dask array
        gives a Dask array (see Notes).

    Raises
    ------
    ValueError
        For values that are not unsigned integers of 8 to 32 bits, an array that
        is no 2-D or 3-D image (or stack of them), or bad `q`, `levels` or
        `frame_ndim`.
    TypeError
        For input that is not an array of numbers.
    RuntimeError
        From the module, for an image past its size limits.

    Notes
    -----
    A Dask array is not computed here: the result is computed, frame by frame,
    when it is. Each task segments one chunk of whole frames (the image axes are
    rechunked into one chunk, the leading axes keep theirs). Unless
    ``levels="type"``, the graph also reduces the whole array to its minimum and
    maximum, once per computation, for the one setting all frames share:
    computing a single frame then reads every frame too.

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
    """
    return _apply(image, q, levels, frame_ndim, srm.segment, None, "segment")


@overload
def label(
    image: DaskArray,
    q: float = 32.0,
    *,
    levels: Levels = "auto",  # type: ignore[overload-overlap]
    frame_ndim: int | None = None,
) -> DaskArray: ...
@overload
def label(
    image: npt.ArrayLike, q: float = 32.0, *, levels: Levels = "auto", frame_ndim: int | None = None
) -> npt.NDArray[np.uint32]: ...
def label(image: Any, q: float = 32.0, *, levels: Levels = "auto", frame_ndim: int | None = None) -> Any:
    """Segment an image or volume and number the connected areas of equal mean.

    Parameters
    ----------
    image, q, levels, frame_ndim
        As for `segment`.

    Returns
    -------
    labels : ndarray or dask.array.Array of uint32
        The connected areas of equal value in ``segment(image, q, levels=levels)``,
        4-connected in 2-D and 6-connected in 3-D, numbered 1 to N in raster
        order (by each area's first pixel): every pixel has a label, there is no
        background, and ``uint32`` holds any count the module can reach. In a
        stack each frame is numbered 1 to N on its own: measure it with the same
        `frame_ndim`, ``measure(stack, labels, frame_ndim=2)``.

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
    """
    return _apply(image, q, levels, frame_ndim, _numbered, np.dtype(np.uint32), "label")


def measure(
    image: npt.ArrayLike,
    labels: npt.ArrayLike,
    spacing: Sequence[float] | None = None,
    *,
    frame_ndim: int | None = None,
) -> dict[str, npt.NDArray[Any]]:
    """A table of the labelled areas: their size, values, centroid and bounding box.

    Parameters
    ----------
    image : ndarray or dask.array.Array
        The values to measure, 2-D or 3-D, of any real type (``bool`` as black
        and white, 0 and 255, as `segment` takes it). The intensities are
        computed in ``float64``, so 64-bit integers past 2**53 in magnitude are
        refused. An RGB photograph, shape (Y, X, 3), is a volume of 3 slices here
        too: measure its luminance.
    labels : ndarray or dask.array.Array of int
        Labels of the same shape, such as `label` gives; label 0 is left out.
        Any ids from 1 up (however large and in any integer type); negative ones
        are refused.
    spacing : sequence of float, optional
        The size of a pixel along each axis of an image, one positive number per
        axis in one unit (for instance µm per pixel, z first in 3-D). Without it,
        sizes are pixel counts only.
    frame_ndim : {2, 3}, optional
        The number of trailing axes that make one image, as for `segment`: the
        axes before them hold frames (time, position, ...), measured one by one,
        so that labels numbered in each frame, as ``label(stack, frame_ndim=2)``
        gives them, stay apart. By default the whole array is one image.

    Returns
    -------
    table : dict of str to ndarray
        One column per key and one row per label, in increasing label order
        (frame by frame for a stack), as ``pandas.DataFrame(table)`` takes it.
        Computed by ``skimage.measure.regionprops_table`` and named as it names
        them:

        - with `frame_ndim`, ``frame-0`` ... the row's index along each leading
          axis (a row is then one label of one frame);
        - ``label``, in the type of `labels`; ``num_pixels``, the pixel count;
        - with `spacing`: ``area`` (2-D) or ``volume`` (3-D), in the unit of
          `spacing` squared or cubed;
        - ``intensity_mean``, ``intensity_min``, ``intensity_max`` of `image`,
          the extremes in the image's type;
        - ``centroid-0`` ... along each axis of an image, in pixels, or in the
          unit of `spacing` (from the image's first pixel) when it is given;
        - ``bbox-0`` ... the bounding box in pixel indices: the first index
          along each axis, then one past the last.

    Raises
    ------
    ValueError
        For images that are not real numbers or not 2-D or 3-D (or stacks of
        them), labels that are not integers or are negative, shapes that differ,
        or bad `spacing` or `frame_ndim`.
    TypeError
        For input that is not an array of numbers.

    Notes
    -----
    A Dask array is computed here, image and labels together (a graph they
    share, such as ``label(lazy)`` of ``lazy``, runs once): the table needs
    every value, and the two arrays are held in memory while it is made.

    Examples
    --------
    >>> import numpy as np
    >>> from zelk_srm_tools import label, measure
    >>> image = np.array([[10, 12, 200, 203],
    ...                   [11, 14, 199, 202]], np.uint8)
    >>> table = measure(image, label(image), spacing=(0.5, 0.25))
    >>> table["area"], table["intensity_mean"]
    (array([0.5, 0.5]), array([ 11.75, 201.  ]))
    >>> table["centroid-1"], table["bbox-3"]
    (array([0.125, 0.625]), array([2, 4]))

    Two frames of a stack, each labelled 1 to N:

    >>> stack = np.stack([image, 255 - image])
    >>> table = measure(stack, label(stack, frame_ndim=2), frame_ndim=2)
    >>> table["frame-0"], table["label"]
    (array([0, 0, 1, 1]), array([1, 2, 1, 2], dtype=uint32))
    >>> table["intensity_mean"]
    array([ 11.75, 201.  , 243.25,  54.  ])
    """
    image, labels = _in_memory(image, labels)
    image, labels = _as_intensities(image), _as_labels(labels)
    if image.shape != labels.shape:
        raise ValueError(f"image and labels differ in shape: {image.shape} and {labels.shape}")
    frame_ndim = _checked_frame_ndim(image.ndim, frame_ndim)
    properties = [
        "label",
        "num_pixels",
        "intensity_mean",
        "intensity_min",
        "intensity_max",
        "centroid",
        "bbox",
    ]
    if spacing is not None:
        spacing = _checked_spacing(spacing, frame_ndim)
        properties.insert(2, "area")
    if image.size == 0:  # no area: the same empty columns as for an image without labels
        image, labels = np.zeros((1,) * image.ndim, image.dtype), np.zeros((1,) * image.ndim, labels.dtype)
    lead = image.shape[: image.ndim - frame_ndim]
    tables = [
        _frame_table(image[index], labels[index], properties, spacing, index) for index in np.ndindex(*lead)
    ]
    return {key: np.concatenate([table[key] for table in tables]) for key in tables[0]}


def _frame_table(
    image: np.ndarray,
    labels: np.ndarray,
    properties: list[str],
    spacing: tuple[float, ...] | None,
    index: tuple[int, ...],
) -> dict[str, np.ndarray]:
    """The table of one image, its rows marked with the frame's `index`."""
    from skimage.measure import regionprops_table

    # regionprops allocates for every id up to the largest and takes no uint64 past
    # 2**63: it is given the ids' ranks 1..N instead, and the table the ids.
    ids, ranks = np.unique(labels, return_inverse=True)
    ranks = ranks.reshape(labels.shape)
    if ids.size and ids[0] == 0:
        ids = ids[1:]
    else:
        ranks += 1
    table = regionprops_table(ranks, intensity_image=image, properties=properties, spacing=spacing)
    table["label"] = ids
    # regionprops gives the extremes as float64, which holds every value _as_intensities
    # lets through exactly: back in the image's type.
    for key in ("intensity_min", "intensity_max"):
        table[key] = table[key].astype(image.dtype)
    size = "area" if image.ndim == 2 else "volume"
    frame = {f"frame-{axis}": np.full(len(ids), position) for axis, position in enumerate(index)}
    return frame | {size if key == "area" else key: column for key, column in table.items()}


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
    image = _as_unsigned(image)
    frame_ndim = _checked_frame_ndim(image.ndim, frame_ndim)
    q = _checked_q(q)
    levels = _checked_levels(levels)
    dtype = image.dtype if dtype is None else dtype
    if _is_dask(image):
        return _lazily(image, q, levels, frame_ndim, step, dtype, name)
    return _frames(image, frame_ndim, srm.choose(image, q, levels), step, dtype)


def _frames(
    stack: np.ndarray, frame_ndim: int, setting: srm.Setting, step: Step, out_dtype: np.dtype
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
        setting = srm.choose(image, q, levels)
    else:
        # Unoptimized: optimizing the reduction's graph on its own would rename the
        # tasks that read the frames, and every frame would be read twice.
        extremes = da.stack([image.min(), image.max()]).rechunk(-1).to_delayed(optimize_graph=False).item()
        setting = dask.delayed(srm.choose, pure=True)(extremes, q, levels)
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


def _numbered(frame: np.ndarray, setting: srm.Setting) -> np.ndarray:
    labels, _ = srm.label_areas(srm.segment(frame, setting))
    return labels.astype(np.uint32, copy=False)


def _is_dask(image: object) -> bool:
    # A Dask array exists only once dask.array is imported: no import needed to tell.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(image, dask_array.Array)


def _in_memory(*arrays: Any) -> tuple[Any, ...]:
    """`arrays` with those of Dask computed, together, so that tasks they share run once."""
    if not any(_is_dask(array) for array in arrays):
        return arrays
    import dask

    return tuple(dask.compute(*arrays))


def _as_unsigned(image: Any) -> Any:
    """`image` as an array of uint8, uint16 or uint32 (bool as 0 and 255), or an error
    that says how to convert it."""
    given = image
    if not _is_dask(image):
        image = _as_array(image, "image")
    image = srm.bool_as_grey(image)
    if image.dtype in srm.LEVELS:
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


def _as_intensities(image: Any) -> np.ndarray:
    """`image` as real numbers that float64 holds exactly (bool as 0 and 255)."""
    array = srm.bool_as_grey(_as_array(image, "image"))
    if array.dtype.kind not in "iuf":
        raise ValueError(f"image must hold real numbers, not {array.dtype}")
    if (
        array.dtype.kind in "iu"
        and array.size
        and max(-int(array.min()), int(array.max())) > EXACT_IN_FLOAT64
    ):
        raise ValueError(
            f"image holds {array.dtype} values past 2**53 in magnitude, which the float64 "
            "of the measurements cannot hold exactly: shift them, or convert them with "
            "image.astype(np.float64) to accept the rounding"
        )
    return array


def _as_labels(labels: Any) -> np.ndarray:
    array = _as_array(labels, "labels")
    if array.dtype.kind not in "iu":
        raise ValueError(f"labels must be integers, not {array.dtype}")
    if array.dtype.kind == "i" and array.size and array.min() < 0:
        raise ValueError(f"labels must be 0 (none) or positive, not {array.min()}")
    return array


def _as_array(image: Any, name: str) -> np.ndarray:
    try:
        array = np.asarray(image)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array of numbers: {error}") from None
    if array.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be an array of numbers, not of {array.dtype}")
    return array


def _real(value: Any) -> float | None:
    """`value` as a float, or None when it is no real number a float holds."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return None
    try:
        return float(value)
    except OverflowError:
        return None


def _checked_q(q: Any) -> float:
    value = _real(q)
    if value is None:
        raise ValueError(f"q must be a real number that a float holds, not {reprlib.repr(q)}")
    return value


def _checked_frame_ndim(ndim: int, frame_ndim: Any) -> int:
    if frame_ndim is None:
        if ndim not in (2, 3):
            raise ValueError(
                f"image must be 2-D or 3-D, not {ndim}-D; for a stack of images give frame_ndim=2 or 3"
            )
        return ndim
    whole = isinstance(frame_ndim, (int, np.integer)) and not isinstance(frame_ndim, bool)
    if not whole or frame_ndim not in (2, 3) or frame_ndim > ndim:
        raise ValueError(
            f"frame_ndim must be 2 or 3 and at most the image's {ndim} axes, not {reprlib.repr(frame_ndim)}"
        )
    return int(frame_ndim)


def _checked_levels(levels: Any) -> Levels:
    if levels in ("auto", "type"):
        return levels  # type: ignore[no-any-return]
    if isinstance(levels, (int, np.integer)) and not isinstance(levels, bool) and levels >= 2:
        return int(levels)
    raise ValueError(f"levels must be 'auto', 'type' or a whole number of at least 2, not {levels!r}")


def _checked_spacing(spacing: Any, ndim: int) -> tuple[float, ...]:
    sequence = isinstance(spacing, (Sequence, np.ndarray)) and not isinstance(spacing, str)
    items = list(spacing) if sequence else []
    values = tuple(_real(item) for item in items)
    if len(values) != ndim or not all(v is not None and math.isfinite(v) and v > 0 for v in values):
        raise ValueError(
            f"spacing must be {ndim} positive finite numbers, one per axis of an image, "
            f"not {reprlib.repr(spacing)}"
        )
    return values  # type: ignore[return-value]
