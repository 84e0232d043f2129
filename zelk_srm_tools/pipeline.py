"""From pixels and settings to an outcome, and from an outcome to its files: the
steps "choose the class, segment, count, mark, write" that both commands and the
plugin take, in one place; and the label image and the table of an outcome."""

import contextlib
import time
from dataclasses import dataclass, replace

import numpy as np

from . import regions, srm
from .io import write_image
from .io.writers import write_labels
from .provenance import output_mark, result_mark


def unstaged(step):
    """No report of the steps ("segment", "count"); a caller's `stage` may say how long each takes."""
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


def write(path, outcome, program, identity, settings, prefix, table=None, **more):
    """Writes an outcome's result to `path` with its mark (`more` added to it);
    `prefix` names the temporary file. `table` is the text of the table written
    with it, whose digest the mark then holds: a table is current while it is the
    one its current result names. Without one, a table of ours that is beside the
    result already stays named, so that a later run may replace it."""
    if table is not None:
        more["table"] = regions.digest(table)
    elif (kept := regions.kept_table(path)) is not None:
        more["earlier table"] = kept
    write_image(
        path, outcome.result, result_mark(program, identity, settings, outcome.values(), **more), prefix
    )


def write_label_image(path, outcome, program, identity, settings, prefix, pixel_size=None, **more):
    """Writes a labelled outcome's label image to `path`, marked as the labels of the
    result of `settings` (the same key): uint16 or uint32, with the pixel size."""
    mark = output_mark(
        program,
        "labels",
        identity,
        settings.Q,
        key=settings.key(identity),
        **{"connected areas": outcome.areas},
        **more,
    )
    write_labels(path, outcome.labels, outcome.areas, pixel_size, mark, prefix)


def table_text(image, outcome, pixel_size=None):
    """The CSV text of a labelled outcome's table of areas, measured on `image`
    (see `regions`): sizes and centroids in the pixel size's unit when there is one."""
    sizes, unit = pixel_size or (None, None)
    columns = regions.table(image, outcome.labels, outcome.areas, sizes)
    return regions.csv_text(regions.with_unit(columns, unit))
