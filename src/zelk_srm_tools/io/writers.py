"""Writing results with their marks, in the format their suffix names."""

from __future__ import annotations

import json
import struct
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from .._shared.digests import pixel_digest
from .._shared.units import in_unit
from .png import PNG_MAGIC
from .reader import MARK, MARK_TAG
from .safe import write_atomically

# The most bits per pixel that each writable suffix holds.
BITS = {".png": 16, ".tif": 32, ".tiff": 32, ".jpg": 8, ".jpeg": 8}
LOSSLESS = (".png", ".tif", ".tiff")
IMAGEJ_UNITS = {"um": "micron"}  # ImageJ's own spelling, which every version reads
OME_UNITS = {"um": "µm"}  # OME's symbols; the others are spelled as the programs name them
LABEL_FORMATS = ("imagej", "ome-tiff")


def write_image(
    path: Path,
    image: np.ndarray,
    mark: dict[str, Any],
    prefix: str,
    pixel_size: tuple[tuple[float, ...], str] | None = None,
) -> None:
    """Writes a result with its mark, atomically; `prefix` names the temporary file.
    A lossless result's mark also holds the digest of its pixels, by which a later
    run tells a whole result from a damaged one (see `marks.intact`). The pixel
    size (sizes per axis and their unit, or None) goes where the format keeps it:
    a TIFF's ImageJ tags (or resolution and description, see `tiff_options`), a
    PNG's pHYs chunk; the mark holds it exactly."""
    suffix = path.suffix.lower()
    if suffix in LOSSLESS:
        mark = {**mark, "pixels": pixel_digest(image)}
    text = json.dumps(mark, sort_keys=True)
    if suffix in (".tif", ".tiff"):
        import tifffile

        options = tiff_options(image, pixel_size, text)

        def write(tmp):
            tifffile.imwrite(tmp, image, **options)
    elif suffix == ".png":

        def write(tmp):
            Path(tmp).write_bytes(png_bytes(image, text, pixel_size))
    else:
        from PIL import Image

        def write(tmp):
            Image.fromarray(image).save(tmp, format="JPEG", quality=95, comment=text)

    write_atomically(path, write, prefix)


def tiff_options(
    image: np.ndarray, pixel_size: tuple[tuple[float, ...], str] | None, text: str, frames: bool = False
) -> dict:
    """How tifffile writes a grey image or volume (never RGB: a volume of 3 or 4
    slices is no colour image) with its pixel size and the mark's `text`.

    8- and 16-bit images are written as ImageJ writes them, so that Fiji opens them
    with their pixel size, slices as slices; the mark is ImageJ's Info property.
    ImageJ has no 32-bit integer type: those are a plain TIFF with the pixel size in
    its resolution tags (in centimetres, which TIFF knows) and ImageJ's unit and
    spacing in tifffile's description too, beside the mark. With `frames`, the
    first axis is time (ImageJ's frames)."""
    image_ndim = image.ndim - frames
    axes = "T" * frames + ("YX" if image_ndim == 2 else "ZYX")
    sizes, unit = pixel_size or ((1.0,) * image_ndim, None)
    scale: dict[str, Any] = {"axes": axes}
    if unit is not None:
        scale["unit"] = IMAGEJ_UNITS.get(unit, unit)
        if image_ndim == 3:
            scale["spacing"] = sizes[0]
    if image.dtype in (np.uint8, np.uint16):
        return {
            "imagej": True,
            "resolution": (1 / sizes[-1], 1 / sizes[-2]),
            "metadata": {**scale, "Info": json.dumps({MARK: text})},
        }
    centimetres = [in_unit(size, unit, "cm") if unit else size for size in sizes]
    return {
        "photometric": "minisblack",
        "resolution": (1 / centimetres[-1], 1 / centimetres[-2]),
        "resolutionunit": "CENTIMETER" if unit else "NONE",
        "metadata": {**scale, MARK: text},
    }


