"""Segment a whole collection of images or volumes, on this machine's cores or a Dask cluster.

    zelk-srm-batch INPUT... --out DIR [--q Q ...] [--levels auto|type|N] [--grey]
                   [--recursive] [--workers N | --scheduler ADDRESS]

INPUT are files, folders (their PNG and TIFF files; with --recursive, those of
their subfolders too, mirrored below DIR, but not of links to folders) or glob
patterns, read as zelk-srm reads them; a TIFF series with a time axis (TYX,
TZYX) gives one result per time point. Each input is one task that reads,
segments, counts and writes its results to DIR under zelk-srm's names and
formats (NAME_srm.png, or .tif for volumes and 32-bit images; NAME_tTTTT_srm.tif
for time points; NAME_srm_qQ for several Q values). Only file names travel
between the tasks and the scheduler, never pixels.

Every result records the input it came from (its path, size, modification time
and inode), Q, the options that change pixels and a digest of its pixels. A
second run skips a result only when all of these are unchanged and it reads back
whole, segments anything else again, and never replaces a file it did not
write: such a file, or two inputs that would write one result, stop the run
before any work. DIR/summary.csv lists every result with its shape, dtype, Q,
levels, the module's class and Q, connected areas of equal value, seconds and
status; it is also written when the run is interrupted. The exit code is 1 when
any input failed, 2 when the run was refused.

Without --scheduler the tasks run on a local cluster of N worker processes (one
thread each; N = the CPU count by default). With --scheduler tcp://HOST:PORT they
go to a running Dask cluster whose workers see the same files at the same paths;
the batch waits --timeout seconds for it and its first worker, and fails what is
left when it has had no worker for as long.
"""

import contextlib
import csv
import fcntl
import glob
import io
import math
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

from . import pipeline
from .cli import Parser, add_common_options, begin, distinct_qs, interrupt_status, interrupted, path_argument, say
from .cluster import connect, run_all
from .io import (Refusal, check_input, check_replaceable, check_writable, first_line, inspect, intact,
                 os_reason, read_image, read_mark, remove_temporaries, write_atomically)
from .naming import is_output_stem, q_name, result_name
from .provenance import Identity, Mark, Settings, Verdict, current, verdict, version

PROGRAM = "zelk-srm-batch"
TEMPORARY = ".zelk-srm-batch-tmp."  # the prefix of this program's temporary files
SUFFIXES = (".png", ".tif", ".tiff")
COLUMNS = ["file", "result", "shape", "dtype", "Q", "levels", "class", "module Q",
           "connected areas", "seconds", "status"]
SHOWN_FAILURES = 20
# The summary is read and written alike: names that are not UTF-8 stay the bytes they were.
SUMMARY_ENCODING = {"encoding": "utf-8", "errors": "surrogateescape"}


@dataclass(frozen=True)
class Input:
    path: Path  # absolute: workers resolve nothing against their own folder
    shown: str  # as the user named or found it, for messages and the summary
    folder: Path  # where its results go, relative to --out
    named: bool  # named on the command line, not found in a folder
    unreadable: str = ""  # why a folder met on the walk cannot be read: the input is then that folder


class Wanted(NamedTuple):
    """A result a task is to make."""

    Q: float
    path: str  # absolute
    shown: str  # as named below --out
    relative: str  # relative to --out
    key: str  # the key its mark will hold


@dataclass
class Task:
    """One read of one input or time point, and the results still to make from it."""

    source: str
    shown: str
    time_point: int | None
    levels: object
    grey: bool
    results: list = field(default_factory=list)  # of Wanted

    def settings(self, Q):
        return Settings(Q, self.levels, self.grey, self.time_point)

    @property
    def label(self):
        return self.shown if self.time_point is None else f"{self.shown}[t={self.time_point}]"


# ---------------------------------------------------------------- inputs

