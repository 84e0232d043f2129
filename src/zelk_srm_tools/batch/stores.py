"""OME-Zarr inputs: one task per time point, each writing its frame's chunks of
one output store per Q (NAME_srm.ome.zarr), and resumed frame by frame.

The planner makes each output store's metadata and mark (once, before any task
runs, and anew when what it would hold changes); a task reads its frame's
chunks of the input, writes its frame's chunks of the output and then the
frame's record (see `io.zarr`). A frame is up to date when its record holds the
key its input, Q and options give now and it reads back with the record's
digests."""

import functools
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .. import pipeline, regions
from ..io import Refusal, first_line, os_reason
from ..io import zarr as omezarr
from ..naming import frame_table_name, is_output_stem, store_name
from ..provenance import Identity, Mark, current, made_from, output_mark, result_mark
from ..regions import check_table, file_digest
from . import PROGRAM, TEMPORARY
from .planning import UP_TO_DATE, claim, mark_row, of_another_input, shown_result, shown_text
from .task import Task, Wanted, failed_rows, row

KIND = "result store"  # the kind its mark names


@dataclass
class StoreTask(Task):
    """One time point of an OME-Zarr input (or its only frame); `labels`: write
    the label image of its connected areas too."""

    labels: bool = False


@dataclass
class Planned:
    """What the planner settles for one store input."""

    tasks: list = field(default_factory=list)
    rows: list = field(default_factory=list)
    left_out: list = field(default_factory=list)
    conflicts: list = field(default_factory=list)
    prepare: list = field(default_factory=list)  # callables that make or tidy the output stores


def plan_store(item, out, qs, args, owners):
    """The tasks and settled rows of the OME-Zarr input `item` (see `planning.plan`)."""
    planned = Planned()
    path = item.path
    if path.resolve() in (out.resolve(), *out.resolve().parents):
        raise Refusal(
            f"{args.out}: lies in the input store {item.shown}, which is never written; choose another --out"
        )
    if omezarr.read_mark(path) is not None or (
        is_output_stem(omezarr.store_stem(path.name)) and not item.named
    ):
        planned.left_out.append(item.shown)
        return planned
    try:
        image = omezarr.inspect_store(path)
        identity = Identity.of(path, omezarr.identity_stat(path, image))
    except Refusal as refusal:
        planned.rows += failed_rows(item.shown, qs, shown_text(refusal, item))
        return planned
    except OSError as error:
        planned.rows += failed_rows(item.shown, qs, f"{item.shown}: cannot be read ({os_reason(error)})")
        return planned
    labels = bool(getattr(args, "labels", False))
    dtype = np.dtype(np.uint8) if image.dtype == np.bool_ else image.dtype
    layout = omezarr.output_layout(image, dtype, labels)
    points = [None] if image.time_points is None else list(range(image.time_points))
    tasks = [
        StoreTask(str(path), item.shown, point, args.levels, args.grey, labels=labels) for point in points
    ]
    for Q in qs:
        name = store_name(omezarr.store_stem(path.name), Q if len(qs) > 1 else None)
        result, shown = out / item.folder / name, args.out / item.folder / name
        claim(owners, result, shown, item.shown, path.parent)
        try:
            mark = Mark.of(omezarr.check_replaceable(result, shown, "choose another --out"))
        except Refusal as refusal:
            planned.conflicts.append(str(refusal))
            continue
        if mark is not None and not made_from(mark, identity):
            planned.conflicts.append(of_another_input(shown, mark))
            continue
        fresh = mark is None or mark.fields.get("layout") != layout
        store_mark = output_mark(PROGRAM, KIND, identity, Q, layout=layout)
        planned.prepare.append(
            functools.partial(prepare, result, shown, image, dtype, labels, store_mark, fresh)
        )
        relative = shown_result(result, out)
        stem = omezarr.store_stem(path.name)
        for task in tasks:
            key = task.settings(Q).key(identity)
            record = None if fresh else omezarr.read_record(result, task.time_point)
            table = None
            if args.table:
                table = result.with_name(frame_table_name(stem, Q if len(qs) > 1 else None, task.time_point))
            wanted = Wanted(Q, str(result), str(shown), relative, key, table=table and str(table))
            if table is not None:
                claim(owners, table, args.out / item.folder / table.name, item.shown, path.parent)
            try:
                table_current = table is None or current_table(
                    table, record, result.name, args.out / item.folder
                )
            except Refusal as refusal:
                planned.conflicts.append(str(refusal))
                continue
            if (
                record is not None
                and table_current
                and current(
                    Mark.of(record),
                    key,
                    lambda: omezarr.frame_intact(result, image, task.time_point, record, labels),  # noqa: B023
                )
            ):
                planned.rows.append(
                    mark_row(task.label, wanted, image.frame_shape, image.dtype, record, UP_TO_DATE)
                )
            else:
                task.results.append(wanted)
    planned.tasks = [task for task in tasks if task.results]
    return planned


