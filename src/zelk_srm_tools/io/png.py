"""PNG, by its header: Pillow reads most; 16-bit colour and grey + alpha take pypng."""

import os

import numpy as np

from .errors import Refusal
from .pillow import PILLOW, pillow_mark_text
from .reader import Layout, Reader

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
PNG_COLOUR_TYPES = {0: "grey", 2: "colour", 3: "colour", 4: "grey+alpha", 6: "colour"}


def png_frames(path):
    """The frames of an animated PNG (its acTL chunk, before the image data), else 1."""
    with open(path, "rb") as f:
        f.seek(len(PNG_MAGIC))
        while len(head := f.read(8)) == 8:
            size, kind = int.from_bytes(head[:4], "big"), head[4:]
            if kind == b"acTL":
                return max(1, int.from_bytes(f.read(4), "big"))
            if kind == b"IDAT":
                break
            f.seek(size + 4, os.SEEK_CUR)
    return 1


class PngReader(Reader):
    def claims(self, head):
        return head.startswith(PNG_MAGIC)

    def layout(self, path, head):
        """From the PNG's IHDR chunk: width, height, bit depth and colour type."""
        if head[12:16] != b"IHDR":
            raise Refusal(f"{path}: is not an image this program can read (a PNG without its header)")
        width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        depth, colour = head[24], head[25]
        if colour not in PNG_COLOUR_TYPES:
            raise Refusal(f"{path}: is not an image this program can read (PNG colour type {colour})")
        # Pillow reads 16-bit colour and grey + alpha as 8 bits; those layouts are read here.
        reader = self if depth == 16 and colour != 0 else PILLOW
        dtype = np.dtype(np.uint16 if depth == 16 else np.uint8)
        return Layout(
            (height, width), dtype, None, reader, PNG_COLOUR_TYPES[colour], others=png_frames(path) - 1
        )

    def read(self, path, layout, time_point):
        """A 16-bit PNG in colour or grey + alpha, at 16 bits."""
        import png

        width, height, rows, info = png.Reader(filename=str(path)).asDirect()
        planes = info["planes"]
        image = np.vstack([np.asarray(row, np.uint16) for row in rows])
        return image.reshape(height, width, planes)

    def mark_text(self, path):
        return pillow_mark_text(path)  # a text chunk


PNG = PngReader()
