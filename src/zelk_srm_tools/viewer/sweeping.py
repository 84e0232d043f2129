"""A sweep over Q for the dock widget, without Qt: the layer's image goes to a warm
child process of its own (the segmentations' child stays free for them), which
runs `compute.sweep` on this machine's cores and says how far it is; the table
comes back through the pipe and the boundary share through shared memory."""

import atexit
import time
from multiprocessing import shared_memory

import numpy as np

from ..compute import sweep as sweeping
from ..io import Refusal, first_line
from . import data, runs
from .placement import base

BOUNDARY_SHARE = "boundary share"  # what the layer of how often a pixel is on a boundary is named for


def share_name(source_name):
    return f"{source_name} SRM {BOUNDARY_SHARE}"


class SweepRun:
    """One sweep in the child: poll() says how far it is, take() gives the outcome
    (table, suggested Q, boundary share) once done, cancel() ends it and the child
    with it. Either of the last two frees the shared memory."""

    def __init__(self, worker, layer, prepared, levels):
        array = prepared.array
        if prepared.frames != 1:
            raise Refusal(
                f"{layer.name} holds {prepared.frames} images: a sweep takes one; add one as a layer "
                "of its own (e.g. viewer.add_image(layer.data[t]) for time point t)"
            )
        self.layer, self.source, self.digest = base(layer), layer.data, data.digest(layer)
        self.prepared = prepared
        self.shape, self.worker = array.shape, worker
        self.done, self.total = 0, len(sweeping.DEFAULT_QS)
        self.outcome, self.error, self.seconds = None, None, None
        self.blocks = []
        try:
            np.ndarray(array.shape, array.dtype, buffer=self.block(array.nbytes).buf)[...] = array
            self.block(array.size * 4)  # the boundary share, in float32
            names = [block.name for block in self.blocks]
            worker.send(("sweep", names, array.shape, array.dtype.str, levels))
        except BaseException:
            self.cancel()
            raise
        atexit.register(self.release)  # a viewer that closes mid-sweep leaves no shared memory

    def block(self, size):
        self.blocks.append(shared_memory.SharedMemory(create=True, size=max(size, 1)))
        return self.blocks[-1]

    def release(self):
        atexit.unregister(self.release)
        for block in self.blocks:
            block.close()
            block.unlink()
        self.blocks = []

    def poll(self):
        """Reads what the child said; True once it has finished (or failed)."""
        worker = self.worker
        try:
            while worker.pipe is not None and worker.pipe.poll():
                kind, *values = worker.pipe.recv()
                if kind == "frame":
                    self.done = values[0]
                elif kind == "swept":
                    self.outcome, self.seconds = values
                else:
                    self.error = values[0]
        except (EOFError, OSError):
            pass
        if self.outcome is None and self.error is None and not worker.alive():
            self.error = "the sweep's process ended without a result"
        return self.outcome is not None or self.error is not None

    def take(self):
        """A `compute.sweep.Sweep`, its boundary share copied out of shared memory."""
        table, suggested = self.outcome
        share = np.ndarray(self.shape, np.float32, buffer=self.blocks[1].buf).copy()
        self.release()
        return sweeping.Sweep(table, suggested, share)

    def cancel(self):
        self.worker.stop()
        self.release()


def unchanged(layers, layer, source, digest):
    """Whether `layer` is still in `layers` and holds the pixels it held (`source`,
    whose checksum was `digest`): a sweep of other pixels says nothing of these."""
    return layer in layers and layer.data is source and data.digest(layer) == digest


class Sweeper:
    """The widget's sweeps: one at a time, in a warm child of their own."""

    def __init__(self):
        self.worker = runs.Worker()
        self.job = None

    def start(self, layer, image_ndim, options):
        if layer is None:
            raise Refusal("no image layer to sweep: open an image first")
        if self.job is not None:
            return self.progress()
        prepared = data.prepare(layer, image_ndim, options.luminance, options.map_values)
        levels = "auto" if options.levels_from_values else "type"
        self.job = SweepRun(self.worker, layer, prepared, levels)
        self.job.Q = options.Q  # the Q set when it began: a suggestion never replaces one set since
        self.started = time.perf_counter()
        return self.progress()

    def progress(self):
        job = self.job
        return f"sweeping {job.layer.name} at {job.total} Q values in the background: {job.done} done"

    def poll(self, layers):
        """None while the sweep runs; then (layer, Sweep, job) once done, or a Refusal;
        a sweep whose layer left `layers` or was changed meanwhile is dropped."""
        job = self.job
        if not job.poll():
            return None
        self.job = None
        if job.error is not None:
            job.release()
            raise Refusal(f"{job.layer.name}: {job.error}")
        found = job.take()
        if not unchanged(layers, job.layer, job.source, job.digest):
            raise Refusal(
                f"{job.layer.name} was removed or changed while it was swept; the sweep was dropped"
            )
        return job.layer, found, job

    def cancel(self):
        if self.job is None:
            return None
        self.job.cancel()
        self.job = None
        return "sweep cancelled; nothing was added"

    def close(self):
        self.cancel()
        self.worker.stop()


def status(layer, found, seconds=None):
    """The status line after a sweep: the suggestion and the stable ranges."""
    ranges = ", ".join(f"{low:g}..{high:g}" for low, high in found.ranges) or "none"
    took = f" in {seconds:.1f} s" if seconds is not None else ""
    return (
        f"{layer.name}: swept {len(found.table['q'])} Q values{took}; suggested Q = {found.suggested:g} "
        f"(stable ranges: {ranges}); click the curve to set another Q"
    )


def child_sweep(request, report, attach):
    """The child's side: ("swept", (table, suggested Q), seconds) or ("error", reason);
    `attach` opens a shared block of the parent's."""
    _, names, shape, dtype, levels = request
    blocks = [attach(name) for name in names]
    views = []
    try:
        views += [
            np.ndarray(shape, dtype, buffer=blocks[0].buf),
            np.ndarray(shape, np.float32, buffer=blocks[1].buf),
        ]
        start = time.perf_counter()
        found = sweeping.run(views[0], None, levels, report=lambda done, total: report(done))
        views[1][...] = found.boundary_frequency
        return ("swept", (found.table, found.suggested), time.perf_counter() - start)
    except MemoryError:
        return ("error", "not enough memory to sweep it")
    except Exception as error:
        return ("error", f"{type(error).__name__}: {first_line(error)}")
    finally:
        views.clear()
        for block in blocks:
            block.close()
