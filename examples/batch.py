"""Segment a whole collection of images or volumes, on this machine's cores or a Dask cluster.

    python examples/batch.py INPUT... --out DIR [--q Q] [--workers N] [--scheduler ADDRESS]

INPUT are files, folders (their PNG and TIFF files) or glob patterns of grey
PNG/TIFF images and multi-page TIFF volumes, read as segment.py reads them; a
4-D TIFF (t, z, y, x) is a time series, one volume per time point. Each file or
time point is one task that reads, segments and writes its result to DIR under
segment.py's name and format (NAME_srm.png, or .tif for volumes and 32-bit
images; NAME_tTTTT_srm.tif for time points). Only file names travel between the
tasks and the scheduler, never pixels. A result newer than its input is kept, so
a second run finishes what a crashed or interrupted one left. DIR/summary.csv
lists every input with its shape, dtype, Q, connected areas of equal value,
seconds and status; the exit code is 1 when any input failed.

Without --scheduler the tasks run on a local cluster of N worker processes (one
thread each; N = the CPU count by default). With --scheduler tcp://HOST:PORT they
go to a running Dask cluster whose workers see the same files at the same paths.
Needs the `examples` extra: pip install ".[examples]".
"""

import argparse
import csv
import glob
import io
import logging
import os
import sys
import time
from pathlib import Path

import numpy as np

import segment as single  # the one-image program: its readers, class choice and writers

SUFFIXES = (".png", ".tif", ".tiff")
COLUMNS = ["file", "shape", "dtype", "Q", "connected areas", "seconds", "status"]


def expand(inputs):
    """The image files that INPUT names, in a stable order, each once."""
    files = []
    for text in inputs:
        path = Path(text)
        if path.is_dir():
            found = sorted(p for p in path.iterdir() if p.suffix.lower() in SUFFIXES and p.is_file())
        elif path.exists():
            found = [path]
        else:
            found = sorted(Path(p) for p in glob.glob(text))
            if not found:
                raise single.Refusal(f"{text}: no such file, folder or match")
        files += found
    return list(dict.fromkeys(files))


def describe(path):
    """(shape, dtype) from the file's header, without reading its pixels."""
    if path.suffix.lower() in (".tif", ".tiff"):
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            return tuple(series.shape), np.dtype(series.dtype)
    import imageio.v3 as iio

    properties = iio.improps(path)
    return tuple(properties.shape), np.dtype(properties.dtype)


def result_name(path, shape, dtype, time_point=None):
    """segment.py's default name and format for the result of this input."""
    stem = path.stem if time_point is None else f"{path.stem}_t{time_point:04d}"
    return f"{stem}_srm{single.result_suffix(shape, dtype)}"


