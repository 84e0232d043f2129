"""Segmenting a prepared layer, frame by frame: in this process when the run is
short, in a child process when it is not. segment() holds the interpreter lock
for its whole run, so a thread would freeze the viewer just the same; the child
gets the pixels through shared memory and gives the result back the same way."""

import atexit
import functools
import multiprocessing
import sys
import time
from multiprocessing import shared_memory

import numpy as np

from .. import srm
from ..files import first_line

LIVE_SECONDS = 0.3  # longer runs go to a child process
# segment() with the area count, per pixel, at the slow end of what this machine
# measured (noisy 16-bit images; volumes): a run is expected to take at most this.
NS_PER_PIXEL = {2: 75, 3: 140}


def expected_seconds(prepared):
    return prepared.array.size * NS_PER_PIXEL[prepared.image_ndim] * 1e-9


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


@functools.cache
def context():
    """A context that never forks this process: fork is unsafe once Qt runs. The fork
    server starts clean and keeps what a child needs imported, so each starts fast."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    forkserver = multiprocessing.get_context("forkserver")
    forkserver.set_forkserver_preload([__name__, "skimage.measure", "scipy.ndimage"])
    return forkserver


class ChildRun:
    """A long run in a child process. poll() says how far it is; take() gives the
    result once it is done; cancel() ends it. Either of the last two frees its
    shared memory."""

    def __init__(self, prepared, setting, want_labels):
        self.start = time.perf_counter()
        array = prepared.array
        self.shape, self.dtype = array.shape, array.dtype
        self.frames = prepared.frames
        self.blocks = []
        try:
            source = self.block(array.nbytes)
            self.view(source, array.dtype)[...] = array
            self.block(array.nbytes)
            if want_labels:
                self.block(array.size * 4)
            receiving, sending = multiprocessing.Pipe(duplex=False)
            self.pipe = receiving
            self.process = context().Process(
                target=child, name="zelk-srm segmentation", daemon=True,
                args=([b.name for b in self.blocks], self.shape, self.dtype.str, prepared.image_ndim,
                      setting, sending))
            self.process.start()
            sending.close()
        except BaseException:
            self.free()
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
        if self.areas is None and self.error is None and not self.process.is_alive():
            self.error = f"the segmentation process ended without a result (exit code {self.process.exitcode})"
        return self.areas is not None or self.error is not None

    def take(self):
        """(result, labels or None) copied out of shared memory, which is then freed."""
        result = self.view(self.blocks[1], self.dtype).copy()
        labels = self.view(self.blocks[2], np.int32).copy() if len(self.blocks) > 2 else None
        self.seconds = time.perf_counter() - self.start
        self.process.join(timeout=5)
        self.free()
        return result, labels

    def cancel(self):
        """Ends the child at once (it may be inside segment(), deaf to anything gentler)."""
        if self.pipe is None:  # taken or cancelled already
            return
        if self.process.is_alive():
            self.process.kill()
        self.process.join(timeout=1)
        self.free()

    def free(self):
        atexit.unregister(self.cancel)
        if getattr(self, "pipe", None) is not None:
            self.pipe.close()
            self.pipe = None
        for block in self.blocks:
            block.close()
            block.unlink()
        self.blocks = []


def child(names, shape, dtype, image_ndim, setting, pipe):
    """The child process: segments the shared pixels into the shared result."""
    die_with_parent()
    blocks = [attach(name) for name in names]
    try:
        def view(block, kind):
            return np.ndarray(shape, kind, buffer=block.buf)

        source, out = view(blocks[0], dtype), view(blocks[1], dtype)
        labels = view(blocks[2], np.int32) if len(blocks) > 2 else None
        areas = segment_frames(source, image_ndim, setting, out, labels,
                               report=lambda done: pipe.send(("frame", done)))
        del source, out, labels
        pipe.send(("done", areas))
    except MemoryError:
        pipe.send(("error", "not enough memory to segment it"))
    except Exception as error:
        pipe.send(("error", f"{type(error).__name__}: {first_line(error)}"))
    finally:
        for block in blocks:
            block.close()


def attach(name):
    """A shared memory block made by the parent, which alone frees it."""
    if sys.version_info >= (3, 13):
        return shared_memory.SharedMemory(name=name, track=False)
    from multiprocessing import resource_tracker

    block = shared_memory.SharedMemory(name=name)
    resource_tracker.unregister(block._name, "shared_memory")
    return block


def die_with_parent():
    """Asks Linux to end this process when its parent ends, so that no segmentation
    outlives a viewer that was killed."""
    if not sys.platform.startswith("linux"):
        return
    import ctypes
    import signal

    PR_SET_PDEATHSIG = 1
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass
