"""Segment a grey image or volume with Statistical Region Merging and show the result.

    python examples/segment.py                         # scikit-image's camera photograph, Q = 32
    python examples/segment.py INPUT [--q Q ...] [--out PATH] [--figure PATH] [--grey]

INPUT is a grey PNG or TIFF of 8, 16 or 32 bits per pixel, or a multi-page TIFF,
which is segmented as a 3-D volume. The result is written in the input's bit
depth (PATH, default INPUT_srm.png or .tif; with several Q values, one file per
value, named PATH_q<Q>), and a figure shows the original, the segmented image
and the region boundaries for each Q (slices of a volume as a montage).
Needs the `examples` extra: pip install ".[examples]".
"""

import argparse
import contextlib
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import zelk_srm

TYPES = {np.dtype(np.uint8): "u8", np.dtype(np.uint16): "u16", np.dtype(np.uint32): "u32"}
LONG_RUN_PIXELS = 4_000_000
DISPLAY = 1200  # most pixels along a figure panel's side; larger inputs are drawn reduced


class Refusal(Exception):
    """An input the program will not segment; its text is the one-line message."""


def warn(message):
    print(f"segment.py: warning: {message}", file=sys.stderr)


def first_line(error):
    """The first line of an error's text, or "" when it has none."""
    text = str(error).strip()
    return text.splitlines()[0] if text else ""


def read_image(path, grey):
    """The image as a 2-D or 3-D unsigned array, or a Refusal saying what is wrong."""
    if path.is_dir():
        raise Refusal(f"{path}: is a folder, not an image file")
    if not path.is_file():
        raise Refusal(f"{path}: no such file")
    if path.stat().st_size == 0:
        raise Refusal(f"{path}: is empty")
    try:
        if path.suffix.lower() in (".tif", ".tiff"):
            import tifffile

            with tifffile.TiffFile(path) as tif:
                if len(tif.series) > 1:
                    warn(f"{path} holds {len(tif.series)} image series; segmenting the first")
                series = tif.series[0]
                image, axes = series.asarray(), series.axes
            channels = "S" in axes
        else:
            import imageio.v3 as iio

            image = iio.imread(path)
            channels = image.ndim == 3
    except Exception as error:
        reason = first_line(error) or type(error).__name__
        raise Refusal(f"{path}: is not an image this program can read "
                      f"({reason.replace('``', '`')})") from None
    if channels:
        image = grey_or_colour(path, image, grey)
    if image.dtype.kind == "f":
        raise Refusal(f"{path}: holds {image.dtype} pixels; SRM takes unsigned integers: scale "
                      "them to 0..65535 and save the image as 16-bit")
    if image.dtype.kind == "i":
        raise Refusal(f"{path}: holds signed {image.dtype} pixels; SRM takes unsigned integers: "
                      "shift the values to start at 0 and save them unsigned")
    if image.dtype not in TYPES or image.ndim not in (2, 3):
        raise Refusal(f"{path}: holds {image.ndim}-D {image.dtype} pixels; SRM takes 2-D images "
                      "or 3-D volumes of 8, 16 or 32 bits")
    return image


def grey_or_colour(path, image, grey):
    """The grey image held in channels (grey + alpha, a grey palette, equal red, green
    and blue), the luminance of a colour image with --grey, or a Refusal."""
    shown = image[..., :1] if image.shape[-1] <= 2 else image[..., :3]  # alpha dropped
    if (shown == shown[..., :1]).all():
        return shown[..., 0]
    if not grey:
        raise Refusal(f"{path}: has colour channels (shape {image.shape}); convert it to grey "
                      "first, or pass --grey to use its luminance")
    return to_grey(image)


def to_grey(image):
    """Luminance (ITU-R BT.709) of an RGB or RGBA image, in its own dtype."""
    weights = np.array([0.2125, 0.7154, 0.0721])
    rgb = image[..., :3].astype(np.float64)
    return np.round(rgb @ weights).astype(image.dtype)


