"""The marks that outputs carry (a PNG text chunk, the TIFF description, a JPEG
comment), read back from a file's head, and whether the pixels are still those
the mark names."""

import hashlib
import json

import numpy as np

from .errors import Refusal
from .readers import inspect, read_image, reader_of
from .tiff import tiff_complaints


def read_mark(path):
    """The mark of one of this program family's outputs, or None for any other file."""
    try:
        with tiff_complaints():
            text = reader_of(path).mark_text(path)
        mark = json.loads(text)
    except Exception:
        return None
    return mark if isinstance(mark, dict) and mark.get("program", "").startswith("zelk-srm") else None


def pixel_digest(image):
    """A digest of an image's shape, type and values, whatever their byte order."""
    little = np.ascontiguousarray(image, image.dtype.newbyteorder("<"))
    head = f"{little.dtype.str} {little.shape}".encode()
    return hashlib.sha256(head + little.tobytes()).hexdigest()[:32]


def intact(path, mark):
    """Whether a result reads back whole, with the pixels its mark's digest names."""
    try:
        image = read_image(path, inspect(path))
    except (Refusal, MemoryError):
        return False
    return mark.get("pixels") == pixel_digest(image)
