"""The one place that chooses a file's reader, by what the file holds and not by
its name, and the reading of grey images and volumes through it."""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from pathlib import Path

import numpy as np

from .._shared.rules import bool_as_grey, shape_text
from .errors import Refusal, first_line, os_reason
from .grey import grey_from_samples
from .pgm import PGM
from .pillow import PILLOW
from .png import PNG
from .reader import Layout, Reader, check_pixels
from .tiff import TIFF, tiff_complaints
from .tiff import read_window as read_tiff_window

READERS = (PNG, TIFF, PGM, PILLOW)  # the first that claims a file reads it; Pillow claims all
HEAD = 33  # bytes enough for every reader's claim, and for PNG's header


def read_head(path: Path) -> bytes:
    with open(path, "rb") as f:
        return f.read(HEAD)


def choose(head: bytes) -> Reader:
    """The reader of a file that starts with `head`."""
    return next(reader for reader in READERS if reader.claims(head))


def reader_of(path: Path) -> Reader:
    """The reader of the file at `path`; Pillow's when it cannot be opened."""
    with contextlib.suppress(OSError):
        return choose(read_head(path))
    return PILLOW


@contextlib.contextmanager
def reading(path: Path) -> Iterator[None]:
    """Turns any error of a reader, but running out of memory, into a Refusal that
    says the file cannot be read, and why; what tifffile logs about a damaged file
    becomes that reason instead of lines on the terminal. A read that tifffile
    complains about is refused even when it returns: of a volume cut short it
    gives the pages that survive, or the first alone, as if that were the file."""
    with tiff_complaints() as complaints:
        try:
            yield
        except (Refusal, MemoryError):
            raise
        except Exception as error:
            if isinstance(error, OSError) and error.errno is not None:  # the system's, not a decoder's
                raise Refusal(f"{path}: cannot be read ({os_reason(error)})") from None
            if cause := reader_of(path).damage(error, complaints):
                raise damaged(path, cause) from None
            raise Refusal(f"{path}: is not an image this program can read ({first_line(error)})") from None
        if complaints:
            raise damaged(path, complaints[0])


def damaged(path: Path, cause: str) -> Refusal:
    return Refusal(f"{path}: is a damaged or incomplete TIFF ({cause}); copy it again or save it anew")


def inspect(path: Path, limit: bool = True) -> Layout:
    """The file's Layout from its header alone, or a Refusal that names what it holds
    (also past one engine's limit, unless `limit` is False)."""
    with reading(path):
        head = read_head(path)
        layout = choose(head).layout(path, head)
    check_pixels(path, layout, limit)
    return layout


def read_window(path: Path, window: tuple[slice, ...]) -> np.ndarray:
    """The pixels of one window of a TIFF's first series (read by its strips or
    tiles alone), or a Refusal as any read of the file gives: a file cut short
    fails where a window reaches past what is left of it."""
    with reading(path):
        return read_tiff_window(path, window)


def read_image(path: Path, layout: Layout, grey: bool = False, time_point: int | None = None) -> np.ndarray:
    """The grey image or volume (one time point of a series), in an unsigned dtype;
    `grey` takes the luminance of a colour image instead of refusing it."""
    with reading(path):
        image = layout.reader.read(path, layout, time_point)
    if layout.samples != "grey":
        image = grey_from_samples(path, image, layout.samples, grey)
    image = bool_as_grey(image)
    if image.shape != layout.shape:
        raise Refusal(
            f"{path}: holds {shape_text(image.shape)} pixels where its header says {shape_text(layout.shape)}"
        )
    return image
