"""Inputs that no ordinary caller makes: images of no pixels whose other extents
are huge, and pixel buffers that another process rewrites while segment() runs.
Each case runs in a child process, so that a hang or a crash fails the test
instead of the whole session."""

import subprocess
import sys
import textwrap

import pytest
from helpers import CLASS_NAMES


def run_child(code, timeout):
    try:
        out = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"no answer within {timeout} s")
    assert out.returncode == 0, out.stderr[-3000:]
    return out.stdout


EMPTY = """
    import numpy as np, zelk_srm
    big, large = 2**31 - 1, 10**9  # NumPy refuses shapes whose nominal byte count passes 2^63
    shapes = {2: [(big, 0), (0, big)], 3: [(big, large, 0), (large, 0, big), (0, big, large)]}
    for name in ["SRM2D_u8", "SRM2D_u16", "SRM2D_u32", "SRM3D_u8", "SRM3D_u16", "SRM3D_u32"]:
        cls = getattr(zelk_srm, name)
        for shape in shapes[int(name[3])]:
            engine = cls(np.empty(shape, name.lower()[6:].replace("u", "uint")), 32)
            engine.segment()
            engine.segment()
            assert engine.get_result().shape == shape
    print("ok")
"""


def test_images_of_no_pixels_return_at_once_whatever_the_other_extents():
    assert run_child(EMPTY, timeout=60).split() == ["ok"]


REWRITTEN = """
    import os, time
    import numpy as np
    from multiprocessing import shared_memory
    import zelk_srm

    name = {name!r}
    cls = getattr(zelk_srm, name)
    dtype = np.dtype(name.lower()[6:].replace("u", "uint"))
    shape = (80, 80, 80) if name.startswith("SRM3D") else (700, 700)
    top = np.iinfo(dtype).max
    rng = np.random.default_rng(0)
    # Wide noise, narrow noise (32-bit values whose differences fit 16 bits), flat areas.
    frames = [rng.integers(0, top, shape, endpoint=True).astype(dtype),
              rng.integers(0, 3000, shape).astype(dtype),
              (rng.integers(0, 2, shape) * top).astype(dtype),
              np.full(shape, top // 3, dtype)]

    memory = shared_memory.SharedMemory(create=True, size=frames[0].nbytes + 1)
    try:
        pixels = np.ndarray(shape, dtype, buffer=memory.buf)
        stop = np.ndarray((1,), np.uint8, buffer=memory.buf, offset=frames[0].nbytes)
        pixels[...] = frames[0]
        stop[0] = 0
        writer = os.fork()
        if writer == 0:  # rewrites the whole image, then parts of it, until told to stop
            deadline = time.monotonic() + 120
            k = 0
            while stop[0] == 0 and time.monotonic() < deadline:
                frame = frames[k % len(frames)]
                np.copyto(pixels, frame)
                cut = (k * 7919) % (pixels.size - 1)
                pixels.reshape(-1)[cut:] = frames[(k + 1) % len(frames)].reshape(-1)[cut:]
                k += 1
            os._exit(0)
        engine = cls(pixels, 32)  # no copy: the engine reads the shared buffer
        for _ in range(12):
            engine.segment()
            result = engine.get_result()
            assert result.shape == shape and result.dtype == dtype
        stop[0] = 1
        os.waitpid(writer, 0)
        engine.segment()  # once the pixels hold still, the result is the usual one
        fresh = cls(pixels.copy(), 32)
        fresh.segment()
        assert np.array_equal(engine.get_result(), fresh.get_result())
        del pixels, stop, engine
    finally:
        memory.close()
        memory.unlink()
    print("ok")
"""


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_pixels_rewritten_during_segment_stay_inside_the_tables(name):
    assert run_child(REWRITTEN.format(name=name), timeout=300).split() == ["ok"]
