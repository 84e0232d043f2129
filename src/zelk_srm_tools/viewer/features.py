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
from ..io import MARK, Refusal
from ..io.tables import is_table_header, with_unit
from ..outputs.naming import q_name
from ..outputs.provenance import NAPARI

PROGRAM = NAPARI
INDEX = "index"  # napari's column of the label values that rows belong to
FRAME = re.compile(r"frame-\d+")  # a table's column of the frames' index along a leading axis
SHOWN_ROWS = 5  # labels a refusal names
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
    of the last `image_ndim` axes (default: all of them), measured frame by frame
    as `zelk_srm_tools.measure(..., frame_ndim=...)` measures a stack, so that
    labels numbered anew in each frame stay apart: a row per label of a frame."""
    image_ndim = image_ndim or labels.ndim
    lead = labels.shape[: labels.ndim - image_ndim]
    keyed, top = labels, None
    if lead:  # a key per label of a frame: its frame's number times past the largest label, plus it
        top = int(labels.max(initial=0)) + 1
        frame = np.arange(int(np.prod(lead)), dtype=np.int64).reshape(lead + (1,) * image_ndim)
        keyed = np.where(labels > 0, labels.astype(np.int64) + frame * top, 0)
    present, numbered = np.unique(keyed, return_inverse=True)
    numbered = numbered.reshape(labels.shape)
    if present.size and present[0] == 0:
        present = present[1:]
    else:  # no pixel of 0: the first label becomes 1
        numbered = numbered + 1
    columns = table(None, numbered, present.size, image_ndim, size)
    present = present.astype(np.int64)
    columns[INDEX] = columns["label"] = present if top is None else present % top
    return columns


def csv_columns(features):
    """A features table's columns as a table's CSV holds them: all but napari's index."""
    return {key: np.asarray(value) for key, value in features.items() if key != INDEX}


def own_columns(features):
    """The columns of a features table that are the user's (none that `table` measures)."""
    keys = [] if features is None else list(getattr(features, "columns", features))
    return [key for key in keys if key != INDEX and not MEASURED.fullmatch(str(key))]


def with_own_columns(columns, features, shown):
    """`columns` (a table by label, frame by frame for a stack) and after them the
    user's own columns of `features`, each row beside the row of the same label
    (and frame, when the features hold the table's frame columns); empty for a
    label they lack. A row of the features that cannot be placed is refused
    (a Refusal naming `shown`), never dropped: one whose label the labels no
    longer hold, or two rows for one label; a row for label 0, the background,
    which a table of areas has no row for, is left out."""
    own = own_columns(features)
    if not own:
        return columns
    frames = [key for key in columns if FRAME.fullmatch(key) and key in features]
    keys = [
        tuple(row)
        for row in zip(
            *(np.asarray(features[key]).tolist() for key in frames), feature_labels(features, shown).tolist()
        )
    ]
    row_of = {}
    for row, key in enumerate(keys):
        if row_of.setdefault(key, row) != row:
            raise Refusal(
                f"{shown}: the layer's features hold two rows for label {key[-1]}"
                f"{in_frame(frames, key)}; napari shows one of them: remove the other"
            )
    wanted = [
        tuple(row)
        for row in zip(
            *(np.asarray(columns[key]).tolist() for key in frames), np.asarray(columns["label"]).tolist()
        )
    ]
    values = {key: np.asarray(features[key], dtype=object) for key in own}
    lost = sorted(set(row_of) - set(wanted), key=lambda key: row_of[key])
    lost = [key for key in lost if key[-1] != 0 and any(filled(values[k][row_of[key]]) for k in own)]
    if lost:
        named = ", ".join(f"{key[-1]}{in_frame(frames, key)}" for key in lost[:SHOWN_ROWS])
        more = f" and {len(lost) - SHOWN_ROWS} more" if len(lost) > SHOWN_ROWS else ""
        raise Refusal(
            f"{shown}: the layer's features hold values of your columns for label{'s' * (len(lost) > 1)} "
            f"{named}{more}, which the labels no longer hold; paint {'them' if len(lost) > 1 else 'it'} "
            "back or remove those rows from the features, and save again"
        )
    rows = [row_of.get(key) for key in wanted]
    out = dict(columns)
    for key in own:
        out[str(key)] = np.array([values[key][row] if row is not None else "" for row in rows], dtype=object)
    return out


def feature_labels(features, shown):
    """The label of each row of a Labels layer's features, by napari's rule: its
    "index" column when it has one, else the row's number (row 0 being label 0);
    a Refusal when they are no whole numbers, or when a "label" column says
    otherwise than the rows' order and no index column settles it."""
    rows = len(features[next(iter(features))]) if len(features) else 0
    if INDEX in features:
        labels = np.asarray(features[INDEX])
        try:
            whole = labels.astype(np.float64)
            ok = bool(np.all(np.isfinite(whole) & (whole == np.round(whole)) & (whole >= 0)))
        except (TypeError, ValueError):
            ok = False
        if not ok:
            raise Refusal(
                f"{shown}: the layer's features have an '{INDEX}' column that is not all labels "
                "(whole numbers from 0): napari finds each label's row by it; correct it"
            )
        return whole.astype(np.int64)
    labels = np.arange(rows, dtype=np.int64)
    if "label" in features and not np.array_equal(np.asarray(features["label"]), labels):
        raise Refusal(
            f"{shown}: the layer's features have a 'label' column but no '{INDEX}' column, so napari "
            f"shows row k for label k, not the row of that label: add the labels as an '{INDEX}' column "
            f"(layer.features['{INDEX}'] = layer.features['label'])"
        )
    return labels


def filled(value):
    """Whether a cell holds a value (not None, NaN, or empty text)."""
    if value is None or (isinstance(value, str) and value == ""):
        return False
    return not (isinstance(value, float) and np.isnan(value))


def in_frame(frames, key):
    return f" in frame {', '.join(str(k) for k in key[:-1])}" if frames else ""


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
