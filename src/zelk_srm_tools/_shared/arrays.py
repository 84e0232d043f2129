"""The checks of arrays that the functions share: Dask, Zarr or not, and in memory;
arrays of numbers; the axes that make one image."""

import reprlib
import sys
from typing import Any

import numpy as np


def is_dask(image: object) -> bool:
    # A Dask array exists only once dask.array is imported: no import needed to tell.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(image, dask_array.Array)


def is_zarr(image: object) -> bool:
    """True for a zarr.Array (again without importing zarr), which block-wise
    segmentation reads window by window rather than whole."""
    zarr = sys.modules.get("zarr")
    return zarr is not None and isinstance(image, getattr(zarr, "Array", ()))


def in_memory(*arrays: Any) -> tuple[Any, ...]:
    """`arrays` with those of Dask computed, together, so that tasks they share run
    once; only those go to Dask (which would take a zarr.Array, a dataclass, apart
    field by field and fail to put its codecs together again)."""
    lazy = [k for k, array in enumerate(arrays) if is_dask(array)]
    if not lazy:
        return arrays
    import dask

    computed = dict(zip(lazy, dask.compute(*(arrays[k] for k in lazy))))
    return tuple(computed.get(k, array) for k, array in enumerate(arrays))


def as_array(image: Any, name: str) -> np.ndarray:
    """`image` as an ndarray of numbers, or a TypeError naming it as `name`."""
    try:
        array = np.asarray(image)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be an array of numbers: {error}") from None
    if array.dtype.kind not in "biufc":
        raise TypeError(f"{name} must be an array of numbers, not of {array.dtype}")
    return array


def checked_frame_ndim(ndim: int, frame_ndim: Any) -> int:
    """The number of trailing axes that make one image of an array of `ndim` axes."""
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
