"""Files: reading grey images and volumes, and writing results, label images and
tables that say whose they are. Nothing here imports the compiled module.

A file is read by what it holds, not by its name: each format's reader (`png`,
`tiff`, `pgm`, and `pillow` for anything else) claims files by their first
bytes, and `readers.choose` is the one place that picks it; `omezarr` reads and
writes OME-Zarr stores. Every result and figure carries a mark (`marks`) naming
the program, the input and the settings that made it, so that a later run can
tell its own earlier outputs from a user's files; `safe` writes them whole or
not at all, and `tables` writes the tables of areas.
"""

from .._shared.rules import MAX_PIXELS
from .errors import Refusal, first_line, os_reason
from .grey import luminance
from .marks import intact, read_mark, recorded_pixel_size
from .reader import MARK
from .readers import inspect, read_image
from .safe import check_input, check_writable, remove_temporaries, write_atomically
from .writers import BITS, write_image

__all__ = [
    "BITS",
    "MARK",
    "MAX_PIXELS",
    "Refusal",
    "check_input",
    "check_writable",
    "first_line",
    "inspect",
    "intact",
    "luminance",
    "os_reason",
    "read_image",
    "read_mark",
    "recorded_pixel_size",
    "remove_temporaries",
    "write_atomically",
    "write_image",
]
