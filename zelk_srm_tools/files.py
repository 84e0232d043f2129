"""Reading grey images and volumes, and writing results that say whose they are.

A file is read by what it holds, not by its name: PNG and TIFF by their own
readers (every TIFF by tifffile and its codecs, along the axes its series
declares, so that compression changes nothing), anything else through Pillow.
Every result and figure carries a mark (a PNG text chunk, the TIFF description,
a JPEG comment) naming the program, the input and the settings that made it, so
that a later run can tell its own earlier outputs from a user's files.
"""

import contextlib
import functools
import hashlib
import importlib.util
import json
import logging
import os
import re
import stat
import struct
import tempfile
import threading
import zlib
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

import numpy as np

from .srm import bool_as_grey

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
TIFF_MAGICS = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
UNSIGNED = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.uint32))
MAX_PIXELS = 357_913_941  # the most pixels zelk_srm takes in one image
MARK = "zelk-srm"  # the key of the mark in every format


class Refusal(Exception):
    """An input or output the programs will not take; its text is the one-line message."""


def first_line(error):
    """The first line of an error's text, or its type's name when it has none."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def check_input(path):
    """The input's stat, or a Refusal saying why it is no file to read."""
    try:
        info = path.stat()
    except OSError as error:
        if os.path.islink(path) and isinstance(error, FileNotFoundError):
            raise Refusal(f"{path}: is a broken symbolic link") from None
        raise Refusal(f"{path}: {os_reason(error)}") from None
    if stat.S_ISDIR(info.st_mode):
        raise Refusal(f"{path}: is a folder, not an image file")
    if not stat.S_ISREG(info.st_mode):
        raise Refusal(f"{path}: is not a regular file (a pipe, socket or device); copy it to a file first")
    if info.st_size == 0:
        raise Refusal(f"{path}: is empty")
    return info


def os_reason(error):
    """An OSError's cause in a few words, such as "no such file" or "permission denied"."""
    if isinstance(error, FileNotFoundError):
        return "no such file"
    return (error.strerror or first_line(error)).lower()


# ---------------------------------------------------------------- reading

@dataclass(frozen=True)
class Layout:
    """What a file holds, from its header: the shape and dtype of one grey image or
    volume, how many time points it has (None when it is no series), and how the
    reader gets at it."""

    shape: tuple
    dtype: np.dtype
    time_points: int | None
    reader: str  # "png", "pillow" or "tiff"
    samples: str = "grey"  # "grey", "grey+alpha" or "colour"
    white: int = 0  # the value of white where 0 is black's (TIFF's min-is-white), else 0
    others: int = 0  # further images in the file (series, frames), which are not read

    @property
    def ignored(self):
        """A note on the images of the file that are not read, or ""."""
        if not self.others:
            return ""
        return f"segmented the first image of {self.others + 1} in the file"


@contextlib.contextmanager
def reading(path):
    """Turns any error of a reader, but running out of memory, into a Refusal that
    says the file cannot be read, and why; what tifffile logs about a damaged file
    becomes that reason instead of lines on the terminal."""
    with tiff_complaints() as complaints:
        try:
            yield
        except (Refusal, MemoryError):
            raise
        except Exception as error:
            if isinstance(error, OSError) and error.errno is not None:  # the system's, not a decoder's
                raise Refusal(f"{path}: cannot be read ({os_reason(error)})") from None
            if is_tiff(path) and (cause := damage(error, complaints)):
                raise Refusal(f"{path}: is a damaged or incomplete TIFF ({cause}); copy it again "
                              "or save it anew") from None
            raise Refusal(f"{path}: is not an image this program can read ({first_line(error)})") from None


# What tifffile raises on a file whose structure it cannot follow: its own
# errors name no cause a user could act on.
STRUCTURE_ERRORS = (IndexError, KeyError, AttributeError, TypeError, EOFError, struct.error)


def damage(error, complaints):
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


def is_tiff(path):
    with contextlib.suppress(OSError), open(path, "rb") as f:
        return f.read(4) in TIFF_MAGICS
    return False


def inspect(path):
    """The file's Layout from its header alone, or a Refusal that names what it holds."""
    with reading(path):
        with open(path, "rb") as f:
            head = f.read(33)
        if head.startswith(PNG_MAGIC):
            layout = png_layout(path, head)
        elif head[:4] in TIFF_MAGICS:
            layout = tiff_layout(path)
        elif head.startswith(PGM_MAGIC):
            layout = pgm_layout(path)
        else:
            layout = pillow_layout(path)
    check_pixels(path, layout)
    return layout


