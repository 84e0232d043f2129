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
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.rules import grey_dtype, shape_text
from ...compute.areas import label_areas
from ...compute.levels import Setting, choose
from ...compute.outcome import Outcome
from ...io import Refusal, os_reason
from ...io.omezarr import reading, records, writing
from ...outputs.naming import frame_table_name, store_name
from ...outputs.ownership import (
    carried_table,
    check_replaceable,
    check_store_parts,
    of_another_input,
)
from ...outputs.provenance import Identity, Mark, current, made_from, output_mark, result_mark
from ...outputs.stores import tables_named
from ...outputs.writing import stage_table
from . import PROGRAM, TEMPORARY
from .discovery import Input
from .frames import check_unedited, frame_up_to_date
from .protocol import (
    Planned,
    Run,
    Source,
    Task,
    Wanted,
    check_out_of_input,
    failed_rows,
    own_output,
    shown_text,
    with_series_setting,
)

KIND = "result store"  # the kind its mark names


class Stores:
    """OME-Zarr images in local folders (NGFF 0.4 and 0.5)."""

    name = "store"

    def claims(self, item: Input, run: Run) -> bool:
        return item.path.is_dir()  # discovery takes no other folder

    def plan(self, item: Input, run: Run) -> Planned:
        planned = Planned()
        path = item.path
        check_out_of_input(item, run)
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
        metadata, shapes = writing.store_metadata(image, dtype), writing.labels_metadata(image)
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
                check_store_parts(result, shown, run.labels)
            except Refusal as refusal:
                planned.conflicts.append(str(refusal))
                continue
            if mark is not None and not made_from(mark, identity):
                planned.conflicts.append(of_another_input(shown, mark))
                continue
            store = Store.of(mark, metadata, shapes, run.labels)
            try:
                check_unedited(result, shown, mark, store, run.labels)
            except Refusal as refusal:
                planned.conflicts.append(str(refusal))
                continue
            store_mark = output_mark(
                PROGRAM, KIND, identity, Q, layout=metadata, **store.labels_layout(shapes)
            )
            planned.prepare.append(functools.partial(prepare, result, shown, image, dtype, store_mark, store))
            for task in tasks:
                key = task.recipe(Q).key(identity)
                record = None if store.means_anew else records.read_record(result, task.time_point)
                table = None
                if run.table:
                    table = result.with_name(frame_table_name(stem, Q if several else None, task.time_point))
                    run.claim(table, run.shown_out / item.folder / table.name, item.shown, path.parent)
                relative = str(result.relative_to(run.out))
                wanted = Wanted(Q, str(result), str(shown), relative, key, table=table and str(table))
                decide = functools.partial(frame_up_to_date, image, task, wanted, record, store, run, planned)
                planned.settle(task, wanted, decide, image.frame_shape, image.dtype)
        planned.tasks = [task for task in tasks if task.results]
        if image.time_points is not None:
            read = functools.partial(reading.read_frame, path, image)
            with_series_setting(planned, item, run, read, image.time_points)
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
        """Writes one frame's means (and labels) into its output store, and its table
        beside the store: the table is written whole beside its place first, the
        frame's record names it, and then it takes its place, as a result's does."""
        path, recipe, image = Path(wanted.path), task.recipe(wanted.Q), source.header
        earlier = records.read_record(path, task.time_point) or {}
        more: dict[str, Any] = {"time point": task.time_point}
        if wanted.reuse:  # the means stay as they were written
            more["pixels"] = earlier.get("pixels")
        labelled = task.labels and not wanted.keep_labels
        damaged = "labels" in (earlier.get(records.WRITING) or ())  # a run was stopped writing them
        if not labelled and "labels" in earlier and not damaged:  # of an earlier frame (or a user's)
            more |= {"labels": earlier["labels"], "labels key": earlier.get("labels key", earlier.get("key"))}
        staged = None
        if wanted.table is not None:
            table = Path(wanted.table)
            staged = stage_table(table, source.image, outcome, image.pixel_size, TEMPORARY, image.origin)
            more["table"] = staged.digest
            known = earlier.get("table") or earlier.get("earlier table")
            if known:  # still there until the new one takes its place: still ours
                more["earlier table"] = known
        else:
            more |= carried_table(earlier, recipe.key(source.identity))
        record = result_mark(PROGRAM, source.identity, recipe, outcome.values(), **more)
        labels = outcome.labels if labelled else None
        result = None if wanted.reuse else outcome.result
        try:
            writing.write_frame(path, image, task.time_point, result, labels, record, TEMPORARY)
            if staged is not None:
                staged.commit()
        except BaseException:
            if staged is not None:
                staged.discard()
            raise

    def reuse(self, task: Task, source: Source, wanted: Wanted, setting: Setting | None) -> Outcome:
        """The outcome of a frame whose means are current, from the means the store
        holds: only what goes with them (labels, the table) is made."""
        start = time.perf_counter()
        image = reading.inspect_store(Path(wanted.path))
        means = reading.read_frame(Path(wanted.path), image, task.time_point)
        setting = setting or choose(source.image, wanted.Q, task.levels)
        labels, count = label_areas(means)
        return Outcome(setting, means, count, time.perf_counter() - start, labels)

    def run_part(self, task: Task) -> list[dict[str, Any]]:
        raise Refusal(f"{task.shown}: its results are made whole, in one task")  # no tasks of parts

    def finished_anyway(self, task: Task, wanted: Wanted) -> tuple[tuple, np.dtype, dict] | None:
        path = Path(wanted.path)
        record = records.read_record(path, task.time_point)
        if record is None:
            return None
        try:
            image = reading.inspect_store(path)
        except Refusal:
            return None
        labelled = task.labels and not wanted.keep_labels
        whole = functools.partial(records.frame_intact, path, image, task.time_point, record, labelled)
        if current(Mark.of(record), wanted.key, whole):
            return image.frame_shape, image.dtype, record
        return None


