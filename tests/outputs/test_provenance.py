"""The rules of whose an output is and whether it is current, and of output names,
as tables run in this process."""

from pathlib import Path

import numpy as np
import pytest

from zelk_srm_tools.outputs import naming
from zelk_srm_tools.outputs.provenance import CAMERA, Identity, Mark, Recipe, Verdict, verdict

INPUT = Identity("0123456789abcdef", "a.png", size=100, mtime_ns=5, inode=7, ctime_ns=6)
SETTINGS = Recipe(32.0, "auto", False, None)
KEY = SETTINGS.key(INPUT)


def mark(source=INPUT.source, key=KEY):
    return Mark(source, "a.png", key)


def damaged():
    return False


def whole():
    return True


def never():
    raise AssertionError("a result of another input or of other settings is not read")


@pytest.mark.parametrize(
    "found, settings, identity, read, expected",
    [
        (None, SETTINGS, INPUT, never, Verdict.REDO),  # nothing there yet
        (mark(), SETTINGS, INPUT, whole, Verdict.SKIP),
        (mark(), SETTINGS, INPUT, damaged, Verdict.REDO),  # cut or flipped: made again
        (mark(source="fedcba9876543210"), SETTINGS, INPUT, never, Verdict.REFUSE),  # another input's
        (mark(), Recipe(16.0), INPUT, never, Verdict.REDO),
        (mark(), Recipe(32.0, "type"), INPUT, never, Verdict.REDO),
        (mark(), Recipe(32.0, 4096), INPUT, never, Verdict.REDO),
        (mark(), Recipe(32.0, grey=True), INPUT, never, Verdict.REDO),
        (mark(), Recipe(32.0, time_point=0), INPUT, never, Verdict.REDO),
        # the same path, replaced: a new size, time, or inode (cp -p keeps the time, not the inode)
        (mark(), SETTINGS, Identity(INPUT.source, "a.png", 101, 5, 7, 6), never, Verdict.REDO),
        (mark(), SETTINGS, Identity(INPUT.source, "a.png", 100, 9, 7, 6), never, Verdict.REDO),
        (mark(), SETTINGS, Identity(INPUT.source, "a.png", 100, 5, 8, 6), never, Verdict.REDO),
        (mark(), SETTINGS, Identity(INPUT.source, "a.png", 100, 5, 7, 9), never, Verdict.REDO),
        (mark(key=None), SETTINGS, INPUT, never, Verdict.REDO),  # a figure, or a result of no key
    ],
    ids=[
        "none",
        "current",
        "damaged",
        "another-input",
        "other-q",
        "levels-type",
        "levels-n",
        "grey",
        "time-point",
        "size",
        "mtime",
        "inode",
        "ctime",
        "no-key",
    ],
)
def test_the_verdict_on_an_output_in_the_way(found, settings, identity, read, expected):
    assert verdict(found, identity, settings, read) is expected


def test_a_mark_is_read_from_its_fields():
    fields = {"program": "zelk-srm", "source": "s", "source name": "a.png", "key": "k", "Q": "32"}
    assert Mark.of(fields) == Mark("s", "a.png", "k")
    assert Mark.of(fields).fields is fields
    assert Mark.of(None) is None


def test_the_key_is_as_results_of_today_hold_it():
    """The key that results already written hold: a change here would make every
    earlier result out of date."""
    import json

    from zelk_srm_tools.outputs.provenance import digest, version

    fields = {
        "source": INPUT.source,
        "size": 100,
        "mtime_ns": 5,
        "inode": 7,
        "ctime_ns": 6,
        "time point": None,
        "Q": "32",
        "levels": "auto",
        "grey": False,
        "version": version(),
    }
    assert KEY == digest(json.dumps(fields, sort_keys=True))
    assert CAMERA.source == "skimage.data.camera" and CAMERA.size == 0


U8, U16, U32 = np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32)


@pytest.mark.parametrize(
    "stem, shape, dtype, Q, time_point, name",
    [
        ("a", (4, 5), U8, None, None, "a_srm.png"),
        ("a", (4, 5), U16, None, None, "a_srm.png"),
        ("a", (4, 5), U32, None, None, "a_srm.tif"),
        ("a", (3, 4, 5), U8, None, None, "a_srm.tif"),
        ("a", (4, 5), U8, 16.0, None, "a_srm_q16.png"),
        ("a", (4, 5), U8, 0.5, None, "a_srm_q0.5.png"),
        ("a", (4, 5), U8, -0.0, None, "a_srm_q-0.png"),
        ("a", (4, 5), U8, float("nan"), None, "a_srm_qnan.png"),
        ("m", (3, 4, 5), U16, None, 7, "m_t0007_srm.tif"),
        ("m", (4, 5), U8, 64.0, 12, "m_t0012_srm_q64.png"),
    ],
)
def test_result_names(stem, shape, dtype, Q, time_point, name):
    assert naming.result_name(stem, shape, dtype, Q, time_point) == name
    assert naming.is_output_stem(Path(name).stem)
    assert naming.is_output_stem(naming.figure_beside(Path(name)).stem)


@pytest.mark.parametrize(
    "stem, output",
    [
        ("a", False),
        ("a_srm", True),
        ("a_srm_q16", True),
        ("a_srm_figure", True),
        ("a_srm_q16_figure", True),
        ("a_srmx", False),
        ("srm_a", False),
        ("a_figure", False),
        ("a_sweep", True),  # a sweep's table and figure
        ("a_sweeps", False),
    ],
)
def test_names_taken_for_outputs(stem, output):
    assert naming.is_output_stem(stem) is output


def test_names_a_user_gave():
    assert naming.with_q(Path("d/out.tif"), 2.0) == Path("d/out_q2.tif")
    assert naming.figure_beside(Path("d/out_q2.tif")) == Path("d/out_q2_figure.png")
