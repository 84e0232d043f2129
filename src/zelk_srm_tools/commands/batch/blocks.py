"""Images and volumes past one engine's limit (or any, with --blocks): segmented
block by block into an OME-Zarr result store, in four phases of tasks per frame.

1. Each block's pass (`pass`): its window read from the input, segmented with the
   whole frame's setting (`compute.blocks.block_pass`); its fragments go to the
   frame's `fragments` array in the store's records, its counts, sums and seams
   to its block record.
2. The reduction (`reduce`), one task per frame: the seams of every block
   replayed over the fragments; each block's labels and means of its fragments
   go to its block record.
3. Each block's relabelling (`relabel`): its fragments looked up, its means and
   labels written into whole chunks of the store, and its
   part of the table kept in its block record.
4. The frame (`frame`): the table from the blocks' parts, then the frame's record
   with a digest per block (never one of the whole frame: nothing needs it in
   memory); the blocks' records and fragments are then removed.

The steps themselves are in `block_steps`. A block whose record is whole is not made again: an interrupted run resumes
block by block, and a re-run with another Q or block shape has another key, so
that no block of an earlier run is mixed into the new result.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import name_digest
from ..._shared.rules import MAX_PIXELS, PIXEL_TYPES, grey_dtype, shape_text
from ...compute import blocks as cut
from ...compute.levels import Setting
from ...compute.outcome import Outcome
from ...io import Refusal, check_input, first_line, inspect, os_reason
from ...io import tiff as tiffs
from ...io.omezarr import reading, records, writing
from ...outputs.naming import frame_table_name, input_stem, store_name
from ...outputs.ownership import check_replaceable, check_store_parts, of_another_input
from ...outputs.provenance import Identity, Mark, made_from, output_mark
from . import PROGRAM, TEMPORARY
from .block_steps import STEPS, read_window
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
)
from .stores import KIND, Store, prepare

PHASES = {"pass": 0, "reduce": 1, "relabel": 2, "frame": 3}
UP_TO_DATE = "skipped: up to date (same input, Q, options and blocks)"


class Blocks:
    """Inputs segmented block by block: a TIFF or an OME-Zarr image past one
    engine's limit, or any of them with --blocks."""

    name = "blocks"

    def claims(self, item: Input, run: Run) -> bool:
        if item.unreadable:
            return False
        if run.blocks is not None:
            return True
        try:
            shape = frame_of(item.path)[0]
        except (Refusal, OSError):
            return False
        return math.prod(shape) > MAX_PIXELS

    def plan(self, item: Input, run: Run) -> Planned:
        planned = Planned()
        path = item.path
        if path.is_dir():
            check_out_of_input(item, run)
        stem = reading.store_stem(path.name) if path.is_dir() else input_stem(path)
        if own_output(item, stem):
            planned.left_out.append(item.shown)
            return planned
        try:
            image, identity = described(path)
            grid = cut.Grid.of(image.frame_shape, run.blocks, run.halo)
        except Refusal as refusal:
            planned.rows += failed_rows(item.shown, run.qs, shown_text(refusal, item))
            return planned
        except ValueError as error:  # the grid's, of --blocks and --halo on this input
            planned.rows += failed_rows(item.shown, run.qs, f"{item.shown}: {error}")
            return planned
        except OSError as error:
            planned.rows += failed_rows(
                item.shown, run.qs, f"{item.shown}: cannot be read ({os_reason(error)})"
            )
            return planned
        dtype = grey_dtype(image.dtype)
        out = dataclasses.replace(image, chunks=tuple(grid_chunks(image, grid)))
        metadata, shapes = writing.store_metadata(out, dtype), writing.labels_metadata(out, grid.block)
        points = [None] if image.time_points is None else list(range(image.time_points))
        several = len(run.qs) > 1
        labelled = dataclasses.replace(run, labels=True)  # a frame made block by block always has its labels
        said = f"{item.shown}: segmented block by block: {len(grid.blocks())} blocks of "
        said += f"{shape_text(grid.block)} with a halo of {grid.halo}"
        for Q in run.qs:
            name = store_name(stem, Q if several else None)
            result, shown = run.out / item.folder / name, run.shown_out / item.folder / name
            run.claim(result, shown, item.shown, path.parent)
            try:
                mark = Mark.of(check_replaceable(result, shown, "choose another --out", store=True))
                check_store_parts(result, shown, True)
                if mark is not None and not made_from(mark, identity):
                    raise Refusal(of_another_input(shown, mark))
                store = Store.of(mark, metadata, shapes, True)
                check_unedited(result, shown, mark, store, True)
            except Refusal as refusal:
                planned.conflicts.append(str(refusal))
                continue
            store_mark = output_mark(
                PROGRAM, KIND, identity, Q, layout=metadata, **store.labels_layout(shapes)
            )
            planned.prepare.append(
                functools.partial(prepare, result, shown, out, dtype, store_mark, store, grid.block)
            )
            for point in points:
                task = Task(str(path), item.shown, point, run.levels, run.grey, kind=self.name, header=out)
                task.identity = identity
                key = name_digest(f"{task.recipe(Q).key(identity)} {grid.block} {grid.halo}")
                table = None
                if run.table:
                    table = result.with_name(frame_table_name(stem, Q if several else None, point))
                    run.claim(table, run.shown_out / item.folder / table.name, item.shown, path.parent)
                wanted = Wanted(
                    Q,
                    str(result),
                    str(shown),
                    str(result.relative_to(run.out)),
                    key,
                    table=table and str(table),
                )
                record = None if store.means_anew else records.read_record(result, point)
                decide = functools.partial(
                    frame_up_to_date, out, task, wanted, record, store, labelled, planned
                )
                made = planned.settled(task, wanted, decide, image.frame_shape, image.dtype, UP_TO_DATE)
                if made is None:
                    continue
                made = made._replace(reuse=False)  # a frame is made whole, block by block
                planned.prepare.append(
                    functools.partial(make_frame_groups, result, out, point, grid, made.keep_labels)
                )
                planned.tasks += frame_tasks(task, made, grid, result, point, store.means_anew)
        if planned.tasks:  # said of inputs that this run segments, not of those up to date
            planned.said.append(said)
            with_setting(planned, item, run, path, image)
        return planned

    def read(self, task: Task) -> Source:
        raise Refusal(f"{task.shown}: a block-wise task reads its own window")  # see run_part

    def write(self, task: Task, source: Source, wanted: Wanted, outcome: Outcome) -> None:
        raise Refusal(f"{task.shown}: a block-wise task writes its own blocks")

    def reuse(self, task: Task, source: Source, wanted: Wanted, setting: Setting | None) -> Outcome:
        raise Refusal(f"{task.shown}: a block-wise frame is made whole")

    def finished_anyway(self, task: Task, wanted: Wanted) -> tuple[tuple, np.dtype, dict] | None:
        if task.part["step"] != "frame":
            return None
        record = records.read_record(Path(wanted.path), task.time_point)
        if record is not None and record.get("key") == wanted.key:
            return task.header.frame_shape, task.header.dtype, record
        return None

    def run_part(self, task: Task) -> list[dict[str, Any]]:
        """Runs one step of a frame (see the module's docstring)."""
        return STEPS[task.part["step"]](task)


