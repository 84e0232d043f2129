"""What zelk-srm's jobs (segmenting, sweeping) share: the input loaded and checked,
the outputs checked before any work, and the stages the terminal shows."""

import contextlib
import sys
import time
from pathlib import Path

from ..io import Refusal, check_input, inspect, os_reason, read_image, read_mark
from ..outputs.ownership import check_labels, check_replaceable, check_table, result_mark_of
from ..outputs.provenance import CAMERA, Identity, Mark, made_from
from .parser import say

PROGRAM = "zelk-srm"
TEMPORARY = ".zelk-srm-tmp."  # the prefix of this program's temporary files
LONG_RUN_PIXELS = 4_000_000


class Failure(Exception):
    """Work that failed on a readable input (memory, disk): exit 1, one line."""


@contextlib.contextmanager
def stage(text, shown):
    """Says on stderr what a long stage is doing and how long it took, when `shown`."""
    start = time.perf_counter()
    if shown:
        say(f"{text} ...", end="", stream=sys.stderr)
    try:
        yield
    finally:  # also before an error message, which then starts on a line of its own
        if shown:
            say(f" {time.perf_counter() - start:.1f} s", stream=sys.stderr)


def same_file(a, b):
    if a.resolve() == b.resolve():
        return True
    try:
        return Path(a).samefile(b)  # hard links
    except OSError:  # one of them does not exist yet
        return False


def refuse_overwrites(files):
    """Refuses a run in which an output would replace the input or another
    output; `files` are (what, path) pairs, the input first if there is one."""
    for k, (what, path) in enumerate(files):
        for other_what, other in files[:k]:
            if same_file(path, other):
                raise Refusal(f"{what} {path} would replace the {other_what} {other}; name another file")


def load(args, progress):
    """(image, source path, source identity, pixel size or None) for the input, or
    the camera photograph."""
    if args.input is None:
        from skimage import data

        return data.camera(), Path("camera.png"), CAMERA, None
    info = check_input(args.input)
    if read_mark(args.input) is not None:
        raise Refusal(
            f"{args.input}: is an output of zelk-srm (a result or a figure); segment "
            "the image it was made from"
        )
    layout = inspect(args.input)
    if layout.ignored:
        say(f"{PROGRAM}: warning: {args.input}: {layout.ignored}", stream=sys.stderr)
    if layout.unnamed_depth:
        say(f"{args.input}: {layout.unnamed_depth}")  # as the levels rule's note: news, no fault
    if layout.time_points is not None:
        after = (  # the batch has no sweep
            "sweep one of its time points from Python: zelk_srm_tools.sweep(series[t])"
            if getattr(args, "sweep", False)
            else "zelk-srm-batch segments it one time point at a time"
        )
        raise Refusal(f"{args.input}: is a time series of {layout.time_points} time points; {after}")
    with stage(f"reading {args.input}", progress(layout.shape)):
        try:
            image = read_image(args.input, layout, args.grey)
        except MemoryError:
            raise Failure(f"{args.input}: not enough memory to read it") from None
    return image, args.input, Identity.of(args.input, info), layout.pixel_size


def check_owner(path, identity, result):
    """Refuses to replace a file that is not ours, or an output made from another
    input; `result` is the result that a label image or a table goes with."""
    if path.suffix == ".csv":  # a table: ours when the result beside it names it
        check_table(path, result_mark_of(result), result.name)
    elif result is not None:
        check_labels(path, identity)
    else:
        mark = Mark.of(check_replaceable(path))
        if mark is not None and not made_from(mark, identity):
            raise Refusal(
                f"{path}: holds an output made from another input, "
                f"{mark.source_name}; move it away or name another file"
            )


@contextlib.contextmanager
def writing(path):
    try:
        yield
    except OSError as error:
        raise Failure(f"cannot write {path} ({os_reason(error)})") from None
