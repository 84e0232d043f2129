"""zelk-srm-batch block by block, end to end on inputs past one engine: an image of
19000 x 19000 8-bit pixels and a volume of 1024^3 16-bit voxels, as OME-Zarr, to
their labels and table, on the workers asked for. Wall time, the peak memory of
each worker (sampled from /proc), and whether the seams show: how often labels
change across a block's face against across the lines between.

    python benchmarks/blockwise_scale.py [--workers 2] [--only image|volume] [--folder DIR]

Run it under `taskset -c 0,1` for a machine of two cores. Writes its figures to
benchmarks/results/blockwise_scale.md.
"""

import argparse
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).parent
CASES = {
    "image": {"shape": (19000, 19000), "dtype": np.uint8, "chunk": (1000, 1000), "top": 255},
    "volume": {"shape": (1024, 1024, 1024), "dtype": np.uint16, "chunk": (128, 128, 128), "top": 4095},
}


def objects(index, shape, top, seed=0):
    """Objects in noise, made chunk by chunk: a lattice of bright boxes of varied
    levels on a dim ground, the same wherever a chunk is cut."""
    rng = np.random.default_rng([seed, *[s.start for s in index]])
    grids = np.meshgrid(*[np.arange(s.start, s.stop) for s in index], indexing="ij", sparse=True)
    cell = 160 if len(shape) == 2 else 96
    level = np.zeros([s.stop - s.start for s in index], np.float32) + 0.2 * top
    inside = np.ones(level.shape, bool)
    for grid in grids:
        inside &= (grid % cell) > cell // 4
    which = sum((grid // cell) * (7 + 5 * k) for k, grid in enumerate(grids)) % 5
    level = np.where(inside, (0.35 + 0.12 * which) * top, level)
    noisy = level + rng.normal(0, 0.06 * top, level.shape).astype(np.float32)
    return np.clip(noisy, 0, top).astype(CASES["image" if len(shape) == 2 else "volume"]["dtype"])


def make_store(path, case):
    import zarr
    from ome_zarr.format import format_from_version
    from ome_zarr.writer import write_multiscales_metadata

    if (path / "zarr.json").is_file():
        return
    shape, chunk = case["shape"], case["chunk"]
    fmt = format_from_version("0.5")
    group = zarr.open_group(str(path), mode="w", zarr_format=3)
    array = group.create_array("0", shape=shape, chunks=chunk, dtype=case["dtype"])
    for index in np.ndindex(*[-(-n // c) for n, c in zip(shape, chunk)]):
        region = tuple(slice(k * c, min((k + 1) * c, n)) for k, c, n in zip(index, chunk, shape))
        array[region] = objects(region, shape, case["top"])
    names = "yx" if len(shape) == 2 else "zyx"
    axes = [{"name": a, "type": "space", "unit": "micrometer"} for a in names]
    scale = [{"type": "scale", "scale": [0.5] * len(shape)}]
    write_multiscales_metadata(group, [{"path": "0", "coordinateTransformations": scale}], fmt=fmt, axes=axes)


def rss_sampler(parent, peaks, stop):
    """The largest resident size of each process below `parent`, sampled."""
    while not stop.is_set():
        for pid in descendants(parent):
            try:
                with open(f"/proc/{pid}/status") as status:
                    for line in status:
                        if line.startswith("VmRSS:"):
                            peaks[pid] = max(peaks.get(pid, 0), int(line.split()[1]) * 1024)
            except OSError:
                pass
        time.sleep(0.2)


def descendants(pid):
    """Every process below `pid`: the children of each of its threads (a Dask
    nanny starts its worker from a thread of its own), and theirs."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        children = []
        for task in Path(f"/proc/{current}/task").glob("*"):
            try:
                children += (task / "children").read_text().split()
            except OSError:
                pass
        found += [int(c) for c in children]
        todo += [int(c) for c in children]
    return found


def seam_changes(store, grid_block, cell):
    """(changes across blocks' faces, changes across the lines between), as shares
    of the pairs checked: labels should change across a seam no more often. The
    lines between are those a whole number of the objects' lattice `cell` away
    from a seam, inside the blocks: the same place in the lattice, so that a
    seam that runs along an object's edge is held against lines along edges."""
    import zarr

    labels = zarr.open_group(str(store), mode="r")["labels/areas/0"]
    seams, lines = [], []
    block = grid_block[-1]

    def changes(axis, at):
        index = [slice(0, min(n, 2048)) for n in labels.shape]
        if labels.ndim == 3:
            index[(axis + 1) % 3] = slice(512, 513)
        index[axis] = slice(at - 1, at + 1)
        pair = np.asarray(labels[tuple(index)])
        return float(np.mean(np.take(pair, 0, axis=axis) != np.take(pair, 1, axis=axis)))

    for axis in range(labels.ndim):
        for k in range(1, -(-labels.shape[axis] // block)):
            seams.append(changes(axis, k * block))
            for m in (-2, -1, 1, 2):
                at = k * block + m * cell
                if 0 < at < labels.shape[axis] and at % block:
                    lines.append(changes(axis, at))
    return float(np.mean(seams)), float(np.mean(lines))


def run_case(name, workers, folder):
    case = CASES[name]
    store = folder / f"{name}.ome.zarr"
    start = time.perf_counter()
    make_store(store, case)
    made = time.perf_counter() - start
    out = folder / f"out-{name}"
    shutil.rmtree(out, ignore_errors=True)  # a run of its own, not a second one that finds it all done
    command = [
        str(Path(sys.executable).with_name("zelk-srm-batch")),
        str(store),
        "--out",
        str(out),
        "--table",
    ]
    command += ["--workers", str(workers)]
    peaks, stop = {}, threading.Event()
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sampler = threading.Thread(target=rss_sampler, args=(process.pid, peaks, stop))
    sampler.start()
    said, err = process.communicate()
    stop.set()
    sampler.join()
    wall = time.perf_counter() - start
    if process.returncode:
        raise SystemExit(f"{name}: zelk-srm-batch failed:\n{err}")
    note = next(line for line in err.splitlines() if "block by block" in line)
    block = [int(n) for n in note.split("blocks of ")[1].split(" with")[0].split(" x ")]
    seams, lines = seam_changes(out / f"{name}_srm.ome.zarr", block, 160 if len(case["shape"]) == 2 else 96)
    workers_peaks = sorted(peaks.values(), reverse=True)[:workers]
    return {
        "case": name,
        "shape": " x ".join(map(str, case["shape"])),
        "made in": made,
        "wall": wall,
        "note": note.split("segmented block by block: ", 1)[-1],
        "worker peaks GB": [round(p / 1e9, 2) for p in workers_peaks],
        "seams": seams,
        "lines": lines,
        "said": said.strip().splitlines()[-1],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--only", choices=sorted(CASES))
    parser.add_argument("--folder", type=Path, default=Path("/tmp/zelk-blockwise-scale"))
    args = parser.parse_args()
    args.folder.mkdir(parents=True, exist_ok=True)
    cores = len(os.sched_getaffinity(0))
    rows = [run_case(name, args.workers, args.folder) for name in CASES if args.only in (None, name)]
    lines = [
        "# Block by block, end to end",
        "",
        f"`python benchmarks/blockwise_scale.py --workers {args.workers}` on {cores} cores "
        f"({os.cpu_count()} in the machine), from OME-Zarr to labels and table.",
        "",
        "| input | blocks | wall | peak per worker | label changes across seams / across lines between |",
        "|---|---|---:|---:|---:|",
    ]
    for r in rows:
        lines.append(
            f"| {r['shape']} | {r['note']} | {r['wall']:.0f} s | {', '.join(map(str, r['worker peaks GB']))} GB "
            f"| {r['seams']:.4f} / {r['lines']:.4f} |"
        )
    lines += ["", *(f"- {r['case']}: {r['said'].replace(str(args.folder) + '/', '')}" for r in rows), ""]
    text = "\n".join(lines)
    print(text)
    (HERE / "results" / "blockwise_scale.md").write_text(text)


if __name__ == "__main__":
    main()
