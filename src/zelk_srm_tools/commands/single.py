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
from pathlib import Path

import numpy as np

from .._shared.rules import shape_text
from ..compute import outcome as outcomes
from ..compute.areas import areas_text
from ..compute.levels import describe
from ..io import (
    BITS,
    Refusal,
    check_writable,
    first_line,
    os_reason,
    remove_temporaries,
)
from ..io.writers import LABEL_FORMATS
from ..outputs import writing as outputs
from ..outputs.naming import (
    figure_beside,
    input_stem,
    labels_beside,
    q_name,
    result_name,
    table_beside,
    with_q,
)
from ..outputs.provenance import Recipe, output_mark, version
from .figure import figure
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
from .samples import SAMPLES, write_samples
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
from .sweeping import sweep_file


def output_paths(source, out, qs, shape, dtype):
    if out is None:
        return [
            source.with_name(result_name(input_stem(source), shape, dtype, None if len(qs) == 1 else Q))
            for Q in qs
        ]
    if len(qs) == 1:
        return [out]
    return [with_q(out, Q) for Q in qs]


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


# What each step holds per pixel, where the allocation that failed does not say
# (the module's own tables; the labels and the runs of the table).
BYTES_PER_PIXEL = {"segment": 30, "count": 8, "measure": 24}


def stages(image, Q, shown, source):
    """The steps of one segmentation as the terminal shows them (see `compute.outcome.segment`)."""
    shape = shape_text(image.shape)

    def step(name):
        text = f"segmenting {shape} at Q = {Q:g}" if name == "segment" else "counting connected areas"
        what = (
            f"segment its {shape} {image.dtype} pixels" if name == "segment" else "number its connected areas"
        )
        return in_memory(stage(text, shown), source, what, BYTES_PER_PIXEL[name] * image.size)

    return step


@contextlib.contextmanager
def in_memory(context, path, what, estimate):
    """`context`, and running out of memory in it as one line: the file, the step
    and the bytes it needed (those of the allocation that failed, or the step's
    own estimate)."""
    with context:
        try:
            yield
        except MemoryError as error:
            size = getattr(error, "_total_size", None)  # NumPy's, of the array it could not allocate
            needed = f"an array of {size:,} bytes" if size else f"about {estimate:,} bytes"
            raise Failure(f"{path}: not enough memory to {what} ({needed})") from None


def write_outputs(args, path, image, outcome, identity, recipe, pixel_size, shown, source):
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
        labels_format=args.labels_format,
    )

    @contextlib.contextmanager
    def steps(step, target):
        text = f"measuring the areas for {target}" if step == "measure" else f"writing {target}"
        what = f"measure its areas for {target.name}" if step == "measure" else f"write {target.name}"
        with (
            in_memory(stage(text, shown), source, what, BYTES_PER_PIXEL["measure"] * image.size),
            writing(target),
        ):
            yield

    outputs.write_outcome(outcome, image, to, steps)
    return [f"{what} -> {target}" for what, target in (("labels", to.labels), ("table", to.table)) if target]


# One example of each option, on the samples that `zelk-srm --sample all` writes:
# the command reference shows them, and the documentation's tests run them in order.
EXAMPLES = {
    "--sample": ("zelk-srm --sample all", "writes the samples into the current folder"),
    "INPUT": ("zelk-srm coins.png", "coins_srm.png and coins_srm_figure.png, at Q = 32"),
    "--q": ("zelk-srm camera.png --q 4 --q 32 --q 256", "one result per Q, and one figure of the three"),
    "--levels": (
        "zelk-srm cells.tif --levels type",
        "on all 65536 levels of 16 bits: one region at Q = 32, where its 4096 levels give cells",
    ),
    "--grey": ("zelk-srm ihc.png --grey", "the luminance of a colour photograph"),
    "--out": ("zelk-srm coins.png --out coins_means.tif", "the result as a TIFF of that name"),
    "--labels": ("zelk-srm cells.tif --labels", "cells_labels.tif beside cells_srm.tif"),
    "--labels-format": (
        "zelk-srm cells.tif --labels --labels-format ome-tiff",
        "the label image as an OME-TIFF",
    ),
    "--table": ("zelk-srm cells.tif --table", "cells_regions.csv, in µm: the file gives its pixel size"),
    "--figure": ("zelk-srm coins.png --figure coins_overview.png", "the figure under that name"),
    "--no-figure": ("zelk-srm discs.png --no-figure", "the result alone"),
    "--sweep": (
        "zelk-srm discs.png --sweep",
        "discs_sweep.csv and discs_sweep.png; prints the Q it suggests",
    ),
    "--version": ("zelk-srm --version", "the version"),
}


def build_parser():
    """The command's options, as `main` parses them and the documentation lists them."""
    parser = Parser(prog=PROGRAM, description=__doc__.splitlines()[0])
    parser.add_argument(
        "input",
        nargs="?",
        type=path_argument,
        metavar="INPUT",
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
    parser.add_argument(
        "--sample",
        choices=[*SAMPLES, "all"],
        metavar="NAME",
        help="write a sample image instead, to try the programs on: "
        + ", ".join(f"{name} ({written})" for name, (_, written, _) in SAMPLES.items())
        + ", or all; into the current folder or the folder --out names",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {version()}")
    return parser


def main(argv=None):
    parser = build_parser()
    begin()
    try:
        args = parser.parse_args(argv)
        if args.figure and args.no_figure:
            parser.error("--figure and --no-figure exclude each other")
        if args.sample:
            return write_sample(parser, args)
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


def write_sample(parser, args):
    given = [
        f"--{k.replace('_', '-')}"
        for k, v in vars(args).items()
        if v and k not in ("sample", "out", "levels", "labels_format")
    ]
    if args.levels != "auto" or args.labels_format != LABEL_FORMATS[0]:
        given.append("--levels" if args.levels != "auto" else "--labels-format")
    if given:
        what = "input" if given[0] == "--input" else given[0]
        parser.error(
            f"--sample writes a sample and segments nothing: it takes no {what}; segment the sample in a run of its own"
        )
    names = list(SAMPLES) if args.sample == "all" else [args.sample]
    write_samples(names, args.out or Path("."), say)
    return 0


def segment_file(args):
    qs = distinct_qs(args.q)
    terminal = sys.stderr.isatty()

    def progress(shape):
        return terminal and (len(shape) == 3 or np.prod(shape) >= LONG_RUN_PIXELS)

    image, source, identity, pixel_size = load(args, progress)
    if args.table and args.input is not None and pixel_size is None:
        say(
            f"{source}: gives no pixel size for each of its axes (ImageJ's, OME's or a PNG's pHYs in "
            "metres): the table is in pixels"
        )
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
                image,
                Q,
                args.levels,
                labelled=args.labels or args.table,
                stage=stages(image, Q, shown, source),
            )
        except RuntimeError as error:  # the module's own refusal
            raise Refusal(f"{source}: {first_line(error)}") from None
        setting = outcome.setting
        if not counted and (note := describe(image, setting, qs)):
            say(f"{source}: {note}; --levels type for the pixel type's own levels")
        recipe = Recipe(Q, args.levels, args.grey)
        lines = write_outputs(args, path, image, outcome, identity, recipe, pixel_size, shown, source)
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


if __name__ == "__main__":
    sys.exit(main())
