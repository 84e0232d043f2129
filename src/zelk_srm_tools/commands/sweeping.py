"""zelk-srm --sweep: one input segmented at many Q, the table of where the result
stays the same and its figure, and the suggested Q in one line (see
`compute.sweep`)."""

import sys

import numpy as np

from .._shared.rules import checked_sweep_qs, shape_text
from ..compute import sweep as sweeps
from ..compute.agreement import STABLE_ARI
from ..compute.levels import describe
from ..io import Refusal, check_writable, first_line, remove_temporaries
from ..outputs import writing as outputs
from ..outputs.naming import q_name, sweep_paths
from ..outputs.ownership import check_table, result_mark_of
from .figure import sweep_figure
from .parser import say
from .steps import (
    LONG_RUN_PIXELS,
    PROGRAM,
    TEMPORARY,
    Failure,
    check_owner,
    load,
    refuse_overwrites,
    stage,
    writing,
)


def sweep_file(args):
    """The sweep of one input: its table and figure, and the suggested Q in one line."""
    try:
        qs = checked_sweep_qs(sweeps.DEFAULT_QS if args.q is None else args.q)
    except ValueError as error:
        raise Refusal(f"--q: {error}") from None
    terminal = sys.stderr.isatty()
    image, source, identity, _ = load(
        args, lambda shape: terminal and (len(shape) == 3 or np.prod(shape) >= LONG_RUN_PIXELS)
    )
    paths = sweep_paths(source, args.out)
    if paths is None:
        raise Refusal(
            f"{args.out}: with --sweep, name a folder, or the table (.csv) or figure (.png) to write"
        )
    table, figure_path = paths
    inputs = [] if args.input is None else [("input", args.input)]
    refuse_overwrites([*inputs, ("table", table), ("figure", figure_path)])
    for path in paths:
        if not path.parent.is_dir():
            raise Refusal(f"{path.parent}: no such folder")
        if path.is_dir():
            raise Refusal(f"{path}: is a folder; name the file to write")
    check_owner(figure_path, identity, None)
    check_table(table, result_mark_of(figure_path), figure_path.name)
    check_writable(figure_path.parent, TEMPORARY)
    for path in paths:
        remove_temporaries([path.parent], f"{TEMPORARY}{path.name}.")
    shown = terminal
    text = f"sweeping {shape_text(image.shape)} at {len(qs)} Q values"
    with stage(text, shown):
        try:
            found = sweeps.run(image, qs, args.levels, report=sweep_report(text) if shown else None)
        except MemoryError:
            raise Failure(
                f"not enough memory to sweep {shape_text(image.shape)} {image.dtype} pixels"
            ) from None
        except RuntimeError as error:  # the module's own refusal
            raise Refusal(f"{source}: {first_line(error)}") from None
    setting_note = describe(image, sweeps.setting_of(image, args.levels), qs)
    if setting_note:
        say(f"{source}: {setting_note}; --levels type for the pixel type's own levels")

    def draw(path, mark):
        sweep_figure(image, found, path, mark, TEMPORARY)

    with stage("drawing the figure", shown), writing(figure_path):
        outputs.write_sweep(found, table, figure_path, draw, PROGRAM, identity, args.levels, TEMPORARY)
    say(f"{suggestion_line(found)}")
    say(f"  table -> {table}")
    say(f"  figure -> {figure_path}")
    return 0


def sweep_report(text):
    """How far a sweep is, on the line of its stage, which it leaves as it found it."""

    def report(done, total):
        counter = f" {done}/{total}"
        say(f"\r{text} ...{counter}", end="", stream=sys.stderr)
        if done == total:
            say(f"\r{text} ...{' ' * len(counter)}\r{text} ...", end="", stream=sys.stderr)

    return report


def suggestion_line(found):
    """The suggested Q and why, in one line."""
    Q = q_name(found.suggested)
    if not found.ranges:
        return (
            f"suggested Q = {Q}: no stable range (no neighbouring results agree at ARI >= {STABLE_ARI:g}); "
            "it is the Q whose result agrees best with the next one's"
        )
    low, high = found.widest
    others = [f"{q_name(a)}..{q_name(b)}" for a, b in found.ranges if (a, b) != found.widest]
    also = f"; also stable: Q = {', '.join(others)}" if others else ""
    return (
        f"suggested Q = {Q}: the middle of the widest stable range, Q = {q_name(low)}..{q_name(high)} "
        f"(neighbouring results agree at ARI >= {STABLE_ARI:g}){also}"
    )
