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

A block whose record is whole is not made again: an interrupted run resumes
block by block, and a re-run with another Q or block shape has another key, so
that no block of an earlier run is mixed into the new result.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import name_digest, pixel_digest
from ..._shared.rules import LEVELS, MAX_PIXELS, PIXEL_TYPES, grey_dtype, shape_text
from ...compute import blocks as cut
from ...compute.levels import Setting, choose
from ...compute.outcome import Outcome
from ...io import Refusal, check_input, first_line, inspect, os_reason
from ...io import tiff as tiffs
from ...io.omezarr import reading, records, writing
from ...io.tables import with_unit
from ...outputs.naming import frame_table_name, input_stem, store_name
from ...outputs.ownership import check_replaceable, check_store_parts, of_another_input
from ...outputs.provenance import Identity, Mark, made_from, output_mark, result_mark
from . import PROGRAM, TEMPORARY
from .discovery import Input
from .frames import check_unedited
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
        except (Refusal, ValueError) as refusal:
            planned.rows += failed_rows(item.shown, run.qs, shown_text(Refusal(str(refusal)), item))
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
        said = f"{item.shown}: segmented block by block: {len(grid.blocks())} blocks of "
        planned.said.append(said + f"{shape_text(grid.block)} with a halo of {grid.halo}")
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
                if (
                    record is not None
                    and record.get("key") == key
                    and frame_whole(result, out, point, grid, record)
                ):
                    planned.rows.append(
                        task.mark_row(
                            wanted,
                            image.frame_shape,
                            image.dtype,
                            record,
                            "skipped: up to date (same input, Q, options and blocks)",
                        )
                    )
                    continue
                planned.prepare.append(functools.partial(make_frame_groups, result, out, point, grid))
                planned.tasks += frame_tasks(task, wanted, grid, result, point, store.means_anew)
        if planned.tasks:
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


def make_frame_groups(result: Path, image: reading.Image, point, grid: cut.Grid) -> None:
    """The frame's groups of block records and its fragments array, before its tasks
    run; its record says that its means and labels are being written (see
    `io.omezarr.records`), as its blocks write them."""
    fmt = writing.fmt_of(image.version)
    records.make_block_groups(result, fmt.zarr_format, point, TEMPORARY)
    records.write_ahead(result, fmt.zarr_format, point, ["labels", "means"], TEMPORARY)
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


def read_window(path: Path, image: reading.Image, point, window) -> np.ndarray:
    if path.is_dir():
        return reading.read_window(path, image, point, window)
    return tiffs.read_window(path, window)


def setting_of(task: Task) -> Setting:
    image = task.header
    dtype = grey_dtype(image.dtype)
    if task.extremes is None:
        return choose(np.zeros(1, dtype), task.results[0].Q, task.levels)
    return choose(np.array(task.extremes, dtype=dtype), task.results[0].Q, task.levels)


def grid_of(task: Task) -> cut.Grid:
    shape, block, halo = task.part["grid"]
    return cut.Grid(tuple(shape), tuple(block), halo)


def fmt_of(task: Task):
    return writing.fmt_of(task.header.version)


def failing(step_run):
    """A step that never raises: what fails is written into its block's record (or,
    for a frame, its row), so that the frame's own step says it in one line."""

    @functools.wraps(step_run)
    def run(task: Task) -> list[dict[str, Any]]:
        try:
            return step_run(task)
        except Exception as error:
            reason = (
                "not enough memory"
                if isinstance(error, MemoryError)
                else f"{type(error).__name__}: {first_line(error)}"
            )
            if isinstance(error, Refusal):
                reason = str(error).replace(task.source, task.shown)
            if isinstance(error, OSError) and error.errno is not None:
                reason = os_reason(error)
            if task.part["step"] == "frame":
                return task.failed([task.results[0].Q], f"{task.label}: {reason}")
            note_failure(task, reason)
            return []

    return run


def failure(path: Path, point, name: str, key: str) -> str | None:
    """Why a step of this key failed, as it noted, or None."""
    record, _ = records.read_block(path, point, f"failed-{name}")
    return record["failed"] if record and record.get("key") == key else None


def note_failure(task: Task, reason: str) -> None:
    wanted = task.results[0]
    name = "reduce" if task.part["block"] is None else grid_of(task).at(tuple(task.part["block"])).name
    record = {"key": wanted.key, "failed": f"{task.part['step']} of {name}: {reason}"}
    try:
        records.write_block(
            Path(wanted.path),
            fmt_of(task).zarr_format,
            task.time_point,
            f"failed-{name}",
            {},
            record,
            TEMPORARY,
        )
    except Exception:
        pass  # the frame's step then says the step never finished