def expand(texts, out, recursive):
    """The inputs that INPUT names, in a stable order, each once, and the links to
    folders that the walk did not follow. A folder or a pattern gives its PNG and
    TIFF files; a file named on its own is taken whatever its name. An INPUT that
    gives no file at all is refused."""
    inputs, seen, links = [], set(), []
    for text in texts:
        if not text:
            raise Refusal("an empty INPUT (an unset variable?); name files, folders or patterns")
        path = Path(text)
        if os.path.isdir(path):
            found = list(walk(path, out, recursive, links))
        elif os.path.lexists(path):
            found = [(path, Path(), True)]
        else:
            matches = sorted(glob.glob(text, recursive=True))
            if not matches:
                raise Refusal(f"{text}: no such file, folder or match")
            base = glob_base(text)
            found = [(Path(m), below(Path(m).parent, base), False) for m in matches
                     if not os.path.isdir(m) and is_image_name(m)]
        if not found:
            raise Refusal(f"{text}: holds no PNG or TIFF file (.png, .tif, .tiff)")
        for item in found:
            p, folder, named = item[:3]
            absolute = p.absolute()
            if absolute not in seen:
                seen.add(absolute)
                inputs.append(Input(absolute, str(p), folder, named, *item[3:]))
    return inputs, links


def is_image_name(name):
    name = os.path.basename(name)
    return not name.startswith(".") and os.path.splitext(name)[1].lower() in SUFFIXES


def walk(folder, out, recursive, links):
    """(path, its folder below `folder`, False) for the image files of a folder and of
    its subfolders, leaving out hidden names and the --out folder when it lies
    inside. A folder that cannot be read gives (itself, ..., False, why): it fails
    as one input, as an unreadable file does. Links to folders are not followed (a
    folder could be reached twice, or be its own subfolder): they go to `links`."""
    skip = out.resolve()
    errors = []
    for top, folders, names in os.walk(folder, onerror=errors.append):
        yield from unreadable_folders(errors, folder)
        if recursive:
            links += [Path(top) / d for d in sorted(folders) if os.path.islink(Path(top) / d)]
        folders[:] = sorted(d for d in folders
                            if recursive and not d.startswith(".") and (Path(top) / d).resolve() != skip)
        yield from ((Path(top) / name, Path(top).relative_to(folder), False)
                    for name in sorted(names) if is_image_name(name))
    yield from unreadable_folders(errors, folder)


def unreadable_folders(errors, folder):
    """Takes the walk's errors out of `errors`, as inputs that fail."""
    while errors:
        error = errors.pop(0)
        bad = Path(error.filename)
        yield bad, below(bad.parent, folder), False, f"{bad}: cannot be read ({os_reason(error)})"


def below(folder, base):
    """`folder` relative to `base`, or no folder at all when it does not lie below it."""
    relative = Path(os.path.relpath(folder, base))
    return Path() if relative.parts[:1] == ("..",) else relative


def glob_base(pattern):
    """The folder part of a glob pattern before its first wildcard."""
    parts = Path(pattern).parts
    fixed = [part for part in parts[: next(k for k, part in enumerate(parts) if glob.has_magic(part))]]
    return Path(*fixed) if fixed else Path(".")


# ---------------------------------------------------------------- planning

def row(label, Q=None, **values):
    return {"file": label, "Q": "" if Q is None else q_name(Q), **values}


def failed_rows(label, qs, reason, **values):
    return [row(label, Q, status=f"failed: {reason}", **values) for Q in qs]


def plan(inputs, out, qs, args):
    """The tasks to run, the rows already settled (failures of unreadable inputs,
    results that are up to date), and the names left out as our own outputs (by
    their mark, or by their name when they were found in a folder).
    `out` is --out made absolute; messages name results below --out as given."""
    tasks, rows, left_out, owners, conflicts = [], [], [], {}, []
    for item in inputs:
        if item.unreadable:
            rows += failed_rows(item.shown, qs, item.unreadable)
            continue
        try:
            info = check_input(item.path)
        except Refusal as refusal:
            rows += failed_rows(item.shown, qs, shown_text(refusal, item))
            continue
        if read_mark(item.path) is not None or (is_output_stem(item.path.stem) and not item.named):
            left_out.append(item.shown)
            continue
        try:
            layout = inspect(item.path)
        except Refusal as refusal:
            rows += failed_rows(item.shown, qs, shown_text(refusal, item))
            continue
        identity = Identity.of(item.path, info)
        points = [None] if layout.time_points is None else range(layout.time_points)
        for time_point in points:
            task = Task(str(item.path), item.shown, time_point, args.levels, args.grey)
            for Q in qs:
                name = result_name(item.path.stem, layout.shape, layout.dtype, Q if len(qs) > 1 else None,
                                   time_point)
                result = out / item.folder / name
                shown = args.out / item.folder / name
                other = owners.setdefault(result, (task.label, item.path.parent))
                if other[0] != task.label:
                    advice = ("give them distinct names" if other[1] == item.path.parent else
                              "pass their common folder with --recursive, or batch them apart")
                    raise Refusal(f"{other[0]} and {task.label} would both write {shown}; {advice}")
                settings = task.settings(Q)
                try:
                    mark = Mark.of(check_replaceable(result, shown, "choose another --out"))
                except Refusal as refusal:
                    conflicts.append(str(refusal))
                    continue
                decision = verdict(mark, identity, settings, lambda: intact(result, mark.fields))
                if decision is Verdict.REFUSE:
                    conflicts.append(f"{shown}: holds the result of another input named "
                                     f"{mark.source_name} (an input that moved counts as "
                                     "another); move it away or choose another --out")
                elif decision is Verdict.SKIP:
                    rows.append(mark_row(task.label, Q, shown_result(result, out), layout.shape, layout.dtype,
                                         mark.fields, "skipped: up to date (same input, Q and options)"))
                else:
                    task.results.append(Wanted(Q, str(result), str(shown), shown_result(result, out),
                                               settings.key(identity)))
            if task.results:
                tasks.append(task)
    if conflicts:
        more = f" (and {len(conflicts) - 1} more)" if len(conflicts) > 1 else ""
        raise Refusal(conflicts[0] + more)
    return tasks, rows, left_out