@contextlib.contextmanager
def stage(text, shown):
    """Says on stderr what a long stage is doing and how long it took, when `shown`."""
    start = time.perf_counter()
    if shown:
        print(f"{text} ...", end="", file=sys.stderr, flush=True)
    try:
        yield
    finally:  # also before an error message, which then starts on a line of its own
        if shown:
            print(f" {time.perf_counter() - start:.1f} s", file=sys.stderr)


def segment(image, Q, progress):
    cls = getattr(zelk_srm, f"SRM{image.ndim}D_{TYPES[image.dtype]}")
    engine = cls(image, Q)
    with stage(f"segmenting {' x '.join(map(str, image.shape))} at Q = {Q:g}", progress):
        engine.segment()
    return engine.get_result()


def count_regions(result):
    from skimage import measure

    return int(measure.label(result.astype(np.int64), background=-1, connectivity=1).max())


def boundaries(result):
    """True where a pixel's region differs from its right or lower neighbour's."""
    edge = np.zeros(result.shape, bool)
    for axis in range(result.ndim):
        step = np.diff(result, axis=axis) != 0
        index = [slice(None)] * result.ndim
        index[axis] = slice(0, -1)
        edge[tuple(index)] |= step
    return edge


def slices(volume, count=9):
    """A montage of up to `count` evenly spaced z-slices of a volume; a 2-D image as it is."""
    if volume.ndim == 2:
        return volume
    from skimage import util

    return util.montage(volume[slice_indices(volume, count)], fill=0)


def slice_indices(volume, count=9):
    """The z of up to `count` evenly spaced slices of a volume, as the montage shows them."""
    picks = np.linspace(0, volume.shape[0] - 1, min(count, volume.shape[0])).round()
    return [int(z) for z in np.unique(picks)]


def figure(image, results, path):
    """Original, segmented and boundaries in one row for one Q; for several, the
    segmented images side by side over their boundaries, and areas against Q.
    `results` are (Q, result, connected areas) triples: 0 and -0 are two Q values
    but one dict key."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    montage = slices(image)
    factor = max(1, -(-max(montage.shape) // DISPLAY))
    original = shrink(montage, factor)
    # Every panel on the input's own value range: a result of one region, or of
    # values close together, stays grey instead of being stretched to black.
    lo, hi = int(image.min()), max(int(image.max()), int(image.min()) + 1)
    shade = {"cmap": "gray", "vmin": lo, "vmax": hi, "interpolation": "nearest"}
    backdrop = np.dstack([(original.astype(np.float32) - lo) / (hi - lo)] * 3)  # of the boundary panels
    single = len(results) == 1
    rows, columns = (1, 3) if single else (2, len(results) + 1)
    fig, axes = plt.subplots(rows, columns, figsize=(3.3 * columns, 3.5 * rows), squeeze=False)
    for ax in axes.flat:
        ax.set_axis_off()
    axes[0, 0].imshow(original, **shade)
    title = f"original {' x '.join(map(str, image.shape))}"
    if factor > 1:
        title += f", drawn at 1/{factor}"
    axes[0, 0].set_title(title, fontsize=9)
    if image.ndim == 3:
        axes[0, 0].text(0.5, -0.03, "slices z = " + ", ".join(map(str, slice_indices(image))),
                        transform=axes[0, 0].transAxes, ha="center", va="top", fontsize=8)
    for column, (Q, result, count) in enumerate(results, start=1):
        top, bottom = (axes[0, 1], axes[0, 2]) if single else (axes[0, column], axes[1, column])
        top.imshow(shrink(slices(result), factor), **shade)
        top.set_title(f"Q = {Q:g}: {count} connected areas", fontsize=9)
        # Found at full resolution; a reduced pixel shows a boundary if any of its block has one.
        edges = shrink(slices(boundaries(result)), factor, np.any)
        overlay = backdrop.copy()
        overlay[edges] = (1.0, 0.2, 0.1)
        bottom.imshow(overlay, interpolation="nearest")
        bottom.set_title(f"boundaries at Q = {Q:g}", fontsize=9)
    if not single:
        chart(axes[1, 0], results)
    fig.tight_layout()
    write_atomically(path, lambda tmp: fig.savefig(tmp, format="png", dpi=100))
    plt.close(fig)


def chart(ax, results):
    """Connected areas against Q, on log axes, one labelled tick per Q; a Q that has
    no place on a log axis (zero, negative, NaN) is named instead of dropped."""
    from matplotlib.ticker import NullLocator

    ax.set_axis_on()
    shown = sorted((Q, count) for Q, _, count in results if Q > 0)
    left_out = [q_name(Q) for Q, _, _ in results if not Q > 0]
    if shown:
        ax.plot(*zip(*shown), marker="o")
        ax.set(xscale="log", yscale="log")
        ax.set_xticks([Q for Q, _ in shown], labels=[f"{Q:g}" for Q, _ in shown], rotation=45, fontsize=8)
        ax.xaxis.set_minor_locator(NullLocator())
    ax.set(xlabel="Q", ylabel="connected areas")
    if left_out:
        ax.set_title("not on the log axis: Q = " + ", ".join(left_out), fontsize=8)
    ax.set_box_aspect(1)


def shrink(panel, factor, how=None):
    """A panel reduced by `factor` along both axes: every factor-th pixel, or each
    factor x factor block reduced by `how` (such as np.any)."""
    if factor == 1:
        return panel
    h, w = (n // factor * factor for n in panel.shape)
    if how is None:
        return panel[:h:factor, :w:factor]
    return how(panel[:h, :w].reshape(h // factor, factor, w // factor, factor), axis=(1, 3))


def write_image(path, image):
    if path.suffix.lower() in (".tif", ".tiff"):
        import tifffile

        # grey always: a volume of 3 or 4 slices is no RGB image
        write_atomically(path, lambda tmp: tifffile.imwrite(tmp, image, photometric="minisblack"))
    else:
        import imageio.v3 as iio

        write_atomically(path, lambda tmp: iio.imwrite(tmp, image, extension=path.suffix))


def write_atomically(path, write):
    """Writes to a temporary file beside `path`, then renames it: never a partial file."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=path.suffix)
    os.close(fd)
    try:
        write(tmp)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)  # mkstemp makes files private; outputs are ordinary files
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


