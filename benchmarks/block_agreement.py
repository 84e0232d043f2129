"""Block-wise SRM against the whole image's: how far do the blocks' results stray?

A sequential NumPy driver cuts each image into blocks (a core and a halo of h
pixels on each side, clipped at the image's edges), runs the private
extension's block_pass on every block, pairs each block's seams with the next
block's first core plane, replays them with reduce_seams, and relabels. The
partition it gives is compared with the whole-image engine's regions (its
roots) by the adjusted Rand index and by the F1 score of matched objects
(regions of 1000+ pixels, IoU >= 0.5), beside the tie floor: the whole-image
engine on the input mirrored along every axis, mirrored back, which changes
only the order of ties. Halo 0 means independent blocks but for the one plane
that the seam differences need. Also timed: block_pass against the engine
alone, and reduce_seams per pair.

    python benchmarks/block_agreement.py [--workers 6] [--out benchmarks/results/block_agreement.md]
"""

import argparse
import functools
import itertools
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import zelk_srm

sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))  # the image makers the tests share
from images import balls_in_noise, photograph, smooth_noisy

from zelk_srm_tools import _regions

LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 2**32}
Q = 32.0


def module_q(image, q=Q):
    """The package's levels rule: the levels the values span, at least 256, and
    the module's Q scaled so that its bound is that of an image of those levels."""
    span = int(image.max()) - int(image.min())
    levels = max(256, 1 << span.bit_length())
    return q * (LEVELS[image.dtype] / levels) ** 2


CASES = {
    "objects in noise 2-D u8 1024^2": lambda: balls_in_noise((1024, 1024), 8, 120, seed=1),
    "objects in noise 3-D 12-bit 256^3": lambda: balls_in_noise((256, 256, 256), 12, 80, seed=2),
    "smooth ramps + noise 2-D u8 1024^2": lambda: smooth_noisy((1024, 1024), 8, seed=3),
    "smooth ramps + noise 3-D u16 256^3": lambda: smooth_noisy((256, 256, 256), 16, seed=4),
    "camera 2-D u8 1024^2": lambda: photograph("camera", 1024, 8),
}
BLOCKS = {2: [128, 256, 512], 3: [64, 128]}
HALOS = [0, 8, 16, 32, 64]


@functools.lru_cache(maxsize=2)
def case_image(name):
    return CASES[name]()


def whole_regions(image, q, log_pixels=None):
    core = tuple((0, n) for n in image.shape)
    return _regions.block_pass(image, q, core, (0,) * image.ndim, image.shape, log_pixels=log_pixels)[
        "fragments"
    ]


