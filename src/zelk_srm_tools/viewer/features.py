"""The table of a Labels layer's areas, as its features: napari shows the row of
the label under the cursor in its status bar, finding it by the "index" column.

The columns are those of `compute.regions` (the commands' tables), named
as their CSV files name them ("area_um2", "centroid-0_um") when the layer's
scale and units give a pixel size, in pixels otherwise. A stack segmented frame
by frame has one table over all its frames: its labels are distinct across
frames (each frame's numbered on from the last), so each label is one row,
with the frame it is in as columns ("frame-0", "frame-1", ...: its index along
each leading axis, as `zelk_srm_tools.measure` gives them for a stack) and its
centroid and bounding box within the frame.
The layer's metadata records which labels the table was measured on, so that
a writer can tell a table that is still the layer's from one left stale by
painting."""

import re

import numpy as np

from .._shared.units import in_unit, unit_name
from ..compute import regions
from ..io import MARK
from ..io.tables import is_table_header, with_unit
from ..outputs.naming import q_name
from ..outputs.provenance import NAPARI

PROGRAM = NAPARI
INDEX = "index"  # napari's column of the label values that rows belong to
IMAGE_AXES = "image axes"  # a Labels layer's mark: how many last axes make one image
# The columns that `table` measures, in any unit; any other column is the user's.
MEASURED = re.compile(
    r"(label|num_pixels|frame-\d+|area(_\w+2)?|volume(_\w+3)?|intensity_(mean|min|max)"
    r"|centroid-\d+(_\w+)?|bbox-\d+)"
)


def pixel_size(scale, units):
    """(sizes per axis, unit) from a layer's scale and units along some of its axes,
    the sizes in the unit of the last; None when an axis has no unit of length
    (napari's default is "pixel")."""
    names = [unit_name(str(unit)) for unit in units]
    if not names or None in names:
        return None
    unit = names[-1]
    return tuple(in_unit(float(size), name, unit) for size, name in zip(scale, names)), unit


def table(values, labels, count, image_ndim, size=None):
    """The features of labels 1..`count` (each present) over a stack of images of
    the last `image_ndim` axes, measured on `values` (None: the labels alone);
    `size` is the pixel size of those axes, or None."""
    lead = labels.ndim - image_ndim
    sizes, unit = size or (None, None)
    spacing = None if sizes is None else (1.0,) * lead + tuple(sizes)
    columns = regions.table(values, labels, count, spacing)
    label = columns.pop("label")
    out = {INDEX: label, "label": label, "num_pixels": columns.pop("num_pixels")}
    for axis in range(lead):
        out[f"frame-{axis}"] = columns[f"bbox-{axis}"]  # as `zelk_srm_tools.measure` names them
    for key in ("area", "volume"):
        if key in columns:
            out["area" if image_ndim == 2 else "volume"] = columns.pop(key)
    out |= {key: value for key, value in columns.items() if key.startswith("intensity_")}
    for axis in range(image_ndim):
        out[f"centroid-{axis}"] = columns[f"centroid-{lead + axis}"]
    ndim = labels.ndim
    for k in range(image_ndim):
        out[f"bbox-{k}"] = columns[f"bbox-{lead + k}"]
    for k in range(image_ndim):
        out[f"bbox-{image_ndim + k}"] = columns[f"bbox-{ndim + lead + k}"]
    return with_unit(out, unit)


def any_labels_table(labels, size=None, image_ndim=None):
    """The features of any labels (gaps in their numbers, 0 for none) without an
    image to measure: sizes, centroids and bounding boxes, over a stack of images
    of the last `image_ndim` axes (default: all of them)."""
    present, numbered = np.unique(labels, return_inverse=True)
    numbered = numbered.reshape(labels.shape)
    if present.size and present[0] == 0:
        present = present[1:]
    else:  # no pixel of 0: the first label becomes 1
        numbered = numbered + 1
    columns = table(None, numbered, present.size, image_ndim or labels.ndim, size)
    columns[INDEX] = columns["label"] = present.astype(np.int64)
    return columns


def csv_columns(features):
    """A features table's columns as a table's CSV holds them: all but napari's index."""
    return {key: np.asarray(value) for key, value in features.items() if key != INDEX}


def own_columns(features):
    """The columns of a features table that are the user's (none that `table` measures)."""
    keys = [] if features is None else list(getattr(features, "columns", features))
    return [key for key in keys if key != INDEX and not MEASURED.fullmatch(str(key))]


def with_own_columns(columns, features):
    """`columns` (a table by label) and after them the user's own columns of
    `features`, row by row of the same label; empty for a label they lack."""
    own = own_columns(features)
    if not own:
        return columns
    labels = np.asarray(features["label"]) if "label" in features else np.zeros(0)
    row_of = {label: row for row, label in enumerate(labels.tolist())}
    rows = [row_of.get(label) for label in np.asarray(columns["label"]).tolist()]
    out = dict(columns)
    for key in own:
        values = np.asarray(features[key], dtype=object)
        out[str(key)] = np.array([values[row] if row is not None else "" for row in rows], dtype=object)
    return out


def layer_mark(source_name, Q, digest, count, image_ndim=None):
    """What a Labels layer's metadata holds under the mark's key: which labels its
    table was measured on (a checksum of their pixels, and their count), what
    they were made from at which Q (None when unknown), and how many of the
    layer's last axes make one image (None when unknown): a stack of 2-D images
    is frames, not a volume, which its writer must know."""
    mark = {
        "program": PROGRAM,
        "kind": "labels",
        "source name": source_name,
        "Q": None if Q is None else q_name(float(Q)),
        "pixels crc32": digest,
        "connected areas": count,
    }
    if image_ndim is not None:
        mark[IMAGE_AXES] = int(image_ndim)
    return mark


def current(metadata, features, digest):
    """Whether a layer's features are the table this plugin measured on the labels
    whose checksum is `digest`: recorded for them, and holding their rows 1..N."""
    mark = (metadata or {}).get(MARK)
    if not isinstance(mark, dict) or mark.get("pixels crc32") != digest or features is None:
        return False
    own = set(own_columns(features))
    columns = list(getattr(features, "columns", features))
    if not is_table_header([key for key in columns if key != INDEX and key not in own]):
        return False
    count = mark.get("connected areas")
    return isinstance(count, int) and np.array_equal(np.asarray(features["label"]), np.arange(1, count + 1))
