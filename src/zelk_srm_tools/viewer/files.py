"""napari's reader and writer of this program family's files.

The reader opens what the commands write, and only that: a file or store
without the mark of zelk-srm is declined (None), so that napari's own reader
opens it as usual. A result becomes an Image layer and a label image a Labels
layer, named after the file, with the pixel size as their scale when the file
gives one; a label image's table beside it (`naming.table_of_labels`) becomes
the layer's features. An OME-Zarr output becomes an Image layer and a Labels
layer per label image under its `labels/` group, read lazily, placed by their
NGFF coordinate transformations.

The writer saves a Labels layer as a label image of 16 or 32 bits with its
table beside it, marked as written by "zelk-srm napari"; it replaces only files
of ours (a label image, a table), and writes each whole or not at all."""

import math
import warnings
from pathlib import Path

import numpy as np

from .._shared.units import unit_name
from ..io import MARK, Refusal, check_writable, inspect, read_image, read_mark
from ..io import tables as csv
from ..io.omezarr.reading import placement
from ..io.writers import write_labels
from ..outputs.naming import table_of_labels
from ..outputs.ownership import check_replaceable, check_table
from ..outputs.provenance import Identity, digest, output_mark
from . import features
from .data import array_digest

TEMPORARY = ".zelk-srm-napari-tmp."  # the prefix of the writer's temporary files
ADVICE = "save under another name"
OPENED = ("result", "labels")  # the kinds of marked files the reader opens (not figures)


# ---------------------------------------------------------------- reading


def get_reader(path):
    """napari's reader hook: the function that reads `path`, or None when it is no
    output of zelk-srm."""
    if isinstance(path, (list, tuple)):
        if len(path) != 1:
            return None
        path = path[0]
    path = Path(path)
    if path.is_dir():
        return read_store if read_mark(path) is not None else None
    mark = read_mark(path) if path.is_file() else None
    return read_file if mark is not None and mark.get("kind") in OPENED else None


def one_path(path):
    return Path(path[0] if isinstance(path, (list, tuple)) else path)


def read_file(path):
    """[(data, attributes, layer type)] of a marked result or label image."""
    path = one_path(path)
    mark = read_mark(path)
    layout = inspect(path)
    data = read_image(path, layout)
    attributes = {"name": path.stem, "metadata": {MARK: mark}}
    if layout.pixel_size is not None:
        sizes, unit = layout.pixel_size
        attributes |= {"scale": sizes, "units": (unit,) * len(sizes)}
    if mark.get("kind") != "labels":
        return [(data, attributes, "image")]
    count = mark.get("connected areas")
    layer_mark = features.layer_mark(mark.get("source name"), mark.get("Q"), array_digest(data), count)
    attributes["metadata"] = {MARK: {**layer_mark, "file": mark}}
    table = read_table(table_of_labels(path), count)
    if table is not None:
        attributes["features"] = table
    return [(data, attributes, "labels")]


def read_table(path, count):
    """The table of `count` labels at `path` as features, or None when there is
    none or it does not hold so many labels, in increasing order (with a warning,
    which napari shows)."""
    if not path.is_file() or not csv.is_table_header(csv.header_of(path)):
        return None
    import pandas

    try:
        table = pandas.read_csv(path)
    except (OSError, ValueError) as error:
        warnings.warn(
            f"{path}: cannot be read as a table ({error}); the labels are opened without it", stacklevel=2
        )
        return None
    labels = table["label"].to_numpy()
    if len(labels) != count or (count and (labels[0] < 1 or np.any(np.diff(labels) <= 0))):
        warnings.warn(
            f"{path}: does not hold the labels beside it; the labels are opened without it", stacklevel=2
        )
        return None
    table.insert(0, features.INDEX, table["label"])
    return table


def ngff(attributes):
    """A group's NGFF metadata: under "ome" from version 0.5 on, at the top before."""
    return attributes.get("ome", attributes)


def read_store(path):
    """[(data, attributes, layer type)] of an OME-Zarr output: its image and each of
    its label images, lazily (zarr arrays, every level of their pyramids)."""
    import zarr

    path = one_path(path)
    root = zarr.open_group(str(path), mode="r")
    mark = root.attrs.asdict().get(MARK)
    stem = path.name.removesuffix(".zarr").removesuffix(".ome")
    layers = [multiscale_layer(root, stem, mark, "image")]
    if "labels" in root:
        for name in ngff(root["labels"].attrs.asdict()).get("labels", []):
            layers.append(multiscale_layer(root["labels"][name], f"{stem} {name}", mark, "labels"))
    return layers


