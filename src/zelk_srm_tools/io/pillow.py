"""Anything Pillow reads, in the depth its file stores."""

import contextlib

import numpy as np

from .._shared.rules import MAX_PIXELS
from .errors import Refusal
from .reader import MARK, Layout, Reader

PILLOW_MODES = {
    "1": (np.uint8, "grey"),
    "L": (np.uint8, "grey"),
    "LA": (np.uint8, "grey+alpha"),
    "La": (np.uint8, "grey+alpha"),
    "I;16": (np.uint16, "grey"),
    "I;16B": (np.uint16, "grey"),
    "I;16L": (np.uint16, "grey"),
    "I": (np.int32, "grey"),
    "F": (np.float32, "grey"),
}
# Pillow holds grey of more than 8 bits as 32-bit signed ("I"); these formats store at most 16.
SIXTEEN_BIT_FORMATS = {"PNG", "PPM"}


@contextlib.contextmanager
def opened_by_pillow(path):
    """An image opened by Pillow, whose check for images too large to be real is
    left to ours (check_pixels), which knows the module's limit. The limit is set
    here, in whichever process reads (a Dask worker's too), and not by the programs."""
    import warnings

    from PIL import Image

    Image.MAX_IMAGE_PIXELS = MAX_PIXELS
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        try:
            image = Image.open(path)
        except Image.DecompressionBombError:
            raise Refusal(
                f"{path}: holds more than twice the {MAX_PIXELS:,} pixels zelk_srm takes in one image"
            ) from None
        with image:
            yield image


def pillow_dtype(image):
    """The dtype of a Pillow image's pixels as its file stores them, and its samples."""
    dtype, samples = PILLOW_MODES.get(image.mode, (np.uint8, "colour"))
    if image.mode == "I" and image.format in SIXTEEN_BIT_FORMATS:
        dtype = np.uint16
    return np.dtype(dtype), samples


def pillow_mark_text(path):
    """The mark's text as Pillow finds it: a PNG text chunk or a JPEG comment."""
    from PIL import Image

    with Image.open(path) as image:
        text = image.info.get(MARK) or image.info.get("comment")
    return text.decode("utf-8", "replace") if isinstance(text, bytes) else text


class PillowReader(Reader):
    """Whatever no other reader claims."""

    def claims(self, head):
        return True

    def layout(self, path, head):
        with opened_by_pillow(path) as image:
            width, height = image.size
            dtype, samples = pillow_dtype(image)
            frames = getattr(image, "n_frames", 1)
        return Layout((height, width), dtype, None, self, samples, others=frames - 1)

    def read(self, path, layout, time_point):
        """What Pillow reads, grey of more than 8 bits in the file's own depth and this
        machine's byte order."""
        with opened_by_pillow(path) as image:
            if image.mode == "P":
                image = image.convert("RGBA" if "transparency" in image.info else "RGB")
            elif image.mode in ("CMYK", "YCbCr", "HSV", "LAB"):
                image = image.convert("RGB")
            pixels = np.asarray(image)
        if pixels.dtype.kind in "iu" and pixels.dtype != layout.dtype:
            return pixels.astype(layout.dtype)  # "I" holds what its 16-bit file stored, nothing more
        return pixels

    def mark_text(self, path):
        return pillow_mark_text(path)


PILLOW = PillowReader()
