"""OME-Zarr images in local folders: NGFF 0.4 (Zarr v2) and 0.5 (Zarr v3).

An input store is read at its highest resolution (the first dataset of its
first multiscales): its axes of type "space" (YX or ZYX) make one frame, a
"time" axis gives one frame per time point, and other axes of size 1 are left
out. Only the chunks of the frame asked for are read, and the store is opened
read-only. An output store has the input's axes, units and coordinate
transformations, one time point per chunk along time, so that workers write
disjoint chunks, and with labels a `labels/` group whose pyramid takes every
second pixel in Y and X, so that its values stay labels. Its mark is the
"zelk-srm" attribute of its root; each frame's record, a small JSON file in its
hidden `.zelk-srm` folder, holds the frame's key and pixel digests.

zarr and ome-zarr are imported only here, and only when a store is met.
"""

import contextlib
import json
import math
import os
import re
import shutil
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np

from .errors import Refusal, first_line, os_reason
from .layout import MARK, Layout, check_pixels
from .marks import pixel_digest
from .safe import write_atomically

VERSIONS = {"0.4": 2, "0.5": 3}  # the NGFF versions read and written, and their Zarr format
METADATA = (".zgroup", ".zattrs", ".zarray", "zarr.json")  # what a Zarr node holds at its root
REMOTE = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
RECORDS = ".zelk-srm"  # the output store's folder of frame records
LABELS = "areas"  # the name of the label image under labels/
PYRAMID_SIDE = 256  # label levels are added until the smaller side of Y and X is below this


def is_remote(text):
    """Whether an INPUT names a store by URL (s3://, https://, file://...)."""
    return REMOTE.match(text) is not None


def is_store(path):
    """Whether a folder is a Zarr store: named *.zarr, or holding Zarr metadata at its root."""
    path = Path(path)
    if not path.is_dir():
        return False
    return path.name.lower().endswith(".zarr") or any((path / name).is_file() for name in METADATA)


def store_stem(name):
    """A store's name without its .ome.zarr or .zarr suffix."""
    for suffix in (".ome.zarr", ".zarr"):
        if name.lower().endswith(suffix) and len(name) > len(suffix):
            return name[: -len(suffix)]
    return name


@dataclass(frozen=True)
class Image:
    """What an OME-Zarr image holds, from its metadata: its NGFF version, the level
    read, that level's shape, dtype and chunks, and the multiscales' axes and
    coordinate transformations (those of the level, and those of the whole)."""

    version: str
    level: str
    shape: tuple
    dtype: np.dtype
    chunks: tuple
    axes: tuple  # of dicts, as the metadata holds them
    transforms: tuple  # the level's coordinateTransformations
    outer: tuple = ()  # the multiscales' own coordinateTransformations
    name: str = ""

    def kinds(self):
        return [axis.get("type") for axis in self.axes]

    @property
    def time_axis(self):
        return self.kinds().index("time") if "time" in self.kinds() else None

    @property
    def space(self):
        """The indices of the space axes, which make one frame."""
        return [k for k, kind in enumerate(self.kinds()) if kind == "space"]

    @property
    def frame_shape(self):
        return tuple(self.shape[k] for k in self.space)

    @property
    def time_points(self):
        """The number of time points, or None for an image with no time axis."""
        return None if self.time_axis is None else self.shape[self.time_axis]

    def index(self, time_point):
        """The selection of one frame: its time point, every space axis whole, the
        first (only) place along any other axis."""
        return tuple(
            slice(None) if k in self.space else (time_point or 0) if k == self.time_axis else 0
            for k in range(len(self.shape))
        )

    @property
    def pixel_size(self):
        """(sizes along the space axes, unit) from the scales of the level and of the
        whole, in the unit of the last axis; None where an axis names no unit of
        length."""
        from ..units import in_unit, unit_name

        scale = np.ones(len(self.shape))
        for transform in (*self.transforms, *self.outer):
            if transform.get("type") == "scale":
                scale = scale * np.asarray(transform.get("scale", 1.0), float)
        units = [unit_name(self.axes[k].get("unit")) for k in self.space]
        if None in units or not all(0 < scale[k] < np.inf for k in self.space):
            return None
        sizes = tuple(in_unit(float(scale[k]), unit, units[-1]) for k, unit in zip(self.space, units))
        return sizes, units[-1]

    def layout(self):
        """The frame as a file's Layout, for the pixel checks every reader makes."""
        return Layout(self.frame_shape, self.dtype, self.time_points, None)


# ---------------------------------------------------------------- reading


