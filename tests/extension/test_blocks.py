"""Block-wise SRM's compiled steps: block_pass (the engine's regions of one block,
cut to its core, and the pairs across the core's far faces) and reduce_seams
(those pairs replayed in the engine's order with whole-image statistics).

A small SRM in Python below decides every merge with the engine's roundings
(single-precision logarithm through the C library, fused multiply-add as an
exact fraction), so the passes are compared with regions, not only means."""

import ctypes
import ctypes.util
import math
import re
import struct
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from fractions import Fraction

import numpy as np
import pytest
import zelk_srm

from zelk_srm_tools import _regions

_logf = ctypes.CDLL(ctypes.util.find_library("m")).logf
_logf.restype = ctypes.c_float
_logf.argtypes = [ctypes.c_float]


def single(x):
    return struct.unpack("f", struct.pack("f", x))[0]


TENTH = single(0.1)
LEVELS = {np.uint8: 256, np.uint16: 65536, np.uint32: 2**32}
CLASSES = [(ndim, dtype) for ndim in (2, 3) for dtype in LEVELS]


def engine_class(ndim, dtype):
    return getattr(zelk_srm, f"SRM{ndim}D_u{8 * np.dtype(dtype).itemsize}")


class Bound:
    """The engine's merge test, step by step in its precisions."""

    def __init__(self, levels, q, pixels):
        self.levels = levels
        self.log_term = single(2.0 * math.log(float(6 * pixels)))
        self.factor = (float(levels) * float(levels) / (q + q)) * TENTH

    def term(self, s):
        L = _logf(single(single(float(s)) + 1.0))
        return (single(single(float(min(s, self.levels))) * L) + self.log_term) / float(s)

    def holds(self, mean_a, size_a, mean_b, size_b):
        return (mean_a - mean_b) ** 2 < (self.term(size_a) + self.term(size_b)) * self.factor


