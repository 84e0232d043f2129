"""Writing OME-Zarr output stores: the input's axes, units and coordinate
transformations, one time point per chunk along time, so that workers write
disjoint chunks, and with labels a `labels/` group whose label image holds the
levels of the means image (one: NGFF has a label image hold as many levels as
its image). Its mark is the "zelk-srm" attribute of its root; each frame's
record (`records`) holds the frame's key and pixel digests. A store is made
once and then brought up to date in place: what a user added to it is never
removed. ome-zarr is imported only here, and only when a store is written.
"""

from __future__ import annotations

import json
import math
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import pixel_digest
from ..reader import MARK
from .reading import LABELS, Image, open_group, store_stem
from .records import make_records, write_ahead, write_record


def fmt_of(version):
    from ome_zarr.format import format_from_version

    return format_from_version(version)


def label_shapes(image, block=None):
    """The shapes of the label image's levels: those of the means image, which
    holds one level (validators of NGFF 0.5 refuse a label image of more levels
    than its image). `block` (a block-wise frame's cores) changes nothing."""
    return [image.shape]


def chunks_of(image, shape, block=None, level=0):
    """One time point (and one place along any other axis) per chunk; along space,
    the input's chunks, or a block's core (halved at each level of the labels'
    pyramid) for a frame written block by block."""
    if block is not None:
        sizes = dict(zip(image.space, block))
        y, x = image.space[-2:]
        return tuple(
            (sizes[k] >> level if k in (y, x) else sizes[k]) if k in image.space else 1
            for k in range(len(image.shape))
        )
    return tuple(min(image.chunks[k], shape[k]) if k in image.space else 1 for k in range(len(image.shape)))


def scaled(transforms, factors):
    """A level's transformations with its scale multiplied by `factors`; the
    translation stays: pixel i of a level that takes every 2**L-th pixel lies
    where pixel i * 2**L lies."""
    return [
        {**t, "scale": [s * f for s, f in zip(t["scale"], factors)]} if t.get("type") == "scale" else t
        for t in transforms
    ]


def store_metadata(image: Image, dtype: np.dtype) -> dict[str, Any]:
    """What an output store's means hold, as plain JSON: when it changes, the means
    array is made anew (and every frame with it)."""
    layout = {
        "ngff": image.version,
        "shape": list(image.shape),
        "dtype": np.dtype(dtype).str,
        "chunks": list(chunks_of(image, image.shape)),
        "axes": image.typed_axes,
        "transforms": list(image.transforms),
        "outer": list(image.outer),
    }
    return json.loads(json.dumps(layout))


def labels_metadata(image: Image, block=None) -> list[list[int]]:
    """The shapes of an output store's label levels: when they change, the label
    arrays are made anew."""
    return [list(shape) for shape in label_shapes(image, block)]


def prepare_store(
    path: Path,
    image: Image,
    dtype: np.dtype,
    mark: dict[str, Any],
    means_anew: bool,
    labels_anew: bool,
    prefix: str,
    block: tuple[int, ...] | None = None,
) -> None:
    """Makes the output store at `path`, or brings one of ours up to date in place:
    the means array (and, with `labels_anew`, the label arrays) made anew where
    what they hold changes, their metadata, the root's mark (with this run's Q),
    and the records' group. Nothing else in the store is touched: arrays, groups,
    labels and attributes that a user added stay as they are. A frame written
    block by block (`block`, its cores' shape) has its arrays chunked by the cores."""
    import zarr  # noqa: F401  (the library ome-zarr writes through)
    from ome_zarr.writer import write_multiscales_metadata

    fmt = fmt_of(image.version)
    root = open_group(path, mode="r+") if path.is_dir() else open_group_new(path, fmt)
    if means_anew or "0" not in root:
        users = users_attributes(root, "0")
        if "0" in root:
            del root["0"]
        empty_array(root, "0", image, image.shape, dtype, fmt, chunks_of(image, image.shape, block))
        root["0"].attrs.update(users)
        name = image.name or store_stem(path.name)
        before = root.attrs.asdict()  # a user's attributes (rendering settings, say) stay
        write_multiscales_metadata(root, [level_dataset(image, 0)], fmt=fmt, axes=image.typed_axes, name=name)
        add_outer(root, image, fmt)
        kept = {key: value for key, value in before.items() if key not in ("ome", "multiscales")}
        kept_ome = {key: value for key, value in before.get("ome", {}).items() if key != "multiscales"}
        if fmt.zarr_format == 3 and kept_ome:
            kept["ome"] = {**kept_ome, **root.attrs.asdict()["ome"]}
        root.attrs.update(kept)
    if labels_anew:
        make_labels(root, image, fmt, block)
    root.attrs[MARK] = mark
    make_records(path, fmt.zarr_format, prefix)


