"""What a reader of one format does, what it says about a file (its Layout), and
the checks every file's pixels pass."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

import numpy as np

from .._shared.rules import MAX_PIXELS, PIXEL_TYPES, shape_text
from .errors import Refusal

MARK = "zelk-srm"  # the key of the mark in every format
MARK_TAG = 65000  # a private TIFF tag: where an OME-TIFF of ours, whose description is OME-XML, holds it


def is_our_mark(mark: object) -> bool:
    """Whether what a mark's key holds is the mark of this program family."""
    return isinstance(mark, dict) and str(mark.get("program", "")).startswith("zelk-srm")


class Reader:
    """One way of reading files: whether it claims a file by its first bytes, the
    file's Layout from its header, the pixels of one time point (or of the whole
    file), and the text of the mark that identifies the file as an output of ours."""

    def claims(self, head: bytes) -> bool:
        """Whether this reader takes a file whose first bytes are `head`."""
        raise NotImplementedError

    def layout(self, path: Path, head: bytes) -> Layout:
        raise NotImplementedError

    def read(self, path: Path, layout: Layout, time_point: int | None) -> np.ndarray:
        raise NotImplementedError

    def mark_text(self, path: Path) -> str | None:
        """The text stored under the mark's key, or None."""
        raise NotImplementedError

    def damage(self, error: Exception, complaints: list[str]) -> str | None:
        """What is wrong with a damaged file of this format, or None."""
        return None


@dataclass(frozen=True)
class Layout:
    """What a file holds, from its header: the shape and dtype of one grey image or
    volume, how many time points it has (None when it is no series), and the reader
    that gets at it."""

    shape: tuple[int, ...]
    dtype: np.dtype
    time_points: int | None
    reader: Reader
    samples: str = "grey"  # "grey", "grey+alpha" or "colour"
    white: int = 0  # the value of white where 0 is black's (TIFF's min-is-white), else 0
    others: int = 0  # further images in the file (series, frames), which are not read
    unnamed: int = 0  # slices of a volume whose pages name no axis (tifffile's I and Q)
    pixel_size: tuple[tuple[float, ...], str] | None = (
        None  # (size per axis of an image, unit) where the file gives them
    )

    @property
    def ignored(self) -> str:
        """A note on the images of the file that are not read, or ""."""
        if not self.others:
            return ""
        return f"segmented the first image of {self.others + 1} in the file"

    @property
    def unnamed_depth(self) -> str:
        """A note on a volume whose depth its file does not name as such, or ""."""
        if not self.unnamed:
            return ""
        return f"its {self.unnamed} pages name no axis: segmented as a volume of {self.unnamed} slices"


def check_pixels(path: Path, layout: Layout, limit: bool = True) -> None:
    """Refuses pixels SRM does not take, in one line; past one engine's limit too
    unless `limit` is False (for block-wise segmentation, which has none)."""
    dtype = layout.dtype
    if dtype.kind == "f":
        raise Refusal(
            f"{path}: holds {dtype} pixels; SRM takes unsigned integers: scale them to "
            "0..65535 and save the image as 16-bit"
        )
    if dtype.kind == "i":
        raise Refusal(
            f"{path}: holds signed {dtype} pixels; SRM takes unsigned integers: shift the "
            "values to start at 0 and save them unsigned"
        )
    if dtype not in PIXEL_TYPES and dtype != np.bool_:
        raise Refusal(f"{path}: holds {dtype} pixels; SRM takes unsigned integers of 8, 16 or 32 bits")
    if len(layout.shape) not in (2, 3):
        raise Refusal(
            f"{path}: holds {len(layout.shape)}-D {dtype} pixels; SRM takes 2-D images "
            "or 3-D volumes of 8, 16 or 32 bits"
        )
    count = int(np.prod(layout.shape, dtype=np.float64))
    if count == 0:
        raise Refusal(f"{path}: holds no pixels ({shape_text(layout.shape)})")
    if count > MAX_PIXELS and limit:
        raise Refusal(
            f"{path}: holds {count:,} pixels ({shape_text(layout.shape)}); zelk_srm takes "
            f"at most {MAX_PIXELS:,} in one image: zelk-srm-batch segments it block by block"
        )
