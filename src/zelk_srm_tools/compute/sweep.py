"""`sweep`: one image segmented at many Q, the results at neighbouring Q compared,
and where the segmentation stays the same.

SRM's results are not nested across Q (a larger Q does not always split the
regions of a smaller one), so a sweep runs SRM once per Q: no hierarchy is cut.
The module holds the interpreter lock for a whole run, so the Q values run in
processes, one per core. The merging is most of a run and the pair sort a fifth,
so sharing the sort across Q would save less than running on more cores.

The partitions compared are those `label` gives (connected areas of equal
mean), in the order of Q, two at a time: the labels of at most a window of Q
values are held at once, never those of the whole sweep.
"""

from __future__ import annotations

import contextlib
import math
import multiprocessing
import os
import reprlib
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, replace
from typing import Any

import numpy as np
import numpy.typing as npt

from .._shared.arrays import in_memory
from .._shared.rules import MAX_PIXELS, Levels, checked_levels, checked_sweep_qs, shape_text
from . import areas
from .agreement import agreement, on_boundary, stable_ranges, stable_rows, suggest, widest_range
from .functions import _as_unsigned
from .levels import Setting, choose

__all__ = ["DEFAULT_QS", "Sweep", "agreement", "run", "stable_ranges", "stable_rows", "suggest", "sweep"]

DEFAULT_QS = tuple(2.0**k for k in range(17))  # 1, 2, 4, ..., 65536
# What one run in a process costs besides the image: the engine (about 30 bytes a
# pixel), the labels in 64 and then 32 bits, the segmented image. Workers are
# limited so that all of them fit in the memory available.
BYTES_PER_PIXEL = 48
REPORT_AFTER = 3.0  # seconds: a sweep shorter than this says nothing while it runs

Report = Callable[[int, int], None]  # (Q values done, Q values in all)
# What a runner gives for each Q, in order: the connected areas, where the boundaries
# are, and (from the second Q on) how to get the comparison with the Q before.
Step = tuple[int, np.ndarray, "Callable[[], tuple[float, float]] | None"]
Runner = Callable[[np.ndarray, Sequence[Setting]], Iterator[Step]]


@dataclass(frozen=True)
class Sweep:
    """What a sweep found: a table with one row per Q, the suggested Q and how often
    each pixel lies on a region boundary.

    Attributes
    ----------
    table : dict of str to ndarray
        ``q`` (ascending), ``areas`` (connected areas at that Q, as
        ``label(image, q).max()``), ``ari_next`` and ``vi_next`` (adjusted Rand
        index and variation of information, natural logarithm, between the
        results at this Q and the next; NaN on the last row) and ``stable``.
    suggested : float
        The middle Q of the widest stable range, or the Q whose result agrees
        best with the next one's when no range is stable.
    boundary_frequency : ndarray of float32
        The image's shape: for each pixel the fraction of the swept Q at which
        it lies on a region boundary (a 4-neighbour in 2-D, 6-neighbour in 3-D,
        has another label).
    """

    table: dict[str, np.ndarray]
    suggested: float
    boundary_frequency: np.ndarray

    @property
    def ranges(self) -> list[tuple[float, float]]:
        """The stable ranges as (smallest Q, largest Q), in the order of Q."""
        q = self.table["q"]
        return [(float(q[first]), float(q[last])) for first, last in stable_ranges(self.table["stable"])]

    @property
    def widest(self) -> tuple[float, float] | None:
        """The stable range whose middle is suggested, or None when there is none."""
        q = self.table["q"]
        rows = widest_range(q, self.table["stable"])
        return None if rows is None else (float(q[rows[0]]), float(q[rows[1]]))


