"""What each frame of an output store is against this run: current (skipped),
damaged or of other settings (made again), current in its means only (what goes
with them is made from them), or the user's (kept with a line, or the run
refused in one).

A frame whose means or labels a user changed is theirs: kept as it is while its
means are of this run's input, Q and options, and never made anew; labels that a
user corrected belong to the means they were made from, so a run that would
make those means anew is refused too, with or without --labels. No labels or
table are made from means a user changed."""

from __future__ import annotations

from pathlib import Path

from ...io import Refusal
from ...io import tables as csv
from ...io.omezarr import reading, records
from ...io.tables import header_of, is_table_header
from ...outputs.ownership import check_table
from ...outputs.provenance import Mark
from ...outputs.stores import earlier_table
from .protocol import Kept, Planned, Run, Task, Wanted

MOVE = "move the store away or choose another --out"


def frame_up_to_date(
    image, task: Task, wanted: Wanted, record: dict | None, store, run: Run, planned: Planned
) -> dict | Wanted | Kept | None:
    """The record of a frame when it (and its labels and table, when wanted) is
    current; else None, to make it, or `wanted` to reuse, when its means are
    current. A part a user changed is theirs: Kept when the means are current,
    else a Refusal."""
    states = records.frame_states(Path(wanted.path), image, task.time_point, record) if record else {}
    means_key = record is not None and record.get("key") == wanted.key
    labels_key = record is not None and record.get("labels key", record.get("key")) == wanted.key
    where = f"{wanted.shown} at time point {task.time_point or 0}"
    labels_what = f"the labels {reading.LABELS}"
    table_current = wanted.table is None or current_table(Path(wanted.table), record, wanted, run)
    if states.get("means") == "edited":
        if not means_key:
            raise Refusal(edited(where, "its means", MOVE))
        labels_current = labels_key and not store.labels_anew and states.get("labels") == "ours"
        missing = [("labels", run.labels and not labels_current), ("table", not table_current)]
        return kept(planned, where, "its means", record, wanted, table_current, missing)
    if states.get("labels") == "edited":
        if not means_key or (run.labels and (not labels_key or store.labels_anew)):
            raise Refusal(edited(where, labels_what, MOVE))
        if states.get("means") != "ours":  # damaged: made again, as it was, beside the user's labels
            note = "its labels were changed by hand: kept as they are"
            planned.kept.append(edited(where, labels_what, "kept as they are; its means are made again"))
            return wanted._replace(keep_labels=True, table=None, note=note)
        return kept(
            planned, where, labels_what, record, wanted, table_current, [("table", not table_current)]
        )
    means_current = means_key and states.get("means") == "ours"
    labels_current = not run.labels or (
        labels_key and not store.labels_anew and states.get("labels") == "ours"
    )
    if means_current and labels_current and table_current:
        return record
    return wanted._replace(reuse=True) if means_current else None


def kept(planned, where, what, record, wanted, table_current, missing) -> Kept:
    """A frame with a part a user changed, kept as it is: its row and its line say
    which of what the run was asked for were not made from it."""
    names = [name for name, left in missing if left]
    none = f"; no {' or '.join(names)} made from them" if names else ""
    planned.kept.append(edited(where, what, f"kept as they are{none}"))
    changed = "its means" if what == "its means" else "its labels"
    shown = wanted if table_current else wanted._replace(table=None)
    return Kept(record or {}, f"kept: {changed} were changed by hand{none}", shown)


def edited(where: str, what: str, then: str) -> str:
    return f"{where}: {what} were changed since zelk-srm wrote them (by hand?); {then}"


def check_unedited(path: Path, shown: Path, mark: Mark | None, store, labels: bool) -> None:
    """Refuses to make anew an array of a store of ours in which a user changed a
    frame: its means when what they hold changes (a new shape, say), or its labels
    when their levels do."""
    layout = mark.fields.get("layout") if mark is not None else None
    if not isinstance(layout, dict) or not (store.means_anew or (store.labels_anew and store.labels_held)):
        return
    held = reading.image_of_layout(layout)
    if held is None:
        return
    points = [None] if held.time_points is None else range(held.time_points)
    for point in points:
        states = records.frame_states(path, held, point, records.read_record(path, point))
        for part, what in (("means", "its means"), ("labels", f"the labels {reading.LABELS}")):
            if states.get(part) == "edited" and (store.means_anew or (part == "labels" and labels)):
                where = f"{shown} at time point {point or 0}"
                raise Refusal(edited(where, what, MOVE))


def current_table(table: Path, record: dict | None, wanted: Wanted, run: Run) -> bool:
    """Whether the table beside a frame is the one its record names; a Refusal when
    the file there is no table of ours. Where the frame's record was lost
    (damaged, or its group removed), a table of ours by its columns is taken as
    ours: the store it goes with is; so is one the records group names (of a
    frame made anew with its arrays)."""
    if table.is_file() and not table.is_symlink():
        if record is None and is_table_header(header_of(table)):
            return False
        if earlier_table(Path(wanted.path), table):
            return False
    named = check_table(table, record, Path(wanted.path).name, run.shown(table), "choose another --out")
    return bool(named and record is not None and record.get("table") == csv.file_digest(table))
