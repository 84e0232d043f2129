"""The batch's one planning loop and one run loop, over every input kind: what a
run is to do (the tasks, and the rows already settled: inputs that cannot be
read, results up to date), a task run on a worker, and, for tasks that never
returned, which of their results were written all the same."""

from __future__ import annotations

import time
from pathlib import Path
from typing import Any

import numpy as np

from ...compute import outcome as outcomes
from ...compute.levels import Setting, choose
from ...io import Refusal, first_line, os_reason
from ...outputs.writing import NotWritten
from .blocks import BLOCKS
from .discovery import Input
from .files import FILES
from .notes import with_others
from .protocol import Kind, Run, Task, Wanted, failed_rows
from .stores import STORES

# The first that claims an input reads it: block by block when asked or needed, else whole.
KINDS: dict[str, Kind] = {kind.name: kind for kind in (BLOCKS, STORES, FILES)}


def kind_of(item: Input, run: Run) -> Kind:
    return next(kind for kind in KINDS.values() if kind.claims(item, run))


def plan(
    inputs: list[Input], out, qs: list[float], args, prepare: bool = True
) -> tuple[list[Task], list[dict], list[str], list[str], tuple[list[str], list[str]], list[Any]]:
    """The tasks to run, the rows already settled (failures of unreadable inputs,
    results that are up to date), the names left out as our own outputs (by
    their mark, or by their name when they were found in a folder), the notes
    on volumes whose pages name no axis ("NAME: its N pages ...") and (apart) on
    parts of results that a user changed and that are kept and on how inputs are
    segmented (block by block), and what is to be prepared
    before the tasks run (output stores to make or bring up to date: callables),
    which is done here unless `prepare` is False. Nothing is written before every
    input is planned and none refused.
    `out` is --out made absolute; messages name results below --out as given."""
    run = Run(
        out,
        args.out,
        qs,
        args.levels,
        args.grey,
        bool(getattr(args, "labels", False)),
        bool(getattr(args, "table", False)),
        getattr(args, "labels_format", "imagej"),
        getattr(args, "blocks", None),
        getattr(args, "halo", None),
    )
    tasks, rows, left_out, unnamed, kept, said, conflicts, prepared = [], [], [], [], [], [], [], []
    for item in inputs:
        if item.unreadable:
            rows += failed_rows(item.shown, qs, item.unreadable)
            continue
        planned = kind_of(item, run).plan(item, run)
        tasks += planned.tasks
        rows += planned.rows
        left_out += planned.left_out
        unnamed += planned.unnamed
        kept += planned.kept
        said += planned.said
        conflicts += planned.conflicts
        prepared += planned.prepare
    if conflicts:
        raise Refusal(with_others(conflicts, "also refused:"))
    for step in prepared if prepare else ():
        step()
    return tasks, rows, left_out, unnamed, (kept, said), prepared


def run_task(task: Task) -> list[dict[str, Any]]:
    """Reads one input or time point, segments it at each Q and writes each result
    (with what goes with it); returns the rows. Whatever happens, a task returns
    its rows: a failure is the status of the results it concerns."""
    kind = KINDS[task.kind]
    if task.part is not None:
        return kind.run_part(task)
    start = time.perf_counter()
    qs = [wanted.Q for wanted in task.results]
    try:
        source = kind.read(task)
    except Refusal as refusal:
        return task.failed(qs, str(refusal).replace(task.source, task.shown))
    except MemoryError:
        return task.failed(qs, f"{task.shown}: not enough memory to read it")
    except OSError as error:
        return task.failed(qs, f"{task.shown}: cannot be read ({os_reason(error)})")
    except Exception as error:
        return task.failed(qs, f"{task.shown}: {type(error).__name__}: {first_line(error)}")
    read_seconds = time.perf_counter() - start
    rows = []
    for wanted in task.results:
        begin = time.perf_counter()
        values: dict[str, Any] = dict(source.described, result=wanted.relative, table=wanted.table_relative)
        labelled = task.labels or wanted.labels is not None or wanted.table is not None
        try:
            setting = series_setting(task, source.image, wanted.Q)
            if wanted.reuse:
                outcome = kind.reuse(task, source, wanted, setting)
            else:
                outcome = outcomes.segment(
                    source.image, wanted.Q, task.levels, setting=setting, labelled=labelled
                )
            outcome = outcome.later(read_seconds)
            kind.write(task, source, wanted, outcome)
            status = f"{source.status}; {wanted.note}" if wanted.note else source.status
            values.update(outcome.values(), status=status)
        except MemoryError:
            values["status"] = f"failed: {task.label}: not enough memory to segment it"
        except OSError as error:
            values["status"] = (
                f"failed: {task.label}: cannot write {not_written(error, wanted)} ({os_reason(error)})"
            )
        except Exception as error:  # the module's refusal, or anything else about this one result
            values["status"] = f"failed: {task.label}: {type(error).__name__}: {first_line(error)}"
        values.setdefault("seconds", round(read_seconds + time.perf_counter() - begin, 3))
        rows.append(task.row(wanted.Q, **values))
    return rows


def not_written(error: OSError, wanted: Wanted) -> str:
    """The file that a write failed at, as named below --out: the one a NotWritten
    names (a label image or table beside the result), else the result."""
    if isinstance(error, NotWritten):
        return str(Path(wanted.shown).with_name(Path(error.filename).name))
    return wanted.shown


def series_setting(task: Task, image: np.ndarray, Q: float) -> Setting | None:
    """The setting of every frame of a series, from the extremes of the whole series
    that the planner read; None (each image its own) for an image of its own."""
    if task.extremes is None:
        return None
    return choose(np.array(task.extremes, dtype=image.dtype), Q, task.levels)


def unfinished_rows(task: Task, reason: str) -> list[dict[str, Any]]:
    """The rows of a task that never returned: those of its results that a worker
    wrote all the same (whole, with the mark the task would give) are done; the
    others failed for `reason`."""
    kind = KINDS[task.kind]
    if task.part is not None and not task.part.get("rows"):
        return []  # a step of a result: the result's own step says what became of it
    rows = []
    for wanted in task.results:
        done = kind.finished_anyway(task, wanted)
        if done is not None:
            rows.append(task.mark_row(wanted, *done, "ok"))
        else:
            rows += task.failed([wanted.Q], f"{task.label}: {reason}")
    return rows


def phases(tasks: list[Task]) -> list[list[Task]]:
    """The tasks in the order they may run: each phase once every task of the ones
    before has returned."""
    return [
        [task for task in tasks if task.phase == phase] for phase in sorted({task.phase for task in tasks})
    ]
