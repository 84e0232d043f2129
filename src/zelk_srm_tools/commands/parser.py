"""What the two commands share: argument parsing, Q values, signals and the version."""

import argparse
import codecs
import contextlib
import os
import signal
import sys
from pathlib import Path

from .._shared.rules import parse_levels, parse_q
from ..io.writers import LABEL_FORMATS
from ..outputs.naming import q_name


def say(text, end="\n", stream=None):
    """Prints a line, on stdout by default. A reader that went away (`| head`) costs
    no work: the rest of what is said goes nowhere."""
    stream = stream or sys.stdout
    try:
        print(text, end=end, file=stream, flush=True)
    except BrokenPipeError:
        os.dup2(os.open(os.devnull, os.O_WRONLY), stream.fileno())


def escaped_bytes(error):
    """An encoding error handler: a byte of a file name that is not UTF-8 (which
    Python holds as a lone surrogate) is printed as \\xNN."""
    text = error.object[error.start : error.end]
    return "".join(
        f"\\x{ord(c) - 0xDC00:02x}" if 0xDC80 <= ord(c) <= 0xDCFF else f"\\u{ord(c):04x}" for c in text
    ), error.end


ESCAPED = "zelk_srm_tools.escaped_bytes"
codecs.register_error(ESCAPED, escaped_bytes)
# How the commands' own CSV files (summary.csv, regions.csv) are written: valid
# UTF-8, names that are not escaped as the terminal shows them.
ESCAPED_TEXT = {"encoding": "utf-8", "errors": ESCAPED}


def begin():
    """What both commands do first: file names that are not UTF-8 are printed with
    their bytes escaped, and Ctrl-C and SIGTERM raise (KeyboardInterrupt and
    Terminated) so that the programs clean up after themselves; until now the
    entry points (`commands`) ended the process at once."""
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors=ESCAPED)
    signal.signal(signal.SIGTERM, on_terminate)
    signal.signal(signal.SIGINT, signal.default_int_handler)


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, not the usage block
        self.exit(2, f"{self.prog}: error: {message}\n")

    def parse_args(self, args=None, namespace=None):
        namespace, extras = self.parse_known_args(joined_values(args), namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}{dash_hint(extras)}")
        return namespace


def dash_hint(extras):
    """How to name a file whose name starts with '-', when one was taken for an option."""
    named = next((arg for arg in extras if arg.startswith("-") and os.path.lexists(arg)), None)
    return "" if named is None else f" (a file: use -- {named} or ./{named})"


def joined_values(argv):
    """`--q -inf` as `--q=-inf`: argparse would take a value starting with '-' for an option."""
    argv = list(sys.argv[1:] if argv is None else argv)
    joined = []
    while argv:
        arg = argv.pop(0)
        if arg in ("--q", "--levels") and argv:
            arg = f"{arg}={argv.pop(0)}"
        joined.append(arg)
    return joined


def path_argument(text):
    """A path argument: an empty one (an unset variable) would be the current folder."""
    if not text:
        raise argparse.ArgumentTypeError("is empty (an unset variable?); name a path")
    return Path(text)


def number(text):
    try:
        return parse_q(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def levels(text):
    try:
        return parse_levels(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_common_options(parser):
    """The options that change a result's pixels, the same in both commands."""
    parser.add_argument(
        "--q",
        type=number,
        action="append",
        metavar="Q",
        help="complexity: larger gives more, smaller regions (default 32); repeat for one result per value",
    )
    parser.add_argument(
        "--levels",
        type=levels,
        default="auto",
        metavar="auto|type|N",
        help="levels the merge bound is set for: auto (default) takes those the "
        "values use, type those of the pixel type (the module's own "
        "behaviour), N sets them",
    )
    parser.add_argument("--grey", action="store_true", help="segment the luminance of a colour image")


def add_labels_options(parser):
    """What both commands write beside a result when asked: labels and their table."""
    parser.add_argument(
        "--labels",
        action="store_true",
        help="also write the connected areas of equal mean numbered 1..N, as NAME_labels.tif "
        "(16 or 32 bits, with the input's pixel size)",
    )
    parser.add_argument(
        "--labels-format",
        choices=LABEL_FORMATS,
        default=LABEL_FORMATS[0],
        help="the label image's TIFF: as ImageJ writes it (default; Fiji opens it to scale), or "
        "OME-TIFF with its PhysicalSize, for readers that take OME-TIFF only",
    )
    parser.add_argument(
        "--table",
        action="store_true",
        help="also write a table of the areas (size, mean, min, max, centroid, bounding box) "
        "as NAME_regions.csv",
    )


def distinct_qs(qs):
    """One run per distinct value: NaN given twice is one value, 0 and -0 are two."""
    return list({q_name(Q): Q for Q in qs or [32.0]}.values())


class Terminated(KeyboardInterrupt):
    """SIGTERM, handled like Ctrl-C: temporary files are removed on the way out."""


def on_terminate(signum, frame):
    raise Terminated()


STOPPING = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def signals_ignored():
    """Ctrl-C and SIGTERM ignored meanwhile, and answered again afterwards: what must
    finish once begun (closing a cluster, which one interrupted would leave to be
    closed at exit, where a further Ctrl-C ends in a traceback)."""
    previous = {signum: signal.signal(signum, signal.SIG_IGN) for signum in STOPPING}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def stop_listening():
    """Ignores Ctrl-C and SIGTERM from now on: a run that is stopping already writes
    what it did and ends by itself, and a further Ctrl-C would only cut that short."""
    for signum in STOPPING:
        signal.signal(signum, signal.SIG_IGN)


def interrupt_status(interrupt):
    return 143 if isinstance(interrupt, Terminated) else 130


def interrupted(parser, interrupt, what):
    """Exits with the status of the signal and one line, on a line of its own after
    the ^C that a terminal echoes."""
    echoed = not isinstance(interrupt, Terminated) and sys.stderr.isatty()
    parser.exit(
        interrupt_status(interrupt), f"{chr(10) if echoed else ''}{parser.prog}: interrupted; {what}\n"
    )