def check_pixels(path, layout):
    dtype = layout.dtype
    if dtype.kind == "f":
        raise Refusal(f"{path}: holds {dtype} pixels; SRM takes unsigned integers: scale them to "
                      "0..65535 and save the image as 16-bit")
    if dtype.kind == "i":
        raise Refusal(f"{path}: holds signed {dtype} pixels; SRM takes unsigned integers: shift the "
                      "values to start at 0 and save them unsigned")
    if dtype not in UNSIGNED and dtype != np.bool_:
        raise Refusal(f"{path}: holds {dtype} pixels; SRM takes unsigned integers of 8, 16 or 32 bits")
    if len(layout.shape) not in (2, 3):
        raise Refusal(f"{path}: holds {len(layout.shape)}-D {dtype} pixels; SRM takes 2-D images "
                      "or 3-D volumes of 8, 16 or 32 bits")
    count = int(np.prod(layout.shape, dtype=np.float64))
    if count == 0:
        raise Refusal(f"{path}: holds no pixels ({shape_text(layout.shape)})")
    if count > MAX_PIXELS:
        raise Refusal(f"{path}: holds {count:,} pixels ({shape_text(layout.shape)}); zelk_srm takes "
                      f"at most {MAX_PIXELS:,} in one image")


def shape_text(shape):
    return " x ".join(map(str, shape))


PNG_COLOUR_TYPES = {0: "grey", 2: "colour", 3: "colour", 4: "grey+alpha", 6: "colour"}


def png_layout(path, head):
    """From the PNG's IHDR chunk: width, height, bit depth and colour type."""
    if head[12:16] != b"IHDR":
        raise Refusal(f"{path}: is not an image this program can read (a PNG without its header)")
    width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
    depth, colour = head[24], head[25]
    if colour not in PNG_COLOUR_TYPES:
        raise Refusal(f"{path}: is not an image this program can read (PNG colour type {colour})")
    # Pillow reads 16-bit colour and grey + alpha as 8 bits; those layouts take another reader.
    reader = "png" if depth == 16 and colour != 0 else "pillow"
    dtype = np.dtype(np.uint16 if depth == 16 else np.uint8)
    return Layout((height, width), dtype, None, reader, PNG_COLOUR_TYPES[colour],
                  others=png_frames(path) - 1)


def png_frames(path):
    """The frames of an animated PNG (its acTL chunk, before the image data), else 1."""
    with open(path, "rb") as f:
        f.seek(len(PNG_MAGIC))
        while len(head := f.read(8)) == 8:
            size, kind = int.from_bytes(head[:4], "big"), head[4:]
            if kind == b"acTL":
                return max(1, int.from_bytes(f.read(4), "big"))
            if kind == b"IDAT":
                break
            f.seek(size + 4, os.SEEK_CUR)
    return 1


PGM_MAGIC = b"P5"  # binary grey netpbm
PGM_FIELD = re.compile(rb"(?:\s|#[^\n]*\n)*(\d+)")  # a number of the header, after blanks and comments


def pgm_header(path):
    """(width, height, largest value, where the pixels start) of a binary PGM."""
    with open(path, "rb") as f:
        head = f.read(1024)
    fields, at = [], len(PGM_MAGIC)
    while len(fields) < 3 and (match := PGM_FIELD.match(head, at)):
        fields.append(int(match.group(1)))
        at = match.end()
    if len(fields) < 3 or not 0 < fields[2] < 65536:
        raise Refusal(f"{path}: is not an image this program can read (a PGM without a valid header)")
    return (*fields, at + 1)  # one whitespace byte ends the header


def pgm_layout(path):
    """Pillow would scale values to 16 bits when the largest is not 255 or 65535
    (a 12-bit camera's 4095): the programs read the values the file holds."""
    width, height, largest, _ = pgm_header(path)
    dtype = np.uint8 if largest < 256 else np.uint16
    return Layout((height, width), np.dtype(dtype), None, "pgm")


def read_pgm(path, layout):
    *_, start = pgm_header(path)
    data = np.fromfile(path, layout.dtype.newbyteorder(">"), int(np.prod(layout.shape)), offset=start)
    return data.astype(layout.dtype).reshape(layout.shape)


