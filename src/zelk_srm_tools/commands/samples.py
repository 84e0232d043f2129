"""`zelk-srm --sample NAME`: the package's sample images (`zelk_srm_tools.data`)
written as files, with their pixel sizes, for the commands and the guide's
examples to read. They are the user's files once written: a later run never
replaces one, and writes nothing where a file of the same name is not the same
sample."""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
import time
from pathlib import Path

from .. import data
from ..io import Refusal, os_reason
from ..io.samples import imagej_tiff, plain_png, write_ome_zarr

TEMPORARY = ".zelk-srm-sample-"


def _slides():
    return {
        "slides/camera.png": plain_png(data.camera()),
        "slides/coins.png": plain_png(data.coins()),
        "slides/discs.png": plain_png(data.discs()),
        "slides/16-bit/cells_max.tif": imagej_tiff(data.cells().max(axis=0), data.CELLS_PIXEL_SIZE[1:]),
    }


# name: (what it is, the file or folder it writes, its files below the folder written to
# with how each is written; None for the OME-Zarr store, written whole)
SAMPLES = {
    "camera": (
        "scikit-image's camera photograph, 8-bit",
        "camera.png",
        lambda: {"camera.png": plain_png(data.camera())},
    ),
    "coins": (
        "scikit-image's coins photograph, 8-bit",
        "coins.png",
        lambda: {"coins.png": plain_png(data.coins())},
    ),
    "ihc": (
        "scikit-image's immunohistochemistry photograph, 8-bit colour",
        "ihc.png",
        lambda: {"ihc.png": plain_png(data.ihc())},
    ),
    "discs": (
        "512 x 512 discs in noise, 8-bit",
        "discs.png",
        lambda: {"discs.png": plain_png(data.discs())},
    ),
    "cells": (
        "a volume of cells, 64 x 128 x 128, 16-bit, 2 x 0.5 x 0.5 µm",
        "cells.tif",
        lambda: {"cells.tif": imagej_tiff(data.cells(), data.CELLS_PIXEL_SIZE)},
    ),
    "movie": (
        "a TYX time series of 8 images of 256 x 256, 16-bit, 0.5 µm",
        "movie.tif",
        lambda: {"movie.tif": imagej_tiff(data.movie(), data.MOVIE_PIXEL_SIZE, frames=True)},
    ),
    "timelapse": (
        "an OME-Zarr TZYX image, 3 volumes of 32 x 96 x 96, 16-bit, 2 x 0.5 x 0.5 µm",
        "timelapse.ome.zarr",
        None,
    ),
    "slides": ("a folder of 2-D images, 8-bit, and a subfolder of a 16-bit one", "slides", _slides),
}


def write_samples(names, folder: Path, say) -> None:
    """Writes each sample into `folder`, saying where. The samples are made in a
    temporary folder beside their place first; a file already there that holds the
    same bytes is kept as it is, and one that differs (the user's, or an edited
    sample) stops the run before any file is moved in."""
    if not folder.is_dir():
        raise Refusal(f"{folder}: no such folder")
    for stale in folder.glob(f"{TEMPORARY}*"):  # what a run killed an hour ago or more left
        with contextlib.suppress(OSError):
            if time.time() - stale.lstat().st_mtime > 3600:
                shutil.rmtree(stale, ignore_errors=True)
    try:
        made = Path(tempfile.mkdtemp(dir=folder, prefix=TEMPORARY))
    except OSError as error:
        raise Refusal(f"{folder}: cannot write in it ({os_reason(error)})") from None
    try:
        for name in names:
            _, written, files = SAMPLES[name]
            if files is None:
                write_ome_zarr(made / written, data.timelapse(), "tzyx", [60.0, *data.CELLS_PIXEL_SIZE], name)
            for relative, write in (files() if files else {}).items():
                (made / relative).parent.mkdir(parents=True, exist_ok=True)
                write(str(made / relative))
        moves = planned_moves(made, folder)
        new = {source.relative_to(made).parts[0] for source, _ in moves}
        for source, target in moves:
            target.parent.mkdir(parents=True, exist_ok=True)
            os.rename(source, target)
    except OSError as error:
        raise Refusal(f"{folder}: cannot write the samples in it ({os_reason(error)})") from None
    finally:
        shutil.rmtree(made, ignore_errors=True)
    for name in names:
        what, written, _ = SAMPLES[name]
        say(f"{name}: {what} -> {folder / written}{'' if written in new else ' (there already)'}")


def planned_moves(made: Path, folder: Path) -> list[tuple[Path, Path]]:
    """The files made that are not yet in `folder`, each with its place there; a
    Refusal for a place taken by something else."""
    for store in sorted(made.glob("*.zarr")):  # a store is the sample whole, or not at all
        target = folder / store.name
        if os.path.lexists(target) and not same_tree(store, target):
            raise Refusal(f"{target}: exists and is not this sample; not replaced")
    moves = []
    for source in sorted(p for p in made.rglob("*") if p.is_file()):
        target = folder / source.relative_to(made)
        for parent in reversed(target.relative_to(folder).parents[:-1]):
            if os.path.lexists(folder / parent) and not (folder / parent).is_dir():
                raise Refusal(f"{folder / parent}: exists and is no folder; not replaced")
        if not os.path.lexists(target):
            moves.append((source, target))
        elif not (target.is_file() and same_bytes(source, target)):
            raise Refusal(f"{target}: exists and is not this sample; not replaced")
    return moves


def same_tree(a: Path, b: Path) -> bool:
    """Whether folder `b` holds exactly the files of folder `a`, with their bytes."""
    if b.is_symlink() or not b.is_dir():
        return False
    files = {p.relative_to(a) for p in a.rglob("*") if not p.is_dir()}
    if files != {p.relative_to(b) for p in b.rglob("*") if not p.is_dir()}:
        return False
    return all((b / name).is_file() and same_bytes(a / name, b / name) for name in files)


def same_bytes(a: Path, b: Path) -> bool:
    return a.stat().st_size == b.stat().st_size and a.read_bytes() == b.read_bytes()
