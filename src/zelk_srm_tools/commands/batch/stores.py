"""OME-Zarr inputs: one task per time point, each writing its frame's chunks of
one output store per Q (NAME_srm.ome.zarr), and resumed frame by frame.

The planner makes each output store's metadata and mark (once, before any task
runs, and anew when what it would hold changes); a task reads its frame's
chunks of the input, writes its frame's chunks of the output and then the
frame's record (see `io.omezarr`). A frame is up to date when its record holds
the key its input, Q and options give now and it reads back with the record's
digests."""

from __future__ import annotations

import functools
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.rules import grey_dtype, shape_text
from ...compute.outcome import Outcome
from ...io import Refusal, os_reason
from ...io import tables as csv
from ...io.omezarr import reading, records, writing
from ...outputs.naming import frame_table_name, store_name
from ...outputs.ownership import carried_table, check_replaceable, check_table, of_another_input
from ...outputs.provenance import Identity, Mark, current, made_from, output_mark, result_mark
from ...outputs.writing import table_text
from . import PROGRAM, TEMPORARY
from .discovery import Input
from .protocol import Planned, Run, Source, Task, Wanted, failed_rows, own_output, shown_text

KIND = "result store"  # the kind its mark names


class Stores:
    """OME-Zarr images in local folders (NGFF 0.4 and 0.5)."""

    name = "store"

    def claims(self, item: Input) -> bool:
        return item.path.is_dir()  # discovery takes no other folder

    def plan(self, item: Input, run: Run) -> Planned:
        planned = Planned()
        path = item.path
        out = run.out.resolve()
        if path.resolve() in (out, *out.parents):
            raise Refusal(
                f"{run.shown_out}: lies in the input store {item.shown}, which is never written; "
                "choose another --out"
            )
        if own_output(item, reading.store_stem(path.name)):
            planned.left_out.append(item.shown)
            return planned
        try:
            image = reading.inspect_store(path)
            identity = Identity.of(path, reading.identity_stat(path, image))
        except Refusal as refusal:
            planned.rows += failed_rows(item.shown, run.qs, shown_text(refusal, item))
            return planned
        except OSError as error:
            planned.rows += failed_rows(
                item.shown, run.qs, f"{item.shown}: cannot be read ({os_reason(error)})"
            )
            return planned
        dtype = grey_dtype(image.dtype)
        metadata = writing.store_metadata(image, dtype, run.labels)
        points = [None] if image.time_points is None else list(range(image.time_points))
        tasks = [
            Task(
                str(path),
                item.shown,
                point,
                run.levels,
                run.grey,
                kind=self.name,
                labels=run.labels,
                header=image,
                identity=identity,
            )
            for point in points
        ]
        several = len(run.qs) > 1
        stem = reading.store_stem(path.name)
        for Q in run.qs:
            name = store_name(stem, Q if several else None)
            result, shown = run.out / item.folder / name, run.shown_out / item.folder / name
            run.claim(result, shown, item.shown, path.parent)
            try:
                mark = Mark.of(check_replaceable(result, shown, "choose another --out", store=True))
            except Refusal as refusal:
                planned.conflicts.append(str(refusal))
                continue
            if mark is not None and not made_from(mark, identity):
                planned.conflicts.append(of_another_input(shown, mark))
                continue
            fresh = mark is None or mark.fields.get("layout") != metadata
            store_mark = output_mark(PROGRAM, KIND, identity, Q, layout=metadata)
            planned.prepare.append(
                functools.partial(prepare, result, shown, image, dtype, run.labels, store_mark, fresh)
            )
            for task in tasks:
                key = task.recipe(Q).key(identity)
                record = None if fresh else records.read_record(result, task.time_point)
                table = None
                if run.table:
                    table = result.with_name(frame_table_name(stem, Q if several else None, task.time_point))
                    run.claim(table, run.shown_out / item.folder / table.name, item.shown, path.parent)
                relative = str(result.relative_to(run.out))
                wanted = Wanted(Q, str(result), str(shown), relative, key, table=table and str(table))
                decide = functools.partial(frame_up_to_date, image, task, wanted, record, run)
                planned.settle(task, wanted, decide, image.frame_shape, image.dtype)
        planned.tasks = [task for task in tasks if task.results]
        return planned

    def read(self, task: Task) -> Source:
        path, image = Path(task.source), task.header
        identity = None
        if image is not None:
            try:
                identity = Identity.of(path, reading.identity_stat(path, image))
            except OSError:  # the store changed since it was planned: its header is read again
                pass
        if identity is None or identity != task.identity:
            image = reading.inspect_store(path)
            identity = Identity.of(path, reading.identity_stat(path, image))
        frame = reading.read_frame(path, image, task.time_point)
        described = {"shape": shape_text(frame.shape), "dtype": image.dtype.name}
        return Source(frame, identity, image.pixel_size, described, "ok", image)

    def write(self, task: Task, source: Source, wanted: Wanted, outcome: Outcome) -> None:
        """Writes one frame's means (and labels) into its output store, then its table
        beside the store, which the frame's record names: the record comes first, as a
        result's mark does."""
        path, recipe, image = Path(wanted.path), task.recipe(wanted.Q), source.header
        more: dict[str, Any] = {"time point": task.time_point}
        table = None
        if wanted.table is not None:
            table = table_text(source.image, outcome, image.pixel_size)
            more["table"] = csv.digest(table)
        else:
            more |= carried_table(records.read_record(path, task.time_point), recipe.key(source.identity))
        record = result_mark(PROGRAM, source.identity, recipe, outcome.values(), **more)
        labels = outcome.labels if task.labels else None
        writing.write_frame(path, image, task.time_point, outcome.result, labels, record, TEMPORARY)
        if table is not None and wanted.table is not None:
            csv.write_table(Path(wanted.table), table, TEMPORARY)

    def finished_anyway(self, task: Task, wanted: Wanted) -> tuple[tuple, np.dtype, dict] | None:
        path = Path(wanted.path)
        record = records.read_record(path, task.time_point)
        if record is None:
            return None
        try:
            image = reading.inspect_store(path)
        except Refusal:
            return None
        whole = functools.partial(records.frame_intact, path, image, task.time_point, record, task.labels)
        if current(Mark.of(record), wanted.key, whole):
            return image.frame_shape, image.dtype, record
        return None


def frame_up_to_date(image, task: Task, wanted: Wanted, record: dict | None, run: Run) -> dict | None:
    """The record of a frame when it and its table are current, else None; a
    Refusal when the file in the table's place is no table of ours."""
    if wanted.table is not None:
        table = Path(wanted.table)
        shown = run.shown(table)
        named = check_table(table, record, Path(wanted.path).name, shown, "choose another --out")
        if not (named and record is not None and record.get("table") == csv.file_digest(table)):
            return None
    if record is None:
        return None
    whole = functools.partial(
        records.frame_intact, Path(wanted.path), image, task.time_point, record, task.labels
    )
    return record if current(Mark.of(record), wanted.key, whole) else None


def prepare(path, shown, image, dtype, labels, mark, fresh):
    """Makes the output store anew when `fresh`; removes what killed tasks left of
    their temporary files."""
    try:
        if fresh:
            path.parent.mkdir(parents=True, exist_ok=True)
            writing.create_store(path, image, dtype, labels, mark)
        records.remove_temporaries(path, TEMPORARY)
    except OSError as error:
        raise Refusal(f"{shown}: cannot be written ({os_reason(error)})") from None


STORES = Stores()