def open_group(path, mode="r"):
    try:
        import zarr
        from zarr.storage import LocalStore
    except ImportError:
        raise Refusal(
            f"{path}: OME-Zarr needs the packages zarr (3 or newer) and ome-zarr, on Python 3.11 or "
            "newer: pip install 'zelk_srm[tools]'"
        ) from None

    return zarr.open_group(LocalStore(str(path), read_only=mode == "r"), mode=mode)


def ngff_attributes(group):
    """The OME attributes of a group: under "ome" in Zarr v3, the group's own in v2."""
    attrs = group.attrs.asdict()
    return attrs.get("ome", {}) if group.metadata.zarr_format == 3 else attrs


@contextlib.contextmanager
def reading_store(path):
    """Any error of the libraries reading a store as one line naming it."""
    try:
        yield
    except (Refusal, MemoryError):
        raise
    except OSError as error:
        if error.errno is None:
            raise Refusal(f"{path}: is not an OME-Zarr this program can read ({first_line(error)})") from None
        raise Refusal(f"{path}: cannot be read ({os_reason(error)})") from None
    except Exception as error:
        raise Refusal(f"{path}: is not an OME-Zarr this program can read ({first_line(error)})") from None


def inspect_store(path):
    """The Image of the OME-Zarr store at `path`, from its metadata alone, or a
    Refusal that says in one line why it is not taken."""
    if not any((path / name).is_file() for name in METADATA):
        raise Refusal(f"{path}: holds no Zarr metadata (.zattrs or zarr.json); name an OME-Zarr image")
    with reading_store(path):
        group = open_group(path)
        ome = ngff_attributes(group)
    refuse_layouts(path, ome)
    scales = ome["multiscales"][0]
    version = str(ome.get("version", scales.get("version", "")))
    if version not in VERSIONS:
        raise Refusal(
            f"{path}: is OME-Zarr {version or 'of no version'}; this program reads NGFF 0.4 and 0.5: "
            "convert it to one of them"
        )
    level = scales["datasets"][0]
    with reading_store(path):
        try:
            array = group[level["path"]]
        except KeyError:
            raise Refusal(
                f"{path}: its multiscales name the level {level['path']!r}, which the store does not hold; "
                "copy the store again or write it anew"
            ) from None
    image = Image(
        version,
        level["path"],
        tuple(array.shape),
        np.dtype(array.dtype),
        tuple(array.chunks),
        tuple(scales.get("axes", ())),
        tuple(level.get("coordinateTransformations", ())),
        tuple(scales.get("coordinateTransformations", ())),
        scales.get("name") or "",
    )
    check_axes(path, image)
    check_pixels(path, image.layout())
    return image


def refuse_layouts(path, ome):
    """Refuses what is not one image: plates, wells, bioformats2raw's series, and a
    Zarr with no NGFF image metadata."""
    if "plate" in ome or "well" in ome:
        raise Refusal(
            f"{path}: is an OME-Zarr plate or well, which this program does not take; "
            "name one field's image in it (such as PLATE/A/1/0) as an INPUT"
        )
    if "bioformats2raw.layout" in ome:
        raise Refusal(
            f"{path}: is a bioformats2raw store of several series, which this program does not take; "
            "name one series' image in it (such as STORE/0) as an INPUT"
        )
    scales = ome.get("multiscales")
    if not scales or not isinstance(scales, list) or not scales[0].get("datasets"):
        raise Refusal(
            f"{path}: is a Zarr without OME-NGFF image metadata (no multiscales); "
            "write it as an OME-Zarr image (NGFF 0.4 or 0.5)"
        )


def check_axes(path, image):
    """Refuses axes that do not make grey frames: other than 2 or 3 space axes, a
    channel axis of several channels, several time axes, or another axis of size
    above 1."""
    kinds = image.kinds()
    if len(kinds) != len(image.shape):
        raise Refusal(
            f"{path}: names {len(kinds)} axes for its {len(image.shape)}-D level {image.level!r}; "
            "write it anew with one axis per dimension"
        )
    names = [axis.get("name", "?") for axis in image.axes]
    for k, kind in enumerate(kinds):
        if kind == "channel" and image.shape[k] > 1:
            raise Refusal(
                f"{path}: holds {image.shape[k]} channels; SRM segments grey images: save each "
                "channel as an image of its own"
            )
        if kind not in ("space", "time", "channel") and image.shape[k] > 1:
            raise Refusal(
                f"{path}: has an axis {names[k]!r} of {image.shape[k]} that is neither space nor time; "
                "save each of its images as one of its own"
            )
    if kinds.count("time") > 1:
        raise Refusal(f"{path}: has {kinds.count('time')} time axes; save it with one")
    if len(image.space) not in (2, 3):
        raise Refusal(
            f"{path}: has {len(image.space)} space axes; SRM takes 2-D images (YX) or 3-D volumes (ZYX)"
        )