def shown_text(refusal, item):
    return str(refusal).replace(str(item.path), item.shown)


def shown_result(result, out):
    return str(result.relative_to(out))


def mark_row(label, Q, relative, shape, dtype, mark, status):
    """The row of a result made earlier, from what its mark holds."""
    return row(label, Q, result=relative, shape=" x ".join(map(str, shape)), dtype=dtype.name,
               levels=mark.get("levels", ""), levelled=mark.get("levelled"), **{
                   "class": mark.get("class", ""), "module Q": mark.get("module Q", ""),
                   "connected areas": mark.get("connected areas", ""),
                   "seconds": mark.get("seconds", ""), "status": status})


def unfinished_rows(task, reason):
    """The rows of a task that never returned: those of its results that a worker
    wrote all the same (whole, with the mark the task would give) are done; the
    others failed for `reason`."""
    rows = []
    for wanted in task.results:
        path = Path(wanted.path)
        mark = Mark.of(read_mark(path))
        if mark is not None and current(mark, wanted.key, lambda: intact(path, mark.fields)):
            layout = inspect(path)
            rows.append(mark_row(task.label, wanted.Q, wanted.relative, layout.shape, layout.dtype,
                                 mark.fields, "ok"))
        else:
            rows += failed_rows(task.label, [wanted.Q], f"{task.label}: {reason}")
    return rows


# ---------------------------------------------------------------- one task, on a worker

def run_task(task):
    """Reads, segments, counts and writes one input's results; returns their rows."""
    start = time.perf_counter()
    path = Path(task.source)
    qs = [Q for Q, *_ in task.results]
    try:
        identity = Identity.of(path, check_input(path))
        layout = inspect(path)
        image = read_image(path, layout, task.grey, task.time_point)
    except Refusal as refusal:
        return failed_rows(task.label, qs, str(refusal).replace(task.source, task.shown))
    except MemoryError:
        return failed_rows(task.label, qs, f"{task.shown}: not enough memory to read it")
    except OSError as error:
        return failed_rows(task.label, qs, f"{task.shown}: cannot be read ({os_reason(error)})")
    except Exception as error:  # a task returns its rows, whatever happened
        return failed_rows(task.label, qs, f"{task.shown}: {type(error).__name__}: {first_line(error)}")
    read_seconds = time.perf_counter() - start
    described = {"shape": " x ".join(map(str, image.shape)), "dtype": image.dtype.name}
    rows = []
    for Q, result_path, shown, relative, _ in task.results:
        begin = time.perf_counter()
        values = dict(described, result=relative)
        try:
            values.update(make_result(task, identity, image, Q, Path(result_path), read_seconds))
            values["status"] = f"ok; {layout.ignored}" if layout.ignored else "ok"
        except MemoryError:
            values["status"] = f"failed: {task.label}: not enough memory to segment it"
        except OSError as error:
            values["status"] = f"failed: {task.label}: cannot write {shown} ({os_reason(error)})"
        except Exception as error:  # the module's refusal, or anything else about this one file
            values["status"] = f"failed: {task.label}: {type(error).__name__}: {first_line(error)}"
        values.setdefault("seconds", round(read_seconds + time.perf_counter() - begin, 3))
        rows.append(row(task.label, Q, **values))
    return rows


