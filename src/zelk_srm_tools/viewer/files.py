"""napari's reader and writer of this program family's files.

The reader opens what the commands write, and only that: a file without the
mark of zelk-srm is declined (None), so that napari's own reader opens it as
usual. A result becomes an Image layer and a label image a Labels layer, named
after the file, at the pixel size the mark records (exact), else the file's
own; a series (ImageJ's frames) keeps its time axis. A label image's table
beside it (`naming.table_of_labels`) becomes the layer's features, without
rows that are no table's. napari offers the reader no folder: npe2 offers a
reader that takes folders every folder, whatever its name. An OME-Zarr output
is opened from a script by `read_store`: an Image layer and a Labels layer per
label image under its `labels/` group, read lazily, placed by their NGFF
coordinate transformations.

The writer saves a Labels layer as a label image of 16 or 32 bits with its
table beside it, marked as written by "zelk-srm napari", under a name the reader
is offered (NAME_labels.tif); a stack that the widget segmented frame by frame,
or whose first axis is time, as ImageJ's frames. It replaces only files of ours
(a label image, a table), writes each whole or not at all, and says in one line
what of the layer's placement a label image cannot hold."""

import math
import warnings
from pathlib import Path

import numpy as np

from .._shared.units import unit_name
from ..io import (
    MARK,
    Refusal,
    check_writable,
    first_line,
    inspect,
    os_reason,
    read_image,
    read_mark,
    recorded_pixel_size,
)
from ..io import tables as csv
from ..io.marks import PIXEL_SIZE, decodes
from ..io.omezarr.reading import placement
from ..io.writers import write_labels
from ..outputs.naming import LABELS, is_labels_name, table_of_labels
from ..outputs.ownership import check_replaceable, check_table, check_unedited, table_fields
from ..outputs.provenance import Identity, digest, output_mark
from . import features
from .data import array_digest

TEMPORARY = ".zelk-srm-napari-tmp."  # the prefix of the writer's temporary files
ADVICE = "save under another name"
OPENED = ("result", "labels")  # the kinds of marked files the reader opens (not figures)
SHOWN_LINES = 5  # bad lines of a table that a warning names


# ---------------------------------------------------------------- reading


def get_reader(path):
    """napari's reader hook: the function that reads `path`, or None when it is no
    output of zelk-srm."""
    if isinstance(path, (list, tuple)):
        if len(path) != 1:
            return None
        path = path[0]
    path = Path(path)
    mark = read_mark(path) if path.is_file() else None
    if mark is None or mark.get("kind") not in OPENED:
        return None
    try:
        inspect(path)
    except Refusal:
        if decodes(path):  # saved again whole in a form these programs do not read (Fiji's 32-bit)
            return None  # napari's own readers open it
    return read_file  # damaged: its reading says so


def one_path(path):
    return Path(path[0] if isinstance(path, (list, tuple)) else path)


def read_file(path):
    """[(data, attributes, layer type)] of a marked result or label image."""
    path = one_path(path)
    mark = read_mark(path)
    layout = inspect(path)
    image_ndim = len(layout.shape)
    if layout.time_points is None:
        data = read_image(path, layout)
    else:  # frames: each an image or a volume
        data = np.stack([read_image(path, layout, time_point=t) for t in range(layout.time_points)])
    lead = data.ndim - image_ndim
    attributes = {"name": path.stem, "metadata": {MARK: mark}}
    size = recorded_pixel_size(mark, image_ndim) or layout.pixel_size
    if size is not None:
        sizes, unit = size
        attributes |= {
            "scale": (1.0,) * lead + tuple(sizes),
            "units": ("pixel",) * lead + (unit,) * len(sizes),
        }
    if lead:
        attributes["axis_labels"] = ("t", *"zyx"[-image_ndim:])
    if mark.get("kind") != "labels":
        return [(data, attributes, "image")]
    count = mark.get("connected areas")
    layer_mark = features.layer_mark(
        mark.get("source name"), mark.get("Q"), array_digest(data), count, image_ndim
    )
    attributes["metadata"] = {MARK: {**layer_mark, "file": mark}}
    table = read_table(table_of_labels(path), count)
    if table is not None:
        attributes["features"] = table
    return [(data, attributes, "labels")]


