"""The programs' tables of labelled areas: the columns of `zelk_srm_tools.measure`,
computed in a few passes over the pixels, and their CSV files.

`measure` takes any labels and hands each region to scikit-image; the programs'
labels are numbered 1..N already, which lets every column come from sums over
the runs of equal labels along the rows, at several times the speed. The columns
and their values are the same: counts, extremes and bounding boxes exactly,
means and centroids to the last bits (their sums are exact for 8 and 16 bits;
only the final division may round differently).

With a pixel size, the size column is `area` (2-D) or `volume` (3-D) and the
centroids are in that unit too; the unit is part of the column's name in a CSV
file ("area_um2", "centroid-0_um"), so that a table never loses it.
"""

import csv
import hashlib
import io
import os
from pathlib import Path

import numpy as np

from .io import Refusal, read_mark, write_atomically

ENCODING = {"encoding": "utf-8", "errors": "surrogateescape"}


def table(image, labels, count, spacing=None):
    """The columns of `zelk_srm_tools.measure(image, labels, spacing)` for labels
    numbered 1..`count` (each of them present; pixels of 0 are left out), as a
    dict of arrays. `image` may hold any real values; without one (None), the
    intensity columns are left out.

    Every column is summed over the runs of equal labels along the rows, which are
    far fewer than the pixels: each run's pixel count, values (their sum, least
    and largest) and place come from one pass over the pixels each."""
    label_dtype, ndim = labels.dtype, labels.ndim
    if labels.size == 0:  # no area: the same empty columns as for an image without labels
        labels = np.zeros((1,) * ndim, np.intp)
        image = None if image is None else np.zeros((1,) * ndim, image.dtype)
    runs = Runs(labels)
    n = count + 1  # label 0 holds nothing: its row is dropped at the end
    pixels = runs.per_label(runs.lengths, n).astype(np.int64)
    columns = {"label": np.arange(1, n, dtype=label_dtype), "num_pixels": pixels[1:]}
    if spacing is not None:
        columns["area" if ndim == 2 else "volume"] = pixels[1:] * float(np.prod(spacing))
    if image is not None:
        columns |= intensities(image, runs, n, pixels)
    first, last = runs.first_places(), runs.last_places()
    for axis in range(ndim):
        # a run's places along the row's axis sum to length x (first + last) / 2, exactly
        middle = (first[axis] + last[axis]) / 2
        centre = runs.per_label(runs.lengths * middle, n)[1:] / pixels[1:]
        columns[f"centroid-{axis}"] = centre if spacing is None else centre * spacing[axis]
    for axis in range(ndim):
        columns[f"bbox-{axis}"] = per_label_extreme(
            np.minimum, runs.labels, first[axis], n, np.iinfo(np.int64).max
        )
    for axis in range(ndim):
        columns[f"bbox-{ndim + axis}"] = per_label_extreme(np.maximum, runs.labels, last[axis] + 1, n, 0)
    return columns


def intensities(image, runs, n, pixels):
    """The mean, least and largest value of each label's pixels (columns without
    label 0's)."""
    values = image.ravel()
    exact = {"u": np.uint64, "i": np.int64, "b": np.uint64}.get(image.dtype.kind, np.float64)
    sums = runs.per_label(np.add.reduceat(values, runs.starts, dtype=exact), n)
    top, bottom = extremes(image.dtype)
    low, high = np.full(n, top, image.dtype), np.full(n, bottom, image.dtype)
    np.minimum.at(low, runs.labels, np.minimum.reduceat(values, runs.starts))
    np.maximum.at(high, runs.labels, np.maximum.reduceat(values, runs.starts))
    return {"intensity_mean": sums[1:] / pixels[1:], "intensity_min": low[1:], "intensity_max": high[1:]}


def extremes(dtype):
    """The largest and the smallest value of `dtype`: where a running minimum and
    maximum start."""
    if dtype.kind == "f":
        return np.inf, -np.inf
    if dtype.kind == "b":
        return True, False
    info = np.iinfo(dtype)
    return info.max, info.min


class Runs:
    """The runs of equal labels along the last axis of `labels`: where each starts
    (a flat index), its length and its label."""

    def __init__(self, labels):
        self.shape = labels.shape
        rows = labels.reshape(-1, labels.shape[-1])
        starts = np.empty(rows.shape, bool)
        starts[:, 0] = True
        np.not_equal(rows[:, 1:], rows[:, :-1], out=starts[:, 1:])
        self.starts = np.flatnonzero(starts)
        self.lengths = np.diff(np.append(self.starts, labels.size))
        self.labels = labels.ravel()[self.starts].astype(np.intp, copy=False)

    def per_label(self, weights, n):
        """The sum of `weights` (one per run) over the runs of each label 0..n-1."""
        return np.bincount(self.labels, weights=weights, minlength=n)

    def first_places(self):
        """Each run's first pixel's index along each axis."""
        return np.unravel_index(self.starts, self.shape)

    def last_places(self):
        """Each run's last pixel's index along each axis."""
        return np.unravel_index(self.starts + self.lengths - 1, self.shape)


