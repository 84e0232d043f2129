"""The programs' tables of labelled areas: the columns of `zelk_srm_tools.measure`,
computed in a few passes over the pixels, and their CSV text.

`measure` takes any labels and hands each region to scikit-image; the programs'
labels are numbered 1..N already, which lets every column come from sums per
label: the compiled pass sums them exactly in one pass over the pixels (the
programs' images and labels), and for any other values the runs of equal labels
along the rows are summed with NumPy. The columns and their values are the same:
counts, extremes and bounding boxes exactly, means and centroids to the last
bits (their sums are exact; only the final division rounds).

With a pixel size, the size column is `area` (2-D) or `volume` (3-D) and the
centroids are in that unit too (`io.tables` names the unit in a CSV file's columns).
A table's text comes in chunks (`csv_chunks`), formatted by the compiled pass
on a few threads: a table of millions of rows is never held as one text.
"""

import collections
import csv
import io
from collections.abc import Iterator, Mapping
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .. import _regions
from .._shared.rules import PIXEL_TYPES

CHUNK_ROWS = 1 << 16  # rows per chunk of a table's text: about 6 MB
FORMATTING_THREADS = 4
COMPILED_LABELS = (np.dtype(np.uint16), np.dtype(np.uint32))


def table(image, labels, count, spacing=None):
    """The columns of `zelk_srm_tools.measure(image, labels, spacing)` for labels
    numbered 1..`count` (each of them present; pixels of 0 are left out), as a
    dict of arrays. `image` may hold any real values; without one (None), the
    intensity columns are left out.

    Every column is summed over the runs of equal labels along the rows, which are
    far fewer than the pixels: each run's pixel count, values (their sum, least
    and largest) and place come from one pass over the pixels each."""
    columns = compiled_table(image, labels, count)
    if columns is not None:
        return with_spacing(columns, labels.ndim, spacing)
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


def compiled_table(image, labels, count):
    """The table by the compiled pass, or None for values and labels it does not take."""
    takes = labels.size and labels.ndim in (2, 3) and labels.dtype in COMPILED_LABELS
    if not takes or (image is not None and (image.dtype not in PIXEL_TYPES or image.shape != labels.shape)):
        return None
    image = None if image is None else np.ascontiguousarray(image)
    return _regions.measure_areas(image, np.ascontiguousarray(labels), count)


def with_spacing(columns, ndim, spacing):
    """A table in pixels given the size and centroids in the unit of `spacing`, as
    the NumPy pass computes them."""
    if spacing is None:
        return columns
    out = {}
    for key, column in columns.items():
        out[key] = column * spacing[int(key.split("-")[1])] if key.startswith("centroid-") else column
        if key == "num_pixels":
            out["area" if ndim == 2 else "volume"] = column * float(np.prod(spacing))
    return out


def csv_chunks(columns: Mapping[str, np.ndarray]) -> Iterator[bytes]:
    """The table's CSV text, UTF-8, as `io.tables.csv_text` writes it (a header, then
    one row per label, floats as their shortest repr), in chunks of rows."""
    header = io.StringIO()
    csv.writer(header, lineterminator="\n").writerow(columns)
    yield header.getvalue().encode("utf-8", "surrogateescape")
    values = [np.ascontiguousarray(column) for column in columns.values()]
    count = len(values[0]) if values else 0
    if not all(compiled_column(v) for v in values):
        for start in range(0, count, CHUNK_ROWS):
            text = io.StringIO()
            rows = zip(*(v[start : start + CHUNK_ROWS].tolist() for v in values))
            csv.writer(text, lineterminator="\n").writerows(rows)
            yield text.getvalue().encode("utf-8", "surrogateescape")
        return
    starts = range(0, count, CHUNK_ROWS)
    if len(starts) <= 1:
        yield from (_regions.csv_rows(values, start, min(start + CHUNK_ROWS, count)) for start in starts)
        return
    # The compiled pass formats without the interpreter lock: a few chunks ahead of the writing.
    with ThreadPoolExecutor(FORMATTING_THREADS) as pool:
        ahead: collections.deque = collections.deque()
        for start in starts:
            ahead.append(pool.submit(_regions.csv_rows, values, start, min(start + CHUNK_ROWS, count)))
            if len(ahead) > 2 * FORMATTING_THREADS:
                yield ahead.popleft().result()
        while ahead:
            yield ahead.popleft().result()


def compiled_column(column):
    return column.ndim == 1 and (column.dtype.kind in "iu" or column.dtype in (np.float32, np.float64))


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