def not_a_table(path):
    """Why the CSV file at `path` is not read as a table: what a spreadsheet that
    saved it may have changed, where its first bytes say so."""
    try:
        with open(path, "rb") as f:
            start = f.read(64)
    except OSError as error:
        return f"cannot be read ({os_reason(error)})"
    if not start.strip():
        return "is empty"
    if start.startswith(b"\xef\xbb\xbf"):
        return 'begins with a byte order mark (a spreadsheet\'s "CSV UTF-8"); save it as plain CSV'
    if start.startswith(b"label;"):
        return "has its columns separated by semicolons; save it with commas"
    return "its first line does not begin label,num_pixels as a table's does"


def read_table(path, count):
    """The table of `count` labels at `path` as features, or None when there is
    none or it does not hold so many labels, in increasing order (with a warning,
    which napari shows). Rows with a cell that is no number, or a label that is
    no whole number from 1 (a table edited by hand), are left out, with a
    warning that names their lines."""
    if not path.is_file():
        return None
    if not csv.is_table_header(csv.header_of(path)):
        warnings.warn(
            f"{path}: {not_a_table(path)}; the labels are opened without it",
            stacklevel=2,
        )
        return None
    if not isinstance(count, int) or count < 0:
        warnings.warn(
            f"{path}: its label image does not say how many labels it holds; the labels are opened without it",
            stacklevel=2,
        )
        return None
    import pandas

    encoding = {"encoding": "utf-8", "encoding_errors": "surrogateescape"}
    try:
        text = pandas.read_csv(path, dtype=str, keep_default_na=False, **encoding)
        measured = text.iloc[:, : csv.table_width(list(text.columns))]  # not the user's own columns
        numbers = measured.apply(pandas.to_numeric, errors="coerce")
        label = numbers["label"]
        good = numbers.notna().all(axis=1) & (label == label.round()) & (label >= 1)
        bad = np.flatnonzero(~good.to_numpy())
        # read again without the bad lines, so that pandas types the columns as the file does
        table = pandas.read_csv(path, skiprows=[int(row) + 1 for row in bad], **encoding)
    except (OSError, ValueError) as error:
        warnings.warn(
            f"{path}: cannot be read as a table ({first_line(error)}); the labels are opened without it",
            stacklevel=2,
        )
        return None
    labels = table["label"].to_numpy()
    rows = len(labels) + len(bad)  # a row garbled counts; a row missing does not
    frames = [key for key in table.columns if features.FRAME.fullmatch(str(key))]
    if rows != count or (len(labels) and (labels[0] < 1 or not increasing(table, [*frames, "label"]))):
        warnings.warn(
            f"{path}: does not hold the labels beside it; the labels are opened without it", stacklevel=2
        )
        return None
    if len(bad):
        lines = ", ".join(str(row + 2) for row in bad[:SHOWN_LINES])  # line 1 is the header
        more = f" and {len(bad) - SHOWN_LINES} more" if len(bad) > SHOWN_LINES else ""
        warnings.warn(
            f"{path}: line{'s' if len(bad) > 1 else ''} {lines}{more} "
            f"{'hold' if len(bad) > 1 else 'holds'} a label that is no whole "
            f"number from 1 or a cell that is no number; the labels are opened with the table's "
            f"other {len(labels):,} rows",
            stacklevel=2,
        )
    table.insert(0, features.INDEX, table["label"])
    return table