def identity_stat(path, image):
    """What stands for a store's stat in its identity: the sizes added up, and the
    latest modification and change times, of the metadata files of its root and of
    the level read; the inode of its folder."""
    files = [path / name for name in METADATA] + [path / image.level / name for name in METADATA]
    found = [os.stat(file) for file in files if file.is_file()]
    return SimpleNamespace(
        st_size=sum(info.st_size for info in found),
        st_mtime_ns=max(info.st_mtime_ns for info in found),
        st_ino=os.stat(path).st_ino,
        st_ctime_ns=max(info.st_ctime_ns for info in found),
    )


def read_frame(path, image, time_point):
    """One frame (the only one, or that of `time_point`), reading only its chunks."""
    from ..srm import bool_as_grey

    with reading_store(path):
        array = open_group(path)[image.level]
    try:
        frame = np.asarray(array[image.index(time_point)])
    except (MemoryError, OSError):
        raise
    except Exception as error:  # a decoder's
        which = "its chunks" if time_point is None else f"the chunks of its time point {time_point}"
        raise Refusal(
            f"{path}: {which} cannot be read ({first_line(error)}); copy the store again or write it anew"
        ) from None
    return bool_as_grey(frame)


def read_mark(path):
    """The mark of one of this program family's output stores, or None for any other folder."""
    try:
        if not any((path / name).is_file() for name in METADATA):
            return None
        mark = open_group(path).attrs.asdict().get(MARK)
    except Exception:
        return None
    return mark if isinstance(mark, dict) and str(mark.get("program", "")).startswith("zelk-srm") else None


# ---------------------------------------------------------------- writing


def fmt_of(version):
    from ome_zarr.format import format_from_version

    return format_from_version(version)


def label_shapes(image):
    """The shapes of the label pyramid's levels: Y and X halved (every second
    pixel) until the smaller of them is below PYRAMID_SIDE."""
    y, x = image.space[-2:]
    shapes = [image.shape]
    while min(shapes[-1][y], shapes[-1][x]) >= PYRAMID_SIDE:
        shape = list(shapes[-1])
        shape[y], shape[x] = math.ceil(shape[y] / 2), math.ceil(shape[x] / 2)
        shapes.append(tuple(shape))
    return shapes


def chunks_of(image, shape):
    """One time point (and one place along any other axis) per chunk; along space,
    the input's chunks."""
    return tuple(min(image.chunks[k], shape[k]) if k in image.space else 1 for k in range(len(image.shape)))


def scaled(transforms, factors):
    """A level's transformations with its scale multiplied by `factors`; the
    translation stays: pixel i of a level that takes every 2**L-th pixel lies
    where pixel i * 2**L lies."""
    return [
        {**t, "scale": [s * f for s, f in zip(t["scale"], factors)]} if t.get("type") == "scale" else t
        for t in transforms
    ]


def output_layout(image, dtype, labels):
    """What an output store's metadata holds, as plain JSON: a store whose mark
    holds another is made anew."""
    layout = {
        "ngff": image.version,
        "shape": list(image.shape),
        "dtype": np.dtype(dtype).str,
        "chunks": list(chunks_of(image, image.shape)),
        "axes": list(image.axes),
        "transforms": list(image.transforms),
        "outer": list(image.outer),
        "labels": [list(shape) for shape in label_shapes(image)] if labels else None,
    }
    return json.loads(json.dumps(layout))


def create_store(path, image, dtype, labels, mark):
    """Makes the output store at `path` anew (replacing what an older one held):
    its metadata, empty arrays of the means (and of the labels' levels) and its mark."""
    import zarr  # noqa: F401  (the library ome-zarr writes through)
    from ome_zarr.writer import write_label_metadata, write_multiscales_metadata

    fmt = fmt_of(image.version)
    if path.is_dir():
        shutil.rmtree(path)
    root = open_group_new(path, fmt)
    empty_array(root, "0", image, image.shape, dtype, fmt)
    name = image.name or store_stem(path.name)
    write_multiscales_metadata(root, [level_dataset(image, 0)], fmt=fmt, axes=list(image.axes), name=name)
    add_outer(root, image, fmt)
    if labels:
        shapes = label_shapes(image)
        group = root.require_group("labels").require_group(LABELS)
        for k, shape in enumerate(shapes):
            empty_array(group, str(k), image, shape, np.uint32, fmt)
        datasets = [level_dataset(image, k) for k in range(len(shapes))]
        write_multiscales_metadata(group, datasets, fmt=fmt, axes=list(image.axes), name=LABELS)
        add_outer(group, image, fmt)
        write_label_metadata(root["labels"], LABELS, fmt=fmt, source={"image": "../../"})
    root.attrs[MARK] = mark
    (path / RECORDS).mkdir()


