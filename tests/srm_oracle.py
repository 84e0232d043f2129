"""A slow, independent Statistical Region Merging written for the tests.

It sorts the neighbour pairs instead of bucketing them, keeps the region forest
in plain lists, and reproduces every rounding step of the merge test and the
merge arithmetic explicitly: ``struct`` for single-precision rounding, the C
library's ``logf`` through ctypes, and exact fractions for the fused
multiply-add.
"""

import ctypes
import ctypes.util
import math
import struct
from fractions import Fraction

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_logf = _libm.logf
_logf.restype = ctypes.c_float
_logf.argtypes = [ctypes.c_float]

TENTH = struct.unpack("f", struct.pack("f", 0.1))[0]  # 0.1 held in single precision


def single(x):
    """Round a double to the nearest single-precision value."""
    return struct.unpack("f", struct.pack("f", x))[0]


def level_count(dtype):
    return 2 ** (8 * np.dtype(dtype).itemsize)


def log_term(pixel_count):
    return single(2.0 * math.log(float(6 * pixel_count)))


def bound_scale(levels, Q):
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(np.float64(float(levels) * float(levels)) / np.float64(Q + Q))


def region_term(size, levels, log_t):
    sf = single(float(size))
    L = single(_logf(single(sf + 1.0)))
    c = single(float(min(size, levels)))
    P = single(c * L)
    return (P + log_t) / float(size)


def bound(size_a, size_b, levels, Q, pixel_count):
    log_t = log_term(pixel_count)
    scale = bound_scale(levels, Q) * TENTH
    return (region_term(size_a, levels, log_t) + region_term(size_b, levels, log_t)) * scale


def merged_mean(mean_a, size_a, mean_b, size_b):
    t = float(size_b) * mean_b
    u = float(Fraction(mean_a) * size_a + Fraction(t))  # one rounding, as a fused multiply-add
    return u / float(size_a + size_b)


def neighbour_pairs(shape):
    """Every (slot, p, q) of a C-ordered image, the axes' last one being x."""
    ndim = len(shape)
    count = math.prod(shape)
    strides = [math.prod(shape[ndim - d :]) for d in range(ndim)]  # 1, width, width*height
    pairs = []
    for p in range(count):
        coords = np.unravel_index(p, shape) if count else ()
        for direction in range(ndim):
            axis = ndim - 1 - direction
            if coords[axis] < shape[axis] - 1:
                pairs.append((ndim * p + direction, p, p + strides[direction]))
    return pairs


def merge(image, Q):
    """The regions after merging: the root of every pixel of the C-ordered image,
    and the mean of every root."""
    image = np.ascontiguousarray(image)
    levels = level_count(image.dtype)
    values = [int(v) for v in image.ravel()]
    count = len(values)
    parent = list(range(count))
    size = [1] * count
    mean = [float(v) for v in values]

    def root(i):
        while parent[i] != i:
            i = parent[i]
        return i

    pairs = neighbour_pairs(image.shape)
    order = sorted(pairs, key=lambda pair: (abs(values[pair[1]] - values[pair[2]]), pair[0]))
    for _, p, q in order:
        a, b = root(p), root(q)
        if a == b:
            continue
        d = mean[a] - mean[b]
        if not d * d < bound(size[a], size[b], levels, Q, count):
            continue
        survivor, other = min(a, b), max(a, b)
        new_mean = merged_mean(mean[a], size[a], mean[b], size[b])
        mean[survivor], size[survivor] = new_mean, size[a] + size[b]
        parent[other] = survivor

    return [root(i) for i in range(count)], mean


def segment(image, Q):
    """The segmented image, as the module's get_result() after segment()."""
    image = np.ascontiguousarray(image)
    roots, mean = merge(image, Q)
    top = level_count(image.dtype) - 1
    result = [min(int(mean[r]), top) for r in roots]
    return np.array(result, dtype=image.dtype).reshape(image.shape)


def region_count(image, Q):
    """How many regions the merging leaves."""
    return len(set(merge(image, Q)[0]))
