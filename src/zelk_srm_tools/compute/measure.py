"""`measure`: a table of labelled areas, as scikit-image's `regionprops_table` makes it."""

from __future__ import annotations

import math
import reprlib
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from .._shared.arrays import as_array, checked_frame_ndim, in_memory, is_dask, is_zarr
from .._shared.rules import bool_as_grey, real
from . import regions

__all__ = ["measure"]

EXACT_IN_FLOAT64 = 2**53  # every integer of at most this magnitude is a float64
WHOLE_BYTES = 1 << 27  # Dask image and labels up to this, together, are measured whole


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
    share, such as ``label(lazy)`` of ``lazy``, runs once). Up to 128 MiB of
    image and labels together, the two arrays are computed whole and measured
    as NumPy arrays. Larger ones are measured chunk by chunk (the image in the
    labels' chunks), each chunk giving the pixel count, sum, extremes, sums of
    places and bounding box of each label in it, which are then added up over
    the chunks: only one chunk of each is in memory per task, and the table's
    rows per chunk in the end (a ``zarr.Array`` image with such labels is read
    chunk by chunk too). Counts, extremes and bounding boxes are then
    exactly the same, means and centroids to within 1e-9 of their value (their
    last bits, from the order of the sums).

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
    if _by_chunks(image, labels):
        return _chunked_table(image, labels, spacing, frame_ndim)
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


def _by_chunks(image: Any, labels: Any) -> bool:
    """True for a Dask image or labels past WHOLE_BYTES together: measured chunk by chunk
    (a Zarr image then too, rather than read whole)."""
    if not (is_dask(image) or is_dask(labels)):
        return False
    sizes = (
        a.nbytes if hasattr(a, "nbytes") and hasattr(a, "dtype") else np.asarray(a).nbytes
        for a in (image, labels)
    )
    return sum(int(size) for size in sizes) > WHOLE_BYTES


def _chunked_table(
    image: Any, labels: Any, spacing: Sequence[float] | None, frame_ndim: int | None
) -> dict[str, np.ndarray]:
    """`measure`'s table of a Dask image or labels (or both), chunk by chunk: a table
    per chunk of the labels present in it, their sums and extremes, added up."""
    import dask
    import dask.array as da

    # A Zarr array (as segment and label take one with blocks) is read chunk by chunk too.
    image = _intensity_type(image if is_dask(image) or is_zarr(image) else as_array(image, "image"))
    labels = _label_type(labels if is_dask(labels) else as_array(labels, "labels"))
    if image.shape != labels.shape:
        raise ValueError(f"image and labels differ in shape: {image.shape} and {labels.shape}")
    frame_ndim = checked_frame_ndim(image.ndim, frame_ndim)
    spacing = None if spacing is None else _checked_spacing(spacing, frame_ndim)
    if is_zarr(image):
        image = da.from_zarr(image)
    labels = labels if is_dask(labels) else da.from_array(labels, chunks=image.chunks)
    image = image.rechunk(labels.chunks) if is_dask(image) else da.from_array(image, chunks=labels.chunks)
    lead = image.ndim - frame_ndim
    starts = [np.cumsum((0, *sizes[:-1])) for sizes in labels.chunks]
    # Unoptimized: the image's and the labels' tasks keep their names, and a graph
    # they share (label(lazy) of lazy) runs once.
    images, labelled = image.to_delayed(optimize_graph=False), labels.to_delayed(optimize_graph=False)
    tasks = [
        dask.delayed(_chunk_table, pure=True)(
            images[index], labelled[index], tuple(int(s[k]) for s, k in zip(starts, index)), lead
        )
        for index in np.ndindex(*labels.numblocks)
    ]
    return _joined(dask.compute(*tasks), lead, frame_ndim, spacing)


def _chunk_table(image: np.ndarray, labels: np.ndarray, place: tuple[int, ...], lead: int) -> dict:
    """The sums and extremes of each label in one chunk, at the chunk's `place`
    (its first pixel's index) in the whole array: per frame of the chunk, the
    labels' ranks measured by `regions.table`, which takes labels 1..N."""
    image, labels = _exact_values(bool_as_grey(np.asarray(image))), _no_negative_labels(np.asarray(labels))
    ndim = image.ndim - lead
    pieces = []
    for index in np.ndindex(*labels.shape[:lead]):
        ids, ranks = np.unique(labels[index], return_inverse=True)
        ranks = ranks.reshape(labels.shape[lead:])
        if ids.size and ids[0] == 0:
            ids = ids[1:]
        else:
            ranks += 1
        count = len(ids)
        columns = regions.table(image[index], ranks.astype(np.uint32), count)
        pixels = columns["num_pixels"].astype(np.int64)
        piece = {f"frame-{axis}": np.full(count, place[axis] + k, np.int64) for axis, k in enumerate(index)}
        piece |= {"label": ids, "num_pixels": pixels, "sum": columns["intensity_mean"] * pixels}
        piece |= {"intensity_min": columns["intensity_min"], "intensity_max": columns["intensity_max"]}
        for axis in range(ndim):  # sums of places, back from the centroids (only the division rounded)
            piece[f"places-{axis}"] = (columns[f"centroid-{axis}"] + place[lead + axis]) * pixels
        for axis in range(2 * ndim):
            piece[f"bbox-{axis}"] = columns[f"bbox-{axis}"].astype(np.int64) + place[lead + axis % ndim]
        pieces.append(piece)
    return {key: np.concatenate([piece[key] for piece in pieces]) for key in pieces[0]}


def _joined(tables: Sequence[dict], lead: int, ndim: int, spacing: tuple[float, ...] | None) -> dict:
    """The chunks' tables added up per label (per frame and label in a stack), in
    measure's columns and order."""
    rows = {key: np.concatenate([table[key] for table in tables]) for key in tables[0]}
    frames = [f"frame-{axis}" for axis in range(lead)]
    order = np.lexsort([rows["label"], *(rows[key] for key in reversed(frames))])
    rows = {key: column[order] for key, column in rows.items()}
    same = np.ones(max(len(order) - 1, 0), bool)  # a row of the same label (and frame) as the one before
    for key in ["label", *frames]:
        same &= rows[key][1:] == rows[key][:-1]
    starts = np.flatnonzero(np.concatenate([[len(order) > 0], ~same]))

    def over(ufunc: Any, key: str) -> np.ndarray:
        return ufunc.reduceat(rows[key], starts) if len(starts) else rows[key][:0]

    table = {key: rows[key][starts] for key in [*frames, "label"]}
    pixels = over(np.add, "num_pixels")
    table["num_pixels"] = pixels
    if spacing is not None:
        table["area" if ndim == 2 else "volume"] = pixels * float(np.prod(spacing))
    table["intensity_mean"] = over(np.add, "sum") / pixels
    table["intensity_min"] = over(np.minimum, "intensity_min")
    table["intensity_max"] = over(np.maximum, "intensity_max")
    for axis in range(ndim):
        centre = over(np.add, f"places-{axis}") / pixels
        table[f"centroid-{axis}"] = centre if spacing is None else centre * spacing[axis]
    for axis in range(2 * ndim):
        table[f"bbox-{axis}"] = over(np.minimum if axis < ndim else np.maximum, f"bbox-{axis}")
    return table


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
    return _exact_values(_intensity_type(bool_as_grey(as_array(image, "image"))))


def _intensity_type(array: Any) -> Any:
    if array.dtype.kind not in "iufb":
        raise ValueError(f"image must hold real numbers, not {array.dtype}")
    return array


def _exact_values(array: np.ndarray) -> np.ndarray:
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
    return _no_negative_labels(_label_type(as_array(labels, "labels")))


def _label_type(array: Any) -> Any:
    if array.dtype.kind not in "iu":
        raise ValueError(f"labels must be integers, not {array.dtype}")
    return array


def _no_negative_labels(array: np.ndarray) -> np.ndarray:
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
