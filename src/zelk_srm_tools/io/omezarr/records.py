"""The records of an output store's frames: what was written into each frame, so
that a later run knows a frame that is current, one that is damaged (remade)
and one a user changed (theirs: kept, or the run refused).

The records are a Zarr group of the store, `zelk-srm`, with one subgroup per
time point (`t0003`) whose attributes hold the frame's record: its key, the
digests of its means and of each level of its labels, and the key the labels
were made with. Each subgroup's metadata file is written atomically and on its
own, since workers write time points at the same time; zarr and xarray see
ordinary groups.

A frame is written ahead: before any chunk of it is written, its record says
which parts are being written ("writing"), flushed to the disk; its new record
comes after the chunks. A frame found "writing" was stopped mid-write (killed,
or a full disk): those parts are the programs' own damage, made again, never
taken for a user's changes. Stores written before kept their records as JSON files in a
hidden `.zelk-srm` folder, which are read where no record is."""

from __future__ import annotations

import contextlib
import functools
import itertools
import json
import os
import shutil
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import pixel_digest
from ..._shared.grid import Grid
from ..safe import remove_temporaries as remove_files
from ..safe import write_atomically
from .reading import LABELS, Image, open_group

RECORDS = "zelk-srm"  # the output store's group of frame records
WRITING = "writing"  # in a frame's record while its chunks are written: the parts being written
LEGACY_RECORDS = ".zelk-srm"  # where stores written before kept them
V2_GROUP = json.dumps({"zarr_format": 2})


def record_folder(path: Path, time_point: int | None) -> Path:
    return path / RECORDS / f"t{time_point or 0:04d}"


def group_metadata(zarr_format: int, attributes: dict[str, Any]) -> dict[str, str]:
    """The files of a Zarr group with these attributes: their names and texts."""
    if zarr_format == 3:
        return {"zarr.json": json.dumps({"zarr_format": 3, "node_type": "group", "attributes": attributes})}
    return {".zgroup": V2_GROUP, ".zattrs": json.dumps(attributes)}


def write_group(
    folder: Path, zarr_format: int, attributes: dict[str, Any], prefix: str, durable: bool = False
) -> None:
    """A Zarr group of `attributes` at `folder`, each metadata file written atomically
    (the attributes last): a group is read whole or not at all."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in group_metadata(zarr_format, attributes).items():
        write_atomically(folder / name, functools.partial(write_text, text=text), prefix, durable)


def write_text(tmp: str, text: str) -> None:
    Path(tmp).write_text(text)


def write_record(
    path: Path, zarr_format: int, time_point: int | None, record: dict[str, Any], prefix: str
) -> None:
    """Writes a frame's record: the last step of writing a frame."""
    make_records(path, zarr_format, prefix)
    write_group(record_folder(path, time_point), zarr_format, record, prefix)


def write_ahead(path: Path, zarr_format: int, time_point: int | None, parts: list[str], prefix: str) -> None:
    """Records that `parts` of a frame ("means", "labels") are about to be written,
    on the disk before any of their chunks: the frame's record as it was, saying so."""
    record = read_record(path, time_point) or {}
    make_records(path, zarr_format, prefix)
    write_group(
        record_folder(path, time_point), zarr_format, {**record, WRITING: sorted(parts)}, prefix, True
    )


ABOUT = "what zelk-srm-batch wrote into each time point"
EARLIER_TABLES = "earlier tables"  # the records group's: tables beside the store of frames made anew


def frame_records(path: Path) -> dict[str, dict[str, Any]]:
    """The records of a store's frames, by their folders' names (t0003)."""
    found = {}
    with contextlib.suppress(OSError):
        for name in sorted(os.listdir(path / RECORDS)):
            if name.startswith("t") and name[1:].isdigit():
                record = read_record(path, int(name[1:]))
                if record is not None:
                    found[name] = record
    return found


def forget_frames(path: Path, zarr_format: int, tables: dict[str, Any], prefix: str) -> None:
    """Removes the records of every frame (and what their blocks kept), as the
    arrays they describe are made anew; `tables` ({name: {"digest", "time
    point"}}) are those of ours beside the store that they named, which the
    records group keeps naming (first: a run stopped in between forgets none)."""
    write_group(path / RECORDS, zarr_format, {"about": ABOUT, EARLIER_TABLES: tables}, prefix)
    with contextlib.suppress(OSError):
        for name in os.listdir(path / RECORDS):
            folder = path / RECORDS / name
            if name.startswith("t") and folder.is_dir() and not folder.is_symlink():
                shutil.rmtree(folder)


