"""Segment a grey image or volume with Statistical Region Merging and show the result.

    zelk-srm                            # scikit-image's camera photograph, Q = 32
    zelk-srm INPUT [--q Q ...] [--levels auto|type|N] [--grey] [--out PATH]
                   [--labels] [--table] [--figure PATH | --no-figure]
    zelk-srm INPUT --sweep [--q Q ...] [--levels auto|type|N] [--grey] [--out PATH]

INPUT is a grey PNG or TIFF of 8, 16 or 32 bits per pixel (or any image Pillow
reads), or a TIFF volume (its series' axes ZYX). The result is written in the
input's bit depth (PATH, default INPUT_srm.png, or .tif for volumes and 32-bit
images; with several Q values, one file per value, named PATH_q<Q>), and a
figure shows the original, the segmented image and the region boundaries for
each Q (slices of a volume as a montage). --labels writes the connected areas
of equal mean numbered 1..N (RESULT with _labels for _srm, a TIFF of 16 or 32
bits with the input's pixel size), --table a CSV of their size, values,
centroid and bounding box (_regions.csv). Outputs never replace the input, each
other, or a file that this program did not write.

--sweep segments the input at many Q instead (by default 1, 2, 4, ..., 65536;
the --q values when given), compares the results at neighbouring Q, and writes
a table of Q, connected areas and agreement (NAME_sweep.csv) and a figure
(NAME_sweep.png), beside the input or at --out (a folder, or the .csv or .png
to write, the other beside it); it prints the suggested Q.
"""

import contextlib
import sys
import time
from pathlib import Path

import numpy as np

from .._shared.rules import checked_sweep_qs, shape_text
from ..compute import outcome as outcomes
from ..compute import sweep as sweeping
from ..compute.areas import areas_text
from ..compute.levels import describe
from ..io import (
    BITS,
    Refusal,
    check_input,
    check_writable,
    first_line,
    inspect,
    os_reason,
    read_image,
    read_mark,
    remove_temporaries,
)
from ..outputs import writing as outputs
from ..outputs.naming import (
    figure_beside,
    labels_beside,
    q_name,
    result_name,
    sweep_paths,
    table_beside,
    with_q,
)
from ..outputs.ownership import check_labels, check_replaceable, check_table, result_mark_of
from ..outputs.provenance import CAMERA, Identity, Mark, Recipe, made_from, output_mark, version
from .figure import figure, sweep_figure
from .parser import (
    Parser,
    add_common_options,
    add_labels_options,
    begin,
    distinct_qs,
    interrupted,
    path_argument,
    say,
)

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


def output_paths(source, out, qs, shape, dtype):
    if out is None:
        return [
            source.with_name(result_name(source.stem, shape, dtype, None if len(qs) == 1 else Q)) for Q in qs
        ]
    if len(qs) == 1:
        return [out]
    return [with_q(out, Q) for Q in qs]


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


def check_result_path(path, shape, dtype):
    """Refuses a result path this program cannot fill faithfully, before any work."""
    suffix = path.suffix.lower()
    if path.is_dir():
        raise Refusal(f"{path}: is a folder; name the file to write")
    if suffix not in BITS:
        kind = f"{suffix} files" if suffix else "a file without a suffix"
        raise Refusal(f"{path}: cannot write {kind}; name a .png, .tif or .jpg file")
    if len(shape) == 3 and suffix not in (".tif", ".tiff"):
        raise Refusal(f"{path}: a volume is written as a multi-page TIFF; name a .tif file")
    bits = 8 * np.dtype(dtype).itemsize
    if bits > BITS[suffix]:
        raise Refusal(
            f"{path}: {suffix[1:].upper()} holds at most {BITS[suffix]} bits per pixel "
            f"and this result has {bits}; name a .tif file"
        )


def check_figure_path(path):
    if path.is_dir():
        raise Refusal(f"{path}: is a folder; name the figure file to write")
    if path.suffix.lower() != ".png":
        raise Refusal(f"{path}: figures are PNG images; name a .png file")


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
        raise Refusal(
            f"{args.input}: is a time series of {layout.time_points} time points; "
            "zelk-srm-batch segments it one time point at a time"
        )
    with stage(f"reading {args.input}", progress(layout.shape)):
        try:
            image = read_image(args.input, layout, args.grey)
        except MemoryError:
            raise Failure(f"{args.input}: not enough memory to read it") from None
    return image, args.input, Identity.of(args.input, info), layout.pixel_size


