"""Segment a whole collection of images or volumes, on this machine's cores or a Dask cluster.

    zelk-srm-batch INPUT... --out DIR [--q Q ...] [--levels auto|type|N] [--grey]
                   [--labels] [--table] [--recursive] [--workers N | --scheduler ADDRESS]

INPUT are files, folders (their image files by suffix: .png .tif .tiff .pgm
.jpg .jpeg .gif .bmp .webp, any case; with --recursive, those of
their subfolders too, mirrored below DIR, but not of links to folders) or glob
patterns, read as zelk-srm reads them; a TIFF series with a time axis (TYX,
TZYX) gives one result per time point. Each input is one task that reads,
segments, counts and writes its results to DIR under zelk-srm's names and
formats (NAME_srm.png, or .tif for volumes and 32-bit images; NAME_tTTTT_srm.tif
for time points; NAME_srm_qQ for several Q values), with --labels and --table
the label image and the table of areas beside each (NAME_labels.tif,
NAME_regions.csv), and DIR/regions.csv with the tables of all results, the input,
time point and Q first on each row. Only file names travel between the tasks
and the scheduler, never pixels.

An OME-Zarr image in a local folder (NAME.ome.zarr or NAME.zarr, NGFF 0.4 or
0.5; a folder walk takes a store whole) is one input read at its highest
resolution, one task per time point reading only its chunks; its means go to
the store NAME_srm.ome.zarr with the input's axes and transformations, and with
--labels a label image of the connected areas of equal mean, in its labels/.

Every result records the input it came from (its path, size, modification time
and inode), Q, the options that change pixels and a digest of its pixels. A
second run skips a result only when all of these are unchanged and it reads back
whole, segments anything else again, and never replaces a file it did not
write: such a file, or two inputs that would write one result, stop the run
before any work. DIR/summary.csv lists every result with its shape, dtype, Q,
levels, the module's class and Q, connected areas of equal value, seconds and
status; it is also written when the run is interrupted. The exit code is 1 when
any input failed (or a run-wide table, or the cluster could not be had), 2 when
the run was refused before any work.

Without --scheduler the tasks run on a local cluster of N worker processes (one
thread each; N = the CPU count by default). With --scheduler tcp://HOST:PORT they
go to a running Dask cluster whose workers see the same files at the same paths;
the batch waits --timeout seconds for it and its first worker, and fails what is
left when it has had no worker for as long.
"""

import argparse
import math
import os
import sys
from pathlib import Path

from ...compute.blocks import DEFAULT_HALO, too_small
from ...io import Refusal, os_reason, remove_temporaries
from ...outputs.provenance import version
from ...outputs.stores import out_of_date_in
from ...outputs.writing import NotWritten, out_of_date_beside
from ..parser import (
    Parser,
    add_common_options,
    add_labels_options,
    begin,
    distinct_qs,
    interrupt_status,
    interrupted,
    path_argument,
    say,
    stop_listening,
)
from . import PROGRAM, TEMPORARY
from .cluster import ClusterFailure, on_cluster
from .discovery import expand
from .folder import (
    REGIONS,
    SUMMARY,
    Folder,
    check_regions,
    remove_summary,
    write_regions,
    write_summary,
)
from .notes import (
    earlier_run_note,
    earlier_run_tables,
    earlier_time_points,
    hidden_note,
    no_input,
    with_others,
)
from .run import phases, plan, run_task, unfinished_rows

SHOWN_FAILURES = 20
SHOWN_OTHERS = 3  # names of other files left out, in the note


