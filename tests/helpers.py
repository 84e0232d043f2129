"""What the tests share besides fixtures: the module's classes by name, the
commands as installed, images written and read, and the limits a child process
runs under. (The image makers that the benchmark shares are in `images`.)"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import zelk_srm

TESTS = Path(__file__).parent  # where `images` and the oracle are, for child processes

CLASS_NAMES = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
DTYPES = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}


def class_info(name):
    """(class, dtype, ndim) of a class name such as 'SRM3D_u16'."""
    prefix, suffix = name.split("_")
    return getattr(zelk_srm, name), DTYPES[suffix], int(prefix[3])


def segmented(cls, image, Q=32):
    engine = cls(image, Q)
    engine.segment()
    return engine.get_result()


# Child-process prelude for the out-of-memory tests. qemu-user accepts an
# address-space limit without applying it, so the limit is tried first with an
# allocation that must fail; where it succeeds, the child prints "unenforced".
LIMIT_ADDRESS_SPACE = """
import resource, sys
import numpy as np

def limit_address_space(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        np.empty(limit, np.uint8)
    except MemoryError:
        return
    print("unenforced")
    sys.exit(0)
"""


def skip_if_unenforced(stdout):
    if stdout.split() == ["unenforced"]:
        pytest.skip("this machine accepts an address-space limit without applying it")


# AddressSanitizer reserves terabytes of address space, so address-space limits
# cannot be tested under it, and its allocator makes resident sizes meaningless.
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("ZELK_SANITIZED")), reason="address-space limits and RSS do not apply under ASan"
)


# ---------------------------------------------------------------- the commands


def command(name):
    """The installed console script `name`, beside this interpreter."""
    return str(Path(sys.executable).with_name(name))


def run_command(name, *args, cwd, timeout=300, **kwargs):
    return subprocess.run(
        [command(name), *map(str, args)], cwd=cwd, capture_output=True, text=True, timeout=timeout, **kwargs
    )


def start_command(name, *args, cwd):
    """The console script `name` started in a session of its own (so that a signal can
    reach its whole process group, as a terminal's Ctrl-C does), its output piped."""
    return subprocess.Popen(
        [command(name), *map(str, args)],
        cwd=cwd,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )


def main_here(main, cwd, *args, **options):
    """A command's main() in this process, in `cwd`, with the signal handlers it
    installs put back afterwards; its exit status."""
    import signal

    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    before = os.getcwd()
    os.chdir(cwd)
    try:
        return main(list(map(str, args)), **options)
    except SystemExit as exit_:
        return exit_.code
    finally:
        os.chdir(before)
        for s, handler in handlers.items():
            signal.signal(s, handler)


def batch_here(cwd, *args):
    """The batch's main() in this process, in `cwd`, its tasks run here one after
    another (no cluster): the rules of planning, resuming and refusing, quickly.
    Returns the exit status."""
    from zelk_srm_tools.commands.batch import inline, main

    return main_here(main.main, cwd, *args, executor=inline.in_process)


def write_image(path, image, **options):
    """A PNG through Pillow or a grey TIFF through tifffile, by suffix."""
    if path.suffix == ".tif":
        import tifffile

        tifffile.imwrite(path, image, **{"photometric": "minisblack", **options})
    else:
        from PIL import Image

        Image.fromarray(image).save(path)


def write_cut_volume(path):
    """An ImageJ volume cut short on disk, as a copy that stopped part way leaves it:
    tifffile reads its first page alone, complaining."""
    import tifffile

    tifffile.imwrite(path, noisy((6, 20, 30), np.uint8), imagej=True, metadata={"axes": "ZYX"})
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])


def read_image(path):
    if path.suffix == ".tif":
        import tifffile

        return tifffile.imread(path)
    from PIL import Image

    with Image.open(path) as image:
        return np.asarray(image)


def direct(image, Q=32.0):
    """What the module itself gives for `image`, by its own dtype's class."""
    return segmented(getattr(zelk_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}"), image, Q)


def noisy(shape, dtype, seed=1, top=None):
    """A ramp with noise over 0.8 of `top` (default: the dtype's largest value)."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max if top is None else top
    ramp = sum(np.indices(shape)) / sum(shape)
    return np.clip(ramp * top * 0.8 + rng.normal(0, top * 0.02, shape), 0, top).astype(dtype)
