"""The child process of a long run: python -m zelk_srm_tools.viewer.child FD.

It receives (shared memory names, shape, dtype, image axes, setting) on the
connection whose file descriptor it is given, segments the shared pixels into
the shared result (and labels), and says ("frame", frames done), then
("done", connected areas) or ("error", reason)."""

import sys
from multiprocessing import resource_tracker, shared_memory
from multiprocessing.connection import Connection

import numpy as np

from ..files import first_line
from .runs import segment_frames


def main(fd):
    die_with_parent()
    pipe = Connection(fd)
    names, shape, dtype, image_ndim, setting = pipe.recv()
    blocks = [attach(name) for name in names]
    try:
        views = [np.ndarray(shape, kind, buffer=block.buf)
                 for block, kind in zip(blocks, [dtype, dtype, np.int32])]
        areas = segment_frames(views[0], image_ndim, setting, views[1], views[2] if len(views) > 2 else None,
                               report=lambda done: pipe.send(("frame", done)))
        del views
        pipe.send(("done", areas))
    except MemoryError:
        pipe.send(("error", "not enough memory to segment it"))
    except Exception as error:
        pipe.send(("error", f"{type(error).__name__}: {first_line(error)}"))
    finally:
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
