"""Tables of labelled areas as CSV files: their columns' names (with the unit of
the pixel size), their text, and writing and reading them.

A CSV file carries no mark: whose a table is, is told by the digest of its text,
which the mark of the result (or label image) written with it holds."""

from __future__ import annotations

import contextlib
import csv
import hashlib
import io
import os
import tempfile
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np

from .._shared.digests import CONTENT_CHARS, text_digest
from .errors import full_disk
from .safe import process_umask, write_atomically

# Tables and summaries are read and written alike: names that are not UTF-8 stay
# the bytes they were.
ENCODING: dict[str, Any] = {"encoding": "utf-8", "errors": "surrogateescape"}


def with_unit(columns: Mapping[str, Any], unit: str | None) -> dict[str, Any]:
    """The columns named for a CSV file: those in the unit of the pixel size carry it
    ("area_um2", "volume_um3", "centroid-0_um"), so that a table never loses it."""
    if unit is None:
        return dict(columns)
    named = {"area": f"area_{unit}2", "volume": f"volume_{unit}3"}
    return {
        named.get(key, f"{key}_{unit}" if key.startswith("centroid-") else key): value
        for key, value in columns.items()
    }


ORDER = ["label", "num_pixels", "area", "volume", "intensity_mean", "intensity_min", "intensity_max"]
ORDER += ["centroid", "bbox"]


def column_order(name: str) -> tuple[int, int]:
    """Where a column goes in a table that joins tables of several kinds (2-D and
    3-D, several units): in the order of one table's columns ("area_um2" as
    "area", "centroid-2_um" as "centroid" 2)."""
    base, _, axis = name.partition("-")
    rank = next(
        (k for k, kind in enumerate(ORDER) if base == kind or base.startswith(f"{kind}_")), len(ORDER)
    )
    return rank, int(axis.split("_")[0]) if axis[:1].isdigit() else 0


def csv_text(columns: Mapping[str, np.ndarray]) -> str:
    """The table as CSV text: a header, then one row per label, floats written
    exactly (their shortest repr)."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(zip(*(column.tolist() for column in columns.values())))
    return text.getvalue()


def digest(text: str) -> str:
    """The digest of a table's text, as marks name tables."""
    return text_digest(text.encode(**ENCODING))


def write_table(path: Path, text: str, prefix: str) -> None:
    """Writes a table's CSV text to `path` atomically; `prefix` names the temporary file."""
    write_atomically(path, lambda tmp: Path(tmp).write_text(text, **ENCODING), prefix)


class Staged:
    """A table written whole to a temporary file beside its place, its digest known,
    and put in its place by `commit()` (or removed by `discard()`): so that the
    result whose mark names the table is written between the two, and a run
    stopped in between leaves no table its result does not name."""

    def __init__(self, path: Path, chunks: Iterable[bytes], prefix: str):
        self.path = path
        fd, self.tmp = tempfile.mkstemp(dir=path.parent, prefix=f"{prefix}{path.name}.", suffix=path.suffix)
        hashed = hashlib.sha256()
        self.size = 0  # in bytes, which the mark records beside the digest (see `cut_short`)
        try:
            with os.fdopen(fd, "wb") as file:
                for chunk in chunks:
                    file.write(chunk)
                    hashed.update(chunk)
                    self.size += len(chunk)
            os.chmod(self.tmp, 0o666 & ~process_umask())
        except OSError as error:
            self.discard()
            raise full_disk(error) from None
        except BaseException:
            self.discard()
            raise
        self.digest = hashed.hexdigest()[:CONTENT_CHARS]

    def commit(self) -> None:
        try:
            os.replace(self.tmp, self.path)
        except BaseException:
            self.discard()
            raise

    def discard(self) -> None:
        with contextlib.suppress(OSError):
            os.unlink(self.tmp)


def header_of(path: Path) -> list[str]:
    """The first row of a CSV file, or [] when it cannot be read as one."""
    try:
        with open(path, newline="", **ENCODING) as f:
            return next(csv.reader(f), [])
    except (OSError, UnicodeDecodeError, csv.Error):
        return []


def table_width(header: list[str]) -> int:
    """How many of a CSV header's first columns are those of a table these programs
    write (label, num_pixels, ..., the last bbox-), or 0 when they are none;
    columns after them are a user's own (a class, a note), kept as they are."""
    if header[:2] != ["label", "num_pixels"]:
        return 0
    last = max((k for k, name in enumerate(header) if name.startswith("bbox-")), default=0)
    return last + 1 if last >= 2 else 0


def is_table_header(header: list[str]) -> bool:
    """Whether a CSV header is that of a table these programs write, with columns of
    a user's own after it or not (what reading one takes; replacing one takes the
    digest a mark names)."""
    return table_width(header) > 0


def file_digest(path: Path) -> str | None:
    """The digest of a table file's text, or None when it cannot be read; read in
    blocks, as tables of millions of rows are large. (The file's bytes are its text
    as written: UTF-8, names that are not UTF-8 as the bytes they were.)"""
    hashed = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            while block := file.read(1 << 20):
                hashed.update(block)
    except OSError:
        return None
    return hashed.hexdigest()[:CONTENT_CHARS]


TABLE_START = "label,num_pixels,"  # how every table of ours begins


def cut_short(path: Path, sizes: Iterable[int]) -> bool:
    """Whether the file at `path` is a table of ours cut short (a copy that stopped,
    a disk that filled), which is made again, rather than one a user edited, which
    is theirs: shorter than a size its mark records (`sizes`, in bytes), and
    either empty or ending mid-row. Every table of ours ends with a line end and
    holds rows of its header's width, so a file that ends without one, its last
    row short of fields, was cut; one that still parses whole (rows deleted, a
    value changed, a column added) is an edit, and so is a cut that fell at a
    row's end or within a row's last field, which no text can tell from one."""
    try:
        size = path.stat().st_size
        if not any(isinstance(whole, int) and size < whole for whole in sizes):
            return False
        if size == 0:
            return True
        with open(path, "rb") as file:
            file.seek(-1, os.SEEK_END)
            if file.read(1) == b"\n":
                return False
        with open(path, newline="", **ENCODING) as f:
            rows = csv.reader(f)
            header = next(rows)
            last, width, complete = header, len(header), 0
            for row in rows:
                if len(last) != width:  # a row before the last one not of the header's width
                    return False
                last, complete = row, complete + 1
    except (OSError, UnicodeDecodeError, csv.Error, StopIteration):
        return False
    if not complete:  # the header itself was cut
        text = ",".join(header)
        return TABLE_START.startswith(text) or text.startswith(TABLE_START)
    return table_width(header) > 0 and len(last) < width
