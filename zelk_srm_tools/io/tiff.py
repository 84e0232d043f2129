"""TIFF, every kind by tifffile and its codecs, along the axes its first series
declares, so that compression changes nothing; what tifffile logs about a damaged
file becomes the reason of a one-line message."""

import contextlib
import importlib.util
import json
import logging
import struct
import threading

import numpy as np

from .errors import Refusal, first_line
from .layout import MARK, Layout, Reader

TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
COLOUR_PHOTOMETRICS = {"RGB", "YCBCR", "SEPARATED", "CIELAB", "ICCLAB", "ITULAB", "PALETTE"}
DEPTH_AXES = "ZQI"  # z, and what tifffile calls a sequence of pages of unknown meaning
UNNAMED_AXES = "QI"  # those of DEPTH_AXES that a file's metadata did not name as depth
ALPHA = {1, 2}  # TIFF's extra samples that are alpha, associated or not; others are data
# What tifffile raises on a file whose structure it cannot follow: its own
# errors name no cause a user could act on.
STRUCTURE_ERRORS = (IndexError, KeyError, AttributeError, TypeError, EOFError, struct.error)


class Complaints(logging.Handler):
    """Collects the messages that tifffile logs in this thread."""

    def __init__(self):
        super().__init__()
        self.thread = threading.get_ident()
        self.messages = []

    def emit(self, record):
        if record.thread == self.thread:
            # "<tifffile.TiffPages @8> invalid page offset 10272": the message without its object
            self.messages.append(record.getMessage().split("> ", 1)[-1])


@contextlib.contextmanager
def tiff_complaints():
    """The messages tifffile logs meanwhile (a list), kept off the terminal."""
    logger = logging.getLogger("tifffile")
    handler = Complaints()
    logger.addHandler(handler)
    try:
        yield handler.messages
    finally:
        logger.removeHandler(handler)


class TiffReader(Reader):
    def claims(self, head):
        return head[:4] in TIFF_MAGICS

    def layout(self, path, head):
        """From the first series' axes: YX images and ZYX volumes, with a leading T for a
        time series; channel axes are refused, never taken for depth."""
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            axes, shape = series.axes, tuple(series.shape)
            page = series.keyframe
            # A colour photometric whose samples the series names as another axis (a
            # 3-slice ZYX volume stored as planar RGB) holds no colour: the axes decide.
            photometric = page.photometric.name
            alpha = all(int(kind) in ALPHA for kind in page.extrasamples)
            white = (1 << page.bitspersample) - 1 if photometric == "MINISWHITE" else 0
            dtype = np.dtype(series.dtype)
            others = len(tif.series) - 1
        sizes = dict(zip(axes, shape))
        if "C" in axes:
            raise Refusal(
                f"{path}: has {sizes['C']} channels (axes {axes}); save each channel as a file of its own"
            )
        samples = "grey"
        if "S" in axes:
            if photometric in COLOUR_PHOTOMETRICS:
                samples = "colour"
            elif sizes["S"] == 2 and alpha:
                samples = "grey+alpha"
            else:
                raise Refusal(
                    f"{path}: has {sizes['S']} channels (samples per pixel, axes {axes}); "
                    "save each channel as a file of its own"
                )
        elif photometric == "PALETTE":
            raise Refusal(f"{path}: has a colour palette; convert it to grey first")
        elif photometric in COLOUR_PHOTOMETRICS and page.samplesperpixel == 1:
            raise Refusal(
                f"{path}: is marked as {photometric} colour with one sample per pixel; "
                "convert it to grey first"
            )
        plane = axes.replace("S", "")
        if plane[-2:] != "YX":
            raise Refusal(f"{path}: has axes {axes}; SRM takes YX images, ZYX volumes and their time series")
        rest = plane[:-2]
        time_points = None
        if rest.startswith("T"):
            time_points, rest = sizes["T"], rest[1:]
        if len(rest) > 1 or any(axis not in DEPTH_AXES for axis in rest):
            raise Refusal(
                f"{path}: has axes {axes}; SRM takes YX images, ZYX volumes and their time series (TYX, TZYX)"
            )
        grey_shape = tuple(sizes[axis] for axis in rest + "YX")
        unnamed = sizes[rest] if rest and rest in UNNAMED_AXES else 0
        return Layout(grey_shape, dtype, time_points, self, samples, white, others, unnamed)

    def read(self, path, layout, time_point):
        """The first series (or one time point of it) with its samples, if any, last, and
        white as the largest value."""
        import tifffile

        with tifffile.TiffFile(path) as tif:
            series = tif.series[0]
            axes = series.axes
            try:
                image = series.asarray() if time_point is None else read_time_point(tif, series, time_point)
            except Exception:
                check_codecs(path, series.keyframe)
                raise
        if time_point is not None:
            axes = axes[1:]
        if "S" in axes:
            image = np.moveaxis(image, axes.index("S"), -1)
        if layout.white:
            image = np.invert(image) if image.dtype == np.bool_ else layout.white - image
        return image

    def mark_text(self, path):
        import tifffile

        with tifffile.TiffFile(path) as tif:
            return json.loads(tif.pages.first.description or "{}").get(MARK)

    def damage(self, error, complaints):
        """What is wrong with a damaged TIFF in a few words (what tifffile noticed, or
        how its data ends), or None when the error is no sign of damage."""
        if complaints:
            return complaints[0]
        if isinstance(error, STRUCTURE_ERRORS):
            return "its pages cannot be followed"
        text = first_line(error)
        if "failed to read" in text or "truncated" in text:
            return "its data is cut short"
        if type(error).__module__.startswith("imagecodecs"):
            return f"its data cannot be decoded: {text}"
        return None


def check_codecs(path, page):
    """A Refusal when the page's compression or packed pixels need the imagecodecs
    package, which is missing."""
    if importlib.util.find_spec("imagecodecs") is not None:
        return
    if page.compression.name != "NONE":
        what = f"{page.compression.name} compression"
    elif page.bitspersample not in (1, 8, 16, 32, 64):
        what = f"{page.bitspersample}-bit packed pixels"
    else:
        return
    raise Refusal(
        f"{path}: holds {what}, which tifffile decodes with the imagecodecs package: pip install imagecodecs"
    ) from None


def read_time_point(tif, series, time_point):
    """One time point, reading only its own pages where they are stored one after another."""
    count = series.shape[0]
    pages = len(series.pages)
    if pages % count == 0:
        per = pages // count
        part = tif.asarray(key=range(time_point * per, (time_point + 1) * per), series=0)
        if part.size * count == int(np.prod(series.shape)):
            return part.reshape(series.shape[1:])
    return series.asarray()[time_point]


TIFF = TiffReader()
