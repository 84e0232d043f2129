"""Writing results with their marks, in the format their suffix names."""

import json
import struct
import zlib
from pathlib import Path

import numpy as np

from .layout import MARK
from .marks import pixel_digest
from .png import PNG_MAGIC
from .safe import write_atomically

# The most bits per pixel that each writable suffix holds.
BITS = {".png": 16, ".tif": 32, ".tiff": 32, ".jpg": 8, ".jpeg": 8}
LOSSLESS = (".png", ".tif", ".tiff")


def write_image(path, image, mark, prefix):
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


def png_bytes(image, text):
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
            chunk(b"IDAT", zlib.compress(rows, 1)),
            chunk(b"IEND", b""),
        ]
    )