def ome_tiff_options(
    image: np.ndarray, pixel_size: tuple[tuple[float, ...], str] | None, text: str, frames: bool = False
) -> dict:
    """How tifffile writes an OME-TIFF of a grey image or volume (of a series, with
    `frames`): the pixel size as OME's PhysicalSize of each axis, in its unit; the
    mark in a private tag, as the ImageDescription tag holds the OME-XML."""
    spatial = "YX" if image.ndim - frames == 2 else "ZYX"
    axes = "T" * frames + spatial
    metadata: dict[str, Any] = {"axes": axes}
    if pixel_size is not None:
        sizes, unit = pixel_size
        for axis, size in zip(spatial, sizes):
            metadata[f"PhysicalSize{axis}"] = size
            metadata[f"PhysicalSize{axis}Unit"] = OME_UNITS.get(unit, unit)
    return {
        "ome": True,
        "photometric": "minisblack",
        "metadata": metadata,
        "extratags": [(MARK_TAG, "s", 0, text, True)],
    }


def labels_dtype(count: int) -> np.dtype:
    """The smallest of uint16 and uint32 that holds labels 1..`count`."""
    return np.dtype(np.uint16) if count <= np.iinfo(np.uint16).max else np.dtype(np.uint32)


def write_labels(
    path: Path,
    labels: np.ndarray,
    count: int,
    pixel_size: tuple[tuple[float, ...], str] | None,
    mark: dict[str, Any],
    prefix: str,
    form: str = "imagej",
    frames: bool = False,
) -> None:
    """Writes labels 1..`count` as a TIFF of the smallest type that holds them, with
    the pixel size (sizes per axis of one image and their unit, or None) and the
    mark, atomically: as ImageJ writes them (`form` "imagej", see `tiff_options`:
    uint16 for ImageJ itself, uint32 as a plain TIFF), or as an OME-TIFF
    ("ome-tiff", see `ome_tiff_options`), for readers that take OME-TIFF only; with
    `frames`, the first axis is time (ImageJ's frames), each step of it one image
    or volume."""
    import tifffile

    labels = labels.astype(labels_dtype(count), copy=False)
    text = json.dumps({**mark, "pixels": pixel_digest(labels)}, sort_keys=True)
    options = (
        ome_tiff_options(labels, pixel_size, text, frames)
        if form == "ome-tiff"
        else tiff_options(labels, pixel_size, text, frames)
    )
    write_atomically(path, lambda tmp: tifffile.imwrite(tmp, labels, **options), prefix)


def png_bytes(image: np.ndarray, text: str, pixel_size: tuple[tuple[float, ...], str] | None = None) -> bytes:
    """A grey PNG of 8 or 16 bits with `text` under the mark's key, and a pHYs chunk
    of the pixel size (whole pixels per metre, all PNG holds) when there is one.
    Results are flat areas, which unfiltered rows and zlib's fastest level pack
    about as small as Pillow's encoder does, in a third of its time."""
    height, width = image.shape
    depth = 8 * image.itemsize
    rows = np.zeros((height, 1 + width * image.itemsize), np.uint8)  # each row: filter 0, then pixels
    rows[:, 1:] = image.astype(f">u{image.itemsize}", copy=False).view(np.uint8).reshape(height, -1)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return b"".join(
        [
            PNG_MAGIC,
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0)),
            chunk(b"tEXt", MARK.encode() + b"\0" + text.encode("ascii")),
            *([chunk(b"pHYs", phys)] if (phys := pixels_per_metre(pixel_size)) else []),
            chunk(b"IDAT", zlib.compress(rows.data, 1)),
            chunk(b"IEND", b""),
        ]
    )


def pixels_per_metre(pixel_size: tuple[tuple[float, ...], str] | None) -> bytes | None:
    """A PNG's pHYs chunk data for the pixel size, or None when there is none or a
    PNG cannot hold it (a pixel size under half a nanometre)."""
    if pixel_size is None:
        return None
    sizes, unit = pixel_size
    per_metre = [round(1 / in_unit(size, unit, "m")) for size in sizes[-2:]]
    if not all(0 < n < 2**31 for n in per_metre):
        return None
    return struct.pack(">IIB", per_metre[1], per_metre[0], 1)  # x, then y, in metres
