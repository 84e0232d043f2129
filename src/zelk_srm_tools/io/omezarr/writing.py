"""Writing OME-Zarr output stores: the input's axes, units and coordinate
transformations, one time point per chunk along time, so that workers write
disjoint chunks, and with labels a `labels/` group whose pyramid takes every
second pixel in Y and X, so that its values stay labels. Its mark is the
"zelk-srm" attribute of its root; each frame's record (`records`) holds the
frame's key and pixel digests. ome-zarr is imported only here, and only when a
store is written.
"""

from __future__ import annotations

import json
import math
import shutil
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import pixel_digest
from ..reader import MARK
from .reading import LABELS, Image, open_group, store_stem
from .records import RECORDS, write_record

PYRAMID_SIDE = 256  # label levels are added until the smaller side of Y and X is below this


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


def store_metadata(image: Image, dtype: np.dtype, labels: bool) -> dict[str, Any]:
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


def create_store(path: Path, image: Image, dtype: np.dtype, labels: bool, mark: dict[str, Any]) -> None:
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


def write_frame(
    path: Path,
    image: Image,
    time_point: int | None,
    result: np.ndarray,
    labels: np.ndarray | None,
    record: dict[str, Any],
    prefix: str,
) -> None:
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
    write_record(path, time_point, record, prefix)


def label_levels(labels, count):
    """The labels (as uint32) and `count` - 1 levels below, each taking every second
    pixel in Y and X of the one above: never a value the labels do not hold."""
    levels = [labels.astype(np.uint32, copy=False)]
    while len(levels) < count:
        levels.append(levels[-1][..., ::2, ::2])
    return levels
