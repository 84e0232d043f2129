"""Segmenting a prepared layer, frame by frame: in this process when the run is
short, in a child process when it is not. segment() holds the interpreter lock
for its whole run, so a thread would freeze the viewer just the same; the child
gets the pixels through shared memory and gives the result back the same way.

One child is kept warm for as long as the viewer is open, so that a run in it
costs the segmentation rather than an interpreter's start and its imports."""

import atexit
import functools
import multiprocessing
import subprocess
import sys
import time
from multiprocessing import shared_memory

import numpy as np

from ..compute import outcome as outcomes
from ..compute.levels import choose
from . import features


def segment_frames(array, image_ndim, setting, out, labels=None, report=None):
    """Segments each image of the last `image_ndim` axes of `array` into `out`, and
    numbers its connected areas into `labels` (distinct across frames) when given;
    returns the number of connected areas of all frames."""
    total = 0
    lead = array.shape[: array.ndim - image_ndim]
    for done, index in enumerate(np.ndindex(*lead), start=1):
        outcome = outcomes.segment(array[index], setting=setting, labelled=labels is not None)
        out[index] = outcome.result
        if labels is not None:
            labels[index] = np.where(outcome.labels > 0, outcome.labels + total, 0)
        total += outcome.areas
        if report is not None:
            report(done)
    return total


@functools.cache
def seconds_per_frame():
    """What one more frame costs besides its pixels (the calls of segment() and of
    the labelling, which dwarf the pixels of a tiny frame): measured once in this
    process, on a series of frames of 16 x 16 noise, the median of three tries
    (a few dozen frames would miss what a long series costs).  About 20 ms."""
    frames = np.random.default_rng(0).integers(0, 256, (100, 16, 16), dtype=np.uint8)
    out, labels = np.empty_like(frames), np.zeros(frames.shape, np.int32)
    setting = choose(frames, 32.0)
    segment_frames(frames[:2], 2, setting, out[:2], labels[:2])  # imports, first calls
    tries = []
    for _ in range(3):
        start = time.perf_counter()
        segment_frames(frames, 2, setting, out, labels)
        tries.append((time.perf_counter() - start) / len(frames))
    return sorted(tries)[1]


def measured(prepared):
    """The values a prepared layer's areas are measured on."""
    return prepared.array if prepared.values is None else prepared.values


class InlineRun:
    """A short run, done before the constructor returns; `seconds` is its time.
    With labels, `features` is their table (see `features`), else None."""

    def __init__(self, prepared, setting, want_labels):
        start = time.perf_counter()
        array = prepared.array
        self.result = np.empty(array.shape, array.dtype)
        self.labels = np.zeros(array.shape, np.int32) if want_labels else None
        self.areas = segment_frames(array, prepared.image_ndim, setting, self.result, self.labels)
        self.features = None
        if want_labels:
            self.features = features.table(
                measured(prepared), self.labels, self.areas, prepared.image_ndim, prepared.pixel_size
            )
        self.seconds = time.perf_counter() - start


class Worker:
    """The warm child process: started on first need, ended by stop() (the viewer
    closing, or Cancel, since a child inside segment() is deaf to anything gentler).

    The child is a fresh interpreter running zelk_srm_tools.viewer.child, not a
    multiprocessing one: those import the script that started the viewer again,
    and forking a process that runs Qt is unsafe."""

    def __init__(self):
        self.process = None
        self.pipe = None

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def send(self, message):
        """Sends a run to the child, starting one when none is running."""
        if not self.alive():
            self.stop()
            self.start()
        self.pipe.send(message)

    def start(self):
        self.pipe, theirs = multiprocessing.Pipe()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "zelk_srm_tools.viewer.child", str(theirs.fileno())],
            pass_fds=[theirs.fileno()],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        theirs.close()
        atexit.register(self.stop)

    def stop(self):
        """Ends the child at once; once ended, does nothing."""
        atexit.unregister(self.stop)
        if self.alive():
            self.process.kill()
            try:
                self.process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        if self.pipe is not None:
            self.pipe.close()
            self.pipe = None


class ChildRun:
    """A long run in the worker's child. poll() says how far it is; take() gives
    the result once it is done; cancel() ends it, and the child with it. Either
    of the last two frees the shared memory. With labels, the child measures
    their table too (`features` once done): on the pixels it segments, or on the
    layer's own values, sent beside them, when those were converted."""

    def __init__(self, worker, prepared, setting, want_labels):
        array = prepared.array
        self.worker = worker
        self.shape, self.dtype = array.shape, array.dtype
        self.labelled, self.back = want_labels, None
        self.blocks = []
        self.done, self.areas, self.seconds, self.error = 0, None, None, None
        self.features = None
        try:
            self.view(self.block(array.nbytes), array.dtype)[...] = array
            self.block(array.nbytes)
            measure = None
            if want_labels:
                self.block(array.size * 4)
                values = measured(prepared)
                if values is not array:
                    self.view(self.block(values.nbytes), values.dtype)[...] = values
                measure = (values.dtype.str, prepared.pixel_size, values is not array)
            # The result in the layer's own type, mapped back in the child: for a large
            # layer of floats, the mapping would hold up the viewer for a second.
            self.back = None
            if prepared.dtype != array.dtype:
                self.back = (prepared.dtype.str, prepared.mapped)
                self.block(array.size * prepared.dtype.itemsize)
            worker.send(
                (
                    [b.name for b in self.blocks],
                    self.shape,
                    self.dtype.str,
                    prepared.image_ndim,
                    setting,
                    measure,
                    self.back,
                )
            )
        except BaseException:
            self.cancel()
            raise
        atexit.register(self.release)  # a viewer that closes mid-run leaves no shared memory

    def block(self, size):
        self.blocks.append(shared_memory.SharedMemory(create=True, size=max(size, 1)))
        return self.blocks[-1]

    def view(self, block, dtype):
        return np.ndarray(self.shape, dtype, buffer=block.buf)

    def poll(self):
        """Reads what the child said; True once it has finished (or failed)."""
        worker = self.worker
        try:
            while worker.pipe is not None and worker.pipe.poll():
                kind, *values = worker.pipe.recv()
                if kind == "frame":
                    self.done = values[0]
                elif kind == "done":
                    self.areas, self.seconds, self.features = values
                else:
                    self.error = values[0]
        except (EOFError, OSError):
            pass
        if self.areas is None and self.error is None and not worker.alive():
            status = worker.process.returncode if worker.process is not None else None
            self.error = f"the segmentation process ended without a result (exit status {status})"
        return self.areas is not None or self.error is not None

    def take(self):
        """(result in the layer's own type, labels or None) copied out of shared
        memory, which is then freed."""
        if self.back is None:
            result = self.view(self.blocks[1], self.dtype).copy()
        else:
            result = self.view(self.blocks[-1], np.dtype(self.back[0])).copy()
        labels = self.view(self.blocks[2], np.int32).copy() if self.labelled else None
        self.release()
        return result, labels

    def cancel(self):
        self.worker.stop()
        self.release()

    def release(self):
        atexit.unregister(self.release)
        for block in self.blocks:
            block.close()
            block.unlink()
        self.blocks = []
