"""Segmenting a prepared layer, frame by frame: in this process when the run is
short, in a child process when it is not. segment() holds the interpreter lock
for its whole run, so a thread would freeze the viewer just the same; the child
gets the pixels through shared memory and gives the result back the same way."""

import atexit
import multiprocessing
import subprocess
import sys
import time
from multiprocessing import shared_memory

import numpy as np

from .. import srm

LIVE_SECONDS = 0.3  # longer runs go to a child process
# A run's time with its area count or labels on this machine, before a layer has
# been run once: for uniform noise, the slowest input measured, per pixel by the
# image's axes and pixel size, and per frame (small frames of a long series).
NS_PER_PIXEL = {(2, 1): 110, (2, 2): 120, (2, 4): 180, (3, 1): 170, (3, 2): 200, (3, 4): 240}
SECONDS_PER_FRAME = 20e-6


def expected_seconds(prepared, seconds_per_pixel=None):
    """A run's expected time: from `seconds_per_pixel` measured on an earlier run
    of the layer when there is one, else from the table above."""
    array = prepared.array
    if seconds_per_pixel is None:
        seconds_per_pixel = NS_PER_PIXEL[(prepared.image_ndim, array.itemsize)] * 1e-9
    return array.size * seconds_per_pixel + prepared.frames * SECONDS_PER_FRAME


def segment_frames(array, image_ndim, setting, out, labels=None, report=None):
    """Segments each image of the last `image_ndim` axes of `array` into `out`, and
    numbers its connected areas into `labels` (distinct across frames) when given;
    returns the number of connected areas of all frames."""
    total = 0
    lead = array.shape[: array.ndim - image_ndim]
    for done, index in enumerate(np.ndindex(*lead), start=1):
        result = srm.segment(array[index], setting)
        out[index] = result
        if labels is None:
            total += srm.count_areas(result)
        else:
            numbers, count = srm.label_areas(result)
            labels[index] = np.where(numbers > 0, numbers + total, 0)
            total += count
        if report is not None:
            report(done)
    return total


class InlineRun:
    """A short run, done before the constructor returns."""

    def __init__(self, prepared, setting, want_labels):
        start = time.perf_counter()
        array = prepared.array
        self.result = np.empty(array.shape, array.dtype)
        self.labels = np.zeros(array.shape, np.int32) if want_labels else None
        self.areas = segment_frames(array, prepared.image_ndim, setting, self.result, self.labels)
        self.seconds = time.perf_counter() - start


class ChildRun:
    """A long run in a child process. poll() says how far it is; take() gives the
    result once it is done; cancel() ends it. Either of the last two frees its
    shared memory.

    The child is a fresh interpreter running zelk_srm_tools.viewer.child, not a
    multiprocessing one: those import the script that started the viewer again,
    and forking a process that runs Qt is unsafe."""

    def __init__(self, prepared, setting, want_labels):
        self.start = time.perf_counter()
        array = prepared.array
        self.shape, self.dtype = array.shape, array.dtype
        self.blocks, self.pipe, self.process = [], None, None
        try:
            self.view(self.block(array.nbytes), array.dtype)[...] = array
            self.block(array.nbytes)
            if want_labels:
                self.block(array.size * 4)
            self.pipe, theirs = multiprocessing.Pipe()
            self.process = subprocess.Popen(
                [sys.executable, "-m", "zelk_srm_tools.viewer.child", str(theirs.fileno())],
                pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            theirs.close()
            self.pipe.send(([b.name for b in self.blocks], self.shape, self.dtype.str,
                            prepared.image_ndim, setting))
        except BaseException:
            self.cancel()
            raise
        atexit.register(self.cancel)  # a viewer that closes mid-run leaves no child, no shared memory
        self.done = 0
        self.areas = None
        self.error = None

    def block(self, size):
        self.blocks.append(shared_memory.SharedMemory(create=True, size=max(size, 1)))
        return self.blocks[-1]

    def view(self, block, dtype):
        return np.ndarray(self.shape, dtype, buffer=block.buf)

    def poll(self):
        """Reads what the child said; True once it has finished (or failed)."""
        try:
            while self.pipe.poll():
                kind, value = self.pipe.recv()
                if kind == "frame":
                    self.done = value
                elif kind == "done":
                    self.areas = value
                else:
                    self.error = value
        except (EOFError, OSError):
            pass
        if self.areas is None and self.error is None and self.process.poll() is not None:
            self.error = f"the segmentation process ended without a result (exit status {self.process.returncode})"
        return self.areas is not None or self.error is not None

    def take(self):
        """(result, labels or None) copied out of shared memory, which is then freed."""
        result = self.view(self.blocks[1], self.dtype).copy()
        labels = self.view(self.blocks[2], np.int32).copy() if len(self.blocks) > 2 else None
        self.seconds = time.perf_counter() - self.start
        self.cancel()
        return result, labels

    def cancel(self):
        """Ends the child at once (it may be inside segment(), deaf to anything
        gentler) and frees the shared memory; once done, does nothing."""
        atexit.unregister(self.cancel)
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            try:
                self.process.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        if self.pipe is not None:
            self.pipe.close()
            self.pipe = None
        for block in self.blocks:
            block.close()
            block.unlink()
        self.blocks = []
