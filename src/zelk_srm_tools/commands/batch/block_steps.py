"""The steps of a frame segmented block by block (see `blocks`), each run as a
task on a worker: a block's pass, the frame's reduction, a block's relabelling
into the store, and the frame's record and table. A step never raises: what
fails is written into its block's record, so that the frame's own step says it
in one line."""

from __future__ import annotations

import functools
import time
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import pixel_digest
from ..._shared.rules import LEVELS, grey_dtype, shape_text
from ...compute import blocks as cut
from ...compute.levels import Setting, choose
from ...io import Refusal, first_line, os_reason, readers
from ...io.omezarr import reading, records, writing
from ...io.tables import with_unit
from ...outputs.ownership import carried_table
from ...outputs.provenance import result_mark
from . import PROGRAM, TEMPORARY
from .protocol import Task


def read_window(path: Path, image: reading.Image, point, window) -> np.ndarray:
    if path.is_dir():
        return reading.read_window(path, image, point, window)
    return readers.read_window(path, window)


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
    index = records.store_index(image, task.time_point, block.core)
    levels = list(root["labels"][reading.LABELS].array_keys())
    with zarr.config.set({"array.write_empty_chunks": True}):
        root["0"][index] = means
        for k in range(0 if wanted.keep_labels else len(levels)):  # a user's labels stay
            level_index = records.store_index(image, task.time_point, halved(block.core, k))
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
    else:
        more |= carried_table(records.read_record(path, task.time_point), wanted.key)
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
    status += f"; {wanted.note}" if wanted.note else ""
    return [task.row(wanted.Q, **described_values, table=wanted.table_relative, **values, status=status)]


STEPS = {"pass": block_pass_step, "reduce": reduce_step, "relabel": relabel_step, "frame": frame_step}