def plan_outputs(args, qs, source, identity, image):
    """The result paths and the figure path, each checked before any work (and the
    label images and tables, which go beside the results)."""
    paths = output_paths(source, args.out, qs, image.shape, image.dtype)
    figure_path = None
    if not args.no_figure:
        figure_path = args.figure or figure_beside(paths[0])
    outputs, goes_with = [], {}  # goes_with: the result that a label image or a table goes with
    for Q, path in zip(qs, paths):
        of = f" for Q = {q_name(Q)}" if len(qs) > 1 else ""
        outputs.append((f"result{of}", path))
        if args.labels:
            outputs.append((f"label image{of}", labels_beside(path)))
            goes_with[labels_beside(path)] = path
        if args.table:
            outputs.append((f"table{of}", table_beside(path)))
            goes_with[table_beside(path)] = path
    if figure_path is not None:
        outputs.append(("figure", figure_path))
    inputs = [] if args.input is None else [("input", args.input)]
    refuse_overwrites(inputs + outputs)
    for path in paths:
        check_result_path(path, image.shape, image.dtype)
    if figure_path is not None:
        check_figure_path(figure_path)
    for _, path in outputs:
        if not path.parent.is_dir():
            raise Refusal(f"{path.parent}: no such folder")
        check_owner(path, identity, goes_with.get(path))
    for folder in {path.parent for _, path in outputs}:
        check_writable(folder, TEMPORARY)
    for _, path in outputs:  # what a killed run left while writing these very outputs
        remove_temporaries([path.parent], f"{TEMPORARY}{path.name}.")
    return paths, figure_path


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


def stages(image, Q, shown):
    """The steps of one segmentation as the terminal shows them (see `compute.outcome.segment`)."""
    shape = shape_text(image.shape)

    @contextlib.contextmanager
    def segmenting():
        with stage(f"segmenting {shape} at Q = {Q:g}", shown):
            try:
                yield
            except MemoryError:
                raise Failure(
                    f"not enough memory to segment {shape} {image.dtype} pixels "
                    "(zelk_srm needs about 30 bytes per pixel)"
                ) from None

    return lambda step: segmenting() if step == "segment" else stage("counting connected areas", shown)


@contextlib.contextmanager
def writing(path):
    try:
        yield
    except OSError as error:
        raise Failure(f"cannot write {path} ({os_reason(error)})") from None


def write_outputs(args, path, image, outcome, identity, recipe, pixel_size, shown):
    """Writes the result, and the label image and table that were asked for; the
    lines that say where these went."""
    to = outputs.Writing(
        path,
        PROGRAM,
        identity,
        recipe,
        TEMPORARY,
        labels_beside(path) if args.labels else None,
        table_beside(path) if args.table else None,
        pixel_size,
    )

    @contextlib.contextmanager
    def steps(step, target):
        text = f"measuring the areas for {target}" if step == "measure" else f"writing {target}"
        with stage(text, shown), writing(target):
            yield

    outputs.write_outcome(outcome, image, to, steps)
    return [f"{what} -> {target}" for what, target in (("labels", to.labels), ("table", to.table)) if target]


