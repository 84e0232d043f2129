"""What a run is to do: the tasks, and the rows already settled (inputs that
cannot be read, results up to date); and, for tasks that never returned, which
of their results were written all the same."""

from pathlib import Path

from ..io import Refusal, check_input, check_replaceable, inspect, intact, read_mark
from ..naming import is_output_stem, labels_beside, result_name, table_beside
from ..pipeline import check_labels
from ..provenance import Identity, Mark, Verdict, current, verdict
from ..regions import check_table, file_digest
from .task import Task, Wanted, failed_rows, row


def plan(inputs, out, qs, args):
    """The tasks to run, the rows already settled (failures of unreadable inputs,
    results that are up to date), the names left out as our own outputs (by
    their mark, or by their name when they were found in a folder), and the notes
    on volumes whose pages name no axis ("NAME: its N pages ...").
    `out` is --out made absolute; messages name results below --out as given."""
    tasks, rows, left_out, owners, conflicts, unnamed = [], [], [], {}, [], []
    prepared = []  # output stores to make or tidy once nothing is refused
    for item in inputs:
        if item.unreadable:
            rows += failed_rows(item.shown, qs, item.unreadable)
            continue
        if item.path.is_dir():  # an OME-Zarr store: discovery takes no other folder
            from .stores import plan_store

            found = plan_store(item, out, qs, args, owners)
            tasks, rows, left_out = tasks + found.tasks, rows + found.rows, left_out + found.left_out
            conflicts, prepared = conflicts + found.conflicts, prepared + found.prepare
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
        if layout.unnamed_depth:
            unnamed.append(f"{item.shown}: {layout.unnamed_depth}")
        identity = Identity.of(item.path, info)
        points = [None] if layout.time_points is None else range(layout.time_points)
        for time_point in points:
            task = Task(str(item.path), item.shown, time_point, args.levels, args.grey)
            for Q in qs:
                name = result_name(
                    item.path.stem, layout.shape, layout.dtype, Q if len(qs) > 1 else None, time_point
                )
                result = out / item.folder / name
                shown = args.out / item.folder / name
                settings = task.settings(Q)
                wanted = Wanted(
                    Q,
                    str(result),
                    str(shown),
                    shown_result(result, out),
                    settings.key(identity),
                    str(labels_beside(result)) if args.labels else None,
                    str(table_beside(result)) if args.table else None,
                )
                for path in (result, wanted.labels, wanted.table):
                    if path is not None:
                        claim(
                            owners,
                            Path(path),
                            args.out / item.folder / Path(path).name,
                            task.label,
                            item.path.parent,
                        )
                try:
                    decision, mark = decide(wanted, identity, settings, out, args.out)
                except Refusal as refusal:
                    conflicts.append(str(refusal))
                    continue
                if decision is Verdict.SKIP:
                    rows.append(
                        mark_row(
                            task.label,
                            wanted,
                            layout.shape,
                            layout.dtype,
                            mark.fields,
                            UP_TO_DATE,
                        )
                    )
                else:
                    task.results.append(wanted)
            if task.results:
                tasks.append(task)
    if conflicts:
        more = f" (and {len(conflicts) - 1} more)" if len(conflicts) > 1 else ""
        raise Refusal(conflicts[0] + more)
    for prepare in prepared:
        prepare()
    return tasks, rows, left_out, unnamed


UP_TO_DATE = "skipped: up to date (same input, Q and options)"


def claim(owners, result, shown, label, folder):
    """Notes that the input `label` in `folder` writes `result`, or refuses a
    second input that would write it too (`shown` names it)."""
    other = owners.setdefault(result, (label, folder))
    if other[0] != label:
        advice = (
            "give them distinct names"
            if other[1] == folder
            else "pass their common folder with --recursive, or batch them apart"
        )
        raise Refusal(f"{other[0]} and {label} would both write {shown}; {advice}")


def decide(wanted, identity, settings, out, shown_out):
    """What to do with one result and the outputs that go with it, and the result's
    Mark: skip all when all are current, else make all; a Refusal when one of them
    is not ours to replace. Messages name paths below --out as typed."""
    result = Path(wanted.path)

    def shown(path):
        return shown_out / Path(path).relative_to(out)

    mark = Mark.of(check_replaceable(result, shown(result), "choose another --out"))
    decisions = [verdict(mark, identity, settings, lambda: intact(result, mark.fields))]
    if decisions[0] is Verdict.REFUSE:
        raise Refusal(of_another_input(shown(result), mark))
    if wanted.labels is not None:
        labels = Path(wanted.labels)
        labels_mark = check_labels(labels, identity, shown(labels), "choose another --out")
        decisions.append(verdict(labels_mark, identity, settings, lambda: True))
    if wanted.table is not None:
        table = Path(wanted.table)
        named = check_table(table, mark and mark.fields, result.name, shown(table), "choose another --out")
        current = named and mark.fields.get("table") == file_digest(table)
        decisions.append(Verdict.SKIP if current else Verdict.REDO)
    skip = all(decision is Verdict.SKIP for decision in decisions)
    return (Verdict.SKIP if skip else Verdict.REDO), mark


def of_another_input(shown, mark):
    """Why a result of another input is not replaced."""
    return (
        f"{shown}: holds the result of another input named {mark.source_name} (an input that "
        "moved counts as another); move it away or choose another --out"
    )


def shown_text(refusal, item):
    return str(refusal).replace(str(item.path), item.shown)


def shown_result(result, out):
    return str(result.relative_to(out))


def mark_row(label, wanted, shape, dtype, mark, status):
    """The row of a result made earlier, from what its mark holds."""
    return row(
        label,
        wanted.Q,
        result=wanted.relative,
        table=wanted.table_relative,
        shape=" x ".join(map(str, shape)),
        dtype=dtype.name,
        levels=mark.get("levels", ""),
        levelled=mark.get("levelled"),
        **{
            "class": mark.get("class", ""),
            "module Q": mark.get("module Q", ""),
            "connected areas": mark.get("connected areas", ""),
            "seconds": mark.get("seconds", ""),
            "status": status,
        },
    )


def unfinished_rows(task, reason):
    """The rows of a task that never returned: those of its results that a worker
    wrote all the same (whole, with the mark the task would give) are done; the
    others failed for `reason`."""
    from .stores import StoreTask, unfinished_store_rows

    if isinstance(task, StoreTask):
        return unfinished_store_rows(task, reason)
    rows = []
    for wanted in task.results:
        path = Path(wanted.path)
        mark = Mark.of(read_mark(path))
        if (
            mark is not None
            and current(mark, wanted.key, lambda: intact(path, mark.fields))  # noqa: B023
            and companions_current(wanted, mark)
        ):
            layout = inspect(path)
            rows.append(mark_row(task.label, wanted, layout.shape, layout.dtype, mark.fields, "ok"))
        else:
            rows += failed_rows(task.label, [wanted.Q], f"{task.label}: {reason}")
    return rows


def companions_current(wanted, mark):
    """Whether the label image and the table wanted with a result (whose Mark is
    `mark`) were written whole, with it."""
    if wanted.labels is not None:
        labels = Path(wanted.labels)
        labels_mark = Mark.of(read_mark(labels))
        if labels_mark is None or not current(
            labels_mark, wanted.key, lambda: intact(labels, labels_mark.fields)
        ):
            return False
    return wanted.table is None or mark.fields.get("table") == file_digest(wanted.table)