def sweep(
    image: npt.ArrayLike,
    qs: Iterable[float] | None = None,
    *,
    levels: Levels = "auto",
    client: Any = None,
    workers: int | None = None,
) -> Sweep:
    """Segment an image or volume at many Q and show where the result is stable.

    Parameters
    ----------
    image : ndarray
        One 2-D image or 3-D volume, as for `segment` (a Dask array is
        computed first). A stack of them is refused: sweep one at a time,
        ``sweep(stack[0])``. A 3-D array is a volume: one frame of a time
        series of 2-D images is ``sweep(series[t])``.
    qs : iterable of float, optional
        The Q values, positive and finite; taken in ascending order, each
        once, two at least. By default the powers of 2 from 1 to 65536.
    levels : {"auto", "type"} or int, optional
        As for `segment`: one setting, from the image's extremes, for every Q.
    client : distributed.Client, optional
        A Dask client to run the Q values on, one task each. Without one they
        run in processes on this machine's cores.
    workers : int, optional
        Without `client`: the most processes to run at once. By default the
        cores this process may use, fewer when the memory available would not
        hold that many runs (about 48 bytes a pixel each) or when there are
        fewer Q values.

    Returns
    -------
    Sweep
        ``table`` (a dict of NumPy columns, as `measure` gives), ``suggested``,
        ``boundary_frequency`` and ``ranges``.

    Raises
    ------
    ValueError
        For an image that is not one 2-D or 3-D image of unsigned integers, or
        holds no pixels; for `qs` that are empty, a single value, or hold a Q
        that is not a positive finite number; for bad `levels` or `workers`.
    TypeError
        For input that is not an array of numbers.

    Notes
    -----
    The results at neighbouring Q are compared as partitions of the pixels,
    exactly, from their contingency table: the adjusted Rand index (1 for
    the same partition, about 0 for unrelated ones) and the variation of
    information (0 for the same partition). Two partitions that are both one
    region, or both every pixel on its own, are the same: ARI 1.

    A Q is *stable* when its result agrees with the next one's at an ARI of at
    least 0.9, or the previous Q's result agrees so with its own; a *stable
    range* is a run of consecutive stable Q. ``suggested`` is the middle Q, on
    the log scale, of the widest range (the ratio of its largest Q to its
    smallest; of two equally wide, the one of smaller Q; of two middles, the
    smaller). An image that gives one region at every Q is one stable range:
    its middle Q is suggested, and ``areas`` says 1 throughout.

    The processes are forked from this one when it runs one thread (a script,
    the commands), and otherwise (a notebook, napari, a Dask client in this
    process) started as fresh interpreters, which costs about half a second
    and, in a script, needs the ``if __name__ == "__main__":`` guard of
    :mod:`multiprocessing`. A sweep longer than a few seconds reports its
    progress on stderr. Ctrl-C stops the processes and raises
    KeyboardInterrupt.

    Examples
    --------
    >>> import numpy as np
    >>> from zelk_srm_tools import sweep
    >>> rng = np.random.default_rng(0)
    >>> image = np.full((64, 64), 60.0)
    >>> image[16:48, 16:48] = 180
    >>> image = np.clip(image + rng.normal(0, 20, image.shape), 0, 255).astype(np.uint8)
    >>> found = sweep(image, [1, 4, 16, 64, 256], workers=1)
    >>> found.table["areas"]
    array([  2,   2,   4, 310, 933])
    >>> found.table["ari_next"].round(3)
    array([1.   , 0.994, 0.659, 0.024,   nan])
    >>> found.ranges, found.suggested
    ([(1.0, 16.0)], 4.0)
    """
    return run(image, qs, levels, client=client, workers=workers, report=_stderr_report())


def run(
    image: Any,
    qs: Iterable[float] | None = None,
    levels: Levels = "auto",
    *,
    client: Any = None,
    workers: int | None = None,
    report: Report | None = None,
) -> Sweep:
    """`sweep` for the programs, which say how far it is themselves: `report(done,
    total)` after each Q, or nothing."""
    image, qs, levels, runner = _checked(image, qs, levels, client, workers)
    base = setting_of(image, levels)
    settings = [replace(base, Q=q, module_Q=q * base.scale) for q in qs]
    return _swept(image, settings, runner, report)


def setting_of(image: np.ndarray, levels: Levels) -> Setting:
    """The one setting of a sweep, at Q = 1: the levels rule reads the extremes once,
    and each Q's module Q is its multiple by the setting's scale."""
    return choose(image, 1.0, levels)


