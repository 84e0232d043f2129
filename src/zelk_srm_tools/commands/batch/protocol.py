"""What the batch's input kinds share: the tasks and the results they are to make
(plain data, which is all that travels to a worker), the rows of the summary,
and the small protocol each kind implements (`Kind`).

A kind claims the inputs it reads (files, OME-Zarr stores), plans their tasks
with the results that are not up to date, reads a task's pixels on a worker,
writes one result, and knows whether a task that never returned wrote a result
all the same. `run` holds the one planning loop and the one run loop over
every kind."""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple, Protocol

import numpy as np

from ..._shared.rules import shape_text
from ...compute.levels import Setting
from ...compute.outcome import Outcome
from ...io import Refusal, read_mark
from ...io.omezarr.reading import is_store, store_root
from ...outputs.naming import is_labels_name, is_output_stem, q_name
from ...outputs.provenance import Identity, Recipe
from .discovery import Input

UP_TO_DATE = "skipped: up to date (same input, Q and options)"


class Wanted(NamedTuple):
    """A result a task is to make."""

    Q: float
    path: str  # absolute
    shown: str  # as named below --out
    relative: str  # relative to --out
    key: str  # the key its mark will hold
    labels: str | None = None  # the label image to write beside it (absolute), if any
    table: str | None = None  # the table to write beside it (absolute), if any
    reuse: bool = False  # its means are current: what goes with them is made from them
    keep_labels: bool = False  # a store's frame whose labels are a user's: only its means are made
    note: str = ""  # said after the status of the result once it is made

    @property
    def table_relative(self) -> str | None:
        """The table relative to --out (beside the result), or None."""
        return None if self.table is None else str(Path(self.relative).parent / Path(self.table).name)


class Kept(NamedTuple):
    """A result a user changed, kept as it is: its row's record and status, and the
    result as its row names it (without a table that was not made)."""

    record: dict
    status: str
    wanted: Wanted