PILLOW_MODES = {"1": (np.uint8, "grey"), "L": (np.uint8, "grey"), "LA": (np.uint8, "grey+alpha"),
                "La": (np.uint8, "grey+alpha"), "I;16": (np.uint16, "grey"), "I;16B": (np.uint16, "grey"),
                "I;16L": (np.uint16, "grey"), "I": (np.int32, "grey"), "F": (np.float32, "grey")}
# Pillow holds grey of more than 8 bits as 32-bit signed ("I"); these formats store at most 16.
SIXTEEN_BIT_FORMATS = {"PNG", "PPM"}


@contextlib.contextmanager
def opened_by_pillow(path):
    """An image opened by Pillow, whose check for images too large to be real is
    left to ours (check_pixels), which knows the module's limit. The limit is set
    here, in whichever process reads (a Dask worker's too), and not by the programs."""
    import warnings

    from PIL import Image

    Image.MAX_IMAGE_PIXELS = MAX_PIXELS
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        try:
            image = Image.open(path)
        except Image.DecompressionBombError:
            raise Refusal(f"{path}: holds more than twice the {MAX_PIXELS:,} pixels zelk_srm "
                          "takes in one image") from None
        with image:
            yield image


def pillow_dtype(image):
    """The dtype of a Pillow image's pixels as its file stores them, and its samples."""
    dtype, samples = PILLOW_MODES.get(image.mode, (np.uint8, "colour"))
    if image.mode == "I" and image.format in SIXTEEN_BIT_FORMATS:
        dtype = np.uint16
    return np.dtype(dtype), samples


def pillow_layout(path):
    with opened_by_pillow(path) as image:
        width, height = image.size
        dtype, samples = pillow_dtype(image)
        frames = getattr(image, "n_frames", 1)
    return Layout((height, width), dtype, None, "pillow", samples, others=frames - 1)


COLOUR_PHOTOMETRICS = {"RGB", "YCBCR", "SEPARATED", "CIELAB", "ICCLAB", "ITULAB", "PALETTE"}
DEPTH_AXES = "ZQI"  # z, and what tifffile calls a sequence of pages of unknown meaning


ALPHA = {1, 2}  # TIFF's extra samples that are alpha, associated or not; others are data


def tiff_layout(path):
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
        raise Refusal(f"{path}: has {sizes['C']} channels (axes {axes}); save each channel as a "
                      "file of its own")
    samples = "grey"
    if "S" in axes:
        if photometric in COLOUR_PHOTOMETRICS:
            samples = "colour"
        elif sizes["S"] == 2 and alpha:
            samples = "grey+alpha"
        else:
            raise Refusal(f"{path}: has {sizes['S']} channels (samples per pixel, axes {axes}); "
                          "save each channel as a file of its own")
    elif photometric == "PALETTE":
        raise Refusal(f"{path}: has a colour palette; convert it to grey first")
    elif photometric in COLOUR_PHOTOMETRICS and page.samplesperpixel == 1:
        raise Refusal(f"{path}: is marked as {photometric} colour with one sample per pixel; "
                      "convert it to grey first")
    plane = axes.replace("S", "")
    if plane[-2:] != "YX":
        raise Refusal(f"{path}: has axes {axes}; SRM takes YX images, ZYX volumes and their time series")
    rest = plane[:-2]
    time_points = None
    if rest.startswith("T"):
        time_points, rest = sizes["T"], rest[1:]
    if len(rest) > 1 or any(axis not in DEPTH_AXES for axis in rest):
        raise Refusal(f"{path}: has axes {axes}; SRM takes YX images, ZYX volumes and their time "
                      "series (TYX, TZYX)")
    grey_shape = tuple(sizes[axis] for axis in rest + "YX")
    return Layout(grey_shape, dtype, time_points, "tiff", samples, white, others)


def read_image(path, layout, grey=False, time_point=None):
    """The grey image or volume (one time point of a series), in an unsigned dtype;
    `grey` takes the luminance of a colour image instead of refusing it."""
    with reading(path):
        if layout.reader == "tiff":
            image = read_tiff(path, layout, time_point)
        elif layout.reader == "png":
            image = read_png16(path)
        elif layout.reader == "pgm":
            image = read_pgm(path, layout)
        else:
            image = read_pillow(path, layout)
    if layout.samples != "grey":
        image = grey_from_samples(path, image, layout.samples, grey)
    image = bool_as_grey(image)
    if image.shape != layout.shape:
        raise Refusal(f"{path}: holds {shape_text(image.shape)} pixels where its header says "
                      f"{shape_text(layout.shape)}")
    return image


