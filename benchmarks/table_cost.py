"""What --labels --table cost beside a plain run, at several region counts: the
Python path (srm.label_areas, regions.table, tables.csv_text, its digest and
its file) against the compiled one (_regions.label_areas, measure_areas, and
csv_rows streamed in chunks to a file through hashlib.sha256).

    python benchmarks/table_cost.py                  # 4000² uint16 noise at five Q, every path
    python benchmarks/table_cost.py --size 1000 --q 65536 8 --repeats 1

Each case runs in a child process of its own, so that its peak resident size
(getrusage's ru_maxrss) is its own; of its repeats, the one of the median time
is reported. The plain run segments and counts the
connected areas as the commands do without --labels (srm.count_areas). Writes
benchmarks/results/table_cost.md, or the file that --out names.
"""

import argparse
import collections
import csv
import hashlib
import io
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would steal a core

import numpy as np

HERE = Path(__file__).parent
PATHS = ["plain", "python", "compiled", "compiled, 4 threads"]
CHUNK = 16384  # rows per csv_rows call: a megabyte or so of text


def noise(size, seed=0):
    return np.random.default_rng(seed).integers(0, 2**16, (size, size), dtype=np.uint16)


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # kilobytes on Linux


def status_bytes(field):
    """A size from /proc/self/status (VmRSS: now, VmHWM: the peak since the last reset)."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith(field + ":"))
    return int(line.split()[1]) * 1024


def reset_peak():
    """Starts Linux's peak resident size (VmHWM) again from the present size."""
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def stream_rows(values, count, file, digest, threads):
    """Writes rows 0..count-1 of `values` to `file` and `digest`, CHUNK rows per
    call: in this thread, or formatted by `threads` threads (csv_rows releases the
    GIL) a few chunks ahead of the writing."""
    from zelk_srm_tools import _regions

    starts = range(0, count, CHUNK)
    if threads == 1:
        for start in starts:
            text = _regions.csv_rows(values, start, min(start + CHUNK, count))
            file.write(text)
            digest.update(text)
        return
    with ThreadPoolExecutor(threads) as pool:
        ahead = collections.deque()
        for start in starts:
            ahead.append(pool.submit(_regions.csv_rows, values, start, min(start + CHUNK, count)))
            if len(ahead) > 2 * threads:
                text = ahead.popleft().result()
                file.write(text)
                digest.update(text)
        for future in ahead:
            text = future.result()
            file.write(text)
            digest.update(text)


def child(path, size, Q, folder):
    """One case; prints its figures as JSON."""
    from skimage.measure import label

    label(np.zeros((2, 2), np.uint8))  # scikit-image loads lazily: no stage's time holds its loading

    from zelk_srm_tools import _regions
    from zelk_srm_tools.compute import areas as srm
    from zelk_srm_tools.compute import levels, regions
    from zelk_srm_tools.io import tables

    image = noise(size)
    times, peaks, grown = {}, {"image": peak_bytes()}, {}

    def stage(name, work):
        reset_peak()
        before = status_bytes("VmRSS")
        start = time.perf_counter()
        value = work()
        times[name] = time.perf_counter() - start
        peaks[name] = peak_bytes()
        grown[name] = status_bytes("VmHWM") - before  # the stage's own peak above where it started
        return value

    result = stage("segment", lambda: srm.segment(image, levels.choose(image, Q)))
    table = Path(folder) / "regions.csv"
    if path == "plain":
        count = stage("count", lambda: srm.count_areas(result))
    elif path == "python":
        labels, count = stage("label", lambda: srm.label_areas(result))
        columns = stage("measure", lambda: regions.table(image, labels, count))

        def write():
            text = tables.csv_text(tables.with_unit(columns, None))
            table.write_text(text, **tables.ENCODING)
            return tables.digest(text)

        stage("csv", write)
    else:
        labels, count = stage("label", lambda: _regions.label_areas(result))
        columns = stage("measure", lambda: _regions.measure_areas(image, labels, count))

        def write():
            header = io.StringIO()
            csv.writer(header, lineterminator="\n").writerow(columns)
            digest = hashlib.sha256(header.getvalue().encode(**tables.ENCODING))
            with open(table, "wb") as file:
                file.write(header.getvalue().encode(**tables.ENCODING))
                stream_rows(list(columns.values()), count, file, digest, 4 if "threads" in path else 1)
            return digest.hexdigest()[:32]

        stage("csv", write)
    csv_bytes = table.stat().st_size if table.exists() else 0
    print(
        json.dumps({"times": times, "peaks": peaks, "grown": grown, "count": count, "csv bytes": csv_bytes})
    )


def run_case(path, size, Q):
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run(
            [sys.executable, __file__, "--child", path, str(size), repr(Q), folder],
            check=True,
            capture_output=True,
            text=True,
        )
    return json.loads(out.stdout)


def total_time(case):
    return sum(case["times"].values())


def mb(n):
    return f"{n / 1e6:,.0f}"