def earlier_tables(path: Path) -> dict[str, Any]:
    """The tables of ours beside a store that frames made anew no longer name
    ({name: {"digest", "time point"}}), as the records group names them."""
    for name, part in (("zarr.json", "attributes"), (".zattrs", None)):
        with contextlib.suppress(OSError, ValueError, AttributeError):
            text = json.loads((path / RECORDS / name).read_text())
            tables = (text.get(part) if part else text).get(EARLIER_TABLES)
            return tables if isinstance(tables, dict) else {}
    return {}


def make_records(path: Path, zarr_format: int, prefix: str) -> None:
    """The records' group itself, once; the records that stores written before
    kept in their hidden folder are taken into it, and the folder removed (zarr's
    listings warn of it)."""
    if not all((path / RECORDS / name).is_file() for name in group_metadata(zarr_format, {})):
        write_group(path / RECORDS, zarr_format, {"about": ABOUT}, prefix)
    legacy = path / LEGACY_RECORDS
    if not legacy.is_dir() or legacy.is_symlink():
        return
    for file in sorted(legacy.glob("t*.json")):
        with contextlib.suppress(OSError, ValueError):
            record = json.loads(file.read_text())
            folder = path / RECORDS / file.stem
            if isinstance(record, dict) and not folder.exists():
                write_group(folder, zarr_format, record, prefix)
    shutil.rmtree(legacy, ignore_errors=True)


def read_record(path: Path, time_point: int | None) -> dict[str, Any] | None:
    """A frame's record, or None when it is missing or cannot be read (damaged)."""
    folder = record_folder(path, time_point)
    for name, part in (("zarr.json", "attributes"), (".zattrs", None)):
        with contextlib.suppress(OSError, ValueError):
            text = json.loads((folder / name).read_text())
            record = text.get(part) if part else text
            return record if isinstance(record, dict) and record else None
    with contextlib.suppress(OSError, ValueError):
        record = json.loads((path / LEGACY_RECORDS / f"t{time_point or 0:04d}.json").read_text())
        return record if isinstance(record, dict) else None
    return None


def part_state(array, index: tuple, digest: str | None, labels: bool = False) -> str:
    """What a part of a frame (its means, or one level of its labels) is against the
    digest its record names: "ours" (as written), "edited" (it decodes to other
    values: a user's), "damaged" (a chunk of it is missing, as the programs store
    every chunk, or does not decode), or "unknown" (no digest). A chunk of labels
    that is missing is a user's erasure, not damage: the labels written are never
    0, and Zarr leaves out a chunk that a user set to 0 (its fill value) whole."""
    if digest is None:
        return "unknown"
    try:
        if not labels and not all(stored(array, key) for key in chunk_keys(array, index)):
            return "damaged"
        data = np.asarray(array[index])
    except Exception:
        return "damaged"
    return "ours" if pixel_digest(data) == digest else "edited"


