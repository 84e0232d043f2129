"""From pixels and settings to an outcome: the steps "choose the class, segment,
count (or number) the connected areas" that both commands and the plugin take,
in one place."""

import contextlib
import time
from dataclasses import dataclass, replace

import numpy as np

from . import areas as areas_of
from .levels import Setting, choose, outcome_values


def unstaged(*step):
    """No report of the steps ("segment", "count"; "measure" and "write" with their
    file); a caller's `stage` may say how long each takes."""
    return contextlib.nullcontext()


@dataclass(frozen=True)
class Outcome:
    """One segmentation: how the module was set, its result, the connected areas of
    equal value (numbered in `labels` when they were asked for) and the seconds it took."""

    setting: Setting
    result: np.ndarray
    areas: int
    seconds: float
    labels: np.ndarray | None = None

    def values(self):
        """The outcome as the summary and a result's mark hold it."""
        return outcome_values(self.setting, self.result, self.areas, self.seconds)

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
        The levels rule (see :mod:`zelk_srm_tools.compute.levels`).
    setting : Setting, optional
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
        setting = choose(image, Q, levels)
    with stage("segment"):
        result = areas_of.segment(image, setting)
    with stage("count"):
        labels, areas = areas_of.label_areas(result) if labelled else (None, areas_of.count_areas(result))
    return Outcome(setting, result, areas, time.perf_counter() - start, labels)
