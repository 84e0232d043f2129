"""Block-wise segmentation through the functions: how near the whole image, and how fast.

agreement: `label(image, blocks=..., halo=...)` against the whole-image SRM (the
engine's regions: `label(image, blocks=image.shape)`, one block the size of the
image), by the adjusted Rand index and the F1 of matched objects (labels of 1000+
pixels, IoU >= 0.5), beside the tie floor: the same two scores for the whole-image
SRM of the input mirrored along every axis and mirrored back, which changes only
the order of ties. Each run is one process computing its graph on one thread;
several runs at a time.

    python benchmarks/blockwise.py agreement [--processes 6] [--out benchmarks/results/blockwise_agreement.md]

speed: a volume that fits one engine, stored as a Zarr array on disk, labelled
block-wise on a dask.distributed LocalCluster of worker processes with one thread
each (the input read window by window in the tasks, the labels gathered into
this process), against `label(volume)` in memory on one core. Run it under
`taskset -c 0,1` with `--workers 2` for two cores.

    python benchmarks/blockwise.py speed --workers 15 --blocks 175 234 --halo 32 16
"""

import argparse
import itertools
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
from images import agreement, balls_in_noise, cells, photograph, smooth_noisy

from zelk_srm_tools import label

CASES = {
    "objects in noise, 2-D 8-bit 2048²": lambda: balls_in_noise((2048, 2048), 8, 400, seed=1),
    "objects in noise, 3-D 12-bit 256³": lambda: balls_in_noise((256, 256, 256), 12, 80, seed=2),
    "smooth ramps + noise, 2-D 8-bit 2048²": lambda: smooth_noisy((2048, 2048), 8, seed=3),
    "smooth ramps + noise, 3-D 16-bit 256³": lambda: smooth_noisy((256, 256, 256), 16, seed=4),
    "camera, 2-D 8-bit 1024²": lambda: photograph("camera", 1024, 8),
    "cells, 3-D 12-bit 256³": lambda: cells((256, 256, 256), 120, seed=5),
}
BLOCKS = {2: [256, 512, 1024], 3: [64, 128]}
HALOS = [0, 16, 32, 64]


def whole(image):
    return label(image, blocks=image.shape).compute(scheduler="sync")


def mirrored_whole(image):
    flip = (slice(None, None, -1),) * image.ndim
    return whole(np.ascontiguousarray(image[flip]))[flip]


def case_runs(name):
    """Every row of one case: its tie floor, then each block size and halo."""
    image = CASES[name]()
    reference = whole(image)
    floor = agreement(reference, mirrored_whole(image))
    rows = []
    for size, halo in itertools.product(BLOCKS[image.ndim], HALOS):
        if halo > size:
            continue
        start = time.perf_counter()
        labels = label(image, blocks=size, halo=halo).compute(scheduler="sync")
        seconds = time.perf_counter() - start
        ari, f1, objects = agreement(reference, labels)
        rows.append({
            "case": name, "block": size, "halo": halo, "ari": ari, "f1": f1, "floor_ari": floor[0],
            "floor_f1": floor[1], "objects": objects, "labels": int(labels.max()),
            "whole labels": int(reference.max()), "seconds": seconds,
            "largest": float(np.bincount(reference.ravel()).max() / reference.size),
        })  # fmt: skip
    return rows


def agreement_table(processes):
    with ProcessPoolExecutor(processes) as pool:
        results = [row for rows in pool.map(case_runs, CASES) for row in rows]
    lines = [
        "| case | block | halo | ARI | tie floor ARI | F1 (1000+ px) | tie floor F1 | objects | labels (whole) | largest region |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        lines.append(
            f"| {r['case']} | {r['block']} | {r['halo']} | {r['ari']:.4f} | {r['floor_ari']:.4f} | "
            f"{r['f1']:.3f} | {r['floor_f1']:.3f} | {r['objects']} | {r['labels']:,} ({r['whole labels']:,}) | "
            f"{100 * r['largest']:.0f} % |"
        )
    return "\n".join(lines)


def speed(args):
    import zarr
    from distributed import Client, LocalCluster

    cores = len(os.sched_getaffinity(0))
    volume = cells((args.size,) * 3, args.size // 3, seed=7)
    folder = Path(tempfile.mkdtemp(prefix="blockwise-", dir=args.tmp))
    lines = [
        f"volume: cells {args.size}³ uint16 (12-bit), {volume.size:,} voxels; nproc {os.cpu_count()}, "
        f"{cores} cores in this process's affinity; {args.workers} worker processes of one thread"
    ]
    start = time.perf_counter()
    expected = label(volume)
    engine_s = time.perf_counter() - start
    lines.append(f"whole volume, label(volume) in memory, one core: {engine_s:.1f} s")
    del expected
    print(lines[-1], flush=True)
    with (
        LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, memory_limit=0) as cluster,
        Client(cluster),
    ):
        for size in args.blocks:
            # Chunks a fraction of the block: a window (block and halo) then reads little
            # past itself, where chunks as large as the blocks would make it read 27 of them.
            chunk = max(d for d in range(1, 81) if size % d == 0)
            store = zarr.create_array(
                store=str(folder / f"volume-{size}.zarr"), shape=volume.shape, chunks=(chunk,) * 3,
                dtype=volume.dtype, overwrite=True,
            )  # fmt: skip
            store[...] = volume
            for halo in args.halo:
                times = []
                for _ in range(args.repeats):
                    start = time.perf_counter()
                    labels = label(store, blocks=size, halo=halo).compute()
                    times.append(time.perf_counter() - start)
                    del labels
                best = min(times)
                lines.append(
                    f"blocks {size}³ (Zarr chunks {chunk}³), halo {halo}: {best:.1f} s (best of {len(times)}: "
                    f"{', '.join(f'{t:.1f}' for t in times)}), speed-up {engine_s / best:.2f}x on {args.workers} workers"
                )
                print(lines[-1], flush=True)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=["agreement", "speed"])
    parser.add_argument("--processes", type=int, default=6, help="agreement: runs at a time")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="speed: worker processes")
    parser.add_argument("--size", type=int, default=700, help="speed: the volume's side")
    parser.add_argument("--blocks", type=int, nargs="+", default=[234], help="speed: block sides")
    parser.add_argument("--halo", type=int, nargs="+", default=[32], help="speed: halos")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--tmp", default=None, help="speed: where the Zarr input is written")
    parser.add_argument("--out", type=Path, help="write the result (Markdown) here too")
    args = parser.parse_args()
    start = time.time()
    text = agreement_table(args.processes) if args.what == "agreement" else speed(args)
    text += f"\n\n({time.time() - start:.0f} s in all; nproc {os.cpu_count()})"
    print(text)
    if args.out:
        args.out.write_text(text + "\n")


if __name__ == "__main__":
    main()
