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
from .reader import MARK
from .safe import write_atomically

# The most bits per pixel that each writable suffix holds.
BITS = {".png": 16, ".tif": 32, ".tiff": 32, ".jpg": 8, ".jpeg": 8}
LOSSLESS = (".png", ".tif", ".tiff")
IMAGEJ_UNITS = {"um": "micron"}  # ImageJ's own spelling, which every version reads


def write_image(path: Path, image: np.ndarray, mark: dict[str, Any], prefix: str) -> None:
    """Writes a result with its mark, atomically; `prefix` names the temporary file.
    A lossless result's mark also holds the digest of its pixels, by which a later
    run tells a whole result from a damaged one (see `marks.intact`)."""
    suffix = path.suffix.lower()
    if suffix in LOSSLESS:
        mark = {**mark, "pixels": pixel_digest(image)}
    text = json.dumps(mark, sort_keys=True)
    if suffix in (".tif", ".tiff"):
        import tifffile

        # grey always: a volume of 3 or 4 slices is no RGB image
        def write(tmp):
            tifffile.imwrite(tmp, image, photometric="minisblack", metadata={MARK: text})
    elif suffix == ".png":

        def write(tmp):
            Path(tmp).write_bytes(png_bytes(image, text))
    else:
        from PIL import Image

        def write(tmp):
            Image.fromarray(image).save(tmp, format="JPEG", quality=95, comment=text)

    write_atomically(path, write, prefix)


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
    frames: bool = False,
) -> None:
    """Writes labels 1..`count` as a TIFF of the smallest type that holds them, with
    the pixel size (sizes per axis of one image and their unit, or None) and the
    mark, atomically; with `frames`, the first axis is time (ImageJ's frames),
    each step of it one image or volume.

    uint16 labels are written as ImageJ writes them, so that Fiji opens them with
    their pixel size, slices as slices; the mark is ImageJ's Info property. ImageJ
    has no 32-bit integer type: uint32 labels are a plain TIFF with the pixel size
    in its resolution tags (in centimetres, which TIFF knows) and the ImageJ
    unit and spacing in its description too, beside the mark."""
    import tifffile

    labels = labels.astype(labels_dtype(count), copy=False)
    text = json.dumps({**mark, "pixels": pixel_digest(labels)}, sort_keys=True)
    image_ndim = labels.ndim - frames
    axes = "T" * frames + ("YX" if image_ndim == 2 else "ZYX")
    sizes, unit = pixel_size or ((1.0,) * image_ndim, None)
    scale: dict[str, Any] = {"axes": axes}
    if unit is not None:
        scale["unit"] = IMAGEJ_UNITS.get(unit, unit)
    if unit is not None and image_ndim == 3:
        scale["spacing"] = sizes[0]
    options: dict[str, Any]
    if labels.dtype == np.uint16:
        options = {
            "imagej": True,
            "resolution": (1 / sizes[-1], 1 / sizes[-2]),
            "metadata": {**scale, "Info": json.dumps({MARK: text})},
        }
    else:
        centimetres = [in_unit(size, unit, "cm") if unit else size for size in sizes]
        options = {
            "photometric": "minisblack",
            "resolution": (1 / centimetres[-1], 1 / centimetres[-2]),
            "resolutionunit": "CENTIMETER" if unit else "NONE",
            "metadata": {**scale, MARK: text},
        }
    write_atomically(path, lambda tmp: tifffile.imwrite(tmp, labels, **options), prefix)


def png_bytes(image: np.ndarray, text: str) -> bytes:
    """A grey PNG of 8 or 16 bits with `text` under the mark's key. Results are flat
    areas, which unfiltered rows and zlib's fastest level pack about as small as
    Pillow's encoder does, in a third of its time."""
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
            chunk(b"IDAT", zlib.compress(rows.data, 1)),
            chunk(b"IEND", b""),
        ]
    )