def make_result(task, identity, image, Q, path, read_seconds):
    """Segments, counts and writes one result; its summary values, which its mark
    holds too (seconds: reading, segmenting and counting)."""
    outcome = pipeline.segment(image, Q, task.levels).later(read_seconds)
    pipeline.write(path, outcome, PROGRAM, identity, task.settings(Q), TEMPORARY,
                   **{"time point": task.time_point})
    return outcome.values()


# ---------------------------------------------------------------- the output folder

@dataclass
class Folder:
    """--out, held by one batch at a time; the folders it makes are removed again
    when the run leaves them empty (a refusal, say). `shown` is --out as typed,
    which messages name."""

    path: Path  # absolute
    shown: Path
    lock: int | None = None
    made: list = field(default_factory=list)

    def open(self):
        if self.path.exists() and not self.path.is_dir():
            raise Refusal(f"{self.shown}: is a file, not a folder; name a folder for the results")
        self.make(self.path)
        check_writable(self.path, TEMPORARY, self.shown)
        check_summary(self.path / "summary.csv", self.shown / "summary.csv")
        self.lock = hold(self.path / ".zelk-srm-batch.lock", self.shown)

    def make(self, folder):
        missing = [p for p in [folder, *folder.parents] if not p.exists()]
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refusal(f"{self.name(Path(error.filename or folder))}: cannot be made "
                          f"({os_reason(error)})") from None
        self.made += reversed(missing)

    def name(self, folder):
        """A folder as the user would name it: below --out as typed, else as it is."""
        return self.shown / folder.relative_to(self.path) if folder.is_relative_to(self.path) else folder

    def close(self):
        if self.lock is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.path / ".zelk-srm-batch.lock")
            os.close(self.lock)
        for folder in reversed(self.made):
            with contextlib.suppress(OSError):  # not empty: it holds results
                folder.rmdir()


