"""Memory limits, leaks, threads and sub-interpreters."""

import gc
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import zelk_srm
from helpers import LIMIT_ADDRESS_SPACE, TESTS, not_sanitized, skip_if_unenforced
from images import status_bytes


def run_limited(code):
    code = LIMIT_ADDRESS_SPACE + textwrap.dedent(code)
    out = subprocess.run([sys.executable, "-c", code], cwd=TESTS, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    skip_if_unenforced(out.stdout)
    return out.stdout.split()


LIMITED = """
    import zelk_srm
    from images import status_bytes

    n = 20_000_000
    image = np.ones((4000, 5000), np.uint8)
    image[::2] = 9
    zelk_srm.SRM2D_u8(np.zeros((2, 2), np.uint8), 1).segment()  # load NumPy's C interface first
    limit_address_space(status_bytes("VmSize") + {room})
"""


@not_sanitized
def test_constructor_out_of_memory_raises_and_the_interpreter_carries_on():
    out = run_limited(
        LIMITED.format(room="10 * n")
        + """
    try:
        zelk_srm.SRM2D_u8(image, 32)
    except MemoryError:
        print("MemoryError")
    small = zelk_srm.SRM2D_u8(image[:100, :100], -1)
    small.segment()
    print(small.get_result()[0, 0], small.get_result()[1, 0])
    """
    )
    assert out == ["MemoryError", "9", "1"]


@not_sanitized
def test_segment_out_of_memory_leaves_a_usable_engine():
    # Room for the region table (16 bytes a pixel) and some slack, not for the pair order (8 more).
    out = run_limited(
        LIMITED.format(room="16 * n + 4 * n")
        + """
    engine = zelk_srm.SRM2D_u8(image, 32)
    for _ in range(2):
        try:
            engine.segment()
        except MemoryError:
            print("MemoryError")
    del image
    result = engine.get_result()  # each pixel its own region, as reset before the failure
    print(result.shape[0], result[0, 0], result[1, 0])
    del engine, result
    print("alive")
    """
    )
    assert out == ["MemoryError", "MemoryError", "4000", "9", "1", "alive"]


def cycle(rng, cls, dtype, shape, wrong_shape):
    image = rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)
    engine = cls(image, 32)
    engine.segment()
    engine.get_result()
    with pytest.raises(RuntimeError):
        cls(np.zeros(wrong_shape, dtype), 32)


@not_sanitized
def test_repeated_cycles_keep_memory_flat(capfd):
    rng = np.random.default_rng(0)
    kinds = [
        (zelk_srm.SRM2D_u8, np.uint8, (64, 64), (1, 1, 1)),
        (zelk_srm.SRM2D_u32, np.uint32, (32, 48), (1, 1, 1)),
        (zelk_srm.SRM3D_u16, np.uint16, (8, 16, 16), (1, 1, 1, 1)),
    ]
    for _ in range(200):  # warm up allocator pools and caches
        for kind in kinds:
            cycle(rng, *kind)
    gc.collect()
    before = status_bytes("VmRSS")
    for _ in range(1500):
        for kind in kinds:
            cycle(rng, *kind)
    gc.collect()
    growth = status_bytes("VmRSS") - before
    capfd.readouterr()
    assert growth < 4 << 20, f"resident memory grew by {growth} bytes over 4500 cycles"


def test_engines_release_their_image():
    image = np.zeros((20, 30), np.uint8)
    start = sys.getrefcount(image)
    engines = [zelk_srm.SRM2D_u8(image, 32) for _ in range(5)]
    assert sys.getrefcount(image) == start + 5
    for engine in engines:
        engine.segment()
    del engines, engine
    gc.collect()
    assert sys.getrefcount(image) == start


def test_failed_constructors_release_their_image(capfd):
    image = np.zeros((2, 3, 4), np.uint8)
    start = sys.getrefcount(image)
    for _ in range(10):
        with pytest.raises(RuntimeError):
            zelk_srm.SRM2D_u8(image, 32)
        with pytest.raises(IndexError):
            zelk_srm.SRM3D_u8(image[0], 32)
    gc.collect()
    assert sys.getrefcount(image) == start
    capfd.readouterr()


def images(count):
    rng = np.random.default_rng(8)
    return [rng.integers(0, 256, (40, 50)).astype(np.uint8) for _ in range(count)]


def serial_results(inputs):
    results = []
    for image in inputs:
        engine = zelk_srm.SRM2D_u8(image, 32)
        engine.segment()
        results.append(engine.get_result())
    return results


def run_threads(work, count):
    errors = []

    def guarded(index):
        try:
            work(index)
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


def test_threads_with_engines_of_their_own():
    inputs = images(8)
    expected = serial_results(inputs)
    got = {}

    def work(index):
        for _ in range(20):
            engine = zelk_srm.SRM2D_u8(inputs[index], 32)
            engine.segment()
            got[index] = engine.get_result()
            np.testing.assert_array_equal(got[index], expected[index])

    run_threads(work, len(inputs))
    assert sorted(got) == list(range(len(inputs)))


def test_threads_sharing_one_engine():
    image = images(1)[0]
    expected = serial_results([image])[0]
    engine = zelk_srm.SRM2D_u8(image, 32)

    def work(_):
        for _ in range(50):
            engine.segment()
            np.testing.assert_array_equal(engine.get_result(), expected)

    run_threads(work, 6)


SUBINTERPRETER = """
    import sys
    try:
        import _interpreters as interpreters  # 3.13
    except ImportError:
        import _xxsubinterpreters as interpreters  # 3.12
    code = "import zelk_srm"
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, code)
    except Exception as error:  # 3.12 raises, 3.13 returns the failure
        failure = error
    print(repr(failure))
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="isolated sub-interpreters arrived in 3.12")
def test_isolated_subinterpreters_refuse_the_import():
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SUBINTERPRETER)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert "ImportError" in out.stdout
    assert "does not support loading in subinterpreters" in out.stdout


@not_sanitized
def test_refused_reinitialisation_holds_no_memory():
    image = np.zeros((1000, 1000), np.uint8)
    engine = zelk_srm.SRM2D_u8(image, 32)
    other = np.ones((1000, 1000), np.uint16)  # would be converted, if it were ever looked at
    start = sys.getrefcount(other)
    gc.collect()
    before = status_bytes("VmRSS")
    for _ in range(300):
        with pytest.raises(RuntimeError):
            engine.__init__(other, 32)
    gc.collect()
    assert status_bytes("VmRSS") - before < 4 << 20
    assert sys.getrefcount(other) == start
    engine.segment()
    assert engine.get_result().shape == (1000, 1000)


LEGACY = """
    import _interpreters as interpreters
    interp = interpreters.create("legacy")  # shares the main interpreter's GIL and extension rules
    print("failure:", repr(interpreters.run_string(interp, "import zelk_srm")))
"""


@pytest.mark.skipif(sys.version_info < (3, 13), reason="interpreter configurations by name arrived in 3.13")
def test_legacy_subinterpreters_import_the_module():
    """The refusal is for isolated sub-interpreters only, as CPython allows."""
    out = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(LEGACY)], capture_output=True, text=True, timeout=60
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["failure:", "None"]
