"""The marks that outputs carry (a PNG text chunk, the TIFF description or ImageJ's
Info, a JPEG comment, a store's root attribute), read back, and whether a file's
pixels are still those its mark names."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np

from .._shared.digests import pixel_digest
from .errors import Refusal
from .omezarr.reading import store_mark
from .reader import is_our_mark
from .readers import inspect, read_image, reader_of
from .tiff import TIFF, tiff_complaints

__all__ = ["intact", "pixel_digest", "pixels_state", "read_mark", "recorded_pixel_size"]

PIXEL_SIZE = "pixel size"  # a mark's field: [[size per axis of the image, ...], unit]


def read_mark(path: Path) -> dict[str, Any] | None:
    """The mark of one of this program family's outputs (a file, or an OME-Zarr
    store's folder), or None for anything else."""
    if path.is_dir():
        return store_mark(path)
    try:
        with tiff_complaints():
            text = reader_of(path).mark_text(path)
        mark = json.loads(text)  # type: ignore[arg-type]  # None: no mark, refused below
    except Exception:
        return None
    return mark if is_our_mark(mark) else None


INTACT, DAMAGED, CHANGED = "intact", "damaged", "changed"


def pixels_state(path: Path, mark: dict[str, Any]) -> str:
    """What became of an output's pixels since it was written with `mark`: INTACT
    when it reads back whole with the pixels its mark's digest names, DAMAGED when
    it no longer reads (cut short, undecodable: tifffile complains, or the reader
    refuses it), CHANGED when it reads whole with other pixels (a label image
    corrected by hand, or a byte flipped among a result's pixels). A series (a
    label image saved as frames) is read whole, all its time points."""
    with tiff_complaints() as complaints:
        try:
            layout = inspect(path)
            if layout.time_points is None:
                image = read_image(path, layout)
            else:  # a label image saved as frames: all of them
                image = np.stack([read_image(path, layout, time_point=t) for t in range(layout.time_points)])
        except Refusal:  # damaged, or whole in a form these programs do not read (a user's)
            return CHANGED if decodes(path) else DAMAGED
    if complaints:  # read, but tifffile found the file amiss (data missing, filled in)
        return DAMAGED
    return INTACT if mark.get("pixels") == pixel_digest(image) else CHANGED


def decodes(path: Path) -> bool:
    """Whether the file decodes whole, without complaint, by the library of its kind
    (tifffile, or Pillow), whatever its pixels are: a label image a user saved
    anew in another type (Fiji's 32-bit) or with other axes is no damage."""
    with tiff_complaints() as complaints:
        try:
            if reader_of(path) is TIFF:
                import tifffile

                tifffile.imread(path)
            else:
                from PIL import Image

                with Image.open(path) as image:
                    image.load()
        except MemoryError:
            raise
        except Exception:
            return False
    return not complaints


def intact(path: Path, mark: dict[str, Any]) -> bool:
    """Whether a result reads back whole, with the pixels its mark's digest names
    (of all its time points, for a series: a label image saved as frames)."""
    try:
        return pixels_state(path, mark) == INTACT
    except MemoryError:
        return False


def recorded_pixel_size(mark: dict[str, Any] | None, ndim: int) -> tuple[tuple[float, ...], str] | None:
    """(size per axis, unit) that an output's mark records for an image of `ndim`
    axes, exactly as written (a file's own tags may round it), or None when it
    records none that fits: sizes that are not positive and finite, another
    number of axes, or a unit that is no length."""
    from .._shared.units import unit_name

    field = (mark or {}).get(PIXEL_SIZE)
    if not isinstance(field, (list, tuple)) or len(field) != 2 or not isinstance(field[1], str):
        return None
    sizes, unit = field
    if not isinstance(sizes, (list, tuple)) or len(sizes) != ndim or unit_name(unit) is None:
        return None
    if not all(isinstance(size, (int, float)) and 0 < size < float("inf") for size in sizes):
        return None
    return tuple(float(size) for size in sizes), unit