def increasing(table, keys):
    """Whether the rows of a table are in strictly increasing order of its `keys`
    columns, the first deciding (a series' tables: by frame, then label)."""
    values = np.column_stack([table[key].to_numpy() for key in keys])
    steps = np.diff(values, axis=0)
    moved = steps != 0
    first = moved.argmax(axis=1)
    return bool(np.all(moved.any(axis=1) & (steps[np.arange(len(steps)), first] > 0)))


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
            try:  # a user's own entry may be anything
                layers.append(multiscale_layer(root["labels"][str(name)], f"{stem} {name}", mark, "labels"))
            except (KeyError, IndexError, TypeError, AttributeError, ValueError):
                warnings.warn(
                    f"{path / 'labels' / str(name)}: is listed among the store's labels but is no "
                    "NGFF label image; it is left out",
                    stacklevel=2,
                )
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
    shows) to replace a file that is not one of ours, and a name the reader is
    not offered; warns of the placement a label image cannot hold."""
    path = Path(path)
    labels = np.asarray(data[0] if attributes.get("multiscale") else data)
    image_ndim = image_axes(labels, attributes)
    checked_labels(path, labels, image_ndim)
    table_path = table_of_labels(path)
    check_ours(path, table_path)
    check_name(path)
    scale, units = tuple(attributes.get("scale", ())), tuple(attributes.get("units", ()))
    size = features.pixel_size(scale[-image_ndim:], units[-image_ndim:])
    metadata, table = attributes.get("metadata"), attributes.get("features")
    own = features.own_columns(table)  # the user's columns, kept whatever else is measured
    if features.current(metadata, table, array_digest(labels)):
        columns = features.csv_columns({key: table[key] for key in table if key not in own})
    else:  # not the table the widget measured on these labels: the labels' own sizes and places
        columns = features.csv_columns(features.any_labels_table(labels, size, image_ndim))
    if table is not None:
        columns = features.with_own_columns(columns, table, path)
    text = csv.csv_text(columns)
    # the label image's mark names its table, which is then ours to replace
    mark = file_mark(metadata, attributes.get("name") or path.stem, len(columns["label"]))
    if size is not None:
        mark[PIXEL_SIZE] = [list(size[0]), size[1]]  # exact, where TIFF's tags round
    say_what_is_lost(path, attributes, labels.ndim, 0 if size is None else image_ndim)
    write_pair(path, table_path, labels, size, mark, text, frames=labels.ndim > image_ndim)
    return [str(path), str(table_path)]


def write_pair(path, table_path, labels, size, mark, text, frames):
    """Writes the label image and its table all or nothing, as the commands do: the
    table whole beside its place first, then the label image (whose mark names
    the table) in its place, then the table in its own; a write that fails
    (a full disk) leaves both files as they were, and says which it could not write."""
    shown = table_path
    try:
        encoded = text.encode(**csv.ENCODING)
        staged = csv.Staged(table_path, [encoded], TEMPORARY)
        shown = path
        try:
            write_labels(
                path,
                labels,
                int(labels.max(initial=0)),
                size,
                mark | table_fields(staged.digest, len(encoded)),
                TEMPORARY,
                frames=frames,
            )
        except BaseException:
            staged.discard()
            raise
        shown = table_path
        staged.commit()
    except OSError as error:
        raise Refusal(f"cannot write {shown} ({os_reason(error)})") from None


def check_name(path):
    """Refuses a name that napari does not offer the reader (see the manifest), so
    that what is saved opens again as labels with its table."""
    if is_labels_name(path):
        return
    suffix = path.suffix if path.suffix.lower() in (".tif", ".tiff") else ".tif"
    better = path.with_name(f"{path.stem}{LABELS}{suffix}")
    raise Refusal(
        f"{path}: label images open again as labels with their table when named "
        f"NAME{LABELS}.tif; save as {better.name}"
    )


def image_axes(labels, attributes):
    """How many of the layer's last axes make one image (2 or 3): as the widget
    segmented it, when its mark says so; else one axis fewer than the layer has
    when its first axis is time (by its unit or its name), which is then saved
    as ImageJ's frames; else all of them."""
    made = (attributes.get("metadata") or {}).get(MARK)
    recorded = made.get(features.IMAGE_AXES) if isinstance(made, dict) else None
    if recorded in (2, 3) and labels.ndim - recorded in (0, 1):
        return recorded
    units = [str(unit) for unit in attributes.get("units", ())]
    names = [str(name).lower() for name in attributes.get("axis_labels", ())]
    lengths = [unit_name(unit) is not None for unit in units]
    timed = any(lengths) and not lengths[0]  # a first axis in no unit of length, beside lengths
    if labels.ndim in (3, 4) and (timed or (names and names[0] in ("t", "time"))):
        return labels.ndim - 1
    return labels.ndim


