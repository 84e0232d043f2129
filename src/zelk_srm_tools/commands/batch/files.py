"""Image files: one task per file, or per time point of a TIFF series, writing its
results (and their label images and tables) under zelk-srm's names and formats."""

from __future__ import annotations

import functools
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.rules import shape_text
from ...compute.areas import label_areas
from ...compute.levels import Setting, choose
from ...compute.outcome import Outcome
from ...io import Refusal, check_input, inspect, intact, read_image, read_mark
from ...io.marks import INTACT
from ...io.tables import file_digest
from ...outputs import writing
from ...outputs.naming import input_stem, labels_beside, result_name, table_beside
from ...outputs.ownership import check_replaceable, check_table, labels_state, of_another_input
from ...outputs.provenance import Identity, Mark, Recipe, Verdict, current, verdict
from . import PROGRAM, TEMPORARY
from .discovery import Input
from .protocol import (
    Planned,
    Run,
    Source,
    Task,
    Wanted,
    failed_rows,
    own_output,
    shown_text,
    with_series_setting,
)


class Files:
    """Image files (and TIFF series), read as zelk-srm reads them."""

    name = "file"

    def claims(self, item: Input, run: Run) -> bool:
        return not item.path.is_dir()

    def plan(self, item: Input, run: Run) -> Planned:
        planned = Planned()
        try:
            info = check_input(item.path)
        except Refusal as refusal:
            planned.rows += failed_rows(item.shown, run.qs, shown_text(refusal, item))
            return planned
        if own_output(item, input_stem(item.path)):
            planned.left_out.append(item.shown)
            return planned
        try:
            layout = inspect(item.path)
        except Refusal as refusal:
            planned.rows += failed_rows(item.shown, run.qs, shown_text(refusal, item))
            return planned
        if layout.unnamed_depth:
            planned.unnamed.append(f"{item.shown}: {layout.unnamed_depth}")
        identity = Identity.of(item.path, info)
        points = [None] if layout.time_points is None else range(layout.time_points)
        several = len(run.qs) > 1
        for time_point in points:
            task = Task(
                str(item.path),
                item.shown,
                time_point,
                run.levels,
                run.grey,
                header=layout,
                identity=identity,
                labels_format=run.labels_format,
            )
            for Q in run.qs:
                name = result_name(
                    input_stem(item.path), layout.shape, layout.dtype, Q if several else None, time_point
                )
                result = run.out / item.folder / name
                recipe = task.recipe(Q)
                wanted = Wanted(
                    Q,
                    str(result),
                    str(run.shown_out / item.folder / name),
                    str(result.relative_to(run.out)),
                    recipe.key(identity),
                    str(labels_beside(result)) if run.labels else None,
                    str(table_beside(result)) if run.table else None,
                )
                for path in (result, wanted.labels, wanted.table):
                    if path is not None:
                        shown = run.shown_out / item.folder / Path(path).name
                        run.claim(Path(path), shown, task.label, item.path.parent)
                decide = functools.partial(up_to_date, wanted, identity, recipe, run)
                planned.settle(task, wanted, decide, layout.shape, layout.dtype)
            if task.results:
                planned.tasks.append(task)
        if layout.time_points is not None:
            read = functools.partial(read_image, item.path, layout, run.grey)
            with_series_setting(planned, item, run, read, layout.time_points)
        return planned

    def read(self, task: Task) -> Source:
        path = Path(task.source)
        identity = Identity.of(path, check_input(path))
        layout = task.header if identity == task.identity else inspect(path)
        image = read_image(path, layout, task.grey, task.time_point)
        described = {"shape": shape_text(image.shape), "dtype": image.dtype.name}
        status = f"ok; {layout.ignored}" if layout.ignored else "ok"
        return Source(image, identity, layout.pixel_size, described, status, layout)

    def write(self, task: Task, source: Source, wanted: Wanted, outcome: Outcome) -> None:
        """Writes a result, and its label image and table when wanted; its mark holds
        the time point of a series' result."""
        to = writing.Writing(
            Path(wanted.path),
            PROGRAM,
            source.identity,
            task.recipe(wanted.Q),
            TEMPORARY,
            None if wanted.labels is None else Path(wanted.labels),
            None if wanted.table is None else Path(wanted.table),
            source.pixel_size,
            {"time point": task.time_point},
            task.labels_format,
        )
        writing.write_outcome(outcome, source.image, to)

    def reuse(self, task: Task, source: Source, wanted: Wanted, setting: Setting | None) -> Outcome:
        """The outcome of a result file that is current, read back (the planner makes
        a file's results whole, with what goes with them, and asks for none yet)."""
        start = time.perf_counter()
        path = Path(wanted.path)
        means = read_image(path, inspect(path))
        labels, count = label_areas(means)
        setting = setting or choose(source.image, wanted.Q, task.levels)
        return Outcome(setting, means, count, time.perf_counter() - start, labels)

    def run_part(self, task: Task) -> list[dict[str, Any]]:
        raise Refusal(f"{task.shown}: its results are made whole, in one task")  # no tasks of parts

    def finished_anyway(self, task: Task, wanted: Wanted) -> tuple[tuple, np.dtype, dict] | None:
        path = Path(wanted.path)
        mark = Mark.of(read_mark(path))
        if (
            mark is not None
            and current(mark, wanted.key, lambda: intact(path, mark.fields))
            and companions_current(wanted, mark)
        ):
            layout = inspect(path)
            return layout.shape, layout.dtype, mark.fields
        return None


def up_to_date(wanted: Wanted, identity: Identity, recipe: Recipe, run: Run) -> dict | None:
    """The mark of a result when it and the outputs that go with it are current (all
    are then skipped), else None (all are made); a Refusal when one of them is not
    ours to replace. Messages name paths below --out as typed."""
    result = Path(wanted.path)
    mark = Mark.of(check_replaceable(result, run.shown(result), "choose another --out"))
    decisions = [verdict(mark, identity, recipe, lambda: intact(result, mark.fields))]
    if decisions[0] is Verdict.REFUSE:
        raise Refusal(of_another_input(run.shown(result), mark))
    if wanted.labels is not None:
        labels = Path(wanted.labels)
        labels_mark, state = labels_state(labels, identity, run.shown(labels), "choose another --out")
        decisions.append(verdict(labels_mark, identity, recipe, lambda: state == INTACT))
        if labels_mark is not None and labels_mark.fields.get("format", "imagej") != run.labels_format:
            decisions.append(Verdict.REDO)  # the same labels, in the other format asked for
    if wanted.table is not None:
        table = Path(wanted.table)
        named = check_table(
            table, mark and mark.fields, result.name, run.shown(table), "choose another --out"
        )
        fresh = named and mark.fields.get("table") == file_digest(table)
        decisions.append(Verdict.SKIP if fresh else Verdict.REDO)
    return mark.fields if all(decision is Verdict.SKIP for decision in decisions) else None


def companions_current(wanted: Wanted, mark: Mark) -> bool:
    """Whether the label image and the table wanted with a result (whose Mark is
    `mark`) were written whole, with it."""
    if wanted.labels is not None:
        labels = Path(wanted.labels)
        labels_mark = Mark.of(read_mark(labels))
        if labels_mark is None or not current(
            labels_mark, wanted.key, lambda: intact(labels, labels_mark.fields)
        ):
            return False
    return wanted.table is None or mark.fields.get("table") == file_digest(Path(wanted.table))


FILES = Files()
