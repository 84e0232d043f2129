"""Binary PGM, read as the values the file holds: Pillow would scale values to
16 bits when the largest is not 255 or 65535 (a 12-bit camera's 4095)."""

import re

import numpy as np

from .errors import Refusal
from .pillow import pillow_mark_text
from .reader import Layout, Reader

PGM_MAGIC = b"P5"  # binary grey netpbm
PGM_FIELD = re.compile(rb"(?:\s|#[^\n]*\n)*(\d+)")  # a number of the header, after blanks and comments


def pgm_header(path):
    """(width, height, largest value, where the pixels start) of a binary PGM."""
    with open(path, "rb") as f:
        head = f.read(1024)
    fields, at = [], len(PGM_MAGIC)
    while len(fields) < 3 and (match := PGM_FIELD.match(head, at)):
        fields.append(int(match.group(1)))
        at = match.end()
    if len(fields) < 3 or not 0 < fields[2] < 65536:
        raise Refusal(f"{path}: is not an image this program can read (a PGM without a valid header)")
    return (*fields, at + 1)  # one whitespace byte ends the header


class PgmReader(Reader):
    def claims(self, head):
        return head.startswith(PGM_MAGIC)

    def layout(self, path, head):
        width, height, largest, _ = pgm_header(path)
        dtype = np.uint8 if largest < 256 else np.uint16
        return Layout((height, width), np.dtype(dtype), None, self)

    def read(self, path, layout, time_point):
        *_, start = pgm_header(path)
        data = np.fromfile(path, layout.dtype.newbyteorder(">"), int(np.prod(layout.shape)), offset=start)
        return data.astype(layout.dtype).reshape(layout.shape)

    def mark_text(self, path):
        return pillow_mark_text(path)


PGM = PgmReader()
