"""The programs' tables of labelled areas: the columns of `zelk_srm_tools.measure`,
computed in a few passes over the pixels.

`measure` takes any labels and hands each region to scikit-image; the programs'
labels are numbered 1..N already, which lets every column come from sums over
the runs of equal labels along the rows, at several times the speed. The columns
and their values are the same: counts, extremes and bounding boxes exactly,
means and centroids to the last bits (their sums are exact for 8 and 16 bits;
only the final division may round differently).

With a pixel size, the size column is `area` (2-D) or `volume` (3-D) and the
centroids are in that unit too (`io.tables` names the unit in a CSV file's columns).
"""

import numpy as np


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
