"""The programs' tables of labelled areas: the columns of `zelk_srm_tools.measure`,
computed in a few passes over the pixels, and their CSV files.

`measure` takes any labels and hands each region to scikit-image; the programs'
labels are numbered 1..N already, which lets every column come from whole-array
counts (`np.bincount`, `np.minimum.at`, `np.maximum.at`) at a few times
the speed. The columns and their values are the same: counts, extremes and
bounding boxes exactly, means and centroids to the last bits (their sums are
exact; only the final division may round differently).

With a pixel size, the size column is `area` (2-D) or `volume` (3-D) and the
centroids are in that unit too; the unit is part of the column's name in a CSV
file ("area_um2", "centroid-0_um"), so that a table never loses it.
"""

import csv
import hashlib
import io
from pathlib import Path

import numpy as np

from .io import Refusal, write_atomically

BLOCK_PIXELS = 1 << 20  # pixels per pass of the counts: small enough for the caches
ENCODING = {"encoding": "utf-8", "errors": "surrogateescape"}


def table(image, labels, count, spacing=None):
    """The columns of `zelk_srm_tools.measure(image, labels, spacing)` for labels
    numbered 1..`count` (each of them present; pixels of 0 are left out), as a
    dict of arrays. `image` may hold any real values; without one (None), the
    intensity columns are left out."""
    ndim = labels.ndim
    n = count + 1  # label 0 holds nothing: its row is dropped at the end
    pixels = np.zeros(n, np.int64)
    if image is not None:
        sums = np.zeros(n)
        top, bottom = extremes(image.dtype)
        low, high = np.full(n, top, image.dtype), np.full(n, bottom, image.dtype)
    places = np.zeros((ndim, n))
    first = np.full((ndim, n), np.iinfo(np.intp).max, np.intp)  # each area's bounding box
    last = np.full((ndim, n), -1, np.intp)
    rows = max(1, BLOCK_PIXELS // max(1, int(np.prod(labels.shape[1:]))))
    for start in range(0, labels.shape[0], rows):
        part = slice(start, start + rows)
        ids = labels[part].ravel().astype(np.intp)
        pixels += np.bincount(ids, minlength=n)
        if image is not None:
            values = image[part].ravel()
            sums += np.bincount(ids, weights=values, minlength=n)
            np.minimum.at(low, ids, values)
            np.maximum.at(high, ids, values)
        grid = np.indices(labels[part].shape, sparse=True)
        for axis, coordinate in enumerate(grid):
            if axis == 0:
                coordinate = coordinate + start
            weights = np.broadcast_to(coordinate, labels[part].shape).ravel()
            places[axis] += np.bincount(ids, weights=weights, minlength=n)
            np.minimum.at(first[axis], ids, weights)
            np.maximum.at(last[axis], ids, weights)
    columns = {"label": np.arange(1, n, dtype=np.int64), "num_pixels": pixels[1:]}
    if spacing is not None:
        columns["area" if ndim == 2 else "volume"] = pixels[1:] * float(np.prod(spacing))
    if image is not None:
        columns |= {
            "intensity_mean": sums[1:] / pixels[1:],
            "intensity_min": low[1:],
            "intensity_max": high[1:],
        }
    for axis in range(ndim):
        centre = places[axis, 1:] / pixels[1:]
        columns[f"centroid-{axis}"] = centre if spacing is None else centre * spacing[axis]
    boxes = np.concatenate([first[:, 1:], last[:, 1:] + 1]).astype(np.int64)
    return columns | {f"bbox-{k}": boxes[k] for k in range(2 * ndim)}


def extremes(dtype):
    """The largest and the smallest value of `dtype`: where a running minimum and
    maximum start."""
    if dtype.kind == "f":
        return np.inf, -np.inf
    if dtype.kind == "b":
        return True, False
    info = np.iinfo(dtype)
    return info.max, info.min


def with_unit(columns, unit):
    """The columns named for a CSV file: those in the unit of the pixel size carry it."""
    if unit is None:
        return dict(columns)
    named = {"area": f"area_{unit}2", "volume": f"volume_{unit}3"}
    return {
        named.get(key, f"{key}_{unit}" if key.startswith("centroid-") else key): value
        for key, value in columns.items()
    }


def csv_text(columns, lead=None):
    """The table as CSV text: a header, then one row per label, floats written
    exactly (their shortest repr). `lead` holds columns of a single value each
    (the file, the time point) that go first on every row."""
    lead = lead or {}
    text = io.StringIO()
    writer = csv.writer(text, lineterminator="\n")
    writer.writerow([*lead, *columns])
    values = [column.tolist() for column in columns.values()]
    writer.writerows([*lead.values(), *row] for row in zip(*values))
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
    """Whether a CSV header is that of a table these programs write."""
    return header[:2] == ["label", "num_pixels"] and len(header) > 2 and header[-1].startswith("bbox-")


def check_table(path, shown=None, advice="name another file"):
    """Whether a table is at `path` (False when nothing is), or a Refusal when the
    file there is not one of this program family's tables."""
    import os

    shown = shown or path
    if not os.path.lexists(path):
        return False
    if os.path.islink(path) or not os.path.isfile(path) or not is_table_header(header_of(path)):
        raise Refusal(f"{shown}: exists and is not a table written by zelk-srm; move it away or {advice}")
    return True


def file_digest(path):
    """The digest of a table file's text, or None when it cannot be read."""
    try:
        return digest(Path(path).read_text(**ENCODING))
    except (OSError, UnicodeDecodeError):
        return None