def open_group_new(path, fmt):
    import zarr
    from zarr.storage import LocalStore

    return zarr.open_group(LocalStore(str(path)), mode="w", zarr_format=fmt.zarr_format)


def empty_array(group, name, image, shape, dtype, fmt):
    group.create_array(
        name,
        shape=shape,
        chunks=chunks_of(image, shape),
        dtype=dtype,
        fill_value=0,
        chunk_key_encoding=fmt.chunk_key_encoding,
        **({"dimension_names": [axis.get("name") for axis in image.axes]} if fmt.zarr_format == 3 else {}),
    )


def level_dataset(image, k):
    y, x = image.space[-2:]
    factors = [2**k if axis in (y, x) else 1 for axis in range(len(image.shape))]
    return {"path": str(k), "coordinateTransformations": scaled(list(image.transforms), factors)}


def add_outer(group, image, fmt):
    """The multiscales' own transformations, which ome-zarr's writer takes no argument for."""
    if not image.outer:
        return
    attrs = group.attrs.asdict()
    ome = attrs.get("ome", attrs) if fmt.zarr_format == 3 else attrs
    ome["multiscales"][0]["coordinateTransformations"] = list(image.outer)
    group.attrs.update(attrs)


def record_path(path, time_point):
    return path / RECORDS / f"t{time_point or 0:04d}.json"


def write_frame(path, image, time_point, result, labels, record, prefix):
    """Writes one frame's means (and labels, with their pyramid) into the output
    store at `path`, then its record (`record` with the digests of what was
    written), atomically: a frame whose record is missing or differs is remade."""
    root = open_group(path, mode="r+")
    index = image.index(time_point)
    root["0"][index] = result
    record = {**record, "pixels": pixel_digest(result)}
    if labels is not None:
        levels = label_levels(labels, len(list(root["labels"][LABELS].array_keys())))
        for k, level in enumerate(levels):
            root["labels"][LABELS][str(k)][index] = level
        record["labels"] = [pixel_digest(level) for level in levels]
    text = json.dumps(record, sort_keys=True)
    (path / RECORDS).mkdir(exist_ok=True)
    write_atomically(record_path(path, time_point), lambda tmp: Path(tmp).write_text(text), prefix)


def label_levels(labels, count):
    """The labels (as uint32) and `count` - 1 levels below, each taking every second
    pixel in Y and X of the one above: never a value the labels do not hold."""
    levels = [labels.astype(np.uint32, copy=False)]
    while len(levels) < count:
        levels.append(levels[-1][..., ::2, ::2])
    return levels


def read_record(path, time_point):
    """A frame's record, or None."""
    try:
        record = json.loads(record_path(path, time_point).read_text())
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def frame_intact(path, image, time_point, record, labels):
    """Whether a frame reads back with the digests its record names (and the
    labels', when `labels` are wanted)."""
    if labels and not isinstance(record.get("labels"), list):
        return False
    try:
        root = open_group(path)
        index = image.index(time_point)
        if pixel_digest(np.asarray(root["0"][index])) != record.get("pixels"):
            return False
        if labels:
            group = root["labels"][LABELS]
            digests = [pixel_digest(np.asarray(group[str(k)][index])) for k in range(len(record["labels"]))]
            return digests == record["labels"]
    except Exception:
        return False
    return True


def remove_temporaries(path, prefix):
    """What a killed task left of its temporary record files."""
    from .safe import remove_temporaries as remove

    remove([path / RECORDS], prefix)


def check_replaceable(path, shown, advice):
    """The mark of the output store at `path` (None when there is none), or a
    Refusal when it is not one of this program family's stores."""
    if not os.path.lexists(path):
        return None
    if path.is_symlink():
        raise Refusal(f"{shown}: exists as a symbolic link; move it away or {advice}")
    if not path.is_dir():
        raise Refusal(f"{shown}: exists and is no folder; move it away or {advice}")
    mark = read_mark(path)
    if mark is None:
        raise Refusal(f"{shown}: exists and was not written by zelk-srm; move it away or {advice}")
    return mark