@dataclass
class Task:
    """One read of one input or time point, and the results still to make from it.
    `header` is what the planner read of the input (a file's Layout, a store's
    Image) when its `identity` was taken: a worker that finds the input as it was
    then reads no header again. Tasks of a later `phase` run once every task of
    the earlier ones has returned."""

    source: str
    shown: str
    time_point: int | None
    levels: object
    grey: bool
    results: list[Wanted] = field(default_factory=list)
    kind: str = "file"  # the name of the input's Kind (see run.KINDS)
    labels: bool = False  # a store's: write the label image of its connected areas too
    header: Any = None
    identity: Identity | None = None
    phase: int = 0
    extremes: tuple[int, int] | None = None  # of the whole series, for one setting of all its frames
    # One step of a result made in several (see blocks); "rows": it has the result's row.
    part: Any = None
    labels_format: str = "imagej"  # a label image file's (see io.writers.LABEL_FORMATS)

    def recipe(self, Q: float) -> Recipe:
        return Recipe(Q, self.levels, self.grey, self.time_point)

    @property
    def label(self) -> str:
        return self.shown if self.time_point is None else f"{self.shown}[t={self.time_point}]"

    def row(self, Q: float | None = None, **values: Any) -> dict[str, Any]:
        return row(self.label, Q, input=self.shown, time_point=self.time_point, **values)

    def failed(self, qs: list[float], reason: str) -> list[dict[str, Any]]:
        return [self.row(Q, status=f"failed: {reason}") for Q in qs]

    def mark_row(self, wanted: Wanted, shape: tuple, dtype: np.dtype, mark: dict, status: str) -> dict:
        """The row of a result made earlier, from what its mark (or record) holds."""
        return self.row(
            wanted.Q,
            result=wanted.relative,
            table=wanted.table_relative,
            shape=shape_text(shape),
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


def row(
    label: str,
    Q: float | None = None,
    *,
    input: str | None = None,
    time_point: int | None = None,
    **values: Any,
) -> dict[str, Any]:
    """A row of the summary: the task's label ("NAME[t=N]") in "file", and the input
    as shown and the time point as fields of their own, for the tables' run-wide table."""
    return {
        "file": label,
        "input": label if input is None else input,
        "time point": "" if time_point is None else time_point,
        "Q": "" if Q is None else q_name(Q),
        **values,
    }


def failed_rows(label: str, qs: list[float], reason: str, **values: Any) -> list[dict[str, Any]]:
    return [row(label, Q, status=f"failed: {reason}", **values) for Q in qs]


@dataclass
class Source:
    """What a worker read for a task: the grey image or frame, the input's identity
    as it was read, its pixel size (or None), the shape and type the summary
    names, the status of a result made from it, and the header it was read by."""

    image: np.ndarray
    identity: Identity
    pixel_size: tuple | None
    described: dict[str, str]
    status: str
    header: Any


@dataclass
class Planned:
    """What the planner settles for one input: its tasks, the rows already settled
    (failures, results up to date), inputs left out as our own outputs, refusals
    to be raised once all inputs are seen, what to prepare once none is refused
    (callables: output stores to make or tidy), and notes."""

    tasks: list[Task] = field(default_factory=list)
    rows: list[dict[str, Any]] = field(default_factory=list)
    left_out: list[str] = field(default_factory=list)
    conflicts: list[str] = field(default_factory=list)
    prepare: list[Any] = field(default_factory=list)
    unnamed: list[str] = field(default_factory=list)
    kept: list[str] = field(default_factory=list)  # parts of results a user changed, left as they are
    said: list[str] = field(default_factory=list)  # notes: how an input is segmented, where that is news

    def settle(self, task: Task, wanted: Wanted, decide: Any, shape: tuple, dtype: np.dtype) -> None:
        """Puts in its task what `settled` gives to make."""
        made = self.settled(task, wanted, decide, shape, dtype)
        if made is not None:
            task.results.append(made)

    def settled(
        self,
        task: Task,
        wanted: Wanted,
        decide: Any,
        shape: tuple,
        dtype: np.dtype,
        current: str = UP_TO_DATE,
    ) -> Wanted | None:
        """`wanted` to make when `decide()` gives None (or, when it gives a Wanted,
        that form of it); else None, with its row in the plan when it gives the mark
        (or record) of an up-to-date result (of status `current`), or a result a
        user changed (Kept); a Refusal it raises is noted."""
        try:
            fields = decide()
        except Refusal as refusal:
            self.conflicts.append(str(refusal))
            return None
        if fields is None or isinstance(fields, Wanted):
            return fields or wanted
        if isinstance(fields, Kept):
            self.rows.append(task.mark_row(fields.wanted, shape, dtype, fields.record, fields.status))
        else:
            self.rows.append(task.mark_row(wanted, shape, dtype, fields, current))
        return None


@dataclass
class Run:
    """What planning every input of a run needs: --out (absolute, and as typed), the
    Q values and the options, and which input writes each output so far."""

    out: Path
    shown_out: Path
    qs: list[float]
    levels: object
    grey: bool
    labels: bool
    table: bool
    labels_format: str = "imagej"
    blocks: Any = None  # --blocks: a block shape, or one size for every axis
    halo: int | None = None
    owners: dict[Path, tuple[str, Path]] = field(default_factory=dict)

    def claim(self, output: Path, shown: Path, label: str, folder: Path) -> None:
        """Notes that the input `label` in `folder` writes `output`, or refuses a
        second input that would write it too (`shown` names it)."""
        other = self.owners.setdefault(output, (label, folder))
        if other[0] != label:
            plate = store_root(folder) if is_store(folder) else None
            if plate is not None and is_store(other[1]) and store_root(other[1]) == plate:
                depth = len(folder.absolute().parts) - len(plate.parts)  # below the plate, to the input
                advice = (
                    f"name their plate, {Path(label).parents[depth]}, as the INPUT (its fields' results "
                    "go apart below --out), or batch them apart"
                )
            elif other[1] == folder:
                advice = "give them distinct names"
            else:
                advice = "pass their common folder with --recursive, or batch them apart"
            raise Refusal(f"{other[0]} and {label} would both write {shown}; {advice}")

    def shown(self, path: Path) -> Path:
        """A path below --out as the user typed --out."""
        return self.shown_out / Path(path).relative_to(self.out)


def with_series_setting(planned: Planned, item: Input, run: Run, read: Any, count: int) -> None:
    """Gives the tasks of a series the extremes of the whole series, from which
    every frame takes one setting (as the functions segment a stack), read here
    frame by frame (`read(time point)`), once. A frame that cannot be read is
    left out of them (its own task fails as it reads it); a series too large to
    read a frame of fails as a whole. Nothing is read when no frame is to be
    made, or for levels of the pixel type, which read no values."""
    if not planned.tasks or run.levels == "type":
        return
    extremes: tuple[int, int] | None = None
    for time_point in range(count):
        try:
            frame = read(time_point)
        except (Refusal, OSError):
            continue
        except MemoryError:
            reason = f"{item.shown}: not enough memory to read it"
            planned.rows += [
                r for task in planned.tasks for r in task.failed([w.Q for w in task.results], reason)
            ]
            planned.tasks = []
            return
        if frame.size:
            low, high = int(frame.min()), int(frame.max())
            extremes = (low, high) if extremes is None else (min(extremes[0], low), max(extremes[1], high))
    for task in planned.tasks:
        task.extremes = extremes


def shown_text(refusal: Refusal, item: Input) -> str:
    """A refusal's text with the input (and the folder it is in) named as the user named it."""
    text = str(refusal).replace(str(item.path), item.shown)
    return text.replace(str(item.path.parent), str(Path(item.shown).parent))


def check_out_of_input(item: Input, run: Run) -> None:
    """Refuses an --out that lies in the store an input is in (the plate of a
    field's image, up to its root), which is never written."""
    root = store_root(item.path)
    out = run.out.resolve()
    if root.resolve() in (out, *out.parents):
        depth = len(item.path.parts) - len(root.parts)
        shown = Path(item.shown).parents[depth - 1] if depth else Path(item.shown)
        raise Refusal(
            f"{run.shown_out}: lies in the input store {shown}, which is never written; choose another --out"
        )


def own_output(item: Input, stem: str) -> bool:
    """Whether an input is one of our own outputs: marked as one, or, found in a
    folder, named like one (a result, a figure, or a label image: one saved again
    by another program loses its mark, not its name)."""
    named_like = is_output_stem(stem) or is_labels_name(Path(item.path))
    return read_mark(item.path) is not None or (named_like and not item.named)


class Kind(Protocol):
    """One kind of input of the batch (see the module's docstring)."""

    name: str

    def claims(self, item: Input, run: Run) -> bool:
        """Whether this kind reads the input `item` in this run."""

    def plan(self, item: Input, run: Run) -> Planned:
        """The tasks of `item` and the rows already settled."""

    def read(self, task: Task) -> Source:
        """What a task segments, read on the worker."""

    def write(self, task: Task, source: Source, wanted: Wanted, outcome: Outcome) -> None:
        """Writes one result of a task (and what goes with it)."""

    def finished_anyway(self, task: Task, wanted: Wanted) -> tuple[tuple, np.dtype, dict] | None:
        """For a task that never returned: (shape, dtype, mark) of `wanted` when a
        worker wrote it whole all the same, else None."""

    def reuse(self, task: Task, source: Source, wanted: Wanted, setting: Setting | None) -> Outcome:
        """The outcome of a result whose means are current (`wanted.reuse`), from them."""

    def run_part(self, task: Task) -> list[dict[str, Any]]:
        """One step of a result that a kind makes in several (`task.part`); its rows."""