def per_label_extreme(ufunc, labels, values, n, start):
    out = np.full(n, start, np.int64)
    ufunc.at(out, labels, values)
    return out[1:]


def with_unit(columns, unit):
    """The columns named for a CSV file: those in the unit of the pixel size carry it."""
    if unit is None:
        return dict(columns)
    named = {"area": f"area_{unit}2", "volume": f"volume_{unit}3"}
    return {
        named.get(key, f"{key}_{unit}" if key.startswith("centroid-") else key): value
        for key, value in columns.items()
    }


ORDER = ["label", "num_pixels", "area", "volume", "intensity_mean", "intensity_min", "intensity_max"]
ORDER += ["centroid", "bbox"]


def column_order(name):
    """Where a column goes in a table that joins tables of several kinds (2-D and
    3-D, several units): in the order of one table's columns ("area_um2" as
    "area", "centroid-2_um" as "centroid" 2)."""
    base, _, axis = name.partition("-")
    rank = next(
        (k for k, kind in enumerate(ORDER) if base == kind or base.startswith(f"{kind}_")), len(ORDER)
    )
    return rank, int(axis.split("_")[0]) if axis[:1].isdigit() else 0


def csv_text(columns):
    """The table as CSV text: a header, then one row per label, floats written
    exactly (their shortest repr)."""
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows(zip(*(column.tolist() for column in columns.values())))
    return text.getvalue()


def digest(text):
    return hashlib.sha256(text.encode(**ENCODING)).hexdigest()[:32]


def write_table(path, text, prefix):
    """Writes a table's CSV text to `path` atomically; `prefix` names the temporary file."""
    write_atomically(path, lambda tmp: Path(tmp).write_text(text, **ENCODING), prefix)


def header_of(path):
    """The first row of a CSV file, or [] when it cannot be read as one."""
    try:
        with open(path, newline="", **ENCODING) as f:
            return next(csv.reader(f), [])
    except (OSError, UnicodeDecodeError, csv.Error):
        return []


def is_table_header(header):
    """Whether a CSV header is that of a table these programs write (what reading
    one takes; replacing one takes the digest a mark names, `check_table`)."""
    return header[:2] == ["label", "num_pixels"] and len(header) > 2 and header[-1].startswith("bbox-")


def tables_named(mark):
    """The digests of the tables a result's mark names as its own: the one written
    with it, and one an earlier run wrote beside it and left as it was."""
    return {mark.get("table"), mark.get("earlier table")} - {None}


def check_table(path, mark, result, shown=None, advice="name another file"):
    """Whether a table is at `path` (False when nothing is), or a Refusal when the
    file there is not a table that `mark` names (the mark of its result, named
    `result`, or None where there is none): a user's file, or one of ours that was
    edited since."""
    shown = shown or path
    if not os.path.lexists(path):
        return False
    if os.path.islink(path) or file_digest(path) not in tables_named(mark or {}):
        since = "(or it was edited since)" if mark else f"(there is no result {result} to name it)"
        raise Refusal(
            f"{shown}: exists and is not a table that zelk-srm wrote beside {result} "
            f"{since}; move it away or {advice}"
        )
    return True


def carried_table(mark, key):
    """What the mark of a result made in the place of one whose mark is `mark` says
    of the table that mark names: {"table": digest} when the new result (of `key`)
    is made as the old one was, so that the table is still its own; else
    {"earlier table": digest}, so that the table stays ours to replace though no
    longer current; {} when `mark` names none."""
    if not mark:
        return {}
    if mark.get("key") == key and mark.get("table"):
        return {"table": mark["table"]}
    known = mark.get("table") or mark.get("earlier table")
    return {"earlier table": known} if known else {}


def result_mark_of(path):
    """The mark of the result at `path`, or None."""
    return read_mark(path) if os.path.isfile(path) and not os.path.islink(path) else None


def file_digest(path):
    """The digest of a table file's text, or None when it cannot be read."""
    try:
        return digest(Path(path).read_text(**ENCODING))
    except (OSError, UnicodeDecodeError):
        return None
