"""Two builds of zelk_srm side by side: segment() time per pixel and whether the
results agree, each build in interpreters of its own (one process cannot load
two modules of one name), alternating in rounds so that both see the same machine.

    python benchmarks/compare.py old=/path/to/old/zelk_srm.so new=/path/to/new/zelk_srm.so
    taskset -c 1 python benchmarks/compare.py --rounds 5 --only u16 --only camera old=... new=...

Each round runs every build once, in the order given; a build's figure is the median
of its rounds (each round's own figure the median of five runs), and the ratios are
the first build's over each other's. Pinned to one core, the builds also share
that core's caches the same way.
"""

import argparse
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).parent
TESTS = HERE.parent / "tests"  # where the image makers the probe imports are

PROBE = r"""
import hashlib, importlib.util, statistics, sys, time
from images import photograph, smooth_noisy
spec = importlib.util.spec_from_file_location("zelk_srm", sys.argv[1])
module = importlib.util.module_from_spec(spec)
spec.loader.exec_module(module)
only = sys.argv[2:]
inputs = {"camera 2048² u8": lambda: photograph("camera", 2048), "coins 2048² u8": lambda: photograph("coins", 2048),
          "moon 2048² u8": lambda: photograph("moon", 2048), "camera 2048² u32": lambda: photograph("camera", 2048, 32),
          "smooth+noise 2048² u16": lambda: smooth_noisy((2048, 2048), 16),
          "smooth+noise 4096² u16": lambda: smooth_noisy((4096, 4096), 16),
          "volume 256³ u8": lambda: smooth_noisy((256,) * 3, 8), "volume 256³ u16": lambda: smooth_noisy((256,) * 3, 16)}
for label, make in inputs.items():
    if only and not any(word in label for word in only):
        continue
    image = make()
    engine = getattr(module, f"SRM{image.ndim}D_u{8 * image.itemsize}")(image, 32.0)
    engine.segment()  # first touch of the tables
    times = []
    for _ in range(5):
        start = time.perf_counter()
        engine.segment()
        times.append(time.perf_counter() - start)
    digest = hashlib.sha256(engine.get_result().tobytes()).hexdigest()[:12]
    print(f"{label}\t{statistics.median(times) / image.size * 1e9:.1f}\t{digest}", flush=True)
"""


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("builds", nargs="+", metavar="NAME=PATH")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument(
        "--only",
        action="append",
        default=[],
        metavar="WORD",
        help="only the images whose label holds WORD (repeatable)",
    )
    args = parser.parse_args()
    builds = dict(arg.split("=", 1) for arg in args.builds)
    if len(builds) < 2:
        parser.error("two builds or more, each as NAME=PATH")
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    rows = {}
    for _ in range(args.rounds):
        for name, path in builds.items():
            out = subprocess.run(
                [sys.executable, "-c", PROBE, path, *args.only],
                cwd=TESTS,
                env=env,
                capture_output=True,
                text=True,
                check=True,
            ).stdout
            for line in out.splitlines():
                label, ns, digest = line.split("\t")
                rows.setdefault(label, {}).setdefault(name, []).append((float(ns), digest))
    first = next(iter(builds))
    print("| image | " + " | ".join(f"{n} ns/px" for n in builds) + " | ratios | results |")
    print("|---|" + "---:|" * len(builds) + "---:|---|")
    for label, runs in rows.items():
        median = {n: statistics.median(ns for ns, _ in runs[n]) for n in builds}
        same = len({d for n in builds for _, d in runs[n]}) == 1
        ratios = ", ".join(f"{median[first] / median[n]:.2f}x" for n in builds if n != first)
        print(
            f"| {label} | "
            + " | ".join(f"{median[n]:.1f}" for n in builds)
            + f" | {ratios} | {'identical' if same else 'DIFFERENT'} |"
        )


if __name__ == "__main__":
    main()
