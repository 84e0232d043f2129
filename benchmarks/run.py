"""Speed and memory of zelk_srm, side by side with scikit-image's segmenters.

    python benchmarks/run.py            # the full run (about fifteen minutes)
    python benchmarks/run.py --quick    # under a minute
    python benchmarks/run.py --batch    # the commands: zelk-srm-batch on 200 images, zelk-srm at 8000²

Prints a Markdown report, and writes it with a JSON file of every figure and a
plot of ns per pixel against image size (to benchmarks/results/, or to
benchmarks/results/quick/ with --quick).
Needs the `benchmark` extra: pip install ".[benchmark]".
"""

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would steal a core

import numpy as np
import zelk_srm

TESTS = Path(__file__).parents[1] / "tests"  # the image makers shared with the tests
sys.path.insert(0, str(TESTS))

from images import photograph, smooth_noisy

Q = 32.0
HERE = Path(__file__).parent


def srm_class(ndim, bits):
    return getattr(zelk_srm, f"SRM{ndim}D_u{bits}")


def median_time(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def time_srm(image, repeats):
    engine = srm_class(image.ndim, 8 * image.itemsize)(image, Q)
    engine.segment()  # first touch of the tables
    return median_time(engine.segment, repeats)


def table_bytes_per_pixel(image):
    """Region table, visiting order (and the 32-bit radix scratch), and the result."""
    pairs_per_pixel = image.ndim
    radix = 4 * pairs_per_pixel if image.itemsize == 4 and np.ptp(image) >= 65536 else 0
    return 16 + 4 * pairs_per_pixel + radix + image.itemsize


PEAK_PROBE = """
import sys, numpy as np, zelk_srm
from images import status_bytes
image = np.load(sys.argv[1])
cls = getattr(zelk_srm, sys.argv[2])
open("/proc/self/clear_refs", "w").write("5")  # resets the peak to the current size
before = status_bytes("VmRSS")
engine = cls(image, 32.0)
engine.segment()
result = engine.get_result()
print(status_bytes("VmHWM") - before)
"""


def peak_bytes_per_pixel(image):
    """Peak resident memory of construct + segment + get_result, in a fresh process."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "image.npy"
        np.save(path, image)
        name = f"SRM{image.ndim}D_u{8 * image.itemsize}"
        out = subprocess.run(
            [sys.executable, "-c", PEAK_PROBE, str(path), name],
            cwd=TESTS,
            capture_output=True,
            text=True,
            check=True,
        )
    return int(out.stdout) / image.size


def skimage_times(image, repeats):
    from skimage import filters, segmentation

    runs = {
        "felzenszwalb": lambda: segmentation.felzenszwalb(image, scale=100, sigma=0.5, min_size=50),
        "slic": lambda: segmentation.slic(image, n_segments=250, compactness=0.1, channel_axis=None),
        "watershed": lambda: segmentation.watershed(filters.sobel(image), markers=250),
    }
    if image.ndim == 3:
        del runs["felzenszwalb"]  # 2-D only; slic and watershed take volumes as they are
    return {name: median_time(run, repeats) for name, run in runs.items()}


def cases(quick):
    """(label, kind, size, image) for every benchmarked input."""
    sizes = [512, 1024] if quick else [512, 2048, 4096]
    names = ["camera"] if quick else ["camera", "coins", "moon"]
    for name in names:
        for size in sizes:
            for bits in (8, 16, 32):
                image = photograph(name, size, bits)
                yield f"{name} {size}² u{bits}", f"{name} u{bits}", image
    for size in sizes:
        yield f"smooth+noise {size}² u16", "smooth+noise u16", smooth_noisy((size, size), 16)
    for size in [64] if quick else [128, 256]:
        for bits in (8, 16):
            yield f"volume {size}³ u{bits}", f"volume u{bits}", smooth_noisy((size,) * 3, bits)


def growth_exponent(rows, kind):
    points = sorted((r["pixels"], r["seconds"]) for r in rows if r["kind"] == kind)
    if len(points) < 2:
        return None
    (n0, t0), (n1, t1) = points[0], points[-1]
    return math.log(t1 / t0) / math.log(n1 / n0)


def machine():
    model = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.lower().startswith(("model name", "cpu model")):
            model = line.split(":", 1)[1].strip()
            break
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "machine": platform.machine(),
        "python": platform.python_version(),
        "numpy": np.__version__,
    }


def report(rows, growth, info):
    lines = [
        f"Machine: {info['cpu']}, {info['cores']} cores, {info['machine']}, "
        f"Python {info['python']}, NumPy {info['numpy']}, Q = {Q:g}",
        "",
        "| image | SRM ms | ns/pixel | peak B/pixel | tables B/pixel | felzenszwalb | slic | watershed |",
        "|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for r in rows:
        ratios = [
            f"{r[k] / r['seconds']:.1f}x" if k in r else "" for k in ("felzenszwalb", "slic", "watershed")
        ]
        lines.append(
            f"| {r['label']} | {r['seconds'] * 1e3:.1f} | {r['ns_per_pixel']:.1f} | "
            f"{r['peak_bytes_per_pixel']:.1f} | {r['table_bytes_per_pixel']} | " + " | ".join(ratios) + " |"
        )
    lines += [
        "",
        "Ratios: the scikit-image segmenter's time over SRM's on the same image.",
        "",
        "| series | growth exponent of time against pixel count |",
        "|---|---:|",
    ]
    lines += [f"| {kind} | {value:.2f} |" for kind, value in growth.items() if value is not None]
    return "\n".join(lines)


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4.5))
    kinds = list(dict.fromkeys(r["kind"] for r in rows))
    for index, kind in enumerate(kinds):
        points = sorted((r["pixels"], r["ns_per_pixel"]) for r in rows if r["kind"] == kind)
        ax.plot(
            *zip(*points),
            marker="o",
            label=kind,
            color=plt.cm.tab20(index % 20),
            linestyle="-" if index % 2 == 0 else "--",
        )
    ax.set_xscale("log")
    ax.set_xlabel("pixels")
    ax.set_ylabel("segment() ns per pixel")
    ax.set_title("zelk_srm: time per pixel against image size")
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small images, fewer repeats")
    parser.add_argument(
        "--batch",
        action="store_true",
        help="only the commands: zelk-srm-batch on 200 images of 1024² with 1 and 2 "
        "workers, zelk-srm on an 8000² image",
    )
    parser.add_argument(
        "--out",
        type=Path,
        help="folder for report.md, results.json and ns_per_pixel.png "
        "(default: benchmarks/results, or benchmarks/results/quick)",
    )
    args = parser.parse_args()
    results = HERE / "results"
    args.out = args.out or (results / "quick" if args.quick else results)
    if args.batch:
        import programs

        rates, per_image = programs.batch()
        labelled_rates, _ = programs.batch(options=programs.LABELS)
        plain, labelled, parts = programs.single()
        text = programs.report(machine(), rates, labelled_rates, per_image, plain, labelled, parts)
        print(text)
        args.out.mkdir(parents=True, exist_ok=True)
        (args.out / "programs.md").write_text(text + "\n")
        return
    repeats = 3 if args.quick else 5
    rows = []
    for label, kind, image in cases(args.quick):
        seconds = time_srm(image, repeats)
        row = {
            "label": label,
            "kind": kind,
            "pixels": image.size,
            "seconds": seconds,
            "ns_per_pixel": seconds / image.size * 1e9,
            "peak_bytes_per_pixel": peak_bytes_per_pixel(image),
            "table_bytes_per_pixel": table_bytes_per_pixel(image),
        }
        if image.dtype == np.uint8:
            row.update(skimage_times(image, 1 if image.size > 2048**2 else repeats))
        rows.append(row)
        print(f"{label}: {seconds * 1e3:.1f} ms", file=sys.stderr)
    growth = {kind: growth_exponent(rows, kind) for kind in dict.fromkeys(r["kind"] for r in rows)}
    info = machine()
    text = report(rows, growth, info)
    print(text)
    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "report.md").write_text(text + "\n")
    (args.out / "results.json").write_text(
        json.dumps({"machine": info, "Q": Q, "rows": rows, "growth": growth}, indent=1) + "\n"
    )
    plot(rows, args.out / "ns_per_pixel.png")


if __name__ == "__main__":
    main()
