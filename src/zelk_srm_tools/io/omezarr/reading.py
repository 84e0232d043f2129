"""Reading OME-Zarr images in local folders: NGFF 0.4 (Zarr v2) and 0.5 (Zarr v3).

An input store is read at its highest resolution (the first dataset of its
first multiscales): its axes of type "space" (YX or ZYX) make one frame, a
"time" axis gives one frame per time point, and other axes of size 1 are left
out. Only the chunks of the frame asked for are read, and the store is opened
read-only. zarr is imported only when a store is met.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import numpy as np

from ..._shared.rules import bool_as_grey
from ..._shared.units import in_unit, unit_name
from ..errors import Refusal, first_line, os_reason
from ..reader import MARK, Layout, check_pixels, is_our_mark

VERSIONS = {"0.4": 2, "0.5": 3}  # the NGFF versions read and written, and their Zarr format
METADATA = (".zgroup", ".zattrs", ".zarray", "zarr.json")  # what a Zarr node holds at its root
REMOTE = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
LABELS = "areas"  # the name of the label image that output stores hold under labels/


def is_remote(text: str) -> bool:
    """Whether an INPUT names a store by URL (s3://, https://, file://...)."""
    return REMOTE.match(text) is not None


def is_store(path: Path | str) -> bool:
    """Whether a folder is a Zarr store: named *.zarr, or holding Zarr metadata at its root."""
    path = Path(path)
    if not path.is_dir():
        return False
    return path.name.lower().endswith(".zarr") or any((path / name).is_file() for name in METADATA)


def store_root(path: Path) -> Path:
    """The outermost store that holds `path` (a plate, for one of its fields' images;
    the store itself for an image of its own): its folders upwards while they are
    Zarr stores."""
    path = Path(path).absolute()
    root = path
    for parent in path.parents:
        if not is_store(parent):
            break
        root = parent
    return root


def store_stem(name: str) -> str:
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
        return [axis_kind(axis) for axis in self.axes]

    @property
    def typed_axes(self):
        """The axes as an output store names them: with the type each has, given or
        known by its name."""
        return [
            {**axis, "type": kind} if kind and "type" not in axis else dict(axis)
            for axis, kind in zip(self.axes, self.kinds())
        ]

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
        scale, _ = self.placement()
        units = [unit_name(self.axes[k].get("unit")) for k in self.space]
        if None in units or not all(0 < scale[k] < np.inf for k in self.space):
            return None
        sizes = tuple(in_unit(float(scale[k]), unit, units[-1]) for k, unit in zip(self.space, units))
        return sizes, units[-1]

    @property
    def origin(self):
        """Where the first pixel lies along the space axes, in the unit of the pixel
        size (the translations of the level and of the whole), or None without a
        pixel size. A pixel i lies at origin + i x size, as napari draws it."""
        size = self.pixel_size
        if size is None:
            return None
        _, translation = self.placement()
        units = [unit_name(self.axes[k].get("unit")) for k in self.space]
        return tuple(in_unit(float(translation[k]), unit, size[1]) for k, unit in zip(self.space, units))

    def placement(self):
        """(scale, translation) per axis of the level (see `placement`)."""
        scale, translation = placement(self.transforms, self.outer, len(self.shape))
        return np.asarray(scale), np.asarray(translation)

    def layout(self):
        """The frame as a file's Layout, for the pixel checks every reader makes."""
        return Layout(self.frame_shape, self.dtype, self.time_points, None)


def image_of_layout(layout: Any) -> Image | None:
    """The Image of the means an output store's mark says it holds (its "layout"),
    or None where the mark says none."""
    try:
        return Image(
            layout["ngff"],
            "0",
            tuple(layout["shape"]),
            np.dtype(layout["dtype"]),
            tuple(layout["chunks"]),
            tuple(layout["axes"]),
            tuple(layout["transforms"]),
            tuple(layout["outer"]),
        )
    except (KeyError, TypeError, ValueError):
        return None


AXIS_KINDS = {"x": "space", "y": "space", "z": "space", "t": "time", "c": "channel"}


def axis_kind(axis) -> str | None:
    """An axis's type; NGFF 0.4 makes it optional, and the names x, y, z, t and c
    then say it."""
    if not isinstance(axis, dict):
        return None
    return axis.get("type") or AXIS_KINDS.get(str(axis.get("name", "")).lower())


def placement(inner, outer, ndim: int) -> tuple[tuple[float, ...], tuple[float, ...]]:
    """(scale, translate) of a level whose transformations are `inner`, within
    multiscales whose own are `outer`: the world position of pixel i is
    outer_scale · (inner_scale · i + inner_translation) + outer_translation."""
    scale, translate = np.ones(ndim), np.zeros(ndim)
    for transforms in (inner, outer):
        for transform in transforms:
            if transform.get("type") == "scale":
                factors = np.asarray(transform.get("scale", 1.0), float)
                scale, translate = scale * factors, translate * factors
            elif transform.get("type") == "translation":
                translate = translate + np.asarray(transform.get("translation", 0.0), float)
    return tuple(scale), tuple(translate)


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


def inspect_store(path: Path, limit: bool = True) -> Image:
    """The Image of the OME-Zarr store at `path`, from its metadata alone, or a
    Refusal that says in one line why it is not taken."""
    if not any((path / name).is_file() for name in METADATA):
        raise Refusal(f"{path}: holds no Zarr metadata (.zattrs or zarr.json); name an OME-Zarr image")
    if node_kind(path) == "array":
        raise Refusal(
            f"{path}: is the array {path.name} of an OME-Zarr image, not an image; "
            f"name the image, {path.parent}, as an INPUT"
        )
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
    check_pixels(path, image.layout(), limit)
    return image


def refuse_layouts(path, ome):
    """Refuses what is not one image: plates, wells, bioformats2raw's series, and a
    Zarr with no NGFF image metadata."""
    if "well" in ome:
        images = ome["well"].get("images") if isinstance(ome["well"], dict) else None
        field = images[0].get("path", "0") if images and isinstance(images[0], dict) else "0"
        raise Refusal(
            f"{path}: is a well of an OME-Zarr plate; name the plate (whose fields are all taken) "
            f"or one field's image in it (such as {path / str(field)}) as an INPUT"
        )
    if "plate" in ome:  # a plate whose wells list fields is walked: see plate_images
        raise Refusal(
            f"{path}: is an OME-Zarr plate whose wells list no field's image that can be read; "
            "name a field's image in it (such as PLATE/A/1/0) as an INPUT"
        )
    if "bioformats2raw.layout" in ome:
        raise Refusal(
            f"{path}: is a bioformats2raw store of several series, which this program does not take; "
            "name one series' image in it (such as STORE/0) as an INPUT"
        )
    scales = ome.get("multiscales")
    if not scales or not isinstance(scales, list) or not isinstance(scales[0], dict):
        raise Refusal(
            f"{path}: is a Zarr without OME-NGFF image metadata (no multiscales); "
            "write it as an OME-Zarr image (NGFF 0.4 or 0.5)"
        )
    if not scales[0].get("datasets"):
        raise Refusal(
            f"{path}: its multiscales list no datasets (no level to read); copy the store again or write it anew"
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


def identity_stat(path: Path, image: Image) -> SimpleNamespace:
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


def read_frame(path: Path, image: Image, time_point: int | None) -> np.ndarray:
    """One frame (the only one, or that of `time_point`), reading only its chunks."""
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


def node_kind(folder: Path) -> str | None:
    """What a folder of a store holds by its metadata: "array", "group", "other"
    (no Zarr metadata, or metadata that cannot be read), or None where it does
    not exist."""
    if (folder / "zarr.json").is_file():
        try:
            kind = json.loads((folder / "zarr.json").read_text()).get("node_type")
        except (OSError, ValueError, AttributeError):
            return "other"
        return kind if kind in ("array", "group") else "other"
    if (folder / ".zarray").is_file():
        return "array"
    if (folder / ".zgroup").is_file():
        return "group"
    return "other" if os.path.lexists(folder) else None


def plate_images(path: Path) -> list[Path] | None:
    """The images of the fields of an OME-Zarr plate (PLATE/A/1/0, ...), in the
    order its wells and their fields are listed, or None when `path` is no plate
    (or cannot be read as one: it is then taken as an image, and refused as such)."""
    try:
        plate = ngff_attributes(open_group(path)).get("plate")
        wells = [well["path"] for well in plate["wells"]]
    except Exception:
        return None
    images = []
    for well in wells:
        with contextlib.suppress(Exception):
            fields = ngff_attributes(open_group(path / well)).get("well", {}).get("images", [])
            images += [path / well / field["path"] for field in fields]
    return images


def read_window(path: Path, image: Image, time_point: int | None, window: tuple[slice, ...]) -> np.ndarray:
    """The pixels of one window of a frame (slices along its space axes), reading
    only the chunks that hold them."""
    with reading_store(path):
        array = open_group(path)[image.level]
    index = list(image.index(time_point))
    for k, part in zip(image.space, window):
        index[k] = part
    try:
        return bool_as_grey(np.asarray(array[tuple(index)]))
    except (MemoryError, OSError):
        raise
    except Exception as error:  # a decoder's
        raise Refusal(
            f"{path}: its chunks cannot be read ({first_line(error)}); copy the store again"
        ) from None


def store_mark(path: Path) -> dict[str, Any] | None:
    """What a store's root holds under the mark's key (the mark of one of this
    program family's output stores, or anything else), or None; None too where the
    zarr package, which reading it needs, is missing."""
    try:
        if not any((path / name).is_file() for name in METADATA):
            return None
        mark = open_group(path).attrs.asdict().get(MARK)
    except Exception:
        return None
    return mark if is_our_mark(mark) else None
