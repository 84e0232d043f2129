"""`measure`: a table of labelled areas, as scikit-image's `regionprops_table` makes it."""

from __future__ import annotations

import math
import reprlib
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._shared.arrays import as_array, checked_frame_ndim, in_memory
from .._shared.rules import bool_as_grey, real

__all__ = ["measure"]

EXACT_IN_FLOAT64 = 2**53  # every integer of at most this magnitude is a float64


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
    image, labels = in_memory(image, labels)
    image, labels = _as_intensities(image), _as_labels(labels)
    if image.shape != labels.shape:
        raise ValueError(f"image and labels differ in shape: {image.shape} and {labels.shape}")
    frame_ndim = checked_frame_ndim(image.ndim, frame_ndim)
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


def _as_intensities(image: Any) -> np.ndarray:
    """`image` as real numbers that float64 holds exactly (bool as 0 and 255)."""
    array = bool_as_grey(as_array(image, "image"))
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
    array = as_array(labels, "labels")
    if array.dtype.kind not in "iu":
        raise ValueError(f"labels must be integers, not {array.dtype}")
    if array.dtype.kind == "i" and array.size and array.min() < 0:
        raise ValueError(f"labels must be 0 (none) or positive, not {array.min()}")
    return array


def _checked_spacing(spacing: Any, ndim: int) -> tuple[float, ...]:
    sequence = isinstance(spacing, (Sequence, np.ndarray)) and not isinstance(spacing, str)
    items = list(spacing) if sequence else []
    values = tuple(real(item) for item in items)
    if len(values) != ndim or not all(v is not None and math.isfinite(v) and v > 0 for v in values):
        raise ValueError(
            f"spacing must be {ndim} positive finite numbers, one per axis of an image, "
            f"not {reprlib.repr(spacing)}"
        )
    return values  # type: ignore[return-value]