def frame_of(path: Path) -> tuple[tuple[int, ...], Any]:
    """(frame shape, header) of an input by its header alone, past any limit."""
    if path.is_dir():
        image = reading.inspect_store(path, limit=False)
        return image.frame_shape, image
    check_input(path)
    layout = inspect(path, limit=False)
    return layout.shape, layout


def described(path: Path) -> tuple[reading.Image, Identity]:
    """The input as an OME-Zarr image (a TIFF's axes and pixel size as NGFF's), and
    its identity; a Refusal for what cannot be read block by block."""
    if path.is_dir():
        image = reading.inspect_store(path, limit=False)
        return image, Identity.of(path, reading.identity_stat(path, image))
    info = check_input(path)
    layout = inspect(path, limit=False)
    if layout.reader is not tiffs.TIFF:
        raise Refusal(
            f"{path}: block by block, this program reads TIFF and OME-Zarr images: convert it to either"
        )
    if (
        layout.time_points is not None
        or layout.samples != "grey"
        or layout.white
        or layout.dtype not in PIXEL_TYPES
    ):
        raise Refusal(
            f"{path}: block by block, this program reads TIFFs of one grey image or volume of 8, 16 or 32 "
            "bits (no time series, colour or min-is-white): save the frames as files of their own"
        )
    names = "zyx"[-len(layout.shape) :]
    sizes, unit = layout.pixel_size or ((1.0,) * len(layout.shape), None)
    axes = tuple(
        {"name": a, "type": "space", **({"unit": reading_unit(unit)} if unit else {})} for a in names
    )
    transforms = ({"type": "scale", "scale": list(sizes)},)
    chunks = layout.shape
    image = reading.Image("0.5", "0", layout.shape, layout.dtype, chunks, axes, transforms, (), "")
    return image, Identity.of(path, info)