# The most bits per pixel that each writable suffix holds.
BITS = {".png": 16, ".tif": 32, ".tiff": 32, ".jpg": 8, ".jpeg": 8}


def check_result_path(path, image):
    """Refuses a result path this program cannot fill faithfully, before any work."""
    suffix = path.suffix.lower()
    if path.is_dir():
        raise Refusal(f"{path}: is a folder; name the file to write")
    if suffix not in BITS:
        kind = f"{suffix} files" if suffix else "a file without a suffix"
        raise Refusal(f"{path}: cannot write {kind}; name a .png, .tif or .jpg file")
    if image.ndim == 3 and suffix not in (".tif", ".tiff"):
        raise Refusal(f"{path}: a volume is written as a multi-page TIFF; name a .tif file")
    bits = 8 * image.itemsize
    if bits > BITS[suffix]:
        raise Refusal(f"{path}: {suffix[1:].upper()} holds at most {BITS[suffix]} bits per pixel "
                      f"and this result has {bits}; name a .tif file")
    check_writable(path)


def check_figure_path(path):
    if path.is_dir():
        raise Refusal(f"{path}: is a folder; name the figure file to write")
    if path.suffix.lower() != ".png":
        raise Refusal(f"{path}: figures are PNG images; name a .png file")
    check_writable(path)


def check_writable(path):
    """Makes and removes a file beside `path`, so that a place that cannot be written
    fails now, before the segmentation, and leaves no result of a run cut short."""
    try:
        fd, probe = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.")
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise Refusal(f"{path}: cannot be written there ({error.strerror})") from None


def q_name(Q):
    """Q as it goes into a file name: exact, so distinct values never share a name."""
    text = repr(Q)
    return text[:-2] if text.endswith(".0") else text


def result_suffix(shape, dtype):
    """The default format of a result: TIFF for volumes and 32-bit images, else PNG."""
    return ".tif" if len(shape) == 3 or np.dtype(dtype) == np.uint32 else ".png"


