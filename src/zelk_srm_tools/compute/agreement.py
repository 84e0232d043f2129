"""How alike two partitions of one image are, and which Q of a sweep are stable:
the adjusted Rand index and the variation of information (natural logarithm)
from the exact contingency table, counted slab by slab; a pixel on a region's
boundary; and the rule that picks the stable ranges and the suggested Q."""

from __future__ import annotations

import math

import numpy as np

STABLE_ARI = 0.9  # neighbouring results that agree this well are one stable choice
SLAB_PIXELS = 1 << 24  # the pair counts are made slab by slab: 8 bytes a pixel at most this often


def on_boundary(labels: np.ndarray) -> np.ndarray:
    """True where a pixel's 4-neighbour (2-D) or 6-neighbour (3-D) has another label."""
    edge = np.zeros(labels.shape, bool)
    for axis in range(labels.ndim):
        before = [slice(None)] * labels.ndim
        after = [slice(None)] * labels.ndim
        before[axis], after[axis] = slice(None, -1), slice(1, None)
        differs = labels[tuple(before)] != labels[tuple(after)]
        edge[tuple(before)] |= differs
        edge[tuple(after)] |= differs
    return edge


def agreement(a: np.ndarray, b: np.ndarray) -> tuple[float, float]:
    """(adjusted Rand index, variation of information in nats) of two labellings of
    the same pixels, 1..N each (labels need not all occur), from their exact
    contingency table. Partitions that are both one region, or both every pixel
    on its own, give ARI 1 (the index's 0/0)."""
    if a.shape != b.shape:
        raise ValueError(f"the labellings differ in shape: {a.shape} and {b.shape}")
    n = a.size
    a, b = a.ravel(), b.ravel()
    rows = np.bincount(a).astype(np.int64)
    columns = np.bincount(b).astype(np.int64)
    cells = _cells(a, b, columns)
    # The pair sums are whole numbers below n^2/2 (int64 holds them); the index in
    # Python's integers, exactly, before its one division.
    (index, cells_entropy), (first, rows_entropy), (second, columns_entropy) = map(
        _sums, (cells, rows, columns)
    )
    total = n * (n - 1) // 2
    numerator = 2 * total * index - 2 * first * second
    denominator = total * (first + second) - 2 * first * second
    ari = 1.0 if denominator == 0 else numerator / denominator
    vi = (rows_entropy + columns_entropy - 2 * cells_entropy) / n
    return float(ari), max(0.0, float(vi))


SMALL = 4096  # group sizes below this are summed by how many groups have each size
_SIZES = np.arange(SMALL, dtype=np.int64)
SMALL_PAIRS = _SIZES * (_SIZES - 1) // 2
SMALL_X_LOG_X = _SIZES * np.log(np.maximum(_SIZES, 1))


def _sums(sizes: np.ndarray) -> tuple[int, float]:
    """(the sum of C(s, 2), the sum of s ln s) over the group sizes `sizes`. Most
    groups are small: those are counted by size, a table look-up each, rather
    than a logarithm per group."""
    small = sizes < SMALL
    histogram = np.bincount(sizes[small], minlength=SMALL)
    large = sizes[~small].astype(np.int64)
    pairs = int(histogram @ SMALL_PAIRS) + int(np.sum(large * (large - 1) // 2))
    entropy = float(histogram @ SMALL_X_LOG_X) + float(np.sum(large * np.log(large)))
    return pairs, entropy


def _cells(a: np.ndarray, b: np.ndarray, columns: np.ndarray) -> np.ndarray:
    """The non-zero cells of the contingency table of the flat labellings `a` and `b`
    (`columns`: the sizes of b's labels). Results at neighbouring Q are nearly
    nested: most areas of `b` lie in one area of `a`, and each such area is one
    cell, its size. So only the pixels of the areas of `b` that straddle areas of
    `a` are counted pair by pair, which saves sorting a key for every pixel."""
    one_of = np.zeros(len(columns), a.dtype)
    one_of[b] = a  # for each area of b, the label of a at one of its pixels
    straddles = np.zeros(len(columns), bool)
    straddles[b[a != one_of[b]]] = True
    inside = columns[~straddles & (columns > 0)]
    if not straddles.any():
        return inside
    where = straddles[b]
    return np.concatenate([inside, _pair_counts(a[where], b[where], len(columns))])


def _pair_counts(a: np.ndarray, b: np.ndarray, width: int) -> np.ndarray:
    """The non-zero cells of the contingency table of `a` and `b` (flat labels, those
    of `b` below `width`), counted slab by slab so that a pair key of 8 bytes is held
    for at most SLAB_PIXELS pixels at a time."""
    keys, counts = [], []
    for start in range(0, a.size, SLAB_PIXELS):
        key = a[start : start + SLAB_PIXELS].astype(np.int64) * width + b[start : start + SLAB_PIXELS]
        found, count = np.unique(key, return_counts=True)
        keys.append(found)
        counts.append(count)
    if len(keys) == 1:
        return counts[0].astype(np.int64)
    key, count = np.concatenate(keys), np.concatenate(counts).astype(np.int64)
    order = np.argsort(key, kind="stable")
    key, count = key[order], count[order]
    starts = np.flatnonzero(np.concatenate([[True], key[1:] != key[:-1]]))
    return np.add.reduceat(count, starts)


def stable_rows(ari_next: np.ndarray, threshold: float = STABLE_ARI) -> np.ndarray:
    """Whether each Q is stable: its result agrees with the next one's at ARI >=
    `threshold`, or the previous Q's agrees so with its own (NaN agrees with none)."""
    agree = np.asarray(ari_next) >= threshold
    stable = agree.copy()
    stable[1:] |= agree[:-1]
    return stable


def stable_ranges(stable: np.ndarray) -> list[tuple[int, int]]:
    """The runs of consecutive stable rows as (first row, last row)."""
    runs, start = [], None
    for row, is_stable in enumerate([*map(bool, stable), False]):
        if is_stable and start is None:
            start = row
        elif not is_stable and start is not None:
            runs.append((start, row - 1))
            start = None
    return runs


def widest_range(q: np.ndarray, stable: np.ndarray) -> tuple[int, int] | None:
    """The widest stable range on the log scale, by the ratio of its ends (of equal
    ones the first), as (first row, last row); None when no Q is stable."""
    runs = stable_ranges(stable)
    if not runs:
        return None
    return max(runs, key=lambda run: (round(math.log(q[run[1]] / q[run[0]]), 12), -run[0]))


def suggest(q: np.ndarray, ari_next: np.ndarray, stable: np.ndarray) -> float:
    """The middle Q, on the log scale, of the widest stable range (of two middles the
    smaller), or, without one, the Q whose result agrees best with the next
    one's (the first Q when none can be compared)."""
    widest = widest_range(q, stable)
    if widest is None:
        known = np.where(np.isnan(ari_next), -np.inf, ari_next)
        return float(q[int(np.argmax(known))])
    first, last = widest
    middle = 0.5 * (math.log(q[first]) + math.log(q[last]))
    distance = [round(abs(math.log(q[row]) - middle), 12) for row in range(first, last + 1)]
    return float(q[first + min(range(len(distance)), key=lambda k: (distance[k], k))])