def report(cases, size, qs, repeats, command):
    """The Markdown page of the figures."""
    lines = [
        "# What labels and a table cost",
        "",
        f"`{command}` on a machine of {os.cpu_count()} cores (`nproc`: "
        f"{os.cpu_count()}), {platform.processor() or platform.machine()}, Python {platform.python_version()}, "
        f"NumPy {np.__version__}.",
        "",
        f"A {size} x {size} uint16 image of uniform noise (seed 0), segmented with `srm.segment` at each Q; "
        f"each case in a child process of its own, run {repeats} times, and the run of the median time shown.",
        "",
        "- **plain**: segment, then `srm.count_areas` (the commands without --labels).",
        "- **python**: segment, `srm.label_areas`, `regions.table`, `tables.csv_text` with its digest, "
        "and the text written to a file.",
        "- **compiled**: segment, `_regions.label_areas`, `_regions.measure_areas`, then "
        f"`_regions.csv_rows` {CHUNK} rows at a time after csv.writer's header, each chunk written to the "
        "file and fed to hashlib.sha256.",
        "- **compiled, 4 threads**: the same, with four threads formatting chunks a few ahead of the "
        "writing (csv_rows releases the GIL).",
        "",
        "Seconds are from the segmentation on (the image is made before); *x plain* is the whole run's time "
        "over the plain run's. The peak is getrusage's largest resident size of the process, and *B/region* "
        "that peak above the plain run's over the number of regions: 0 or less where the path never "
        "outgrows the plain run (whose segmentation and scikit-image count peak higher than a small table).",
        "",
        "| Q | regions | CSV MB | path | segment s | label s | measure s | CSV s | total s | x plain "
        "| peak MB | B/region |",
        "| ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for Q in qs:
        plain = cases[(Q, "plain")]
        plain_total = sum(plain["times"].values())
        plain_peak = max(plain["peaks"].values())
        for path in PATHS:
            case = cases.get((Q, path))
            if case is None:
                continue
            t = case["times"]
            total = sum(t.values())
            peak = max(case["peaks"].values())
            extra = "" if path == "plain" else f"{round((peak - plain_peak) / max(case['count'], 1)):,}"
            cells = [
                f"{Q:g}",
                f"{case['count']:,}",
                mb(case["csv bytes"]) if case["csv bytes"] else "",
                path,
                f"{t['segment']:.2f}",
                f"{t.get('label', t.get('count', 0)):.2f}" + (" (count)" if path == "plain" else ""),
                f"{t['measure']:.2f}" if "measure" in t else "",
                f"{t['csv']:.2f}" if "csv" in t else "",
                f"{total:.2f}",
                f"{total / plain_total:.1f}",
                mb(peak),
                extra,
            ]
            lines.append("| " + " | ".join(cells) + " |")
    most = max(qs, key=lambda Q: cases[(Q, "plain")]["count"])
    plain, python, compiled = (cases.get((most, path)) for path in ("plain", "python", "compiled"))
    if python and compiled:
        n, plain_peak = compiled["count"], max(plain["peaks"].values())

        def summary(case):
            return (
                f"{total_time(case):.1f} s ({total_time(case) / total_time(plain):.1f} x plain) and "
                f"{round((max(case['peaks'].values()) - plain_peak) / n)} bytes per region above it"
            )

        lines += [
            "",
            f"At {n:,} regions (Q = {most:g}) the plain run takes {total_time(plain):.1f} s; with labels and a "
            f"table, the Python path takes {summary(python)}, the compiled path {summary(compiled)}.",
        ]
    lines += [
        "",
        "Where the memory goes: each stage's own peak above the resident size it started at (Linux's",
        "VmHWM, reset before the stage), in MB, and per pixel or per region. The labels stage holds",
        "the labels and what the equivalences need; the table stage its columns and temporaries; the",
        "CSV stage the text (whole in the Python path, a few chunks in the compiled one).",
        "",
        "| Q | regions | path | segment MB | labels MB | B/pixel | table MB | B/region | CSV MB | B/region |",
        "| ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    pixels = size * size
    for Q in qs:
        for path in PATHS:
            case = cases.get((Q, path))
            if case is None or path == "plain":
                continue
            g, n = case["grown"], max(case["count"], 1)
            cells = [f"{Q:g}", f"{case['count']:,}", path, mb(g["segment"]), mb(g["label"])]
            cells += [f"{g['label'] / pixels:.1f}", mb(g["measure"]), f"{g['measure'] / n:.0f}"]
            cells += [mb(g["csv"]), f"{g['csv'] / n:.0f}"]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=4000)
    parser.add_argument("--q", type=float, nargs="+", default=[65536.0, 1024.0, 32.0, 8.0, 4.0])
    parser.add_argument(
        "--repeats", type=int, default=3, help="runs of each case (a shared machine's times spread)"
    )
    parser.add_argument("--paths", nargs="+", default=PATHS, choices=PATHS)
    parser.add_argument("--out", type=Path, default=HERE / "results" / "table_cost.md")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        path, size, Q, folder = args.child
        child(path, int(size), float(Q), folder)
        return
    paths = ["plain"] + [p for p in args.paths if p != "plain"]
    cases = {}
    for Q in args.q:
        for path in paths:
            runs = sorted((run_case(path, args.size, Q) for _ in range(args.repeats)), key=total_time)
            cases[(Q, path)] = case = runs[len(runs) // 2]
            print(
                f"Q {Q:g} {path}: {case['count']:,} regions, {sum(case['times'].values()):.2f} s, "
                f"peak {mb(max(case['peaks'].values()))} MB",
                file=sys.stderr,
            )
    command = "python benchmarks/table_cost.py " + " ".join(sys.argv[1:])
    text = report(cases, args.size, args.q, args.repeats, command.strip())
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