def output_paths(source, out, qs, suffix):
    base = out if out is not None else source.with_name(f"{source.stem}_srm{suffix}")
    if len(qs) == 1:
        return [base]
    return [base.with_name(f"{base.stem}_q{q_name(Q)}{base.suffix}") for Q in qs]


def same_file(a, b):
    if a.resolve() == b.resolve():
        return True
    try:
        return os.path.samefile(a, b)  # hard links
    except OSError:  # one of them does not exist yet
        return False


def refuse_overwrites(files):
    """Refuses a run in which an output would replace the input or another
    output; `files` are (what, path) pairs, the input first if there is one."""
    for k, (what, path) in enumerate(files):
        for other_what, other in files[:k]:
            if same_file(path, other):
                raise Refusal(f"{what} {path} would replace the {other_what} {other}; "
                              "name another file")


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, not the usage block
        self.exit(2, f"{self.prog}: error: {message}\n")


def number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"Q must be a number, not {text!r}") from None


def main(argv=None):
    parser = Parser(prog="segment.py", description=__doc__.splitlines()[0])
    parser.add_argument("input", nargs="?", type=Path,
                        help="grey PNG or TIFF (a multi-page TIFF is a volume); "
                             "default: scikit-image's camera photograph")
    parser.add_argument("--q", type=number, action="append", metavar="Q",
                        help="complexity: larger gives more, smaller regions (default 32); repeat "
                             "for one panel per value")
    parser.add_argument("--out", type=Path, help="segmented image to write")
    parser.add_argument("--figure", type=Path, help="figure to write (default: OUT_figure.png)")
    parser.add_argument("--grey", action="store_true", help="segment the luminance of a colour image")
    args = parser.parse_args(argv)
    # One run per distinct value: NaN given twice is one value, 0 and -0 are two.
    qs = list({q_name(Q): Q for Q in args.q or [32.0]}.values())

    try:
        if args.input is None:
            from skimage import data

            image, source = data.camera(), Path("camera.png")
        else:
            large = sys.stderr.isatty() and args.input.is_file() and args.input.stat().st_size >= LONG_RUN_PIXELS
            with stage(f"reading {args.input}", large):
                image, source = read_image(args.input, args.grey), args.input
        for path in [args.out, args.figure]:
            if path is not None and not path.parent.is_dir():
                raise Refusal(f"{path.parent}: no such folder")
        paths = output_paths(source, args.out, qs, result_suffix(image.shape, image.dtype))
        figure_path = args.figure or paths[0].with_name(f"{paths[0].stem}_figure.png")
        inputs = [] if args.input is None else [("input", args.input)]
        outputs = [(f"result for Q = {q_name(Q)}" if len(qs) > 1 else "result", path)
                   for Q, path in zip(qs, paths)]
        refuse_overwrites(inputs + outputs + [("figure", figure_path)])
        for path in paths:
            check_result_path(path, image)
        check_figure_path(figure_path)
    except Refusal as refusal:
        parser.exit(2, f"segment.py: error: {refusal}\n")
    for path in paths:
        if path.suffix.lower() in (".jpg", ".jpeg"):
            warn(f"JPEG is lossy: {path} will not hold the exact means; .png or .tif keep them")

    progress = sys.stderr.isatty() and (image.ndim == 3 or image.size >= LONG_RUN_PIXELS)
    try:
        results = [(Q, segment(image, Q, progress)) for Q in qs]
    except RuntimeError as error:  # the module's own refusal, such as an image over its size limit
        parser.exit(2, f"segment.py: error: {source}: {error}\n")
    counted = []
    for (Q, result), path in zip(results, paths):
        with stage(f"writing {path}", progress):
            write_image(path, result)
        with stage("counting connected areas", progress):
            counted.append((Q, result, count_regions(result)))
        print(f"Q = {Q:g}: {counted[-1][2]} connected areas of equal value -> {path}")
    with stage("drawing the figure", progress):
        figure(image, counted, figure_path)
    print(f"figure -> {figure_path}")


if __name__ == "__main__":
    main()