def chunk_keys(array, index: tuple) -> list[str]:
    """The keys of the chunks that hold `index` (ints and slices) of an array."""
    grid = [
        [i // size] if isinstance(i, int) else range(i.indices(n)[0] // size, -(-i.indices(n)[1] // size))
        for i, size, n in zip(index, array.chunks, array.shape)
    ]
    return [array.metadata.encode_chunk_key(coords) for coords in itertools.product(*grid)]


def stored(array, key: str) -> bool:
    root = Path(str(array.store.root)) if hasattr(array.store, "root") else None
    return root is None or (root / array.path / key).is_file()


def frame_states(
    path: Path, image: Image, time_point: int | None, record: dict[str, Any] | None
) -> dict[str, str]:
    """The states (see `part_state`) of a frame's means and of its labels, where the
    store holds them; "damaged" for a store that cannot be opened, and for the
    parts that a run was writing when it was stopped."""
    record = record or {}
    states = stored_states(path, image, time_point, record)
    writing = record.get(WRITING)
    for part in writing if isinstance(writing, list) else ():
        if part in ("means", "labels"):
            states[part] = "damaged"
    return states


def stored_states(path: Path, image: Image, time_point: int | None, record: dict[str, Any]) -> dict[str, str]:
    """The states of a frame's parts by their digests alone."""
    try:
        root = open_group(path)
    except Exception:
        return {"means": "damaged", "labels": "damaged"}
    if isinstance(record.get("blocks"), dict):
        return {part: blocks_state(root, image, time_point, record, part) for part in ("means", "labels")}
    index = image.index(time_point)
    try:
        states = {"means": part_state(root["0"], index, record.get("pixels"))}
    except Exception:
        return {"means": "damaged", "labels": "damaged"}
    digests = record.get("labels")
    if not isinstance(digests, list) or not digests:
        states["labels"] = "unknown"
        return states
    try:
        group = root["labels"][LABELS]
        levels = [group[str(k)] for k in range(len(digests))]
    except Exception:
        states["labels"] = "damaged"
        return states
    parts = [part_state(level, index, digest, labels=True) for level, digest in zip(levels, digests)]
    states["labels"] = next((s for s in ("edited", "damaged") if s in parts), "ours")
    return states


def blocks_state(root, image: Image, time_point: int | None, record: dict[str, Any], part: str) -> str:
    """The state of a part of a frame written block by block, by the digests its
    record names of each block's means and labels (the labels' first level)."""
    digests, name = record["blocks"], "pixels" if part == "means" else "labels"
    try:
        array = root["0"] if part == "means" else root["labels"][LABELS]["0"]
        grid = Grid(image.frame_shape, tuple(record["block shape"]), int(record.get("halo") or 0))
    except Exception:
        return "damaged"
    states = {
        part_state(
            array,
            store_index(image, time_point, block.core),
            (digests.get(block.name) or {}).get(name),
            labels=part == "labels",
        )
        for block in grid.blocks()
    }
    return next((s for s in ("edited", "damaged", "unknown") if s in states), "ours")


def store_index(image: Image, time_point: int | None, core: tuple) -> tuple:
    """The selection of a block's core (or any window of the frame) in the store."""
    index = list(image.index(time_point))
    for k, part in zip(image.space, core):
        index[k] = part
    return tuple(index)


def frame_intact(
    path: Path, image: Image, time_point: int | None, record: dict[str, Any], labels: bool
) -> bool:
    """Whether a frame reads back with the digests its record names (and the
    labels', when `labels` are wanted)."""
    states = frame_states(path, image, time_point, record)
    return states["means"] == "ours" and (not labels or states["labels"] == "ours")


def remove_temporaries(path: Path, prefix: str) -> None:
    """What a killed task left of its temporary record files."""
    folders = [path / RECORDS]
    with contextlib.suppress(OSError):
        folders += [path / RECORDS / name for name in os.listdir(path / RECORDS)]
    remove_files(folders, prefix)


# ---------------------------------------------------------------- block-wise frames
# A frame segmented block by block keeps, while it is made, the fragments of its
# blocks (`fragments`, an array of the frame's shape) and what each block's pass
# and relabelling found (`blocks/NAME`: arrays, and attributes that say which
# step is done, written last); once the frame's record is written, they are removed.


def blocks_group(path: Path, time_point: int | None) -> Path:
    return record_folder(path, time_point) / "blocks"


def make_block_groups(path: Path, zarr_format: int, time_point: int | None, prefix: str) -> None:
    """The groups that a frame's blocks write into, where they are missing (a frame
    record already there is kept)."""
    make_records(path, zarr_format, prefix)
    frame = record_folder(path, time_point)
    if not any((frame / name).is_file() for name in group_metadata(zarr_format, {})):
        write_group(frame, zarr_format, {}, prefix)
    if not any((frame / "blocks" / name).is_file() for name in group_metadata(zarr_format, {})):
        write_group(frame / "blocks", zarr_format, {}, prefix)


def write_block(
    path: Path,
    zarr_format: int,
    time_point: int | None,
    name: str,
    arrays: dict[str, np.ndarray],
    record: dict,
    prefix: str,
) -> None:
    """Writes one block's arrays, then its record (`record`, atomically), which says
    they are whole."""
    import zarr
    from zarr.storage import LocalStore

    folder = blocks_group(path, time_point) / name
    group = zarr.open_group(LocalStore(str(folder)), mode="a", zarr_format=zarr_format)  # type: ignore[arg-type]
    for key, values in arrays.items():
        values = np.ascontiguousarray(values)
        if key in group:
            del group[key]
        array = group.create_array(key, shape=values.shape, chunks=values.shape or (1,), dtype=values.dtype)
        array[...] = values
    write_group(folder, zarr_format, record, prefix)


def read_block(path: Path, time_point: int | None, name: str) -> tuple[dict[str, Any] | None, Any]:
    """A block's record (None when it is missing or cannot be read) and a function
    that reads one of its arrays by name."""
    import zarr
    from zarr.storage import LocalStore

    folder = blocks_group(path, time_point) / name
    record = None
    for file, part in (("zarr.json", "attributes"), (".zattrs", None)):
        with contextlib.suppress(OSError, ValueError):
            text = json.loads((folder / file).read_text())
            found = text.get(part) if part else text
            record = found if isinstance(found, dict) and found else None
            break

    def array(key):
        group = zarr.open_group(LocalStore(str(folder), read_only=True), mode="r")
        return np.asarray(group[key][...])

    return record, array


def remove_blocks(path: Path, time_point: int | None) -> None:
    """What a frame's blocks kept while it was made, once its record says it is whole."""
    folder = record_folder(path, time_point)
    for part in ("blocks", "fragments"):
        if (folder / part).is_dir() and not (folder / part).is_symlink():
            shutil.rmtree(folder / part, ignore_errors=True)