def main(argv=None):
    parser = Parser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument(
        "input",
        nargs="?",
        type=path_argument,
        help="grey PNG or TIFF (a TIFF series with axes ZYX is a volume); "
        "default: scikit-image's camera photograph",
    )
    add_common_options(parser)
    parser.add_argument(
        "--out",
        type=path_argument,
        help="segmented image to write (with --sweep: a folder, or its .csv or .png)",
    )
    add_labels_options(parser)
    parser.add_argument("--figure", type=path_argument, help="figure to write (default: OUT_figure.png)")
    parser.add_argument("--no-figure", action="store_true", help="write no figure")
    parser.add_argument(
        "--sweep",
        action="store_true",
        help="segment at many Q (default 1, 2, 4, ..., 65536, or the --q values), write a table and "
        "a figure of where the result is stable (NAME_sweep.csv, .png), and suggest a Q",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    begin()
    try:
        args = parser.parse_args(argv)
        if args.figure and args.no_figure:
            parser.error("--figure and --no-figure exclude each other")
        if args.sweep:
            given = [option for option in ("labels", "table", "figure", "no_figure") if getattr(args, option)]
            if given:
                named = "--" + given[0].replace("_", "-")
                parser.error(
                    f"--sweep and {named} exclude each other: a sweep writes its own table and figure; "
                    f"segment at the Q it suggests with {named} as a run of its own"
                )
            return sweep_file(args)
        return segment_file(args)
    except Refusal as refusal:
        parser.exit(2, f"{PROGRAM}: error: {refusal}\n")
    except Failure as failure:
        parser.exit(1, f"{PROGRAM}: error: {failure}\n")
    except KeyboardInterrupt as interrupt:
        interrupted(parser, interrupt, "nothing half-written is left")


def segment_file(args):
    qs = distinct_qs(args.q)
    terminal = sys.stderr.isatty()

    def progress(shape):
        return terminal and (len(shape) == 3 or np.prod(shape) >= LONG_RUN_PIXELS)

    image, source, identity, pixel_size = load(args, progress)
    if args.table and args.input is not None and pixel_size is None:
        say(f"{source}: gives no pixel size for each of its axes (ImageJ's or OME's): the table is in pixels")
    paths, figure_path = plan_outputs(args, qs, source, identity, image)
    for path in paths:
        if path.suffix.lower() in (".jpg", ".jpeg"):
            say(
                f"{PROGRAM}: warning: JPEG is lossy: {path} will not hold the exact means; "
                ".png or .tif keep them",
                stream=sys.stderr,
            )
    shown = progress(image.shape)
    counted = []
    for Q, path in zip(qs, paths):
        try:
            outcome = outcomes.segment(
                image, Q, args.levels, labelled=args.labels or args.table, stage=stages(image, Q, shown)
            )
        except RuntimeError as error:  # the module's own refusal
            raise Refusal(f"{source}: {first_line(error)}") from None
        setting = outcome.setting
        if not counted and (note := describe(image, setting, qs)):
            say(f"{source}: {note}; --levels type for the pixel type's own levels")
        recipe = Recipe(Q, args.levels, args.grey)
        lines = write_outputs(args, path, image, outcome, identity, recipe, pixel_size, shown)
        title = f"Q = {Q:g}" if setting.plain(image) else f"Q = {Q:g} on {setting.levels} levels"
        counted.append((title, Q, outcome.result, outcome.areas))
        say(f"Q = {Q:g}: {areas_text(outcome.areas)} of equal value -> {path}")
        for line in lines:
            say(f"  {line}")
        if stale := outputs.out_of_date_beside(path):
            say(
                f"{PROGRAM}: note: {' and '.join(map(str, stale))} beside it are of an earlier result; "
                "--labels and --table make them anew",
                stream=sys.stderr,
            )
    if figure_path is not None:
        with stage("drawing the figure", shown):
            try:
                figure(
                    image, counted, figure_path, output_mark(PROGRAM, "figure", identity, qs[0]), TEMPORARY
                )
            except OSError as error:
                raise Failure(f"cannot write {figure_path} ({os_reason(error)})") from None
        say(f"figure -> {figure_path}")
    return 0


def sweep_file(args):
    """The sweep of one input: its table and figure, and the suggested Q in one line."""
    try:
        qs = checked_sweep_qs(sweeping.DEFAULT_QS if args.q is None else args.q)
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
            found = sweeping.run(image, qs, args.levels, report=sweep_report(text) if shown else None)
        except MemoryError:
            raise Failure(
                f"not enough memory to sweep {shape_text(image.shape)} {image.dtype} pixels"
            ) from None
        except RuntimeError as error:  # the module's own refusal
            raise Refusal(f"{source}: {first_line(error)}") from None
    setting_note = describe(image, sweeping.setting_of(image, args.levels), qs)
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
            f"suggested Q = {Q}: no stable range (no neighbouring results agree at ARI >= {sweeping.STABLE_ARI:g}); "
            "it is the Q whose result agrees best with the next one's"
        )
    low, high = found.widest
    others = [f"{q_name(a)}..{q_name(b)}" for a, b in found.ranges if (a, b) != found.widest]
    also = f"; also stable: Q = {', '.join(others)}" if others else ""
    return (
        f"suggested Q = {Q}: the middle of the widest stable range, Q = {q_name(low)}..{q_name(high)} "
        f"(neighbouring results agree at ARI >= {sweeping.STABLE_ARI:g}){also}"
    )


if __name__ == "__main__":
    sys.exit(main())
