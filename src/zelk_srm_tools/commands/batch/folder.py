"""--out: held by one batch at a time, and its summary.csv."""

import contextlib
import csv
import fcntl
import io
import os
from dataclasses import dataclass, field
from pathlib import Path

from ...io import Refusal, check_writable, os_reason, write_atomically
from ...io.tables import ENCODING, column_order, file_digest, header_of
from ...outputs.writing import naming
from ..parser import ESCAPED_TEXT
from . import TEMPORARY

COLUMNS = [
    "file",
    "result",
    "shape",
    "dtype",
    "Q",
    "levels",
    "class",
    "module Q",
    "connected areas",
    "seconds",
    "status",
]
SUMMARY = "summary.csv"  # the batch's own table, which a folder walk leaves out without a word
REGIONS = "regions.csv"
RUN_TABLES = {None: REGIONS, 2: "regions_2d.csv", 3: "regions_3d.csv"}  # by the results' dimensionality
REGIONS_LEAD = ["file", "time point", "Q"]  # the columns that say whose each row of regions.csv is
REGIONS_DIGESTS = ".zelk-srm-regions"  # the digests of the regions.csv that the batch wrote
LOCK = ".zelk-srm-batch.lock"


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
        check_summary(self.path / SUMMARY, self.shown / SUMMARY)
        self.lock = hold(self.path / LOCK, self.shown)

    def make(self, folder):
        missing = [p for p in [folder, *folder.parents] if not p.exists()]
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            raise Refusal(
                f"{self.name(Path(error.filename or folder))}: cannot be made ({os_reason(error)})"
            ) from None
        self.made += reversed(missing)

    def name(self, folder):
        """A folder as the user would name it: below --out as typed, else as it is."""
        return self.shown / folder.relative_to(self.path) if folder.is_relative_to(self.path) else folder

    def close(self):
        if self.lock is not None:
            with contextlib.suppress(OSError):
                os.unlink(self.path / LOCK)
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
            raise Refusal(
                f"{shown}: another zelk-srm-batch is writing there; wait for it or choose another --out"
            ) from None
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
        with open(path, newline="", **ENCODING) as f:
            header = next(csv.reader(f), [])
    except (OSError, UnicodeDecodeError):
        header = []
    if os.path.islink(path) or header != COLUMNS:
        raise Refusal(
            f"{shown}: exists and is not a summary of zelk-srm-batch; move it away or choose another --out"
        )


def write_summary(path, rows):
    text = io.StringIO()
    writer = csv.DictWriter(text, COLUMNS, restval="", lineterminator="\n", extrasaction="ignore")
    writer.writeheader()
    writer.writerows(sorted(rows, key=lambda r: (r["file"], r["Q"])))
    write_atomically(path, lambda tmp: Path(tmp).write_text(text.getvalue(), **ESCAPED_TEXT), TEMPORARY)


def regions_digests(folder):
    """The digests that the batch last recorded for its regions.csv in `folder`."""
    try:
        return set((folder / REGIONS_DIGESTS).read_text().split())
    except (OSError, UnicodeDecodeError):
        return set()


def record_regions(folder, digests):
    text = "".join(f"{digest}\n" for digest in sorted(digests))
    write_atomically(folder / REGIONS_DIGESTS, lambda tmp: Path(tmp).write_text(text), TEMPORARY)


def check_regions(folder, shown):
    """Refuses a run-wide table in `folder` (as `shown` names it) that this program
    did not write as it is now: a CSV carries no mark, so the batch keeps the
    digests of the ones it wrote."""
    known = regions_digests(folder)
    for name in RUN_TABLES.values():
        path = folder / name
        if os.path.lexists(path) and (os.path.islink(path) or file_digest(path) not in known):
            raise Refusal(
                f"{shown / name}: exists and is not the table zelk-srm-batch wrote there (or it was edited "
                "since); move it away or choose another --out"
            )


def write_regions(folder, rows, out):
    """Writes the tables of the rows' results, one after the other, as one table with
    the input, its time point and Q first on each row: REGIONS when every result of
    the run has one dimensionality, else one table per dimensionality (2-D and 3-D
    rows would give one column name two meanings); the results' own tables are
    read again, so that a result skipped as up to date is in it as it was made.
    Run-wide tables of an earlier run that this one does not write are removed,
    also when one cannot be written (a NotWritten that names it): they would pass
    for this run's. Returns (file name, number of tables in it) of each. The
    digests are recorded before a table replaces the one before, and both are
    until it has: a run stopped in between leaves tables that the next run knows."""
    kinds = {}
    for r in sorted(rows, key=lambda r: (r["file"], r["Q"])):
        table = out / r["table"] if r.get("table") else None
        if r["status"].startswith(("ok", "skipped", "kept")) and table is not None and table.is_file():
            kinds.setdefault(len(str(r.get("shape", "")).split(" x ")), []).append((r, table))
    if len(kinds) > 1:
        targets = {RUN_TABLES[ndim]: tables for ndim, tables in sorted(kinds.items())}
    else:
        targets = {REGIONS: next(iter(kinds.values()), [])}
    known, written, names = regions_digests(folder), set(), set()
    try:
        for name, tables in targets.items():
            with naming(folder / name):
                written.add(write_run_table(folder / name, tables, known | written))
            names.add(name)
    except BaseException:
        with contextlib.suppress(OSError):
            remove_earlier_tables(folder, known | written, names)
            record_regions(folder, written)
        raise
    remove_earlier_tables(folder, known | written, names)
    record_regions(folder, written)
    return [(name, len(tables)) for name, tables in targets.items()]


def remove_earlier_tables(folder, ours, written):
    """Removes the run-wide tables in `folder` that this run did not write (by name:
    `written`; an earlier table may hold the very bytes of this run's) and whose
    digests are among `ours`: an earlier run's, as the batch wrote them, which
    would mislead beside this run's results."""
    for name in RUN_TABLES.values():
        path = folder / name
        if name in written:
            continue
        if path.is_file() and not path.is_symlink() and file_digest(path) in ours:
            path.unlink()


def remove_summary(path):
    """Removes the summary of an earlier run at `path` (ours: `check_summary` let
    the run start), which would pass for this run's when this run's cannot be
    written; whether there was one."""
    try:
        path.unlink()
    except OSError:
        return False
    return True


def write_run_table(path, tables, known):
    """Writes one run-wide table of `tables` ((row, table file) pairs); its digest."""
    columns = []
    for _, table in tables:
        columns += [column for column in header_of(table) if column not in columns]
    columns = REGIONS_LEAD + sorted(columns, key=column_order)

    def write(tmp):
        with open(tmp, "w", newline="", **ESCAPED_TEXT) as f:
            writer = csv.DictWriter(f, columns, restval="", lineterminator="\n")
            writer.writeheader()
            for r, table in tables:
                lead = {"file": r["input"], "time point": r["time point"], "Q": r["Q"]}
                with open(table, newline="", **ENCODING) as rows_in:
                    if next(csv.reader([rows_in.readline()]), []) == columns[len(lead) :]:
                        # the columns of the whole, in its order (the common case): its rows as they are
                        prefix = io.StringIO()
                        csv.writer(prefix, lineterminator="").writerow(lead.values())
                        f.writelines(f"{prefix.getvalue()},{line}" for line in rows_in)
                    else:
                        rows_in.seek(0)
                        writer.writerows(lead | row for row in csv.DictReader(rows_in))
        new.append(file_digest(Path(tmp)))
        record_regions(path.parent, known | set(new))

    new = []
    write_atomically(path, write, TEMPORARY)
    return new[0]