def block_grid(shape, size, halo):
    """(index, lo, hi, core) of every block: the block array is [lo, hi), its core in block coordinates."""
    for index in np.ndindex(*[-(-n // size) for n in shape]):
        lo = [max(0, k * size - halo) for k in index]
        # The next block's first plane is always needed, for the seam differences.
        hi = [min(n, (k + 1) * size + max(halo, 1)) for k, n in zip(index, shape)]
        core = [(k * size - a, min(n, (k + 1) * size) - a) for k, a, n in zip(index, lo, shape)]
        yield index, lo, hi, core


def blockwise(image, q, size, halo, whole_log=True, replay=True):
    """The block-wise partition (labels 1..N) and the seconds its steps took;
    without replay, that of independent blocks (no seam pair is replayed)."""
    shape = image.shape
    passes, offsets, total, seconds = {}, {}, 0, {"pass": 0.0, "reduce": 0.0}
    for index, lo, hi, core in block_grid(shape, size, halo):
        block = np.ascontiguousarray(image[tuple(map(slice, lo, hi))])
        start = time.perf_counter()
        passes[index] = _regions.block_pass(
            block, q, core, lo, shape, log_pixels=image.size if whole_log else None
        )
        seconds["pass"] += time.perf_counter() - start
        offsets[index], total = total, total + len(passes[index]["count"])
    columns = {key: [np.zeros(0, np.uint64)] for key in ("difference", "slot", "a", "b")}
    for index, out in passes.items():
        for axis, seam in enumerate(out["seams"]):
            if seam is None or not replay:
                continue
            after = tuple(k + (a == axis) for a, k in enumerate(index))
            columns["difference"].append(seam["difference"])
            columns["slot"].append(seam["slot"])
            columns["a"].append(seam["fragment"] + np.uint64(offsets[index]))
            first_plane = np.take(passes[after]["fragments"], 0, axis).ravel()
            columns["b"].append(first_plane + np.uint64(offsets[after]))
    stats = {key: np.concatenate([out[key] for out in passes.values()]) for key in ("count", "sum", "first")}
    pairs = {key: np.concatenate(value) for key, value in columns.items()}
    start = time.perf_counter()
    reduced = _regions.reduce_seams(
        **stats, **pairs, levels=LEVELS[image.dtype], module_q=q, pixel_count=image.size
    )
    seconds["reduce"] = time.perf_counter() - start
    seconds["pairs"] = len(pairs["slot"])
    labels = np.empty(shape, reduced["label"].dtype)
    for index, out in passes.items():
        box = tuple(slice(k * size, k * size + n) for k, n in zip(index, out["fragments"].shape))
        labels[box] = reduced["label"][out["fragments"].astype(np.int64) + offsets[index]]
    return labels, seconds


def contingency(x, y):
    """Pair counts n_ij of two labellings and the sizes of their labels."""
    x = np.unique(x.ravel(), return_inverse=True)[1].astype(np.int64)
    y = np.unique(y.ravel(), return_inverse=True)[1].astype(np.int64)
    keys, n = np.unique(x * (y.max() + 1) + y, return_counts=True)
    return keys // (y.max() + 1), keys % (y.max() + 1), n, np.bincount(x), np.bincount(y)


def scores(reference, other, min_size=1000, min_iou=0.5):
    """Adjusted Rand index, and F1 of objects of min_size+ pixels matched at IoU >= min_iou."""
    i, j, n, a, b = contingency(reference, other)

    def pairs(counts):
        counts = counts.astype(np.float64)
        return float((counts * (counts - 1) / 2).sum())

    total = reference.size * (reference.size - 1) / 2
    expected = pairs(a) * pairs(b) / total
    ari = (pairs(n) - expected) / ((pairs(a) + pairs(b)) / 2 - expected)
    iou = n / (a[i] + b[j] - n)
    matched = np.count_nonzero((iou >= min_iou) & (a[i] >= min_size) & (b[j] >= min_size))
    objects = np.count_nonzero(a >= min_size) + np.count_nonzero(b >= min_size)
    return ari, (2 * matched / objects if objects else 1.0), int(np.count_nonzero(a >= min_size))


def mirrored_regions(image, q):
    flip = tuple(slice(None, None, -1) for _ in range(image.ndim))
    return whole_regions(np.ascontiguousarray(image[flip]), q)[flip]


@functools.lru_cache(maxsize=4)
def references(name):
    image = case_image(name)
    q = module_q(image)
    whole = whole_regions(image, q)
    floor = scores(whole, mirrored_regions(image, q))
    return whole, floor


def agreement(job):
    name, size, halo, whole_log, replay = job
    image = case_image(name)
    whole, floor = references(name)
    labels, seconds = blockwise(image, module_q(image), size, halo, whole_log, replay)
    ari, f1, objects = scores(whole, labels)
    return {
        "case": name, "block": size, "halo": halo, "log": ("whole" if whole_log else "block") + ("" if replay else ", no replay"),
        "ari": ari, "f1": f1, "objects": objects, "floor_ari": floor[0], "floor_f1": floor[1],
        "pairs": seconds["pairs"], "pass_s": seconds["pass"], "reduce_s": seconds["reduce"],
    }  # fmt: skip


def jobs():
    for name in CASES:
        ndim = 3 if "3-D" in name else 2
        for size, halo in itertools.product(BLOCKS[ndim], HALOS):
            if halo > size:
                continue  # blocks mostly halo: not a setting anyone would choose
            yield name, size, halo, True, True
            if halo in (0, 32):
                yield name, size, halo, False, True
            if halo == 32:
                yield name, size, halo, True, False  # independent blocks, for scale


def best_of(runs, call):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def speed_rows():
    """ns per pixel of the engine alone and of block_pass on the same array, and
    reduce_seams' ns per pair: one thread, best of 3."""
    rows = []
    for name in ("objects in noise 2-D u8 1024^2", "objects in noise 3-D 12-bit 256^3"):
        image = case_image(name)
        q = module_q(image)
        cls = getattr(zelk_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}")

        def engine_alone(cls=cls, image=image, q=q):
            engine = cls(image, q)
            engine.segment()

        engine_s = best_of(3, engine_alone)
        pass_s = best_of(3, functools.partial(whole_regions, image, q))
        rows.append(f"| {name} | block_pass on the whole array | {1e9 * engine_s / image.size:.0f} | "
                    f"{1e9 * pass_s / image.size:.0f} | {100 * (pass_s / engine_s - 1):+.0f} % |")  # fmt: skip
        size, halo = (256, 32) if image.ndim == 2 else (128, 32)
        labels, seconds = blockwise(image, q, size, halo)
        rows.append(f"| {name} | blocks of {size}, halo {halo}: per core pixel | {1e9 * engine_s / image.size:.0f} | "
                    f"{1e9 * seconds['pass'] / image.size:.0f} | {100 * (seconds['pass'] / engine_s - 1):+.0f} % |")  # fmt: skip
    rng = np.random.default_rng(0)
    reduce_rows = []
    for fragments, pairs in ((10**5, 10**6), (10**6, 10**7)):
        count = rng.integers(1, 5000, fragments).astype(np.uint64)
        total = (count * rng.integers(100, 140, fragments)).astype(np.uint64)
        first = rng.permutation(fragments).astype(np.uint64)
        a = rng.integers(0, fragments, pairs).astype(np.uint64)
        b = rng.integers(0, fragments, pairs).astype(np.uint64)
        difference = rng.integers(0, 60, pairs).astype(np.uint32)
        slot = rng.permutation(pairs).astype(np.uint64)
        columns = (count, total, first, difference, slot, a, b)
        seconds = best_of(3, functools.partial(_regions.reduce_seams, *columns, 256, Q, 10**9))
        reduce_rows.append(
            f"| {fragments:,} fragments, {pairs:,} random pairs | {1e9 * seconds / pairs:.0f} |"
        )
    return rows, reduce_rows


def table(results):
    lines = [
        "| case | block | halo | log count | ARI | tie floor ARI | F1 (1000+ px) | tie floor F1 | objects | seam pairs |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append(
            f"| {r['case']} | {r['block']} | {r['halo']} | {r['log']} | {r['ari']:.4f} | {r['floor_ari']:.4f} | "
            f"{r['f1']:.3f} | {r['floor_f1']:.3f} | {r['objects']} | {r['pairs']:,} |"
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=min(6, os.cpu_count() or 1))
    parser.add_argument("--out", type=Path, help="write the tables (Markdown) here too")
    args = parser.parse_args()
    start = time.time()
    speed, reduce_speed = speed_rows()
    order = list(jobs())
    with ProcessPoolExecutor(args.workers) as pool:
        results = list(pool.map(agreement, order))
    text = "\n".join([
        f"nproc {os.cpu_count()}, {args.workers} worker processes for the agreement runs (each sequential), "
        f"Q = {Q:g} before the levels rule; {time.time() - start:.0f} s in all.",
        "", "### Agreement with the whole-image engine", "", table(results),
        "", "### Speed (one thread, best of 3)", "",
        "| image | pass | engine alone, ns/px | block_pass, ns/px | difference |", "|---|---|---|---|---|", *speed,
        "", "| reduce_seams | ns per pair |", "|---|---|", *reduce_speed,
    ])  # fmt: skip
    print(text)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()