# One example of each option, on the samples that `zelk-srm --sample all` writes
# (those of --scheduler and --timeout need a running scheduler: see the guide's
# recipe): the command reference shows them, and the documentation's tests run them.
EXAMPLES = {
    "INPUT": (
        'zelk-srm-batch slides movie.tif "c*.tif" --out results',
        "a folder's images, a file's time points, and the files a pattern matches",
    ),
    "--out": ("zelk-srm-batch slides --out results", "results/ and results/summary.csv"),
    "--q": ("zelk-srm-batch slides --out results --q 16 --q 64", "two results per image"),
    "--levels": ("zelk-srm-batch movie.tif --out results --levels type", "on all 65536 levels of 16 bits"),
    "--grey": ("zelk-srm-batch ihc.png --out results --grey", "the luminance of a colour photograph"),
    "--labels": ("zelk-srm-batch timelapse.ome.zarr --out results --labels", "labels/ in the result store"),
    "--labels-format": (
        "zelk-srm-batch movie.tif --out results --labels --labels-format ome-tiff",
        "label images as OME-TIFF",
    ),
    "--table": (
        "zelk-srm-batch slides --out results --table",
        "a table per result and results/regions_2d.csv",
    ),
    "--recursive": (
        "zelk-srm-batch slides --recursive --out results",
        "slides/16-bit too, into results/16-bit",
    ),
    "--blocks": (
        "zelk-srm-batch cells.tif --out blocks --blocks 32,64,64",
        "block by block, into blocks/cells_srm.ome.zarr",
    ),
    "--halo": (
        "zelk-srm-batch cells.tif --out blocks --blocks 32,64,64 --halo 8",
        "blocks that see 8 pixels around",
    ),
    "--workers": ("zelk-srm-batch slides --out results --workers 2", "on two worker processes"),
    "--scheduler": (
        "zelk-srm-batch slides --out results --scheduler tcp://127.0.0.1:8786",
        "on a running cluster",
    ),
    "--timeout": (
        "zelk-srm-batch slides --out results --scheduler tcp://127.0.0.1:8786 --timeout 120",
        "waits two minutes for the cluster",
    ),
    "--version": ("zelk-srm-batch --version", "the version"),
}


