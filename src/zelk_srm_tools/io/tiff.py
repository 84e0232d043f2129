"""TIFF, every kind by tifffile and its codecs, along the axes its first series
declares, so that compression changes nothing; what tifffile logs about a damaged
file becomes the reason of a one-line message."""

import contextlib
import functools
import importlib.util
import json
import logging
import struct
import threading

import numpy as np

from .errors import Refusal, first_line
from .reader import MARK, MARK_TAG, Layout, Reader

TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
COLOUR_PHOTOMETRICS = {"RGB", "YCBCR", "SEPARATED", "CIELAB", "ICCLAB", "ITULAB", "PALETTE"}
DEPTH_AXES = "ZQI"  # z, and what tifffile calls a sequence of pages of unknown meaning
UNNAMED_AXES = "QI"  # those of DEPTH_AXES that a file's metadata did not name as depth
ALPHA = {1, 2}  # TIFF's extra samples that are alpha, associated or not; others are data
# What tifffile raises on a file whose structure it cannot follow: its own
# errors name no cause a user could act on.
STRUCTURE_ERRORS = (IndexError, KeyError, AttributeError, TypeError, EOFError, struct.error)


class Complaints(logging.Handler):
    """Collects the messages that tifffile logs in this thread (or in any)."""

    def __init__(self, any_thread=False):
        super().__init__()
        self.thread = None if any_thread else threading.get_ident()
        self.messages = []

    def emit(self, record):
        if self.thread is None or record.thread == self.thread:
            # "<tifffile.TiffPages @8> invalid page offset 10272": the message without its object
            self.messages.append(record.getMessage().split("> ", 1)[-1])


@contextlib.contextmanager
def tiff_complaints(any_thread=False):
    """The messages tifffile logs meanwhile (a list), kept off the terminal."""
    logger = logging.getLogger("tifffile")
    handler = Complaints(any_thread)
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
            pixel_size = pixel_size_of(tif, page, spatial_axes(axes))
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
        if pixel_size is not None and len(pixel_size[0]) != len(grey_shape):
            pixel_size = None
        return Layout(grey_shape, dtype, time_points, self, samples, white, others, unnamed, pixel_size)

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
            if (tagged := tif.pages.first.tags.valueof(MARK_TAG)) is not None:  # an OME-TIFF's
                return tagged
            if tif.is_imagej:  # the mark is ImageJ's Info property
                return json.loads((tif.imagej_metadata or {}).get("Info") or "{}").get(MARK)
            return json.loads(tif.pages.first.description or "{}").get(MARK)

    def damage(self, error, complaints):
        """What is wrong with a damaged TIFF in a few words (what tifffile noticed, or
        how its data ends), or None when the error is no sign of damage."""
        if complaints:
            return complaints[0]
        if isinstance(error, STRUCTURE_ERRORS):
            return "its pages cannot be followed"
        text = first_line(error)
        if (
            "failed to read" in text
            or "truncated" in text
            or "corrupted strip" in text
            or "corrupted tile" in text
        ):
            return "its data is cut short"  # a strip or tile that ends early cannot be reshaped
        if type(error).__module__.startswith("imagecodecs"):
            return f"its data cannot be decoded: {text}"
        return None


def spatial_axes(axes):
    """The axes of one image or volume of a series with these axes: YX or ZYX."""
    return "ZYX"[-len([a for a in axes if a not in "TSC"]) :]


def pixel_size_of(tif, page, axes):
    """(sizes along `axes`, unit) as ImageJ's or OME's metadata give them, or None
    when the file does not give a size for each axis in a unit of length."""
    if tif.is_ome:
        return ome_pixel_size(tif.ome_metadata, axes)
    if tif.is_imagej:
        return imagej_pixel_size(tif.imagej_metadata or {}, page, axes)
    if tif.is_shaped and page.tags.valueof("ResolutionUnit") == 3:  # centimetres
        return shaped_pixel_size(tif.shaped_metadata[0] or {}, page, axes)
    return None


def imagej_pixel_size(metadata, page, axes):
    """ImageJ's: the unit and the slices' spacing in its description, the width and
    height of a pixel as the resolution tags' pixels per unit."""
    from .._shared.units import unit_name

    unit, sizes = unit_name(metadata.get("unit")), resolution_sizes(page)
    if unit is None or sizes is None:
        return None
    if "Z" in axes:
        sizes["Z"] = metadata.get("spacing")
    return checked_sizes(sizes, axes, unit)