@failing
def block_pass_step(task: Task) -> list:
    wanted, grid = task.results[0], grid_of(task)
    block = grid.at(tuple(task.part["block"]))
    window = read_window(Path(task.source), task.header, task.time_point, block.window)
    done = cut.block_pass(window, block, grid, setting_of(task))
    path = Path(wanted.path)
    import zarr
    from zarr.storage import LocalStore

    frame = zarr.open_group(LocalStore(str(records.record_folder(path, task.time_point))), mode="r+")
    fragments: Any = frame["fragments"]
    with zarr.config.set({"array.write_empty_chunks": True}):
        fragments[block.core] = done.fragments
    arrays = {"count": done.count, "sum": done.sum, "first": done.first}
    for axis, (seam, near) in enumerate(zip(done.seams, done.near)):
        if seam is not None:
            arrays |= {f"seam-{axis}-{key}": values for key, values in seam.items()}
        if near is not None:
            arrays[f"near-{axis}"] = near
    record = {"key": wanted.key, "arrays": sorted(arrays), "fragments": pixel_digest(done.fragments)}
    records.write_block(
        path, fmt_of(task).zarr_format, task.time_point, block.name, arrays, record, TEMPORARY
    )
    return []


def summary_of(path: Path, point, block: cut.Block, key: str) -> cut.Fragments:
    record, array = records.read_block(path, point, block.name)
    if record is None or record.get("key") != key or "count" not in record.get("arrays", ()):
        raise Refusal(
            failure(path, point, block.name, key)
            or f"the pass of {block.name} never finished (its worker was lost?)"
        )
    names = record["arrays"]
    ndim = len(block.core)
    seams = [
        {key: array(f"seam-{axis}-{key}") for key in ("difference", "slot", "fragment")}
        if f"seam-{axis}-slot" in names
        else None
        for axis in range(ndim)
    ]
    near = [array(f"near-{axis}") if f"near-{axis}" in names else None for axis in range(ndim)]
    return cut.Fragments(np.empty(0, np.uint32), array("count"), array("sum"), array("first"), seams, near)


@failing
def reduce_step(task: Task) -> list:
    wanted, grid = task.results[0], grid_of(task)
    path = Path(wanted.path)
    parts = {block.index: summary_of(path, task.time_point, block, wanted.key) for block in grid.blocks()}
    luts, count = cut.reduce(parts, grid, setting_of(task))
    del parts
    fmt = fmt_of(task).zarr_format
    for block in grid.blocks():
        labels, means = luts[block.index]
        record = {"key": wanted.key, "labels": count}
        records.write_block(
            path,
            fmt,
            task.time_point,
            f"lut-{block.name}",
            {"label": labels, "mean": means},
            record,
            TEMPORARY,
        )
    return []


@failing
def relabel_step(task: Task) -> list:
    wanted, grid, image = task.results[0], grid_of(task), task.header
    block = grid.at(tuple(task.part["block"]))
    path = Path(wanted.path)
    record, array = records.read_block(path, task.time_point, f"lut-{block.name}")
    if record is None or record.get("key") != wanted.key:
        raise Refusal(
            failure(path, task.time_point, "reduce", wanted.key)
            or "the reduction never finished (its worker was lost?)"
        )
    import zarr

    root = reading.open_group(path, mode="r+")
    frame = reading.open_group(records.record_folder(path, task.time_point))
    fragments = np.asarray(frame["fragments"][block.core])
    dtype = cut.label_dtype(grid.pixel_count)
    labels, means = cut.relabel(fragments, (array("label"), array("mean")), grey_dtype(image.dtype))
    labels = labels.astype(dtype, copy=False)
    index = store_index(image, task.time_point, block.core)
    levels = list(root["labels"][reading.LABELS].array_keys())
    with zarr.config.set({"array.write_empty_chunks": True}):
        root["0"][index] = means
        for k in range(len(levels)):
            level_index = store_index(image, task.time_point, halved(block.core, k))
            root["labels"][reading.LABELS][str(k)][level_index] = labels[..., :: 2**k, :: 2**k]
    arrays = {}
    if wanted.table is not None:
        core = read_window(Path(task.source), image, task.time_point, block.core)
        part = cut.partial_table(core, labels, tuple(c.start for c in block.core))
        arrays = {f"table-{key}": values for key, values in part.items()}
    digests = {"pixels": pixel_digest(means), "labels": pixel_digest(labels)}
    record = {"key": wanted.key, "arrays": sorted(arrays), "relabelled": digests}
    records.write_block(
        path, fmt_of(task).zarr_format, task.time_point, f"done-{block.name}", arrays, record, TEMPORARY
    )
    return []


