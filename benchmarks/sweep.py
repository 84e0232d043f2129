"""The Q sweep: where SRM's results are stable, whether they nest, and what a sweep costs.

Agreement: for each image, `zelk_srm_tools.sweep` over Q = 2^0..2^16, its
neighbouring ARI and VI, its stable ranges and suggestion; and, from the labels
at every Q, how often the result at a larger Q fails to refine the one at a
smaller Q (of the 136 pairs), and what share of the pixels would have to move
to restore nesting between neighbouring Q (each area at the larger Q keeps the
pixels it shares with its largest overlap at the smaller Q).

Speed: the 17-value default sweep of a 1024² image of objects in noise against
one `label()` at Q = 32 (the median of 5), the first sweep of a process and the
median of 3 after it, with `workers` set to the cores the process may use.

    python benchmarks/sweep.py agreement [--out benchmarks/results/sweep.md]
    taskset -c 0,1 python benchmarks/sweep.py speed
    python benchmarks/sweep.py speed
"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
from images import objects_in_noise, photograph, smooth_noisy

from zelk_srm_tools import label, sweep
from zelk_srm_tools.compute.sweep import DEFAULT_QS


def twelve_bit_cells(size=128, seed=3):
    """A 12-bit volume of balls of several brightnesses in a camera's noise."""
    rng = np.random.default_rng(seed)
    z, y, x = np.ogrid[:size, :size, :size]
    volume = np.full((size,) * 3, 300.0, np.float32)
    for _ in range(30):
        c = rng.uniform(0.1, 0.9, 3) * size
        r = rng.uniform(0.04, 0.12) * size
        volume[(z - c[0]) ** 2 + (y - c[1]) ** 2 + (x - c[2]) ** 2 < r * r] = rng.uniform(900, 3800)
    volume += rng.normal(0, 60, volume.shape).astype(np.float32)
    return np.clip(np.round(volume), 0, 4095).astype(np.uint16)


IMAGES = {
    "objects in noise 1024² (8-bit, σ 20)": lambda: objects_in_noise((1024, 1024)),
    "objects in noise 1024² (8-bit, σ 8)": lambda: objects_in_noise((1024, 1024), noise=8.0, seed=1),
    "cells 128³ (12-bit in 16)": twelve_bit_cells,
    "camera 1024²": lambda: photograph("camera", 1024),
    "coins 512²": lambda: photograph("coins", 512),
    "smooth blobs 1024² (16-bit)": lambda: smooth_noisy((1024, 1024), 16),
}


def nesting(labels):
    """(pairs of the 136 in which the larger Q fails to refine the smaller, the most
    and the least share of pixels to move between neighbouring Q)."""
    failed, moved = 0, []
    for i, coarse in enumerate(labels):
        for j in range(i + 1, len(labels)):
            fine = labels[j]
            key = coarse.ravel().astype(np.int64) * (int(fine.max()) + 1) + fine.ravel()
            cells, counts = np.unique(key, return_counts=True)
            fine_of = cells % (int(fine.max()) + 1)
            refines = len(np.unique(fine_of)) == len(fine_of)  # each fine area in one coarse area
            failed += not refines
            if j == i + 1:
                largest = np.zeros(int(fine.max()) + 1, np.int64)
                np.maximum.at(largest, fine_of, counts)
                moved.append(1 - largest.sum() / fine.size)
    return failed, max(moved), min(moved)


def agreement(out):
    lines = [
        "# The Q sweep: stability and nesting",
        "",
        "`python benchmarks/sweep.py agreement`: `zelk_srm_tools.sweep` at Q = 2^0..2^16 (levels",
        '"auto"), on images made here or from scikit-image. ARI and VI are between the results at',
        "each Q and the next (stable: ARI >= 0.9 on either side). Nesting: of the 136 pairs",
        "(smaller Q, larger Q), those in which the larger Q's areas do not each lie in one",
        "area of the smaller Q's; moved: the share of pixels that would have to change area to",
        "restore nesting between neighbouring Q.",
        "",
    ]
    for name, make in IMAGES.items():
        image = make()
        start = time.perf_counter()
        found = sweep(image)
        seconds = time.perf_counter() - start
        labels = [label(image, q) for q in DEFAULT_QS]
        failed, most, least = nesting(labels)
        t = found.table
        lines += [
            f"## {name}",
            "",
            f"suggested Q = {found.suggested:g}; stable ranges: "
            + (", ".join(f"{a:g}..{b:g}" for a, b in found.ranges) or "none")
            + f"; not nested in {failed} of 136 pairs; moved between neighbours "
            f"{100 * least:.1f}-{100 * most:.1f} %; the sweep took {seconds:.1f} s on {os.cpu_count()} cores",
            "",
            "| Q | areas | ARI next | VI next | stable |",
            "| ---: | ---: | ---: | ---: | :---: |",
        ]
        for q, areas, ari, vi, stable in zip(t["q"], t["areas"], t["ari_next"], t["vi_next"], t["stable"]):
            lines.append(f"| {q:g} | {areas} | {ari:.3f} | {vi:.3f} | {'yes' if stable else ''} |")
        lines.append("")
        print(name, found.suggested, found.ranges, failed, f"{least:.3f}-{most:.3f}", flush=True)
    Path(out).write_text("\n".join(lines))


def speed(repeats):
    image = objects_in_noise((1024, 1024))
    cores = len(os.sched_getaffinity(0))
    label(image, 32)
    ones = []
    for _ in range(5):
        start = time.perf_counter()
        label(image, 32)
        ones.append(time.perf_counter() - start)
    one = float(np.median(ones))
    sweeps = []
    for _ in range(repeats + 1):
        start = time.perf_counter()
        sweep(image, workers=cores)
        sweeps.append(time.perf_counter() - start)
    first, later = sweeps[0], float(np.median(sweeps[1:]))
    serial = []
    start = time.perf_counter()
    for q in DEFAULT_QS:
        label(image, q)
    serial = time.perf_counter() - start
    print(
        f"cores {cores} (nproc {os.cpu_count()}): one label() at Q = 32 {one:.3f} s; 17 label() one after "
        f"another {serial:.2f} s = {serial / one:.1f}x; sweep, first {first:.3f} s = {first / one:.1f}x, "
        f"then {later:.3f} s = {later / one:.1f}x"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("part", choices=["agreement", "speed"])
    parser.add_argument("--out", default=str(Path(__file__).parent / "results" / "sweep.md"))
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.part == "agreement":
        agreement(args.out)
    else:
        speed(args.repeats)


if __name__ == "__main__":
    main()