def multiscale_layer(group, name, mark, kind):
    """The layer of a group's first multiscales: its levels, and its level 0's
    scale and translation composed with the multiscales' own."""
    scales = ngff(group.attrs.asdict())["multiscales"][0]
    datasets = scales["datasets"]
    levels = [group[dataset["path"]] for dataset in datasets]
    ndim = levels[0].ndim
    axes = [axis if isinstance(axis, dict) else {"name": axis} for axis in scales.get("axes", [])]
    scale, translate = placement(
        datasets[0].get("coordinateTransformations", []), scales.get("coordinateTransformations", []), ndim
    )
    attributes = {
        "name": name,
        "scale": scale,
        "translate": translate,
        "multiscale": len(levels) > 1,
        "metadata": {MARK: mark},
    }
    if len(axes) == ndim:
        attributes["axis_labels"] = [axis.get("name", str(k)) for k, axis in enumerate(axes)]
        attributes["units"] = [axis.get("unit") or "pixel" for axis in axes]
    return (levels if len(levels) > 1 else levels[0], attributes, kind)


# ---------------------------------------------------------------- writing


def write_labels_layer(path, data, attributes):
    """napari's writer of one Labels layer: the label image at `path` and its table
    beside it; returns the paths written. Refuses (with a Refusal, which napari
    shows) to replace a file that is not one of ours."""
    path = Path(path)
    labels = checked_labels(path, np.asarray(data[0] if attributes.get("multiscale") else data))
    check_space(path, labels, attributes)
    table_path = table_of_labels(path)
    check_ours(path, table_path)
    size = features.pixel_size(attributes.get("scale", ()), attributes.get("units", ()))
    metadata, table = attributes.get("metadata"), attributes.get("features")
    if features.current(metadata, table, array_digest(labels)):
        columns = features.csv_columns({key: table[key] for key in table})
    else:  # not the table the widget measured on these labels: the labels' own sizes and places
        columns = features.csv_columns(features.any_labels_table(labels, size))
    text = csv.csv_text(columns)
    # the label image's mark names its table, which is then ours to replace
    mark = file_mark(metadata, attributes.get("name") or path.stem, len(columns["label"]))
    write_labels(
        path, labels, int(labels.max(initial=0)), size, mark | {"table": csv.digest(text)}, TEMPORARY
    )
    csv.write_table(table_path, text, TEMPORARY)
    return [str(path), str(table_path)]


def checked_labels(path, labels):
    """The labels, or a Refusal when a label image cannot hold them."""
    if labels.ndim not in (2, 3):
        raise Refusal(
            f"{path}: a label image holds 2-D images or 3-D volumes, not {labels.ndim} axes; "
            "save one frame or volume of the layer"
        )
    if labels.dtype.kind not in "biu":
        raise Refusal(f"{path}: the layer holds {labels.dtype} values; labels are whole numbers")
    if labels.size and (labels.min() < 0 or labels.max() > np.iinfo(np.uint32).max):
        raise Refusal(f"{path}: a label image holds labels 0..4294967295; the layer's go outside them")
    return labels


def check_space(path, labels, attributes):
    """Refuses a layer of three axes whose first is not space (time, by its unit or
    its name), which a label image would take for depth."""
    units = [str(unit) for unit in attributes.get("units", ())]
    names = [str(name).lower() for name in attributes.get("axis_labels", ())]
    lengths = [unit_name(unit) is not None for unit in units]
    first = units[0] if units and any(lengths) and not lengths[0] else None
    if labels.ndim == 3 and names and names[0] in ("t", "time"):
        first = names[0]
    if labels.ndim == 3 and first is not None:
        raise Refusal(
            f"{path}: the layer's first axis is not space ({first}), and a label image holds one "
            "image or volume; save one time point of it, as a layer of its own"
        )


def check_ours(path, table_path):
    """Refuses, before anything is written, to replace a file that is not one of
    this program family's label images or tables."""
    mark = check_replaceable(path, advice=ADVICE)
    if mark is not None and mark.get("kind") != "labels":
        raise Refusal(f"{path}: holds a zelk-srm {mark.get('kind')}, not labels; move it away or {ADVICE}")
    check_table(table_path, mark, path.name, advice=ADVICE)
    if not path.parent.is_dir():
        raise Refusal(f"{path.parent}: no such folder")
    check_writable(path.parent, TEMPORARY)


def file_mark(metadata, name, count):
    """The mark of a label image saved from a layer: of the layer the widget made
    it from, at its Q, when the metadata say so; else of the Labels layer itself."""
    made = (metadata or {}).get(MARK)
    made = made if isinstance(made, dict) else {}
    source = made.get("source name") or name
    Q = made.get("Q")
    mark = output_mark(
        features.PROGRAM,
        "labels",
        Identity(digest(f"napari layer {source}"), source),
        math.nan if Q is None else float(Q),
        **{"connected areas": count},
    )
    if Q is None:
        del mark["Q"]
    return mark