def halved(core, level):
    """A core's slices at a level of the labels' pyramid: Y and X halved `level` times."""
    *rest, y, x = core
    return (*rest, *(slice(-(-s.start // 2**level), -(-s.stop // 2**level)) for s in (y, x)))


def store_index(image: reading.Image, point, core) -> tuple:
    index = list(image.index(point))
    for k, part in zip(image.space, core):
        index[k] = part
    return tuple(index)


@failing
def frame_step(task: Task) -> list:
    start = time.perf_counter()
    wanted, grid, image = task.results[0], grid_of(task), task.header
    path = Path(wanted.path)
    digests, parts = {}, []
    count = None
    for block in grid.blocks():
        record, array = records.read_block(path, task.time_point, f"done-{block.name}")
        if record is None or record.get("key") != wanted.key:
            failed = failure(path, task.time_point, block.name, wanted.key) or failure(
                path, task.time_point, "reduce", wanted.key
            )
            raise Refusal(failed or f"the relabelling of {block.name} never finished (its worker was lost?)")
        digests[block.name] = record["relabelled"]
        if wanted.table is not None:
            parts.append({key.removeprefix("table-"): array(key) for key in record["arrays"]})
        if count is None:
            count = (records.read_block(path, task.time_point, f"lut-{block.name}")[0] or {}).get("labels")
    setting = setting_of(task)
    more: dict[str, Any] = {
        "time point": task.time_point,
        "blocks": digests,
        "block shape": list(grid.block),
        "halo": grid.halo,
    }
    staged = None
    if wanted.table is not None:
        columns = cut.combine(parts, int(count or 0), len(grid.shape), grey_dtype(image.dtype))
        sizes, unit = image.pixel_size or (None, None)
        columns = cut.in_place(columns, len(grid.shape), sizes, image.origin)
        from ...compute.regions import csv_chunks
        from ...io.tables import Staged

        staged = Staged(Path(wanted.table), csv_chunks(with_unit(columns, unit)), TEMPORARY)
        more["table"] = staged.digest
    values = {
        "levels": setting.levels,
        "class": setting.class_name(len(grid.shape)),
        "module Q": repr(setting.module_Q),
        "connected areas": count,
        "levelled": setting.levels != LEVELS[setting.dtype] or setting.dtype != grey_dtype(image.dtype),
        "seconds": round(time.perf_counter() - start, 3),
    }
    record = result_mark(PROGRAM, task.identity, task.recipe(wanted.Q), values, **more)
    record["key"] = wanted.key
    try:
        records.write_record(path, fmt_of(task).zarr_format, task.time_point, record, TEMPORARY)
        if staged is not None:
            staged.commit()
    except BaseException:
        if staged is not None:
            staged.discard()
        raise
    records.remove_blocks(path, task.time_point)
    described_values = {
        "shape": shape_text(image.frame_shape),
        "dtype": image.dtype.name,
        "result": wanted.relative,
    }
    status = f"ok; block by block ({len(grid.blocks())} blocks of {shape_text(grid.block)}, halo {grid.halo})"
    return [task.row(wanted.Q, **described_values, table=wanted.table_relative, **values, status=status)]


STEPS = {"pass": block_pass_step, "reduce": reduce_step, "relabel": relabel_step, "frame": frame_step}


def frame_whole(path: Path, image: reading.Image, point, grid: cut.Grid, record: dict) -> bool:
    """Whether every block of a frame reads back with the digests its record names,
    read block by block."""
    digests = record.get("blocks")
    if not isinstance(digests, dict):
        return False
    try:
        root = reading.open_group(path)
        for block in grid.blocks():
            index = store_index(image, point, block.core)
            want = digests.get(block.name) or {}
            if pixel_digest(np.asarray(root["0"][index])) != want.get("pixels"):
                return False
            labels = np.asarray(root["labels"][reading.LABELS]["0"][index])
            if pixel_digest(labels) != want.get("labels"):
                return False
    except Exception:
        return False
    return True


BLOCKS = Blocks()