@dataclass(frozen=True)
class Store:
    """What an output store of ours needs made anew this run: its means array when
    what they hold changed (every frame with them), its label arrays when labels
    are wanted and theirs changed (or there are none yet); and the shapes of the
    label arrays that it holds."""

    means_anew: bool
    labels_anew: bool
    labels_held: list | None

    @classmethod
    def of(cls, mark: Mark | None, metadata: dict, shapes: list, labels: bool) -> Store:
        layout = mark.fields.get("layout") if mark is not None else None
        layout = layout if isinstance(layout, dict) else {}
        held = mark.fields.get("labels layout", layout.get("labels")) if mark is not None else None
        means_anew = {key: value for key, value in layout.items() if key != "labels"} != metadata
        return cls(means_anew, labels and (means_anew or held != shapes), held)

    def labels_layout(self, shapes: list) -> dict:
        held = shapes if self.labels_anew else self.labels_held
        return {} if held is None else {"labels layout": held}


def prepare(path, shown, image, dtype, mark, store, block=None):
    """Makes the output store, or brings it up to date in place (see
    `io.omezarr.writing.prepare_store`): where its means are made anew, the
    records of its frames are removed before them (the tables they named beside
    the store stay ours: see `outputs.stores`); removes what killed tasks left of
    their temporary files."""
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        if store.means_anew and path.is_dir():  # every frame is made anew: their records go first
            zarr_format = reading.open_group(path).metadata.zarr_format
            records.forget_frames(path, zarr_format, tables_named(path), TEMPORARY)
        writing.prepare_store(path, image, dtype, mark, store.means_anew, store.labels_anew, TEMPORARY, block)
        records.remove_temporaries(path, TEMPORARY)
    except OSError as error:
        raise Refusal(f"{shown}: cannot be written ({os_reason(error)})") from None


STORES = Stores()