def hold(path, shown):
    """An exclusive lock on `path`, or a Refusal naming the batch that holds it
    and the folder, as `shown`."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise Refusal(f"{shown}: another zelk-srm-batch is writing there; wait for it "
                          "or choose another --out") from None
        except OSError:  # a file system without locks
            return fd
        try:
            if os.fstat(fd).st_ino == os.stat(path).st_ino:
                return fd
        except FileNotFoundError:
            pass
        os.close(fd)  # the holder removed it on its way out: lock the new one


def check_summary(path, shown):
    if not os.path.lexists(path):
        return
    try:
        with open(path, newline="", **SUMMARY_ENCODING) as f:
            header = next(csv.reader(f), [])
    except (OSError, UnicodeDecodeError):
        header = []
    if os.path.islink(path) or header != COLUMNS:
        raise Refusal(f"{shown}: exists and is not a summary of zelk-srm-batch; move it away or "
                      "choose another --out")


def write_summary(path, rows):
    text = io.StringIO()
    writer = csv.DictWriter(text, COLUMNS, restval="", lineterminator="\n", extrasaction="ignore")
    writer.writeheader()
    writer.writerows(sorted(rows, key=lambda r: (r["file"], r["Q"])))
    write_atomically(path, lambda tmp: Path(tmp).write_text(text.getvalue(), **SUMMARY_ENCODING), TEMPORARY)


# ---------------------------------------------------------------- the command

def main(argv=None):
    parser = Parser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="INPUT", help="files, folders or glob patterns")
    parser.add_argument("--out", type=path_argument, required=True, help="folder for the results and summary.csv")
    add_common_options(parser)
    parser.add_argument("--recursive", "-r", action="store_true",
                        help="take the images of subfolders too, mirrored below --out")
    parser.add_argument("--workers", type=int,
                        help="local worker processes, at least 1 (default: the CPU count)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, tcp://HOST:PORT")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS",
                        help="how long to wait for the scheduler, and then for its first worker (default 30)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    begin()
    try:
        args = parse(parser, argv)
        out = Folder(args.out.absolute(), args.out)
        try:
            out.open()
            return run_batch(args, out, distinct_qs(args.q))
        finally:
            out.close()
    except Refusal as refusal:
        parser.exit(2, f"{PROGRAM}: error: {refusal}\n")
    except KeyboardInterrupt as interrupt:  # before any task ran
        interrupted(parser, interrupt, "nothing was written")


def parse(parser, argv):
    """The arguments, or exit 2 with one line on those that exclude each other."""
    args = parser.parse_args(argv)
    if args.workers is not None and not 1 <= args.workers <= os.cpu_count():
        parser.error(f"--workers must be at least 1 and at most this machine's {os.cpu_count()} "
                     "CPUs: more only compete for them")
    if not 0 < args.timeout < math.inf:
        parser.error("--timeout must be a positive number of seconds")
    if args.scheduler == "":
        parser.error("--scheduler is empty (an unset variable?); name tcp://HOST:PORT")
    if args.workers is not None and args.scheduler:
        parser.error("--workers sets up a local cluster; a --scheduler's cluster has its own workers")
    return args


def run_batch(args, folder, qs):
    out = folder.path
    inputs, links = expand(args.inputs, out, args.recursive)
    tasks, rows, left_out = plan(inputs, out, qs, args)
    folders = {out} | {Path(path).parent for task in tasks for _, path, *_ in task.results}
    for each in sorted(folders):
        folder.make(each)
    remove_temporaries(folders, TEMPORARY)
    total = len(rows) + sum(len(task.results) for task in tasks)
    client, cluster = connect(args) if tasks else (None, None)
    stopped = None
    try:
        if tasks:
            run_all(client, cluster, run_task, unfinished_rows, tasks, rows, progress_line(total),
                    args.timeout)
    except KeyboardInterrupt as interrupt:
        stopped = interrupt
    finally:
        if sys.stderr.isatty() and tasks:
            say("", stream=sys.stderr)
        remove_temporaries(folders, TEMPORARY)
    summary = args.out / "summary.csv"
    try:
        write_summary(out / "summary.csv", rows)
    except OSError as error:
        summary = f"no summary: {summary} cannot be written ({os_reason(error)})"
    notes(left_out, links, args.levels, rows)
    return report(rows, summary, stopped, total)


def progress_line(total):
    shown = sys.stderr.isatty()

    def progress(rows):
        if shown:
            failed = sum(r["status"].startswith("failed") for r in rows)
            say(f"\r{len(rows)}/{total} results done, {failed} failed", end="", stream=sys.stderr)

    return progress


def notes(left_out, links, levels, rows):
    """What the run did that a user might not expect."""
    if left_out:
        say(f"{PROGRAM}: note: {len(left_out)} file(s) written by zelk-srm or named like its "
            f"results were not taken as inputs (such as {left_out[0]})", stream=sys.stderr)
    if links:
        say(f"{PROGRAM}: note: {len(links)} link(s) to folders were not walked (such as {links[0]}); "
            "name them as INPUTs to take their images", stream=sys.stderr)
    levelled = sum(1 for r in rows if r.get("levelled"))
    if levelled and levels == "auto":  # a set number of levels is no news
        say(f"{levelled} result(s) were segmented on the levels their values use (see the levels "
            "column of summary.csv); --levels type for the pixel type's own levels")


def report(rows, summary, interrupted, total):
    """The end of a run on stdout and stderr; its exit status."""
    failed = [r["status"][len("failed: "):] for r in rows if r["status"].startswith("failed")]
    skipped = sum(r["status"].startswith("skipped") for r in rows)
    segmented = len(rows) - len(failed) - skipped
    for reason in sorted(set(failed))[:SHOWN_FAILURES]:
        say(reason, stream=sys.stderr)
    if len(set(failed)) > SHOWN_FAILURES:
        say(f"... and {len(set(failed)) - SHOWN_FAILURES} more failures in the summary", stream=sys.stderr)
    counts = f"{segmented} segmented, {skipped} up to date, {len(failed)} failed"
    written = isinstance(summary, Path)
    if interrupted is not None:
        listed = f"{summary} lists them" if written else summary
        say(f"{PROGRAM}: interrupted after {len(rows)} of {total} results: {counts}; {listed}; "
            "the same command finishes the rest", stream=sys.stderr)
        return interrupt_status(interrupted)
    if not written:
        say(f"{PROGRAM}: error: {summary}", stream=sys.stderr)
    say(f"{counts} -> {summary if written else 'no summary'}")
    return 1 if failed or not written else 0


if __name__ == "__main__":
    sys.exit(main())