def read_time_point(path, time_point):
    """One volume of a 4-D TIFF series, reading only its own pages (one page per
    volume, or one per slice, as the writer chose)."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        series = tif.series[0]
        per_volume = len(series.pages) // series.shape[0]
        pages = range(time_point * per_volume, (time_point + 1) * per_volume)
        return tif.asarray(key=pages, series=0).reshape(series.shape[1:])


def run_task(source, time_point, out, Q):
    """Reads, segments and writes one input on a worker; returns its summary row."""
    start = time.perf_counter()
    row = {"file": label(source, time_point), "Q": repr(Q)}
    try:
        if time_point is None:
            image = single.read_image(source, grey=False)
        else:
            image = read_time_point(source, time_point)
        row.update(shape=shape_text(image.shape), dtype=image.dtype.name)
        result = single.segment(image, Q, progress=False)
        single.write_image(out, result)
        row.update({"connected areas": single.count_regions(result), "status": "ok"})
    except single.Refusal as refusal:
        row["status"] = f"failed: {refusal}"
    except Exception as error:  # anything else about this one file
        row["status"] = f"failed: {source}: {type(error).__name__}: {single.first_line(error)}"
    row["seconds"] = f"{time.perf_counter() - start:.3f}"
    return row


def label(source, time_point):
    return str(source) if time_point is None else f"{source}[t={time_point}]"


def shape_text(shape):
    return " x ".join(map(str, shape))


def plan(files, out_dir, Q):
    """The tasks still to run, as (source, time point, result path), and the rows of
    inputs settled without a task: results newer than their input, unreadable headers."""
    tasks, rows = [], []
    for source in files:
        try:
            shape, dtype = describe(source)
        except Exception as error:
            rows.append({"file": str(source), "Q": repr(Q), "status": f"failed: {source}: "
                         f"cannot read it as an image ({single.first_line(error) or type(error).__name__})"})
            continue
        points = range(shape[0]) if len(shape) == 4 else [None]
        for time_point in points:
            own_shape = shape if time_point is None else shape[1:]
            out = out_dir / result_name(source, own_shape, dtype, time_point)
            if out.exists() and out.stat().st_mtime > source.stat().st_mtime:
                rows.append({"file": label(source, time_point), "Q": repr(Q), "dtype": dtype.name,
                             "shape": shape_text(own_shape),
                             "status": "skipped: result is newer than the input"})
            else:
                tasks.append((source, time_point, out))
    return tasks, rows


def refuse_shared_results(tasks):
    """Two inputs whose results would have one name (a.png and a.tif, or the same name
    in two folders) would overwrite each other: refused before anything runs."""
    owners = {}
    for source, time_point, out in tasks:
        other = owners.setdefault(out, label(source, time_point))
        if other != label(source, time_point):
            raise single.Refusal(f"{other} and {label(source, time_point)} would both write "
                                 f"{out}; give them distinct names or batch them separately")


def connect(args):
    """A client of the cluster named by --scheduler, or of a new local one."""
    from distributed import Client, LocalCluster

    if args.scheduler:
        return Client(args.scheduler), None
    cluster = LocalCluster(n_workers=args.workers or os.cpu_count(), threads_per_worker=1,
                           processes=True, host="127.0.0.1", dashboard_address=":0",
                           silence_logs=logging.ERROR)
    return Client(cluster), cluster


def run_all(tasks, Q, args):
    """Each task's row, as tasks finish; a progress line on stderr when it is a terminal."""
    from distributed import as_completed

    client, cluster = connect(args)
    try:
        futures = [client.submit(run_task, source, time_point, out, Q, pure=False)
                   for source, time_point, out in tasks]
        rows = []
        for done, future in enumerate(as_completed(futures), start=1):
            rows.append(future.result())
            if sys.stderr.isatty():
                print(f"\r{done}/{len(futures)} segmented", end="", file=sys.stderr, flush=True)
        if sys.stderr.isatty() and futures:
            print(file=sys.stderr)
        return rows
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def write_summary(path, rows):
    text = io.StringIO()
    writer = csv.DictWriter(text, COLUMNS, restval="", lineterminator="\n")
    writer.writeheader()
    writer.writerows(sorted(rows, key=lambda row: row["file"]))
    single.write_atomically(path, lambda tmp: Path(tmp).write_text(text.getvalue()))


def main(argv=None):
    parser = single.Parser(prog="batch.py", description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    parser.add_argument("--out", type=Path, required=True, help="folder for the results and summary.csv")
    parser.add_argument("--q", type=single.number, default=32.0, metavar="Q", help="complexity (default 32)")
    parser.add_argument("--workers", type=int, help="local worker processes (default: CPU count)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, tcp://HOST:PORT")
    args = parser.parse_args(argv)
    try:
        files = expand(args.inputs)
        args.out.mkdir(parents=True, exist_ok=True)
        tasks, rows = plan(files, args.out, args.q)
        refuse_shared_results(tasks)
    except (single.Refusal, OSError) as refusal:
        parser.exit(2, f"batch.py: error: {refusal}\n")

    if tasks:
        rows += run_all(tasks, args.q, args)
    write_summary(args.out / "summary.csv", rows)
    failed = [row for row in rows if row["status"].startswith("failed")]
    for row in failed:
        print(row["status"][len("failed: "):], file=sys.stderr)
    skipped = sum(row["status"].startswith("skipped") for row in rows)
    print(f"{len(rows) - len(failed) - skipped} segmented, {skipped} skipped, {len(failed)} failed "
          f"-> {args.out / 'summary.csv'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
