"""The warm child process of long runs: python -m zelk_srm_tools.viewer.child FD.

On the connection whose file descriptor it is given, it receives runs, one at a
time, as (shared memory names, shape, dtype, image axes, setting, measure, back);
it segments the shared pixels into the shared result (and labels), and says
("frame", frames done), then ("done", connected areas, seconds of segmenting
and measuring, the labels' table or None) or ("error", reason). `measure` is None without
labels, else (dtype of the values measured, pixel size, whether they are sent):
the values are those of a fourth block when sent, else the pixels segmented.
`back` is None when the result is in the layer's own type, else (that type,
the range mapped onto 0..65535 or None): the result is put back in it into the
last block (`data.back`). It ends when the viewer closes the connection."""

import sys
import time
from multiprocessing import resource_tracker, shared_memory
from multiprocessing.connection import Connection

import numpy as np

from ..compute.levels import choose
from ..io import first_line
from . import data, features
from .runs import segment_frames

REPORT_SECONDS = 0.05


def main(fd):
    die_with_parent()
    warm_up()
    pipe = Connection(fd)
    while True:
        try:
            request = pipe.recv()
        except (EOFError, OSError):
            return
        if request[0] == "sweep":  # a sweep over Q (see `sweeping`); else a segmentation
            from .sweeping import child_sweep

            pipe.send(child_sweep(request, Reporter(pipe), attach))
        else:
            pipe.send(run(request, report=Reporter(pipe)))


class Reporter:
    """Says how many frames are done, at most every REPORT_SECONDS: a message per
    frame would cost a long series of tiny frames more than its segmenting."""

    def __init__(self, pipe):
        self.pipe, self.last = pipe, 0.0

    def __call__(self, done):
        now = time.monotonic()
        if now - self.last >= REPORT_SECONDS:
            self.pipe.send(("frame", done))
            self.last = now


def warm_up():
    """Imports what a run uses (the labelling's scikit-image and SciPy take about a
    second) before the first run, whose time is taken as the segmenting's."""
    frames = np.zeros((1, 2, 2), np.uint8)
    labels = np.zeros(frames.shape, np.int32)
    areas = segment_frames(frames, 2, choose(frames, 32.0), np.empty_like(frames), labels)
    features.table(frames, labels, areas, 2)


def run(request, report):
    names, shape, dtype, image_ndim, setting, measure, back = request
    blocks = [attach(name) for name in names]
    views = []
    try:
        kinds = [dtype, dtype]
        if measure:
            kinds += [np.int32] + ([measure[0]] if measure[2] else [])
        if back:
            kinds.append(back[0])
        views += [np.ndarray(shape, kind, buffer=block.buf) for block, kind in zip(blocks, kinds)]
        start = time.perf_counter()
        labels = views[2] if measure else None
        areas = segment_frames(views[0], image_ndim, setting, views[1], labels, report=report)
        table = None
        if measure:
            table = features.table(
                views[3] if measure[2] else views[0], labels, areas, image_ndim, measure[1]
            )
        if back:
            views[-1][...] = data.back(views[1], np.dtype(back[0]), back[1])
        return ("done", areas, time.perf_counter() - start, table)
    except MemoryError:
        return ("error", "not enough memory to segment it")
    except Exception as error:
        return ("error", f"{type(error).__name__}: {first_line(error)}")
    finally:
        views.clear()  # a block is closed only once no array uses its memory
        for block in blocks:
            block.close()


def attach(name):
    """A shared memory block of the parent's, which alone frees it. Python before
    3.13 has every attached block watched by a resource tracker of this process,
    which would free it when this process ends: so it is kept from knowing."""
    if sys.version_info >= (3, 13):
        return shared_memory.SharedMemory(name=name, track=False)
    register = resource_tracker.register
    resource_tracker.register = lambda block_name, kind: None
    try:
        return shared_memory.SharedMemory(name=name)
    finally:
        resource_tracker.register = register


def die_with_parent():
    """Asks Linux to end this process when the viewer ends, so that no
    segmentation outlives a viewer that was killed."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes
    import os
    import signal

    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        return
    if os.getppid() == 1:  # the viewer ended before the request was made
        os._exit(1)


if __name__ == "__main__":
    main(int(sys.argv[1]))