def read_tiff(path, layout, time_point):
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
    raise Refusal(f"{path}: holds {what}, which tifffile decodes with the imagecodecs package: "
                  "pip install imagecodecs") from None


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


def read_png16(path):
    """A 16-bit PNG in colour or grey + alpha, at 16 bits."""
    import png

    width, height, rows, info = png.Reader(filename=str(path)).asDirect()
    planes = info["planes"]
    image = np.vstack([np.asarray(row, np.uint16) for row in rows])
    return image.reshape(height, width, planes)


def read_pillow(path, layout):
    """What Pillow reads, grey of more than 8 bits in the file's own depth and this
    machine's byte order."""
    with opened_by_pillow(path) as image:
        if image.mode == "P":
            image = image.convert("RGBA" if "transparency" in image.info else "RGB")
        elif image.mode in ("CMYK", "YCbCr", "HSV", "LAB"):
            image = image.convert("RGB")
        pixels = np.asarray(image)
    if pixels.dtype.kind in "iu" and pixels.dtype != layout.dtype:
        return pixels.astype(layout.dtype)  # "I" holds what its 16-bit file stored, nothing more
    return pixels


def grey_from_samples(path, image, samples, grey):
    """The grey image held in channels: the grey of grey + alpha, equal red, green and
    blue; or the luminance of a colour image when `grey` asks for it."""
    if samples == "grey+alpha":
        return np.ascontiguousarray(image[..., 0])
    colour = image[..., :3]
    if (colour == colour[..., :1]).all():
        return np.ascontiguousarray(colour[..., 0])
    if not grey:
        raise Refusal(f"{path}: has colour channels; convert it to grey first, or pass --grey to use "
                      "its luminance")
    return luminance(image)


def luminance(image):
    """Luminance (ITU-R BT.709) of an RGB or RGBA image, rounded, in its own dtype."""
    weights = np.array([0.2125, 0.7154, 0.0721])
    return np.round(image[..., :3] @ weights).astype(image.dtype)


# ---------------------------------------------------------------- marks

def digest(text):
    return hashlib.sha256(os.fsencode(text)).hexdigest()[:16]


@functools.cache
def version():
    try:
        return metadata.version("zelk_srm")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


def source_fields(path, info):
    """The input's identity: its resolved path (as a digest, so that results do not
    carry the user's folders), size, modification time, and the inode and its change
    time, which a file put in its place with an old modification time (cp -p,
    rsync -a) does not keep."""
    return {"source": digest(str(path.resolve())), "source name": path.name,
            "size": info.st_size, "mtime_ns": info.st_mtime_ns, "inode": info.st_ino,
            "ctime_ns": info.st_ctime_ns}


def result_key(source, time_point, q_text, levels, grey):
    """One digest of everything a result depends on: the input's identity, the time
    point, Q, the options that change pixels and the version of the programs."""
    fields = {**{k: source[k] for k in ("source", "size", "mtime_ns", "inode", "ctime_ns")},
              "time point": time_point, "Q": q_text, "levels": str(levels), "grey": grey,
              "version": version()}
    return digest(json.dumps(fields, sort_keys=True))


def mark_fields(program, kind, source, q_text, **more):
    """What an output's mark holds: which program wrote what, from which input and
    at which Q; then `more`."""
    return {"program": program, "version": version(), "kind": kind, "source": source["source"],
            "source name": source["source name"], "Q": q_text, **more}


def read_mark(path):
    """The mark of one of this program family's outputs, or None for any other file."""
    try:
        with tiff_complaints():
            text = mark_text(path)
        mark = json.loads(text)
    except Exception:
        return None
    return mark if isinstance(mark, dict) and mark.get("program", "").startswith("zelk-srm") else None


def mark_text(path):
    """The text stored under the mark's key, read from the file's head."""
    if is_tiff(path):
        import tifffile

        with tifffile.TiffFile(path) as tif:
            return json.loads(tif.pages.first.description or "{}").get(MARK)
    from PIL import Image

    with Image.open(path) as image:
        text = image.info.get(MARK) or image.info.get("comment")
    return text.decode("utf-8", "replace") if isinstance(text, bytes) else text


def pixel_digest(image):
    """A digest of an image's shape, type and values, whatever their byte order."""
    little = np.ascontiguousarray(image, image.dtype.newbyteorder("<"))
    head = f"{little.dtype.str} {little.shape}".encode()
    return hashlib.sha256(head + little.tobytes()).hexdigest()[:32]