def reading_unit(unit: str) -> str:
    return {"um": "micrometer", "nm": "nanometer", "mm": "millimeter", "cm": "centimeter", "m": "meter"}.get(
        unit, unit
    )


def grid_chunks(image: reading.Image, grid: cut.Grid) -> list[int]:
    sizes = dict(zip(image.space, grid.block))
    return [sizes.get(k, 1) for k in range(len(image.shape))]


def frame_tasks(task: Task, wanted: Wanted, grid: cut.Grid, result: Path, point, anew: bool) -> list[Task]:
    """The tasks of one frame: the passes of the blocks whose pass is not whole for
    this key yet, the reduction, every block's relabelling, and the frame's."""
    tasks = []
    grid_data = (grid.shape, grid.block, grid.halo)

    def step(name, block=None):
        part = {"step": name, "grid": grid_data, "block": block, "rows": name == "frame"}
        return dataclasses.replace(task, results=[wanted], part=part, phase=PHASES[name])

    for block in grid.blocks():
        record = None if anew else records.read_block(result, point, block.name)[0]
        if record is None or record.get("key") != wanted.key or "count" not in record.get("arrays", ()):
            tasks.append(step("pass", block.index))
    tasks.append(step("reduce"))
    tasks += [step("relabel", block.index) for block in grid.blocks()]
    tasks.append(step("frame"))
    return tasks


def make_frame_groups(result: Path, image: reading.Image, point, grid: cut.Grid, keep_labels: bool) -> None:
    """The frame's groups of block records and its fragments array, before its tasks
    run; its record says that its means and labels (not labels a user corrected,
    which stay) are being written (see `io.omezarr.records`), as its blocks write them."""
    fmt = writing.fmt_of(image.version)
    records.make_block_groups(result, fmt.zarr_format, point, TEMPORARY)
    parts = ["means"] if keep_labels else ["labels", "means"]
    records.write_ahead(result, fmt.zarr_format, point, parts, TEMPORARY)
    import zarr
    from zarr.storage import LocalStore

    frame = zarr.open_group(LocalStore(str(records.record_folder(result, point))), mode="a")
    if "fragments" not in frame:
        frame.create_array("fragments", shape=grid.shape, chunks=grid.block, dtype=np.uint32, fill_value=0)


def with_setting(planned: Planned, item: Input, run: Run, path: Path, image: reading.Image) -> None:
    """Gives every task the extremes of the frame (of the whole series), read here
    slab by slab, for the setting every block shares."""
    if run.levels == "type":
        return
    points = [None] if image.time_points is None else range(image.time_points)
    low = high = None
    shape = image.frame_shape
    step = max(1, (1 << 24) // max(1, math.prod(shape[1:])))
    try:
        for point in points:
            for start in range(0, shape[0], step):
                window = (slice(start, min(start + step, shape[0])), *(slice(None) for _ in shape[1:]))
                values = read_window(path, image, point, window)
                low = int(values.min()) if low is None else min(low, int(values.min()))
                high = int(values.max()) if high is None else max(high, int(values.max()))
    except (Refusal, OSError, MemoryError) as error:
        reason = (
            shown_text(error, item)
            if isinstance(error, Refusal)
            else f"{item.shown}: cannot be read ({first_line(error)})"
        )
        planned.rows += failed_rows(item.shown, run.qs, reason)
        planned.tasks = []
        return
    for task in planned.tasks:
        task.extremes = None if low is None or high is None else (low, high)


BLOCKS = Blocks()