def resolution_sizes(page):
    """The width and height of a pixel from the resolution tags (pixels per unit), or None."""
    sizes = {}
    for axis, tag in (("X", "XResolution"), ("Y", "YResolution")):
        value = page.tags.valueof(tag)
        if not value or not value[0] or not value[1]:
            return None
        sizes[axis] = value[1] / value[0]
    return sizes


def shaped_pixel_size(metadata, page, axes):
    """tifffile's own: the resolution tags in centimetres, given in the unit and
    with the spacing its JSON description names (as label images of 32 bits carry them)."""
    from .._shared.units import in_unit, unit_name

    unit, sizes = unit_name(metadata.get("unit")), resolution_sizes(page)
    if unit is None or sizes is None:
        return None
    sizes = {axis: in_unit(size, "cm", unit) for axis, size in sizes.items()}
    if "Z" in axes:
        sizes["Z"] = metadata.get("spacing")
    return checked_sizes(sizes, axes, unit)


def ome_pixel_size(xml, axes):
    """OME's: the first image's PhysicalSizeX/Y/Z, each in its own unit (µm by
    default), given in the unit of X."""
    import xml.etree.ElementTree as ElementTree

    from .._shared.units import in_unit, unit_name

    try:
        pixels = next(e for e in ElementTree.fromstring(xml).iter() if e.tag.endswith("}Pixels"))
    except (ElementTree.ParseError, StopIteration, TypeError):
        return None
    sizes, units = {}, {}
    for axis in axes:
        units[axis] = unit_name(pixels.get(f"PhysicalSize{axis}Unit", "µm"))
        try:
            sizes[axis] = float(pixels.get(f"PhysicalSize{axis}"))
        except (TypeError, ValueError):
            return None
        if units[axis] is None:
            return None
    unit = units["X"]
    return checked_sizes({a: in_unit(sizes[a], units[a], unit) for a in axes}, axes, unit)


def checked_sizes(sizes, axes, unit):
    try:
        values = tuple(float(sizes[axis]) for axis in axes)
    except (KeyError, TypeError, ValueError):
        return None
    if not all(0 < v < float("inf") for v in values):
        return None
    return values, unit


def read_window(path, window):
    """The pixels of one window (slices per axis) of a TIFF's first series, grey and
    without a time axis, reading only the strips or tiles that hold them (through
    tifffile's Zarr view of the file)."""
    import tifffile

    try:
        import zarr
    except ImportError:
        raise Refusal(
            f"{path}: reading it block by block needs the zarr package (3 or newer, on Python 3.11 or "
            "newer): pip install 'zelk_srm[tools]'"
        ) from None
    # zarr reads in a thread of its own, where tifffile says what it could not read
    # (newer versions pad a strip cut short with zeros, and say so): that is damage.
    with tiff_complaints(any_thread=True) as complaints, tifffile.imread(path, aszarr=True) as store:
        values = np.asarray(zarr.open(whole_chunks(store), mode="r")[window])
    if complaints:
        raise ValueError(complaints[0])
    return values


@functools.cache
def _whole_chunks_store():
    from zarr.abc.store import OffsetByteRequest, RangeByteRequest
    from zarr.storage import WrapperStore

    class WholeChunks(WrapperStore):
        """A store that reads every chunk whole and cuts the bytes asked for from it:
        newer zarr asks for byte ranges of uncompressed chunks, which tifffile's
        view of a TIFF (a strip or tile per chunk) does not serve."""

        async def get(self, key, prototype, byte_range=None):
            buffer = await self._store.get(key, prototype)
            if buffer is None or byte_range is None:
                return buffer
            if isinstance(byte_range, RangeByteRequest):
                return buffer[byte_range.start : byte_range.end]
            if isinstance(byte_range, OffsetByteRequest):
                return buffer[byte_range.offset :]
            return buffer[len(buffer) - byte_range.suffix :]  # a SuffixByteRequest

    return WholeChunks


def whole_chunks(store):
    return _whole_chunks_store()(store)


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