def checked_labels(path, labels, image_ndim):
    """Refuses labels that a label image cannot hold."""
    if image_ndim not in (2, 3) or labels.ndim - image_ndim not in (0, 1):
        raise Refusal(
            f"{path}: a label image holds 2-D images or 3-D volumes, or a series of them, not "
            f"{labels.ndim} axes of which the last {image_ndim} make one image; save one frame "
            "or volume of the layer"
        )
    if labels.dtype.kind not in "biu":
        raise Refusal(f"{path}: the layer holds {labels.dtype} values; labels are whole numbers")
    if labels.size and (labels.min() < 0 or labels.max() > np.iinfo(np.uint32).max):
        raise Refusal(f"{path}: a label image holds labels 0..4294967295; the layer's go outside them")


def say_what_is_lost(path, attributes, ndim, sized):
    """Warns in one line (napari shows it) of the layer's placement that its label
    image cannot hold: a scale along axes without a unit of length (`sized` is
    how many last axes have one), a translate, a rotation, shear or affine."""
    lost = []
    scale = np.asarray(attributes.get("scale", np.ones(ndim)), float)[: ndim - sized]
    if np.any(scale != 1):
        lost.append(f"scale {numbers(scale)} " + ("in pixels" if sized == 0 else "along its first axis"))
    translate = np.asarray(attributes.get("translate", np.zeros(ndim)), float)
    if np.any(translate != 0):
        lost.append(f"translate {numbers(translate)}")
    identities = {"rotate": np.eye(ndim), "shear": None, "affine": np.eye(ndim + 1)}
    for key, identity in identities.items():
        value = attributes.get(key)
        if value is None:
            continue
        matrix = np.asarray(getattr(value, "affine_matrix", value), float)
        if identity is None:  # shear: its upper triangle, or the matrix
            plain = not matrix.any() or np.allclose(matrix, np.eye(ndim))
        else:
            plain = matrix.shape == identity.shape and np.allclose(matrix, identity)
        if not plain:
            lost.append({"rotate": "rotation", "shear": "shear", "affine": "affine transform"}[key])
    if lost:
        warnings.warn(
            f"{path}: saved without the layer's {', '.join(lost)}, which a label image does not hold",
            stacklevel=3,
        )


def numbers(values):
    return "(" + ", ".join(f"{float(value):g}" for value in values) + ")"


def check_ours(path, table_path):
    """Refuses, before anything is written, to replace a file that is not one of
    this program family's label images or tables."""
    mark = check_replaceable(path, advice=ADVICE)
    if mark is not None and mark.get("kind") != "labels":
        raise Refusal(f"{path}: holds a zelk-srm {mark.get('kind')}, not labels; move it away or {ADVICE}")
    if mark is not None:
        check_unedited(path, mark, advice=ADVICE)  # labels corrected by hand are the user's
    check_table(table_path, mark, path.name, advice=ADVICE)
    if not path.parent.is_dir():
        raise Refusal(f"{path.parent}: no such folder")
    check_writable(path.parent, TEMPORARY, path.parent.absolute())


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
