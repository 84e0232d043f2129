"""What the batch says beside its rows: several refusals or notes of one kind in
one line, naming a handful of files, and the notes on what it left out, of
inputs and of earlier runs' outputs."""

import contextlib
import os
import re
from pathlib import Path

from ...io import read_mark
from ...io.tables import file_digest
from ...outputs.ownership import tables_named
from .folder import RUN_TABLES, regions_digests

SHOWN_NAMES = 5  # the names a line gives before "and N more"


def names_text(names):
    """A handful of names, then how many more: "a, b, c, d, e and 2 more"."""
    rest = len(names) - SHOWN_NAMES
    return ", ".join(map(str, names[:SHOWN_NAMES])) + (f" and {rest} more" if rest > 0 else "")


def named(message):
    """The file a message is about: its text before the first ": " (every refusal
    and note of the batch starts with the file it names), else the message."""
    return message.split(": ", 1)[0] if ": " in message else message


def with_others(messages, also="also"):
    """The first of `messages`, and the files the others name after it: "A: cause
    (also B, C and 2 more)"."""
    first, others = messages[0], [named(message) for message in messages[1:]]
    return f"{first} ({also} {names_text(others)})" if others else first


def hidden_note(hidden):
    """The note on the hidden image files and folders that folders held, or ""."""
    if not hidden:
        return ""
    return (
        f"{len(hidden)} hidden file(s) or folder(s) were left out (such as {names_text(hidden)}); "
        "name one as an INPUT to take it"
    )


def no_input(left_out):
    """Why a run has nothing to do when every file it found is an output of ours."""
    return (
        f"no input was found: the {len(left_out)} file(s) given are all results of these programs "
        f"or named like them (such as {names_text(left_out)}); name the images they were made from"
    )


# An output of one time point of a series, NAME_tTTTT_srm.png, _labels_qQ.tif, _regions.csv
TIME_POINT = re.compile(r"^(?P<stem>.+)_t(?P<t>\d{4})_(srm|labels|regions)(_q.+)?\.(png|tif|tiff|csv)$")


def earlier_time_points(rows, out):
    """Our own outputs beside this run's results of a TIFF series that are of time
    points the series no longer has (a shorter series in the same file): results
    and label images whose marks name the series as this run's results do, and
    the tables that those name. They are left as they are, and named."""
    series = {}  # input: [time points, folder, stem, source]
    for r in rows:
        if r.get("time point") in ("", None):
            continue
        held = series.setdefault(r["input"], [0, None, None, None])
        held[0] = max(held[0], int(r["time point"]) + 1)
        result = Path(r["result"]) if r.get("result") else None
        match = result and TIME_POINT.match(result.name)
        if match and held[3] is None and (mark := read_mark(out / result)) is not None:
            held[1:] = out / result.parent, match["stem"], mark.get("source")
    stale, listed = [], {}  # listed: the outputs of time points in each folder, by stem
    for count, folder, stem, source in series.values():
        if source is None:
            continue
        if folder not in listed:
            listed[folder] = {}
            with contextlib.suppress(OSError):
                for name in sorted(os.listdir(folder)):
                    if match := TIME_POINT.match(name):
                        listed[folder].setdefault(match["stem"], []).append((int(match["t"]), name))
        found = [folder / name for t, name in listed[folder].get(stem, []) if t >= count]
        marks = [(path, read_mark(path)) for path in found if path.suffix != ".csv"]
        ours = [(path, mark) for path, mark in marks if mark is not None and mark.get("source") == source]
        named = {digest for _, mark in ours for digest in tables_named(mark)}
        tables = [path for path in found if path.suffix == ".csv" and file_digest(path) in named]
        stale += sorted([path for path, _ in ours] + tables)
    return stale


def earlier_run_tables(out, written):
    """The run-wide tables of an earlier run in `out`, as the batch wrote them (by the
    digests it keeps), that a run which wrote none (`written` False: no --table)
    leaves beside its results."""
    if written:
        return []
    known = regions_digests(out)
    return [
        out / name
        for name in RUN_TABLES.values()
        if (out / name).is_file() and not (out / name).is_symlink() and file_digest(out / name) in known
    ]


def earlier_run_note(tables, points, out, shown):
    """The note on the outputs of earlier runs that this run left as they were, or ""."""
    if not tables and not points:
        return ""
    what = [
        *(["run-wide tables, which --table writes anew"] if tables else []),
        *(["outputs of time points that their series no longer has"] if points else []),
    ]
    names = [shown / path.relative_to(out) for path in [*tables, *points]]
    return (
        f"{len(names)} file(s) of an earlier run are not of this run's results (such as "
        f"{names_text(names)}): {'; '.join(what)}; they are left as they were"
    )
