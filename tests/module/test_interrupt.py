"""Signals while segment() runs. The run asks for pending signals at short
intervals, so a handler that raises (Ctrl-C's KeyboardInterrupt or one of the
user's) ends it within a small part of its time and its exception comes out;
the object then gives no result until a later run completes, and that run is a
fresh object's. A handler that returns lets the run finish. Each case runs in a
child process, whose signal handlers it is free to replace. Last, the commands
themselves take Ctrl-C and SIGTERM from their first instruction."""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from helpers import CLASS_NAMES

# The child's prelude: an engine and a fresh object's result on a ramp with
# noise in the class's dtype (quick to make, slow to segment), the fresh run's
# time, and how an interrupted engine fares.
PRELUDE = """
    import signal, time
    import numpy as np
    import zelk_srm

    name, shape = {name!r}, {shape}
    cls = getattr(zelk_srm, name)
    dtype = np.dtype(name.lower()[6:].replace("u", "uint"))
    top = np.float32(np.iinfo(dtype).max)
    ramp = np.linspace(0.1, 0.9, shape[-1], dtype=np.float32) * top
    noise = np.random.default_rng(0).standard_normal(shape, np.float32) * np.float32(0.01) * top
    image = (ramp + noise).astype(dtype)  # 0.05 to 0.95 of the range
    fresh = cls(image, 32)
    start = time.monotonic()
    fresh.segment()
    full = time.monotonic() - start
    engine = cls(image, 32)

    def after_interruption():
        try:
            engine.get_result()
            print("result given")
        except RuntimeError as error:
            print(error)
        engine.segment()
        print(np.array_equal(engine.get_result(), fresh.get_result()))
"""

REFUSED = "the last segment() was interrupted: no result until segment() runs to the end"


def child(name, shape, body):
    code = textwrap.dedent(PRELUDE).format(name=name, shape=shape) + textwrap.dedent(body)
    return subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )


def finish(process):
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err[-3000:]
    return out.splitlines()


CTRL_C = r"""
    print(full, flush=True)  # the parent sends SIGINT a fifth of this later
    start = time.monotonic()
    try:
        engine.segment()
        print("finished")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.monotonic() - start, sep="\n")
    after_interruption()
"""


@pytest.mark.parametrize(
    "name, shape",
    [("SRM2D_u16", (4096, 4096)), ("SRM3D_u16", (256, 256, 256))],
    ids=["image-4096", "volume-256"],
)
def test_ctrl_c_stops_segment_early_and_the_next_run_is_a_fresh_one(name, shape):
    process = child(name, shape, CTRL_C)
    line = process.stdout.readline()
    if not line:
        finish(process)
    full = float(line)
    time.sleep(full / 5)
    process.send_signal(signal.SIGINT)
    out = finish(process)
    assert out[0] == "KeyboardInterrupt"
    assert float(out[1]) < full / 2, f"interrupted after {out[1]} s of a {full:.3f} s run"
    assert out[2:] == [REFUSED, "True"]


# Smaller inputs of every class; 32-bit values spread over most of their range,
# so those take the two-pass sort.
SHAPES = {2: (2048, 2048), 3: (128, 128, 128)}
CLASSES = [pytest.param(name, SHAPES[int(name[3])], id=name) for name in CLASS_NAMES]

RETURNING = r"""
    refusals = []

    def handler(signum, frame):  # calls back into the running engine, three times
        for method in (engine.segment, engine.get_result):
            try:
                method()
                refusals.append("ran")
            except RuntimeError as error:
                refusals.append(str(error))
        if len(refusals) < 6:
            signal.setitimer(signal.ITIMER_REAL, 0.001)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, full / 4)
    engine.segment()
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(np.array_equal(engine.get_result(), fresh.get_result()), *refusals, sep="\n")
"""


@pytest.mark.parametrize("name, shape", CLASSES)
def test_a_handler_that_returns_lets_the_run_finish(name, shape):
    out = finish(child(name, shape, RETURNING))
    assert (
        out
        == ["True"]
        + [
            "segment() is already running on this object",
            "get_result() called while segment() runs on this object",
        ]
        * 3
    )


RAISING = r"""
    class Halt(Exception):
        pass

    def handler(signum, frame):
        raise Halt("halted by", signal.Signals(signum).name)

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, full / 2)
    try:
        engine.segment()
        print("finished")
    except Halt as halt:
        print(type(halt).__name__, *halt.args, sep="\n")
    after_interruption()
"""


@pytest.mark.parametrize("name, shape", CLASSES)
def test_a_handler_exception_comes_out_of_segment(name, shape):
    out = finish(child(name, shape, RAISING))
    assert out == ["Halt", "halted by", "SIGALRM", REFUSED, "True"]


# ---------------------------------------------------------------- the commands


def catches(pid, signum):
    """Whether process `pid` has a handler of its own for `signum` (Linux's SigCgt)."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return False
    mask = int(next(line for line in status.splitlines() if line.startswith("SigCgt:")).split()[1], 16)
    return bool(mask >> (signum - 1) & 1)


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads handlers from Linux's /proc")
@pytest.mark.parametrize("delay", [0.0, 0.1, 0.4])
@pytest.mark.parametrize(
    "signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)], ids=["SIGINT", "SIGTERM"]
)
@pytest.mark.parametrize(
    "args",
    [["zelk-srm", "in/a.png", "--no-figure"], ["zelk-srm-batch", "in", "--out", "out", "--workers", "1"]],
    ids=["zelk-srm", "zelk-srm-batch"],
)
def test_a_signal_early_in_a_command_ends_it_with_its_status_and_at_most_one_line(
    tmp_path, args, signum, status, delay
):
    """From the entry point's first instruction (when SIGTERM gets a handler of the
    program's own, which Python never installs) while the command starts. SIGINT goes
    to the process group, as a terminal's Ctrl-C does, SIGTERM to the process, as
    kill(1) does; the image is large enough that the command is still at work then."""
    from helpers import noisy, start_command, write_image

    (tmp_path / "in").mkdir()
    write_image(tmp_path / "in" / "a.png", noisy((3000, 3000), np.uint8))
    process = start_command(*args, cwd=tmp_path)
    deadline = time.monotonic() + 60
    while not catches(process.pid, signal.SIGTERM) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.0005)
    time.sleep(delay)
    if signum == signal.SIGINT:
        os.killpg(process.pid, signum)
    else:
        process.send_signal(signum)
    out, err = process.communicate(timeout=120)
    assert process.returncode == status, err
    assert err.count("\n") <= 1 and "Traceback" not in err and "interrupted" in err, err