def raster_numbered(labels):
    """Labels renumbered 0.. in raster order of their first pixels."""
    _, first, inverse = np.unique(labels.ravel(), return_index=True, return_inverse=True)
    rank = np.empty(len(first), np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    return rank[inverse].reshape(labels.shape)


def pairs_of(shape):
    """(p, q, slot) of every neighbour pair, numbered as the engine numbers slots."""
    index = np.arange(math.prod(shape)).reshape(shape)
    ndim = len(shape)
    out = []
    for axis in range(ndim):
        p = index[tuple(slice(0, -1) if a == axis else slice(None) for a in range(ndim))].ravel()
        out.append((p, p + index.strides[axis] // index.itemsize, ndim * p + (ndim - 1 - axis)))
    return [np.concatenate(column) for column in zip(*out)]


def oracle_regions(image, q, log_pixels=None):
    """The engine's regions of `image`, numbered in raster order, by a plain SRM."""
    values = image.ravel().astype(np.int64)
    p, q_, slot = pairs_of(image.shape)
    difference = np.abs(values[p] - values[q_])
    bound = Bound(LEVELS[image.dtype.type], q, log_pixels or image.size)
    parent = list(range(image.size))
    size = [1] * image.size
    mean = [float(v) for v in values]

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    for k in np.lexsort((slot, difference)):
        a, b = find(int(p[k])), find(int(q_[k]))
        if a != b and bound.holds(mean[a], size[a], mean[b], size[b]):
            t = float(size[b]) * mean[b]
            u = float(Fraction(mean[a]) * size[a] + Fraction(t))  # one rounding, as fma
            survivor, other = min(a, b), max(a, b)
            mean[survivor] = u / float(size[a] + size[b])
            size[survivor] = size[a] + size[b]
            parent[other] = survivor
    return raster_numbered(np.array([find(x) for x in range(image.size)]).reshape(image.shape))


def whole_pass(image, q, **kwargs):
    core = tuple((0, n) for n in image.shape)
    return _regions.block_pass(image, q, core, (0,) * image.ndim, image.shape, **kwargs)


def reduce_alone(out, levels, q, pixels):
    """reduce_seams over one block's fragments and no seam pairs."""
    none = np.zeros(0, np.uint64)
    return _regions.reduce_seams(
        out["count"], out["sum"], out["first"], none.astype(np.uint32), none, none, none, levels, q, pixels
    )


def objects_in_noise(shape, dtype=np.uint8, seed=0, top=255, count=12):
    """Balls of distinct grey values on a background, plus Gaussian noise."""
    rng = np.random.default_rng(seed)
    grid = np.indices(shape, dtype=np.float32)
    field = np.full(shape, 0.3 * top, np.float32)
    for _ in range(count):
        centre = rng.random(len(shape)) * np.array(shape)
        radius = rng.uniform(0.06, 0.16) * min(shape)
        inside = sum((g - c) ** 2 for g, c in zip(grid, centre)) < radius**2
        field[inside] = rng.uniform(0.45, 0.95) * top
    noisy = field + rng.normal(0, 0.05 * top, shape)
    return np.clip(noisy, 0, top).astype(dtype)


def small_image(ndim, dtype, seed):
    rng = np.random.default_rng(seed)
    shape = (9, 11) if ndim == 2 else (4, 5, 6)
    top = LEVELS[dtype] - 1
    ramp = sum(np.indices(shape)) * (top // 40)
    return np.clip(ramp + rng.integers(0, top // 12, shape), 0, top).astype(dtype)


# ------------------------------------------------------- a block as large as the image


@pytest.mark.parametrize("ndim, dtype", CLASSES, ids=[f"{n}d-{d.__name__}" for n, d in CLASSES])
@pytest.mark.parametrize("q", [32.0, 256.0, 4096.0])
def test_a_whole_block_gives_the_engines_regions_and_means(ndim, dtype, q):
    for seed in range(3):
        image = small_image(ndim, dtype, seed)
        out = whole_pass(image, q)
        np.testing.assert_array_equal(out["fragments"], oracle_regions(image, q))
        fragments = out["fragments"].ravel()
        np.testing.assert_array_equal(out["count"], np.bincount(fragments))
        np.testing.assert_array_equal(out["sum"], np.bincount(fragments, image.ravel().astype(np.float64)))
        np.testing.assert_array_equal(out["first"], np.unique(fragments, return_index=True)[1])
        assert out["seams"] == [None] * ndim
        engine = engine_class(ndim, dtype)(image, q)
        engine.segment()
        reduced = reduce_alone(out, LEVELS[dtype], q, image.size)
        np.testing.assert_array_equal(reduced["mean"][out["fragments"]], engine.get_result())
        np.testing.assert_array_equal(reduced["label"], np.arange(1, len(out["count"]) + 1))


@pytest.mark.parametrize("ndim, dtype", CLASSES, ids=[f"{n}d-{d.__name__}" for n, d in CLASSES])
def test_larger_images_give_the_classes_means(ndim, dtype):
    shape = (300, 280) if ndim == 2 else (40, 44, 48)
    image = objects_in_noise(shape, dtype, seed=ndim, top=LEVELS[dtype] - 1)
    out = whole_pass(image, 32.0)
    engine = engine_class(ndim, dtype)(image, 32.0)
    engine.segment()
    reduced = reduce_alone(out, LEVELS[dtype], 32.0, image.size)
    np.testing.assert_array_equal(reduced["mean"][out["fragments"]], engine.get_result())


@pytest.mark.parametrize("log_pixels", [1, 10**6, 10**15])
def test_the_bounds_pixel_count_is_the_one_given(log_pixels):
    image = small_image(2, np.uint8, 7)
    out = whole_pass(image, 8.0, log_pixels=log_pixels)
    np.testing.assert_array_equal(out["fragments"], oracle_regions(image, 8.0, log_pixels))
    default = whole_pass(image, 8.0)
    same = whole_pass(image, 8.0, log_pixels=image.size)
    np.testing.assert_array_equal(default["fragments"], same["fragments"])


# ------------------------------------------------------------------- cores and seams


# (whole shape, block's origin, block's shape, core in block coordinates)
CUTS = [
    ((40, 50), (8, 10), (20, 25), ((4, 15), (0, 20))),  # seams along both axes
    ((40, 50), (20, 30), (20, 20), ((3, 20), (5, 20))),  # at the image's end along both
    ((40, 50), (0, 0), (13, 50), ((0, 12), (0, 50))),  # halo of one plane, along 0 only
    ((12, 14, 16), (2, 3, 4), (8, 9, 10), ((1, 7), (2, 8), (0, 9))),
    ((12, 14, 16), (4, 0, 6), (8, 14, 10), ((0, 8), (0, 14), (3, 10))),  # ends along 0, 1 and 2
]


@pytest.mark.parametrize("dtype", list(LEVELS))
@pytest.mark.parametrize("whole, origin, shape, core", CUTS)
def test_fragments_and_seams_of_a_cut_block(whole, origin, shape, core, dtype):
    image = objects_in_noise(whole, dtype, seed=3, top=LEVELS[dtype] - 1)
    box = tuple(slice(o, o + n) for o, n in zip(origin, shape))
    block = np.ascontiguousarray(image[box])
    out = _regions.block_pass(block, 32.0, core, origin, whole, log_pixels=image.size)
    inner = tuple(slice(a, b) for a, b in core)
    regions = whole_pass(block, 32.0, log_pixels=image.size)["fragments"]
    np.testing.assert_array_equal(out["fragments"], raster_numbered(regions[inner]))

    ndim = len(whole)
    flat = np.arange(image.size).reshape(whole)[box][inner]
    fragments = out["fragments"].ravel()
    np.testing.assert_array_equal(out["first"], flat.ravel()[np.unique(fragments, return_index=True)[1]])
    np.testing.assert_array_equal(out["sum"], np.bincount(fragments, block[inner].ravel().astype(np.float64)))
    for axis, seam in enumerate(out["seams"]):
        ends = origin[axis] + core[axis][1] == whole[axis]
        assert (seam is None) == ends
        if ends:
            continue
        last = tuple(slice(b - 1, b) if a == axis else slice(a0, b) for a, (a0, b) in enumerate(core))
        beyond = tuple(slice(b, b + 1) if a == axis else slice(a0, b) for a, (a0, b) in enumerate(core))
        p = np.arange(image.size).reshape(whole)[box][last].ravel()
        difference = np.abs(block[last].astype(np.int64) - block[beyond]).ravel()
        np.testing.assert_array_equal(seam["difference"], difference)
        np.testing.assert_array_equal(seam["slot"], ndim * p + (ndim - 1 - axis))
        np.testing.assert_array_equal(seam["fragment"], np.take(out["fragments"], [-1], axis).ravel())
        assert (seam["difference"].dtype, seam["slot"].dtype, seam["fragment"].dtype) == (
            np.uint32,
            np.uint64,
            np.uint32,
        )


# ------------------------------------------------------------------------ the reduction


def oracle_reduce(count, total, first, difference, slot, a, b, levels, q, pixels):
    """reduce_seams in Python: sorted pairs, exact sums, the engine's test."""
    bound = Bound(levels, q, pixels)
    parent = list(range(len(count)))
    size, whole = [int(c) for c in count], [int(s) for s in total]

    def find(x):
        while parent[x] != x:
            x = parent[x]
        return x

    def mean(r):
        return float(whole[r] // size[r]) + (whole[r] % size[r]) / size[r]

    for k in np.lexsort((b, a, slot, difference)):
        x, y = find(int(a[k])), find(int(b[k]))
        if x != y and bound.holds(mean(x), size[x], mean(y), size[y]):
            keep, other = sorted((x, y), key=lambda r: (int(first[r]), r))
            size[keep] += size[other]
            whole[keep] += whole[other]
            parent[other] = keep
    roots = [find(x) for x in range(len(count))]
    order = sorted(set(roots), key=lambda r: (int(first[r]), r))
    label = {r: k + 1 for k, r in enumerate(order)}
    return [label[r] for r in roots], [min(whole[r] // size[r], levels - 1) for r in roots]


@pytest.mark.parametrize("levels", [256, 65536, 2**32])
@pytest.mark.parametrize("pixels", [10**4, 10**9, 7 * 10**10])
def test_the_reduction_decides_as_the_engine_with_the_whole_images_count(levels, pixels):
    rng = np.random.default_rng(levels % 97 + pixels % 89)
    fragments, pairs = 300, 900
    count = rng.choice([1, 2, 5, 300, 5000, 10**6, 3 * 10**8], fragments).astype(np.uint64)
    means = rng.normal(0.5, 0.02, fragments).clip(0, 1) * (levels - 1)
    total = np.minimum(np.floor(means * count.astype(np.float64)), count * (levels - 1)).astype(np.uint64)
    first = rng.permutation(10**6)[:fragments].astype(np.uint64)
    a = rng.integers(0, fragments, pairs).astype(np.uint64)
    b = rng.integers(0, fragments, pairs).astype(np.uint64)
    difference = rng.integers(0, levels // 8, pairs).astype(np.uint32)
    slot = rng.integers(0, 3 * pixels, pairs).astype(np.uint64)
    for q in (32.0, 4096.0):
        out = _regions.reduce_seams(count, total, first, difference, slot, a, b, levels, q, pixels)
        label, mean = oracle_reduce(count, total, first, difference, slot, a, b, levels, q, pixels)
        np.testing.assert_array_equal(out["label"], label)
        np.testing.assert_array_equal(out["mean"], mean)
        assert out["labels"] == max(label) and out["mean"].dtype == {256: np.uint8, 65536: np.uint16}.get(
            levels, np.uint32
        )
        shuffled = rng.permutation(pairs)
        again = _regions.reduce_seams(
            count,
            total,
            first,
            difference[shuffled],
            slot[shuffled],
            a[shuffled],
            b[shuffled],
            levels,
            q,
            pixels,
        )
        np.testing.assert_array_equal(again["label"], out["label"])


def test_the_pixel_count_of_the_bound_decides_a_pair():
    # Two regions of 5000 pixels whose means are 9.5 apart merge with the bound
    # of a large image (a larger 2 ln(6 n)) and stay apart with a small image's.
    count = np.array([5000, 5000], np.uint64)
    total = np.array([100 * 5000, 109.5 * 5000], np.uint64)  # squared difference 90.25
    first, pair = np.array([0, 7], np.uint64), np.array([0], np.uint64)
    args = (count, total, first, np.array([9], np.uint32), pair, pair, pair + 1, 256, 32.0)
    decided = {n: _regions.reduce_seams(*args, n)["labels"] for n in (10**4, 10**12)}
    expected = {n: 1 if Bound(256, 32.0, n).holds(100.0, 5000, 109.5, 5000) else 2 for n in decided}
    assert decided == expected == {10**4: 2, 10**12: 1}


def test_merged_sums_past_two_to_the_64_stay_exact():
    count = np.full(4, 2**31, np.uint64)
    values = np.array([2**32 - 1, 2**32 - 2, 2**32 - 1, 2**32 - 4], np.uint64)
    chain = np.array([0, 1, 2], np.uint64)
    out = _regions.reduce_seams(
        count, values * count, np.array([9, 3, 5, 1], np.uint64), np.zeros(3, np.uint32), chain, chain, chain + 1,
        2**32, 32.0, 2**33,
    )  # fmt: skip
    assert out["labels"] == 1
    assert out["mean"].tolist() == [(2**34 - 8) // 4] * 4  # sum 2^31 (2^34 - 8) > 2^64


# ------------------------------------------------------------- block-wise against whole


def blockwise(image, q, size, halo, replay=True):
    """A sequential driver: every block's pass, the seams paired, the reduction
    (without replay, of no pairs: independent blocks)."""
    shape, levels = image.shape, LEVELS[image.dtype.type]
    starts = [range(0, n, size) for n in shape]
    passes, offsets, total = {}, {}, 0
    for index in np.ndindex(*map(len, starts)):
        lo = [max(0, k * size - halo) for k in index]
        hi = [min(n, (k + 1) * size + max(halo, 1)) for k, n in zip(index, shape)]
        core = [(k * size - a, min(n, (k + 1) * size) - a) for k, a, n in zip(index, lo, shape)]
        block = np.ascontiguousarray(image[tuple(map(slice, lo, hi))])
        passes[index] = _regions.block_pass(block, q, core, lo, shape, log_pixels=image.size)
        offsets[index], total = total, total + len(passes[index]["count"])
    columns = {key: [] for key in ("difference", "slot", "a", "b")}
    for index, out in passes.items():
        for axis, seam in enumerate(out["seams"]):
            if seam is not None and replay:
                after = tuple(k + (a == axis) for a, k in enumerate(index))
                columns["difference"].append(seam["difference"])
                columns["slot"].append(seam["slot"])
                columns["a"].append(seam["fragment"] + np.uint64(offsets[index]))
                b = np.take(passes[after]["fragments"], [0], axis).ravel()
                columns["b"].append(b + np.uint64(offsets[after]))
    stats = {key: np.concatenate([out[key] for out in passes.values()]) for key in ("count", "sum", "first")}
    joined = {key: np.concatenate(value or [np.zeros(0, np.uint64)]) for key, value in columns.items()}
    reduced = _regions.reduce_seams(**stats, **joined, levels=levels, module_q=q, pixel_count=image.size)
    labels = np.empty(shape, np.int64)
    for index, out in passes.items():
        box = tuple(slice(k * size, k * size + n) for k, n in zip(index, out["fragments"].shape))
        labels[box] = reduced["label"][out["fragments"].astype(np.int64) + offsets[index]]
    return labels


def adjusted_rand(x, y):
    _, pair_counts = np.unique(x.ravel() * (y.max() + 1) + y.ravel(), return_counts=True)

    def pairs(n):
        return float((n.astype(np.float64) * (n - 1) / 2).sum())

    together = pairs(pair_counts)
    a, b = pairs(np.unique(x, return_counts=True)[1]), pairs(np.unique(y, return_counts=True)[1])
    expected = a * b / (x.size * (x.size - 1) / 2)
    return (together - expected) / ((a + b) / 2 - expected)


@pytest.mark.parametrize(
    "shape, size, halo", [((384, 384), 128, 32), ((64, 64, 64), 32, 8)], ids=["2d-3x3", "3d-2x2x2"]
)
def test_blockwise_agrees_with_the_whole_image(shape, size, halo):
    image = objects_in_noise(shape, seed=5)
    whole = whole_pass(image, 32.0)["fragments"]
    assert adjusted_rand(whole, blockwise(image, 32.0, size, halo)) > 0.99
    assert adjusted_rand(whole, blockwise(image, 32.0, size, halo=0)) > 0.99
    apart = blockwise(image, 32.0, size, halo, replay=False)
    assert adjusted_rand(whole, apart) < 0.8  # every seam a boundary


def test_a_single_block_through_the_driver_is_the_whole_image():
    image = objects_in_noise((96, 80), seed=1)
    whole = whole_pass(image, 32.0)["fragments"]
    np.testing.assert_array_equal(blockwise(image, 32.0, 200, 0) - 1, whole)


# --------------------------------------------------------------------- threads, Ctrl-C


def test_blocks_run_side_by_side_in_threads():
    image = objects_in_noise((512, 512), seed=2)
    cores = [((0, 256), (0, 256)), ((0, 256), (256, 512)), ((256, 512), (0, 256)), ((256, 512), (256, 512))]

    def run(core):
        return _regions.block_pass(image, 32.0, core, (0, 0), image.shape)

    alone = [run(core) for core in cores]
    with ThreadPoolExecutor(4) as pool:
        together = list(pool.map(run, cores * 2))
    for one, other in zip(alone * 2, together):
        np.testing.assert_array_equal(one["fragments"], other["fragments"])
        np.testing.assert_array_equal(one["sum"], other["sum"])


def test_ctrl_c_stops_a_block_pass():
    code = textwrap.dedent("""
        import os, signal, threading, time
        import numpy as np
        from zelk_srm_tools import _regions
        rng = np.random.default_rng(0)
        image = (np.linspace(1000, 60000, 3000, dtype=np.float32) + rng.normal(0, 600, (3000, 3000))).astype(np.uint16)
        args = (image, 32.0, ((0, 3000), (0, 3000)), (0, 0), image.shape)
        start = time.monotonic()
        _regions.block_pass(*args)
        full = time.monotonic() - start
        threading.Timer(full / 5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            _regions.block_pass(*args)
            print("finished")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(len(_regions.block_pass(image[:50], 32.0, ((0, 50), (0, 3000)), (0, 0), (50, 3000))["count"]) > 0)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["KeyboardInterrupt", "True"]


# ------------------------------------------------------------------------- bad input


def good_pass_args():
    block = np.zeros((10, 12), np.uint8)
    return {
        "block": block,
        "module_q": 32.0,
        "core": ((0, 9), (0, 12)),
        "origin": (0, 0),
        "whole_shape": (20, 12),
    }


PASS_REFUSALS = [
    ("block", [[1, 2], [3, 4]], "NumPy array"),
    ("block", np.zeros((10, 12), np.float64), "uint8, uint16 or uint32"),
    ("block", np.zeros((10, 12), np.int16), "uint8, uint16 or uint32"),
    ("block", np.zeros((10, 12), ">u2"), "native byte order"),
    ("block", np.zeros(12, np.uint8), "2-D or 3-D"),
    ("block", np.zeros((1, 2, 3, 4), np.uint8), "2-D or 3-D"),
    ("block", np.zeros((12, 10), np.uint8).T, "C-contiguous"),
    ("block", np.zeros((10, 24), np.uint8)[:, ::2], "C-contiguous"),
    ("module_q", "32", "module_q must be a number"),
    ("core", ((0, 9),), "one (start, stop) per axis"),
    ("core", ((0, 9), (0, 13)), "core[1][1] must lie in 0..12"),
    ("core", ((5, 5), (0, 12)), "core[0] is empty"),
    ("core", ((0, 9.0), (0, 12)), "whole number"),
    ("origin", (-1, 0), "origin[0] must lie in"),
    ("origin", (11, 0), "passes the whole image's end"),
    ("whole_shape", (20, 12, 1), "whole_shape must be a sequence of 2"),
    ("whole_shape", (2**31, 2**31), "more than 2^60 pixels"),
    ("whole_shape", (20, 0), "whole_shape[1] must lie in 1.."),
    ("core", ((0, 10), (0, 12)), "at least one pixel past the core"),
    ("log_pixels", 0, "log_pixels must lie in 1.."),
    ("log_pixels", 2**62, "log_pixels must lie in 1.."),
]


@pytest.mark.parametrize("name, value, message", PASS_REFUSALS, ids=[m for _, _, m in PASS_REFUSALS])
def test_block_pass_refuses_bad_input_in_one_line(name, value, message):
    args = good_pass_args() | {name: value}
    with pytest.raises(ValueError, match=re.escape(message)) as refusal:
        _regions.block_pass(**args)
    assert "\n" not in str(refusal.value)


def test_a_block_past_the_engines_limit_is_refused_before_any_work(capfd):
    block = np.zeros((1, 357_913_942), np.uint8)  # untouched pages: no memory is used
    core = ((0, 1), (0, block.shape[1]))
    with pytest.raises(ValueError, match="more than the engine's 357913941") as refusal:
        _regions.block_pass(block, 32.0, core, (0, 0), block.shape)
    assert "\n" not in str(refusal.value) and capfd.readouterr().err == ""


def good_reduce_args():
    one = np.ones(3, np.uint64)
    return {
        "count": one * 4, "sum": one * 40, "first": np.arange(3, dtype=np.uint64),
        "difference": np.zeros(2, np.uint32), "slot": np.arange(2, dtype=np.uint64),
        "a": np.array([0, 1], np.uint64), "b": np.array([1, 2], np.uint64),
        "levels": 256, "module_q": 32.0, "pixel_count": 12,
    }  # fmt: skip


REDUCE_REFUSALS = [
    ("count", np.ones(4, np.uint64), "count, sum and first must be of one length"),
    ("a", np.array([0], np.uint64), "difference, slot, a and b must be of one length"),
    ("b", np.array([1, 3], np.uint64), "is no fragment: there are 3"),
    ("a", np.array([0, -1], np.int64), "a[1] is negative"),
    ("a", np.array([0.0, 1.0]), "array of integers"),
    ("slot", np.zeros((1, 2), np.uint64), "1-D NumPy array"),
    ("sum", [40, 40, 40], "NumPy array"),
    ("count", np.array([4, 0, 4], np.uint64), "count[1] is 0"),
    ("sum", np.array([40, 40, 1021], np.uint64), "sum[2] exceeds"),
    ("difference", np.array([0, 256], np.uint32), "past the levels' 255"),
    ("levels", 4096, "levels must be 256, 65536 or 2**32"),
    ("module_q", None, "module_q must be a number"),
    ("pixel_count", 0, "pixel_count must lie in 1.."),
]


@pytest.mark.parametrize("name, value, message", REDUCE_REFUSALS, ids=[m for _, _, m in REDUCE_REFUSALS])
def test_reduce_seams_refuses_bad_input_in_one_line(name, value, message):
    args = good_reduce_args() | {name: value}
    with pytest.raises(ValueError, match=re.escape(message)) as refusal:
        _regions.reduce_seams(**args)
    assert "\n" not in str(refusal.value)


def test_reduce_seams_reads_any_integer_columns_and_views():
    args = good_reduce_args()
    plain = _regions.reduce_seams(**args)
    wide = np.zeros(4, np.int64)
    wide[::2] = [0, 1]
    viewed = args | {"a": wide[::2], "b": args["b"].astype(np.uint8), "first": args["first"].astype(np.int32)}
    assert plain["labels"] == 1
    np.testing.assert_array_equal(_regions.reduce_seams(**viewed)["label"], plain["label"])