def intact(path, mark):
    """Whether a result reads back whole, with the pixels its mark's digest names."""
    try:
        image = read_image(path, inspect(path))
    except (Refusal, MemoryError):
        return False
    return mark.get("pixels") == pixel_digest(image)


# ---------------------------------------------------------------- writing

# The most bits per pixel that each writable suffix holds.
BITS = {".png": 16, ".tif": 32, ".tiff": 32, ".jpg": 8, ".jpeg": 8}
LOSSLESS = (".png", ".tif", ".tiff")


def write_image(path, image, mark, prefix):
    """Writes a result with its mark, atomically; `prefix` names the temporary file.
    A lossless result's mark also holds the digest of its pixels, by which a later
    run tells a whole result from a damaged one (see `intact`)."""
    suffix = path.suffix.lower()
    if suffix in LOSSLESS:
        mark = {**mark, "pixels": pixel_digest(image)}
    text = json.dumps(mark, sort_keys=True)
    if suffix in (".tif", ".tiff"):
        import tifffile

        # grey always: a volume of 3 or 4 slices is no RGB image
        write = lambda tmp: tifffile.imwrite(tmp, image, photometric="minisblack",
                                             metadata={MARK: text})
    elif suffix == ".png":
        write = lambda tmp: Path(tmp).write_bytes(png_bytes(image, text))
    else:
        from PIL import Image

        write = lambda tmp: Image.fromarray(image).save(tmp, format="JPEG", quality=95, comment=text)
    write_atomically(path, write, prefix)


def png_bytes(image, text):
    """A grey PNG of 8 or 16 bits with `text` under the mark's key. Results are flat
    areas, which unfiltered rows and zlib's fastest level pack about as small as
    Pillow's encoder does, in a third of its time."""
    height, width = image.shape
    depth = 8 * image.itemsize
    rows = np.zeros((height, 1 + width * image.itemsize), np.uint8)  # each row: filter 0, then pixels
    rows[:, 1:] = image.astype(f">u{image.itemsize}", copy=False).view(np.uint8).reshape(height, -1)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return b"".join([PNG_MAGIC, chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, 0, 0, 0, 0)),
                     chunk(b"tEXt", MARK.encode() + b"\0" + text.encode("ascii")),
                     chunk(b"IDAT", zlib.compress(rows, 1)), chunk(b"IEND", b"")])


def process_umask():
    """The process's umask, read where Linux shows it: setting it to read it back
    would give files that other threads (a Dask worker's) make meanwhile no mask."""
    with contextlib.suppress(OSError, StopIteration, ValueError):
        with open("/proc/self/status") as status:
            return int(next(line for line in status if line.startswith("Umask:")).split()[1], 8)
    umask = os.umask(0o077)
    os.umask(umask)
    return umask


def write_atomically(path, write, prefix):
    """Writes to a temporary file beside `path`, then renames it: never a partial file."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f"{prefix}{path.name}.", suffix=path.suffix)
    os.close(fd)
    try:
        write(tmp)
        os.chmod(tmp, 0o666 & ~process_umask())  # mkstemp makes files private; outputs are ordinary files
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def check_writable(folder, prefix, shown=None):
    """Makes and removes a file in `folder`, so that a place that cannot be written
    fails now, before any work, and not after it; `shown` names it in the message."""
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=prefix)
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise Refusal(f"{shown or folder}: cannot be written ({os_reason(error)})") from None


def check_replaceable(path, shown=None, advice="name another file"):
    """The mark of the file at `path` (None when there is none), or a Refusal when
    it is not one of this program family's outputs; `shown` names it in the message."""
    shown = shown or path
    if not os.path.lexists(path):
        return None
    if path.is_symlink():
        raise Refusal(f"{shown}: exists as a symbolic link; move it away or {advice}")
    if not path.is_file():
        raise Refusal(f"{shown}: exists and is no regular file; {advice}")
    mark = read_mark(path)
    if mark is None:
        raise Refusal(f"{shown}: exists and was not written by zelk-srm; move it away or {advice}")
    return mark


def remove_temporaries(folders, prefix):
    """Removes what an earlier run that was killed left of its temporary files:
    those in `folders` whose names start with `prefix`."""
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(prefix):
                with contextlib.suppress(OSError):
                    os.unlink(Path(folder) / name)