def _checked(
    image: Any, qs: Any, levels: Any, client: Any, workers: Any
) -> tuple[np.ndarray, list[float], Levels, Runner]:
    """The arguments checked, and the runner of the Q values that they ask for."""
    (image,) = in_memory(image)
    image = _as_unsigned(image)
    if image.ndim > 3:
        raise ValueError(
            f"image is {image.ndim}-D, a stack of {shape_text(image.shape[:-2])} frames: sweep one "
            "image or volume at a time, e.g. sweep(image[0])"
        )
    if image.ndim < 2:
        raise ValueError(f"image must be 2-D or 3-D, not {image.ndim}-D")
    if image.size == 0:
        raise ValueError(f"image holds no pixels (its shape is {image.shape})")
    if image.size > MAX_PIXELS:
        raise ValueError(f"image has {image.size:,} pixels; zelk_srm takes at most {MAX_PIXELS:,}")
    qs = checked_sweep_qs(DEFAULT_QS if qs is None else qs)
    levels = checked_levels(levels)
    if client is not None:
        if workers is not None:
            raise ValueError("workers is for the processes of this machine: a client has its own workers")
            return image, qs, levels, lambda image, settings: _on_dask(client, image, settings)
    count = _checked_workers(workers, image.size, len(qs))
    if count == 1:
        return image, qs, levels, _here
    return image, qs, levels, lambda image, settings: _in_processes(image, settings, count)


def _checked_workers(workers: Any, pixels: int, tasks: int) -> int:
    if workers is not None:
        whole = isinstance(workers, (int, np.integer)) and not isinstance(workers, bool)
        if not whole or workers < 1:
            raise ValueError(f"workers must be a whole number of at least 1, not {reprlib.repr(workers)}")
        return min(int(workers), tasks)
    fits = _available_memory() // (BYTES_PER_PIXEL * pixels)
    return max(1, min(_cores(), tasks, fits))


def _cores() -> int:
    """The cores this process may run on (those taskset or a container allow)."""
    with contextlib.suppress(AttributeError, OSError):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _available_memory() -> int:
    """The memory that processes may still take, as Linux estimates it; a lot when unknown."""
    with contextlib.suppress(OSError, ValueError, StopIteration):
        with open("/proc/meminfo") as info:
            return int(next(line for line in info if line.startswith("MemAvailable:")).split()[1]) * 1024
    return 1 << 62


# ---------------------------------------------------------------- the sweep's arithmetic


def _swept(
    image: np.ndarray, settings: Sequence[Setting], run: Runner, report: Report | None = None
) -> Sweep:
    """The sweep of `image` at `settings` (ascending Q), from what `run` gives for
    each Q in that order; `report(done, total)` after each Q."""
    total = len(settings)
    # A running count of boundaries: 1 or 2 bytes a pixel, not a mask per Q.
    counts = np.zeros(image.shape, np.uint8 if total < 256 else np.uint16 if total < 65536 else np.uint32)
    found, pairs = [], []
    for done, (count, edge, pair) in enumerate(run(image, settings), start=1):
        np.add(counts, edge, out=counts, casting="unsafe")
        del edge
        found.append(count)
        if pair is not None:
            pairs.append(pair)
        if report is not None:
            report(done, total)
    compared = [pair() for pair in pairs]
    table = {
        "q": np.array([s.Q for s in settings], np.float64),
        "areas": np.array(found, np.int64),
        "ari_next": np.array([ari for ari, _ in compared] + [math.nan], np.float64),
        "vi_next": np.array([vi for _, vi in compared] + [math.nan], np.float64),
    }
    table["stable"] = stable_rows(table["ari_next"])
    frequency = np.divide(counts, np.float32(total), dtype=np.float32)
    del counts
    return Sweep(table, suggest(table["q"], table["ari_next"], table["stable"]), frequency)


# ---------------------------------------------------------------- running the Q values


def labelled(image: np.ndarray, setting: Setting) -> tuple[np.ndarray, int]:
    """The labels of `image` at `setting`, exactly as `label` numbers them, and their count."""
    labels, count = areas.label_areas(areas.segment(image, setting))
    return labels.astype(np.uint32, copy=False), count


_IMAGE: np.ndarray | None = None  # a worker process's image, forked or sent once


def _worker_start(image: np.ndarray | None) -> None:
    """A worker's first step: Ctrl-C is the parent's to handle (it ends the workers),
    and SIGTERM ends a worker at once; the signals the parent blocked while it
    started the worker are let through again."""
    global _IMAGE
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    if image is not None:
        _IMAGE = image


def _worker_run(setting: Setting) -> tuple[np.ndarray, int]:
    assert _IMAGE is not None
    return labelled(_IMAGE, setting)


def _here(image: np.ndarray, settings: Sequence[Setting]) -> Iterator[Step]:
    """Each Q in this process, one after another."""
    previous = None
    for setting in settings:
        labels, count = labelled(image, setting)
        pair = None if previous is None else _known(agreement(previous, labels))
        yield count, on_boundary(labels), pair
        previous = labels


def _known(value: tuple[float, float]) -> Callable[[], tuple[float, float]]:
    return lambda: value