def make_labels(root, image, fmt, block=None):
    """The label image `labels/areas`, its levels made anew, beside any label images
    of the user's, which the labels group keeps listing."""
    from ome_zarr.writer import write_multiscales_metadata

    labels = root.require_group("labels")
    group = labels.require_group(LABELS)
    users = {key: users_attributes(group, key) for key in group.array_keys()}
    for key in list(group.array_keys()):
        del group[key]
    shapes = label_shapes(image, block)
    dtype = np.uint32 if math.prod(image.frame_shape) <= np.iinfo(np.uint32).max else np.uint64
    for k, shape in enumerate(shapes):
        empty_array(group, str(k), image, shape, dtype, fmt, chunks_of(image, shape, block, k))
        group[str(k)].attrs.update(users.get(str(k), {}))
    datasets = [level_dataset(image, k) for k in range(len(shapes))]
    write_multiscales_metadata(group, datasets, fmt=fmt, axes=image.typed_axes, name=LABELS)
    add_outer(group, image, fmt)
    label = ngff_attrs(group, fmt).get("image-label")  # a user's colours and properties stay
    label = label if isinstance(label, dict) else {}
    ngff_update(group, fmt, {"image-label": {**label, "version": fmt.version, "source": {"image": "../../"}}})
    scales = ngff_attrs(group, fmt)["multiscales"][0]
    scales["type"] = "nearest"  # every second pixel: a decimation, which never blends label values
    ngff_update(group, fmt, {"multiscales": [scales]})
    listed = ngff_attrs(labels, fmt).get("labels", [])
    ngff_update(labels, fmt, {"labels": [*listed, LABELS] if LABELS not in listed else listed})


OWN_ARRAY_ATTRIBUTES = ("_ARRAY_DIMENSIONS",)  # what the programs write on an array of theirs


def users_attributes(group, name):
    """The attributes a user put on the array `name` of a group (none where there is
    no such array), which an array made anew in its place keeps."""
    try:
        attrs = group[name].attrs.asdict() if name in group else {}
    except Exception:  # not an array that opens: nothing to keep
        return {}
    return {key: value for key, value in attrs.items() if key not in OWN_ARRAY_ATTRIBUTES}


def ngff_attrs(group, fmt):
    attrs = group.attrs.asdict()
    return attrs.get("ome", {}) if fmt.zarr_format == 3 else attrs


def ngff_update(group, fmt, values):
    """NGFF's attributes of a group updated with `values`: under "ome", with its
    version, from 0.5 on (which every group of NGFF metadata must carry)."""
    if fmt.zarr_format == 3:
        ome = {**group.attrs.asdict().get("ome", {}), **values, "version": fmt.version}
        group.attrs["ome"] = ome
    else:
        group.attrs.update(values)


def open_group_new(path, fmt):
    import zarr
    from zarr.storage import LocalStore

    return zarr.open_group(LocalStore(str(path)), mode="w", zarr_format=fmt.zarr_format)


def empty_array(group, name, image, shape, dtype, fmt, chunks=None):
    """An array of ours, its axes named as Zarr v3 names them, or as xarray reads
    them from a v2 array's attributes."""
    names = [axis.get("name") for axis in image.axes]
    array = group.create_array(
        name,
        shape=shape,
        chunks=chunks or chunks_of(image, shape),
        dtype=dtype,
        fill_value=0,
        chunk_key_encoding=fmt.chunk_key_encoding,
        **({"dimension_names": names} if fmt.zarr_format == 3 else {}),
    )
    if fmt.zarr_format == 2:
        array.attrs["_ARRAY_DIMENSIONS"] = names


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
    result: np.ndarray | None,
    labels: np.ndarray | None,
    record: dict[str, Any],
    prefix: str,
) -> None:
    """Writes one frame's means (unless `result` is None: they are current) and
    labels (at each of their levels; unless None) into the output store at `path`, then
    its record (`record` with the digests of what was written): a frame whose
    record is missing or differs is remade. Written ahead (see `records`): a run
    stopped in between leaves a frame that is known as damaged."""
    import zarr

    root = open_group(path, mode="r+")
    index = image.index(time_point)
    parts = [part for part, values in (("means", result), ("labels", labels)) if values is not None]
    write_ahead(path, fmt_of(image.version).zarr_format, time_point, parts, prefix)
    with zarr.config.set({"array.write_empty_chunks": True}):  # a missing chunk is then damage
        write_parts(root, index, result, labels)
    if result is not None:
        record = {**record, "pixels": pixel_digest(result)}
    if labels is not None:
        levels = label_levels(labels, len(list(root["labels"][LABELS].array_keys())))
        record = {**record, "labels": [pixel_digest(level) for level in levels], "labels key": record["key"]}
    write_record(path, fmt_of(image.version).zarr_format, time_point, record, prefix)


def write_parts(root, index, result, labels):
    if result is not None:
        root["0"][index] = result
    if labels is not None:
        group = root["labels"][LABELS]
        for k, level in enumerate(label_levels(labels, len(list(group.array_keys())))):
            group[str(k)][index] = level


def label_levels(labels, count):
    """The labels (as uint32) and `count` - 1 levels below, each taking every second
    pixel in Y and X of the one above: never a value the labels do not hold (a
    store written before holds such levels)."""
    levels = [labels.astype(np.uint32, copy=False)]
    while len(levels) < count:
        levels.append(levels[-1][..., ::2, ::2])
    return levels
