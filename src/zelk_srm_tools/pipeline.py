"""From pixels and settings to an outcome, and from an outcome to its files: the
steps "choose the class, segment, count, mark, write" that both commands and the
plugin take, in one place; and the label image and the table of an outcome."""

import contextlib
import time
from dataclasses import dataclass, field, replace
from pathlib import Path

import numpy as np

from . import regions, srm
from .io import Refusal, check_replaceable, check_unedited, read_mark, write_image
from .io.writers import write_labels
from .naming import labels_beside, table_beside
from .provenance import Mark, made_from, output_mark, result_mark, saved_from_napari


def unstaged(*step):
    """No report of the steps ("segment", "count"; "measure" and "write" with their
    file); a caller's `stage` may say how long each takes."""
    return contextlib.nullcontext()


@dataclass(frozen=True)
class Outcome:
    """One segmentation: how the module was set, its result, the connected areas of
    equal value (numbered in `labels` when they were asked for) and the seconds it took."""

    setting: srm.Setting
    result: np.ndarray
    areas: int
    seconds: float
    labels: np.ndarray | None = None

    def values(self):
        """The outcome as the summary and a result's mark hold it."""
        return srm.outcome_values(self.setting, self.result, self.areas, self.seconds)

    def later(self, seconds):
        """The same outcome, its time counted from `seconds` earlier (the reading, say)."""
        return replace(self, seconds=seconds + self.seconds)


def segment(image, Q=32.0, levels="auto", *, setting=None, labelled=False, stage=unstaged):
    """Segments `image` and counts (or, when `labelled`, numbers) its connected areas.

    Parameters
    ----------
    image : ndarray of uint8, uint16 or uint32
        A grey image (2-D) or volume (3-D).
    Q : float
        The user's Q.
    levels : "auto", "type" or int
        The levels rule (see :mod:`zelk_srm_tools.srm`).
    setting : srm.Setting, optional
        The module's class and Q, chosen once for many images; else chosen for this one.
    labelled : bool
        Number the connected areas 1..N in the outcome's `labels`.
    stage : callable
        Called with "segment" and "count", giving a context manager around each.

    Returns
    -------
    Outcome
    """
    start = time.perf_counter()
    if setting is None:
        setting = srm.choose(image, Q, levels)
    with stage("segment"):
        result = srm.segment(image, setting)
    with stage("count"):
        labels, areas = srm.label_areas(result) if labelled else (None, srm.count_areas(result))
    return Outcome(setting, result, areas, time.perf_counter() - start, labels)


@dataclass(frozen=True)
class Writing:
    """Where one outcome's files go and how they are marked: the result at `result`,
    its label image at `labels` and its table at `table` when they are wanted, for
    `program` from the input `identity` with `settings`; `prefix` names the
    temporary files and `more` is added to every mark."""

    result: Path
    program: str
    identity: object
    settings: object
    prefix: str
    labels: Path | None = None
    table: Path | None = None
    pixel_size: tuple | None = None
    more: dict = field(default_factory=dict)

    @property
    def key(self):
        return self.settings.key(self.identity)


def check_labels(path, identity, shown=None, advice="name another file"):
    """The Mark of the label image at `path` (None when there is none), or a Refusal
    when it is not ours to replace: not ours at all, saved from napari, made from
    another input, or changed since it was written (labels are corrected by hand,
    and corrected ones are the user's). `shown` names it in messages."""
    shown = shown or path
    mark = Mark.of(check_replaceable(path, shown, advice))
    if mark is None:
        return None
    if saved_from_napari(mark):
        raise Refusal(f"{shown}: holds labels saved from napari, yours; move them away or {advice}")
    if not made_from(mark, identity):
        raise Refusal(
            f"{shown}: holds the labels of another input named {mark.source_name}; move them away or {advice}"
        )
    check_unedited(path, mark.fields, shown, advice)
    return mark


def write_outcome(outcome, image, to, stage=unstaged):
    """Writes an outcome's result, then its table and its label image when wanted
    (`to`, a Writing): the result's mark names the table by its digest, so that
    the table is ours from the moment it exists, and a run stopped in between
    leaves nothing a later run refuses. `stage(step, path)` gives a context
    manager around each step ("measure", "write")."""
    table = None
    if to.table is not None:
        with stage("measure", to.table):
            table = table_text(image, outcome, to.pixel_size)
    with stage("write", to.result):
        write(to.result, outcome, to, table)
    if table is not None:
        with stage("write", to.table):
            regions.write_table(to.table, table, to.prefix)
    if to.labels is not None:
        with stage("write", to.labels):
            write_label_image(to.labels, outcome, to, table)


def write(path, outcome, to, table=None):
    """Writes an outcome's result to `path` with its mark. `table` is the text of
    the table written with it, whose digest the mark then holds: a table is
    current while it is the one its current result names. Without one, a table of
    ours that is beside the result already stays named (current, when the result
    is made again as it was), so that a later run may replace it."""
    more = dict(to.more)
    if table is not None:
        more["table"] = regions.digest(table)
    else:
        more |= regions.carried_table(regions.result_mark_of(path), to.key)
    mark = result_mark(to.program, to.identity, to.settings, outcome.values(), **more)
    write_image(path, outcome.result, mark, to.prefix)


def write_label_image(path, outcome, to, table=None):
    """Writes a labelled outcome's label image to `path`, marked as the labels of the
    result of the same settings (the same key): uint16 or uint32, with the pixel
    size; its mark names the table written with it, as the result's does, so that
    a label image saved again in its place (from napari) may replace that table."""
    more = dict(to.more) if table is None else {**to.more, "table": regions.digest(table)}
    mark = output_mark(
        to.program,
        "labels",
        to.identity,
        to.settings.Q,
        key=to.key,
        **{"connected areas": outcome.areas},
        **more,
    )
    write_labels(path, outcome.labels, outcome.areas, to.pixel_size, mark, to.prefix)


def table_text(image, outcome, pixel_size=None):
    """The CSV text of a labelled outcome's table of areas, measured on `image`
    (see `regions`): sizes and centroids in the pixel size's unit when there is one."""
    sizes, unit = pixel_size or (None, None)
    columns = regions.table(image, outcome.labels, outcome.areas, sizes)
    return regions.csv_text(regions.with_unit(columns, unit))


def out_of_date_beside(result):
    """The label image and the table of ours beside the result at `result` that
    were made from an earlier result, which a run without --labels or --table
    left as they were."""
    mark = read_mark(result) or {}
    labels, table = labels_beside(result), table_beside(result)
    stale = []
    labels_mark = read_mark(labels) if labels.is_file() else None
    if (
        labels_mark is not None
        and labels_mark.get("kind") == "labels"
        and labels_mark.get("key") != mark.get("key")
    ):
        stale.append(labels)
    if mark.get("earlier table") is not None and regions.file_digest(table) == mark["earlier table"]:
        stale.append(table)
    return stale
