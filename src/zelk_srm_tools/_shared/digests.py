"""The digests that outputs carry: of names and keys, of pixels and of texts. All
are SHA-256, cut to the length each has always had, so that marks written before
stay readable as they are."""

import hashlib
import os
from typing import Any

import numpy as np

NAME_CHARS = 16  # an input's path and a result's key
CONTENT_CHARS = 32  # pixels and tables


def hex_digest(data: Any, chars: int) -> str:
    """The first `chars` hex digits of the SHA-256 of `data` (bytes, or any buffer)."""
    return hashlib.sha256(data).hexdigest()[:chars]


def name_digest(text: str) -> str:
    """A digest of a name or a key (a path, a JSON text), as the file system holds it."""
    return hex_digest(os.fsencode(text), NAME_CHARS)


def pixel_digest(image: Any) -> str:
    """A digest of an image's shape, type and values, whatever their byte order."""
    little = np.ascontiguousarray(image, image.dtype.newbyteorder("<"))
    digest = hashlib.sha256(f"{little.dtype.str} {little.shape}".encode())
    digest.update(little.reshape(-1).view(np.uint8).data)  # the pixels' buffer itself: no copy of them
    return digest.hexdigest()[:CONTENT_CHARS]


def text_digest(data: bytes) -> str:
    """A digest of a text file's bytes (a table)."""
    return hex_digest(data, CONTENT_CHARS)
