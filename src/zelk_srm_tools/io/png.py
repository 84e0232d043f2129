"""PNG, by its header: Pillow reads most; 16-bit colour and grey + alpha take pypng.
A pHYs chunk in metres gives the pixel size, as the results' own PNGs carry it."""

import os

import numpy as np

from .._shared.units import in_unit
from .errors import Refusal
from .pillow import PILLOW, pillow_mark_text
from .reader import Layout, Reader

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
PNG_COLOUR_TYPES = {0: "grey", 2: "colour", 3: "colour", 4: "grey+alpha", 6: "colour"}


WANTED_CHUNKS = (b"acTL", b"pHYs")  # what the header's chunks say beyond IHDR: frames, pixel size


def png_chunks(path):
    """The data of the chunks of WANTED_CHUNKS before the image data, by kind."""
    found = {}
    with open(path, "rb") as f:
        f.seek(len(PNG_MAGIC))
        while len(head := f.read(8)) == 8:
            size, kind = int.from_bytes(head[:4], "big"), head[4:]
            if kind == b"IDAT":
                break
            if kind in WANTED_CHUNKS and kind not in found:
                found[kind] = f.read(size)
                size -= len(found[kind])
            f.seek(size + 4, os.SEEK_CUR)
    return found


def png_frames(chunks):
    """The frames of an animated PNG (its acTL chunk), else 1."""
    actl = chunks.get(b"acTL", b"")
    return max(1, int.from_bytes(actl[:4], "big")) if len(actl) >= 4 else 1


def png_pixel_size(chunks):
    """((height, width) of a pixel in µm, "um") from a pHYs chunk in pixels per
    metre, or None: without one, or with unit 0 (an aspect ratio alone)."""
    phys = chunks.get(b"pHYs", b"")
    if len(phys) != 9 or phys[8] != 1:
        return None
    per_x, per_y = int.from_bytes(phys[:4], "big"), int.from_bytes(phys[4:8], "big")
    if not per_x or not per_y:
        return None
    return (in_unit(1 / per_y, "m", "um"), in_unit(1 / per_x, "m", "um")), "um"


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
        chunks = png_chunks(path)
        return Layout(
            (height, width),
            dtype,
            None,
            reader,
            PNG_COLOUR_TYPES[colour],
            others=png_frames(chunks) - 1,
            pixel_size=png_pixel_size(chunks),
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