def build_parser():
    """The command's options, as `main` parses them and the documentation lists them."""
    parser = Parser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    parser.add_argument(
        "--out", type=path_argument, required=True, help=f"folder for the results and {SUMMARY}"
    )
    add_common_options(parser)
    add_labels_options(parser)
    parser.add_argument(
        "--recursive",
        "-r",
        action="store_true",
        help="take the images of subfolders too, mirrored below --out",
    )
    parser.add_argument(
        "--blocks",
        type=block_shape,
        metavar="SHAPE",
        help="segment block by block, in blocks of SHAPE pixels (one size, or one per axis: 2048 or "
        "64,512,512); inputs past one engine's 357,913,941 pixels are segmented so without being asked",
    )
    parser.add_argument(
        "--halo",
        type=int,
        metavar="N",
        help=f"pixels around each block that its pass sees too (default {DEFAULT_HALO})",
    )
    parser.add_argument(
        "--workers", type=int, help="local worker processes, at least 1 (default: the CPU count)"
    )
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, tcp://HOST:PORT")
    parser.add_argument(
        "--timeout",
        type=float,
        default=30.0,
        metavar="SECONDS",
        help="how long to wait for the scheduler, and then for its first worker (default 30)",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return parser


def main(argv=None, executor=on_cluster):
    parser = build_parser()
    begin()
    try:
        args = parse(parser, argv)
        out = Folder(args.out.absolute(), args.out)
        try:
            out.open()
            return run_batch(args, out, distinct_qs(args.q), executor)
        finally:
            out.close()
    except Refusal as refusal:
        parser.exit(2, f"{PROGRAM}: error: {refusal}\n")
    except KeyboardInterrupt as interrupt:  # before any task ran
        interrupted(parser, interrupt, "nothing was written")


def block_shape(text):
    """--blocks: one whole number, or one per axis (2048, 64,512,512 or 64x512x512)."""
    try:
        sizes = [int(part) for part in text.replace("x", ",").split(",")]
    except ValueError:
        sizes = []
    if not sizes or any(size < 1 for size in sizes) or len(sizes) > 3:
        raise argparse.ArgumentTypeError(
            f"must be a block's shape: one whole number of at least 1, or one per axis, not {text!r}"
        )
    if reason := too_small(tuple(sizes)):
        raise argparse.ArgumentTypeError(reason)
    return sizes[0] if len(sizes) == 1 else tuple(sizes)


def parse(parser, argv):
    """The arguments, or exit 2 with one line on those that exclude each other."""
    args = parser.parse_args(argv)
    if args.workers is not None and not 1 <= args.workers <= os.cpu_count():
        parser.error(
            f"--workers must be at least 1 and at most this machine's {os.cpu_count()} "
            "CPUs: more only compete for them"
        )
    if args.halo is not None and args.halo < 0:
        parser.error("--halo must be a whole number of pixels of at least 0")
    if not 0 < args.timeout < math.inf:
        parser.error("--timeout must be a positive number of seconds")
    if args.scheduler == "":
        parser.error("--scheduler is empty (an unset variable?); name tcp://HOST:PORT")
    if args.workers is not None and args.scheduler:
        parser.error("--workers sets up a local cluster; a --scheduler's cluster has its own workers")
    return args


def run_batch(args, folder, qs, executor):
    out = folder.path
    if args.table:
        check_regions(out, args.out)
    inputs, links, others, hidden = expand(args.inputs, out, args.recursive)
    tasks, rows, left_out, unnamed, kept, prepared = plan(inputs, out, qs, args, prepare=False)
    if left_out and not tasks and not rows:  # as a folder without images: nothing to do
        raise Refusal(no_input(left_out))
    folders = {out} | {Path(wanted.path).parent for task in tasks for wanted in task.results}
    total = len(rows) + sum(len(task.results) for task in tasks if task.part is None or task.part["rows"])
    steps = sum(task.part is not None for task in tasks)
    # The cluster first: a run stopped while it starts has written nothing yet.
    try:  # a Ctrl-C meanwhile ends the run before any work (see main)
        execute = executor(args) if tasks else None
    except ClusterFailure as failure:  # nothing ran: every result that was to be made failed
        execute, prepared, folders = None, [], {out}  # and no store is touched
        rows += [
            r
            for task in tasks
            if task.part is None or task.part["rows"]
            for r in task.failed([wanted.Q for wanted in task.results], str(failure))
        ]
    stopped = None
    try:
        prepare(prepared, folder, folders, execute)
        if execute is not None:
            execute(run_task, unfinished_rows, phases(tasks), rows, progress_line(total, steps))
    except KeyboardInterrupt as interrupt:
        stopped = interrupt
        stop_listening()  # the run ends with what it did; a further Ctrl-C would only cut that short
    finally:
        if sys.stderr.isatty() and tasks:
            say("", stream=sys.stderr)
        remove_temporaries(folders, TEMPORARY)
    summary = args.out / SUMMARY
    try:
        write_summary(out / SUMMARY, rows)
    except OSError as error:
        removed = "; the earlier one was removed" if remove_summary(out / SUMMARY) else ""
        summary = f"no summary: {summary} cannot be written ({os_reason(error)}){removed}"
    failed = [run_table(rows, out, args.out)] if args.table else []
    note_out_of_date(rows, out, args.out)
    if earlier := earlier_run_note(
        earlier_run_tables(out, args.table), earlier_time_points(rows, out), out, args.out
    ):
        say(f"{PROGRAM}: note: {earlier}", stream=sys.stderr)
    notes(left_out, links, args.levels, rows, others, unnamed, kept, hidden)
    return report(rows, summary, stopped, total, [name for name in failed if name])


def prepare(prepared, folder, folders, execute):
    """Makes the output stores and folders that the tasks write into, or brings
    them up to date; a refusal then closes the cluster (`execute`, or None)."""
    try:
        for step in prepared:
            step()
        for each in sorted(folders):
            folder.make(each)
        remove_temporaries(folders, TEMPORARY)
    except Refusal:
        if execute is not None:
            execute(run_task, unfinished_rows, [], [], lambda rows: None)  # no task: it closes
        raise


def run_table(rows, out, shown):
    """Writes the run's regions.csv (or one per dimensionality), and says where; the
    table that could not be written (as `shown` names it), or None. The earlier
    run's tables are then gone: they are not of this run's results."""
    try:
        written = write_regions(out, rows, out)
    except OSError as error:
        name = shown / Path(error.filename).name if isinstance(error, NotWritten) else shown / REGIONS
        say(
            f"{PROGRAM}: error: {name} cannot be written ({os_reason(error)}); no run-wide table "
            "of an earlier run is left in its place",
            stream=sys.stderr,
        )
        return name
    for name, count in written:
        say(f"the tables of {count} result(s) of this run alone -> {shown / name}")
    return None


def note_out_of_date(rows, out, shown):
    """Names the label images and tables that results made again in this run left
    beside them (or in their stores), from their earlier results, and the tables
    beside result stores of time points that their inputs no longer have."""
    made = dict.fromkeys(r["result"] for r in rows if r["status"].startswith("ok") and r.get("result"))
    stale, gone = [], []
    for result in made:
        if (out / result).is_dir():
            earlier, left = out_of_date_in(out / result)
            stale, gone = stale + earlier, gone + left
        else:
            stale += out_of_date_beside(out / result)
    if stale:
        say(
            f"{PROGRAM}: note: {len(stale)} label image(s) or table(s) beside results made again are "
            f"of earlier results (such as {shown / stale[0].relative_to(out)}); --labels and --table "
            "make them anew",
            stream=sys.stderr,
        )
    if gone:
        say(
            f"{PROGRAM}: note: {len(gone)} table(s) beside result stores are of time points that their "
            f"inputs no longer have (such as {shown / gone[0].relative_to(out)}); they were left as they were",
            stream=sys.stderr,
        )


def progress_line(total, steps=0):
    """What the terminal shows as tasks return: results done, and the steps of
    results made block by block (`steps` of them), as each task returns one."""
    shown = sys.stderr.isatty()
    returned = [0]

    def progress(rows):
        returned[0] += 1
        if shown:
            failed = sum(r["status"].startswith("failed") for r in rows)
            blocks = f", {min(returned[0], steps)}/{steps} block steps" if steps else ""
            say(f"\r{len(rows)}/{total} results done, {failed} failed{blocks}", end="", stream=sys.stderr)

    return progress


def notes(left_out, links, levels, rows, others=(), unnamed=(), kept=(), hidden=()):
    """What the run did that a user might not expect."""
    if left_out:
        say(
            f"{PROGRAM}: note: {len(left_out)} file(s) written by zelk-srm or named like its "
            f"results were not taken as inputs (such as {left_out[0]})",
            stream=sys.stderr,
        )
    if others:
        say(
            f"{PROGRAM}: note: {len(others)} other file(s) were left out, not named like an image "
            f"this program reads (such as {', '.join(others[:SHOWN_OTHERS])}); name one as an INPUT "
            "to try it",
            stream=sys.stderr,
        )
    if hidden:
        say(f"{PROGRAM}: note: {hidden_note(hidden)}", stream=sys.stderr)
    if unnamed:
        say(f"{PROGRAM}: note: {with_others(unnamed)}", stream=sys.stderr)
    for lines in kept:  # the parts of results a user changed; then how inputs are segmented
        if lines:
            say(f"{PROGRAM}: note: {with_others(lines)}", stream=sys.stderr)
    if links:
        say(
            f"{PROGRAM}: note: {len(links)} link(s) to folders were not walked (such as {links[0]}); "
            "name them as INPUTs to take their images",
            stream=sys.stderr,
        )
    levelled = sum(1 for r in rows if r.get("levelled") and r["status"].startswith("ok"))  # this run's
    if levelled and levels == "auto":  # a set number of levels is no news
        say(
            f"{levelled} result(s) were segmented on the levels their values use (see the levels "
            "column of summary.csv); --levels type for the pixel type's own levels"
        )


def report(rows, summary, interrupted, total, unwritten=()):
    """The end of a run on stdout and stderr; its exit status. `unwritten` are the
    run-wide tables that could not be written, a failure of the run."""
    failed = [r["status"][len("failed: ") :] for r in rows if r["status"].startswith("failed")]
    skipped = sum(r["status"].startswith("skipped") for r in rows)
    kept = sum(r["status"].startswith("kept") for r in rows)  # a user's changes, left as they are
    segmented = len(rows) - len(failed) - skipped - kept
    for reason in sorted(set(failed))[:SHOWN_FAILURES]:
        say(reason, stream=sys.stderr)
    if len(set(failed)) > SHOWN_FAILURES:
        say(f"... and {len(set(failed)) - SHOWN_FAILURES} more failures in the summary", stream=sys.stderr)
    counts = f"{segmented} segmented, {skipped} up to date, "
    counts += f"{kept} kept as changed by hand, " * bool(kept) + f"{len(failed)} failed"
    if unwritten:
        counts += f"; {', '.join(map(str, unwritten))} not written"
    written = isinstance(summary, Path)
    if interrupted is not None:
        listed = f"{summary} lists them" if written else summary
        say(
            f"{PROGRAM}: interrupted after {len(rows)} of {total} results: {counts}; {listed}; "
            "the same command finishes the rest",
            stream=sys.stderr,
        )
        return interrupt_status(interrupted)
    if not written:
        say(f"{PROGRAM}: error: {summary}", stream=sys.stderr)
    say(f"{counts} -> {f'{summary} (this run alone)' if written else 'no summary'}")
    return 1 if failed or unwritten or not written else 0


if __name__ == "__main__":
    sys.exit(main())