def _in_processes(image: np.ndarray, settings: Sequence[Setting], workers: int) -> Iterator[Step]:
    """Each Q in one of `workers` processes, and the comparison of each result with
    the one before in one too, so that this process only gathers. At most twice as
    many Q values are given out as there are workers, so that a slow Q holds up
    the labels of few others in memory."""
    global _IMAGE
    forked = "fork" in multiprocessing.get_all_start_methods() and threading.active_count() == 1
    context = multiprocessing.get_context("fork" if forked else "spawn")
    if forked:  # the labelling's imports (SciPy's, half a second) once here, not in every worker
        labelled(image[(slice(0, 1),) * image.ndim], replace(settings[0], Q=1.0, module_Q=1.0))
    # Signals are blocked while the workers start, so that none of them meets a Ctrl-C
    # before it ignores it; the parent's arrive once they are started.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        with warnings.catch_warnings():
            # Python 3.12 warns of any fork while native threads run; here they are
            # the BLAS library's idle pool (with fork handlers of its own), and the
            # workers only segment, label and count.
            warnings.filterwarnings(
                "ignore", message=r".*use of fork\(\) may lead to deadlocks", category=DeprecationWarning
            )
            if forked:
                _IMAGE = image  # inherited by the forked workers, not copied
            pool = context.Pool(workers, _worker_start, (None if forked else image,))
    finally:
        _IMAGE = None
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)
    try:
        ahead = iter(settings)
        pending = [pool.apply_async(_worker_run, (setting,)) for _, setting in zip(range(2 * workers), ahead)]
        compared: list[Any] = []
        previous = None
        while pending:
            labels, count = _waited(pending.pop(0))
            setting = next(ahead, None)
            if setting is not None:
                pending.append(pool.apply_async(_worker_run, (setting,)))
            pair = None
            if previous is not None:
                compared.append(pool.apply_async(agreement, (previous, labels)))
                pair = compared[-1].get
            yield count, on_boundary(labels), pair
            previous = labels
        del previous
        for each in compared:  # all in before the workers go
            _waited(each)
        pool.close()
    finally:
        pool.terminate()  # also on Ctrl-C or an error: no worker outlives the sweep
        pool.join()


def _waited(pending: Any) -> Any:
    """A pending result, waited for in short steps: a Ctrl-C meanwhile is taken at once."""
    while not pending.ready():
        pending.wait(0.1)
    return pending.get()


def _on_dask(client: Any, image: np.ndarray, settings: Sequence[Setting]) -> Iterator[Step]:
    """Each Q, and each comparison, as a task of a Dask client's cluster: the image
    is sent once, and the labels stay on the cluster, which lets each go once its
    boundaries and its two comparisons are made; only the boundaries, packed to a
    bit a pixel, and the numbers come back."""
    scattered = client.scatter(image, broadcast=True)
    labels = [client.submit(labelled, scattered, setting, pure=False) for setting in settings]
    edges = [client.submit(_packed_boundaries, each, pure=False) for each in labels]
    pairs = [client.submit(_agreement_of, a, b, pure=False) for a, b in zip(labels, labels[1:])]
    del labels
    try:
        for k, edge in enumerate(edges):
            count, packed = edge.result()
            edges[k] = None
            pair = None if k == 0 else pairs[k - 1].result
            yield count, np.unpackbits(packed, count=image.size).reshape(image.shape).view(bool), pair
        for pair in pairs:
            pair.result()
    finally:
        client.cancel([future for future in [*edges, *pairs] if future is not None])


def _packed_boundaries(found: tuple[np.ndarray, int]) -> tuple[int, np.ndarray]:
    labels, count = found
    return count, np.packbits(on_boundary(labels))


def _agreement_of(a: tuple[np.ndarray, int], b: tuple[np.ndarray, int]) -> tuple[float, float]:
    return agreement(a[0], b[0])


def _stderr_report() -> Report:
    """A progress line on stderr for a sweep that runs longer than REPORT_AFTER seconds,
    at most once a second, ended with a newline."""
    start = time.monotonic()
    last = [0.0]

    def report(done: int, total: int) -> None:
        now = time.monotonic()
        if now - start < REPORT_AFTER or (now - last[0] < 1.0 and done < total):
            return
        last[0] = now
        end = "\n" if done == total else ""
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.write(f"\rsweep: {done} of {total} Q values done{end}")
            sys.stderr.flush()

    return report