def current_table(table, record, result, shown_folder):
    """Whether the table of a frame is the one its record names, or a Refusal when
    the file there is no table of ours."""
    named = check_table(table, record, result, shown_folder / table.name, "choose another --out")
    return named and record.get("table") == file_digest(table)


def prepare(path, shown, image, dtype, labels, mark, fresh):
    """Makes the output store anew when `fresh`; removes what killed tasks left of
    their temporary files."""
    try:
        if fresh:
            path.parent.mkdir(parents=True, exist_ok=True)
            omezarr.create_store(path, image, dtype, labels, mark)
        omezarr.remove_temporaries(path, TEMPORARY)
    except OSError as error:
        raise Refusal(f"{shown}: cannot be written ({os_reason(error)})") from None


def run_store_task(task):
    """Reads one frame, segments it at each Q and writes it into each output store;
    returns the rows."""
    start = time.perf_counter()
    path = Path(task.source)
    qs = [wanted.Q for wanted in task.results]
    try:
        image = omezarr.inspect_store(path)
        identity = Identity.of(path, omezarr.identity_stat(path, image))
        frame = omezarr.read_frame(path, image, task.time_point)
    except Refusal as refusal:
        return failed_rows(task.label, qs, str(refusal).replace(task.source, task.shown))
    except MemoryError:
        return failed_rows(task.label, qs, f"{task.shown}: not enough memory to read it")
    except OSError as error:
        return failed_rows(task.label, qs, f"{task.shown}: cannot be read ({os_reason(error)})")
    except Exception as error:  # a task returns its rows, whatever happened
        return failed_rows(task.label, qs, f"{task.shown}: {type(error).__name__}: {first_line(error)}")
    read_seconds = time.perf_counter() - start
    described = {"shape": " x ".join(map(str, frame.shape)), "dtype": image.dtype.name}
    rows = []
    for wanted in task.results:
        Q, shown = wanted.Q, wanted.shown
        begin = time.perf_counter()
        values = dict(described, result=wanted.relative)
        try:
            labelled = task.labels or wanted.table is not None
            outcome = pipeline.segment(frame, Q, task.levels, labelled=labelled).later(read_seconds)
            write_frame(task, image, frame, identity, wanted, outcome)
            values.update(outcome.values(), status="ok", table=wanted.table_relative)
        except MemoryError:
            values["status"] = f"failed: {task.label}: not enough memory to segment it"
        except OSError as error:
            values["status"] = f"failed: {task.label}: cannot write {shown} ({os_reason(error)})"
        except Exception as error:
            values["status"] = f"failed: {task.label}: {type(error).__name__}: {first_line(error)}"
        values.setdefault("seconds", round(read_seconds + time.perf_counter() - begin, 3))
        rows.append(row(task.label, Q, **values))
    return rows


def write_frame(task, image, frame, identity, wanted, outcome):
    """Writes one frame's means (and labels) into its output store, then its table
    beside the store, which the frame's record names: the record comes first, as a
    result's mark does."""
    path, settings = Path(wanted.path), task.settings(wanted.Q)
    more = {"time point": task.time_point}
    table = None
    if wanted.table is not None:
        table = pipeline.table_text(frame, outcome, image.pixel_size)
        more["table"] = regions.digest(table)
    else:
        more |= regions.carried_table(omezarr.read_record(path, task.time_point), settings.key(identity))
    record = result_mark(PROGRAM, identity, settings, outcome.values(), **more)
    labels = outcome.labels if task.labels else None
    omezarr.write_frame(path, image, task.time_point, outcome.result, labels, record, TEMPORARY)
    if table is not None:
        regions.write_table(Path(wanted.table), table, TEMPORARY)


def unfinished_store_rows(task, reason):
    """The rows of a time point whose task never returned: done where a worker
    wrote its frame all the same (whole, with the key the task would give)."""
    rows = []
    for wanted in task.results:
        path = Path(wanted.path)
        record = omezarr.read_record(path, task.time_point)
        try:
            image = omezarr.inspect_store(path)
        except Refusal:
            image = None
        if (
            image is not None
            and record is not None
            and current(
                Mark.of(record),
                wanted.key,
                lambda: omezarr.frame_intact(path, image, task.time_point, record, task.labels),  # noqa: B023
            )
        ):
            rows.append(mark_row(task.label, wanted, image.frame_shape, image.dtype, record, "ok"))
        else:
            rows += failed_rows(task.label, [wanted.Q], f"{task.label}: {reason}")
    return rows
