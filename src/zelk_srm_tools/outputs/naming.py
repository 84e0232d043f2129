"""The names of every output, from one rule.

A result is named after its input: NAME_srm.png (or .tif for volumes and 32-bit
images), NAME_tTTTT_srm.tif for a time point of a series, with _qQ before the
suffix when one run makes several Q values, and the figure beside the first
result as RESULT_figure.png. A result's label image and table go beside it as
NAME_labels.tif and NAME_regions.csv (NAME_tTTTT_labels_qQ.tif, ...): `_srm` in
the result's name becomes `_labels` or `_regions`, or, in a name the user gave,
they are added to it; the table of a label image saved from napari is found and
named by the same rule (`_labels` becomes `_regions`). A sweep over Q writes
NAME_sweep.csv and its figure NAME_sweep.png beside its input, or at the path
--out names. `is_output_stem` recognises these names, so that a batch does not
take its own earlier outputs as inputs.
"""

import re

import numpy as np

RESULT = "_srm"
STORE = ".ome.zarr"  # the suffix of an output store
FIGURE = "_figure"
LABELS = "_labels"
REGIONS = "_regions"
SWEEP = "_sweep"
# What the names below end in, before the suffix: NAME_srm, NAME_srm_qQ, their figures, NAME_sweep.
OUTPUT_STEM = re.compile(rf"({RESULT}(_q.+)?({FIGURE})?|{SWEEP})$")


def input_stem(path):
    """An input file's name without its suffix, and without the ".ome" of an
    OME-TIFF's ".ome.tif" (as a store's name loses ".ome.zarr"): coins.ome.tif
    gives coins_srm.png, as coins.tif does."""
    stem = path.stem
    if path.suffix.lower() in (".tif", ".tiff") and stem.lower().endswith(".ome") and len(stem) > 4:
        return stem[:-4]
    return stem


LABELS_STEM = re.compile(rf"{LABELS}(_q.+)?$")  # NAME_labels, NAME_labels_qQ
LABELS_SUFFIXES = (".tif", ".tiff")


def q_name(Q):
    """Q as it goes into a file name: exact, so distinct values never share a name."""
    text = repr(Q)
    return text[:-2] if text.endswith(".0") else text


def q_part(Q):
    """What one Q of several adds to a name; nothing when `Q` is None (one Q only)."""
    return "" if Q is None else f"_q{q_name(Q)}"


def result_suffix(shape, dtype):
    """The default format of a result: TIFF for volumes and 32-bit images, else PNG."""
    return ".tif" if len(shape) == 3 or np.dtype(dtype) == np.uint32 else ".png"


def result_name(stem, shape, dtype, Q=None, time_point=None):
    """A result's default file name; `Q` is given only when a run makes several."""
    point = "" if time_point is None else f"_t{time_point:04d}"
    return f"{stem}{point}{RESULT}{q_part(Q)}{result_suffix(shape, dtype)}"


def frame_table_name(stem, Q=None, time_point=None):
    """The table of one frame of a store's results, beside the store."""
    point = "" if time_point is None else f"_t{time_point:04d}"
    return f"{stem}{point}{REGIONS}{q_part(Q)}.csv"


def frame_table_beside(store, time_point=None):
    """The table of one frame beside the output store at `store` (as
    `frame_table_name` names it, from the store's own name)."""
    stem = store.name[: -len(STORE)] if store.name.endswith(STORE) else store.name
    match = re.search(rf"{RESULT}(_q.+)?$", stem)
    base, q = (stem[: match.start()], match.group(1) or "") if match else (stem, "")
    point = "" if time_point is None else f"_t{time_point:04d}"
    return store.with_name(f"{base}{point}{REGIONS}{q}.csv")


def store_name(stem, Q=None):
    """An output store's name, from its input's name without .ome.zarr or .zarr;
    `Q` is given only when a run makes several."""
    return f"{stem}{RESULT}{q_part(Q)}{STORE}"


def with_q(path, Q):
    """A result path the user named, for one Q of several."""
    return path.with_name(f"{path.stem}{q_part(Q)}{path.suffix}")


def figure_beside(result):
    """The default figure beside a result."""
    return result.with_name(f"{result.stem}{FIGURE}.png")


def beside(result, kind, suffix, of=RESULT):
    """The output of `kind` (LABELS, REGIONS) that goes with a result (or, for
    `of` LABELS, with a label image)."""
    stem = result.stem
    match = re.search(rf"{of}(_q.+)?$", stem)
    stem = f"{stem}{kind}" if match is None else f"{stem[: match.start()]}{kind}{match.group(1) or ''}"
    return result.with_name(f"{stem}{suffix}")


def labels_beside(result):
    return beside(result, LABELS, ".tif")


def table_beside(result):
    return beside(result, REGIONS, ".csv")


def table_of_labels(labels):
    """The table beside a label image: NAME_regions.csv for NAME_labels.tif, as
    the commands name them, or LABELS_regions.csv beside a label image named
    otherwise."""
    return beside(labels, REGIONS, ".csv", of=LABELS)


def sweep_paths(source, out=None):
    """(table, figure) of a sweep of the input at `source`: NAME_sweep.csv and
    NAME_sweep.png beside it; in the folder `out`; or, for an `out` that names
    one of the two (.csv or .png), that one and the other beside it with the
    same stem. None for an `out` that names neither."""
    if out is None or out.is_dir():
        folder = source.parent if out is None else out
        stem = f"{source.stem}{SWEEP}"
        return folder / f"{stem}.csv", folder / f"{stem}.png"
    if out.suffix.lower() not in (".csv", ".png"):
        return None
    return out.with_suffix(".csv"), out.with_suffix(".png")


def is_output_stem(stem):
    """Whether a file's stem is named like a result or a figure."""
    return OUTPUT_STEM.search(stem) is not None


def is_labels_name(path):
    """Whether a file is named as label images are (NAME_labels.tif, NAME_tTTTT_labels_qQ.tif,
    or .tiff): the names napari's reader of this family is offered."""
    return path.suffix.lower() in LABELS_SUFFIXES and LABELS_STEM.search(path.stem) is not None
