"""The records of an output store's frames: a small JSON file per frame in the
store's hidden `.zelk-srm` folder, written atomically after the frame's chunks,
holding the frame's key and the digests of what was written. A frame whose
record is missing or differs is remade."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import numpy as np

from ..._shared.digests import pixel_digest
from ..safe import remove_temporaries as remove_files
from ..safe import write_atomically
from .reading import LABELS, Image, open_group

RECORDS = ".zelk-srm"  # the output store's folder of frame records


def record_path(path: Path, time_point: int | None) -> Path:
    return path / RECORDS / f"t{time_point or 0:04d}.json"


def write_record(path: Path, time_point: int | None, record: dict[str, Any], prefix: str) -> None:
    """Writes a frame's record, atomically: the last step of writing a frame."""
    text = json.dumps(record, sort_keys=True)
    (path / RECORDS).mkdir(exist_ok=True)
    write_atomically(record_path(path, time_point), lambda tmp: Path(tmp).write_text(text), prefix)


def read_record(path: Path, time_point: int | None) -> dict[str, Any] | None:
    """A frame's record, or None."""
    try:
        record = json.loads(record_path(path, time_point).read_text())
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) else None


def frame_intact(
    path: Path, image: Image, time_point: int | None, record: dict[str, Any], labels: bool
) -> bool:
    """Whether a frame reads back with the digests its record names (and the
    labels', when `labels` are wanted)."""
    if labels and not isinstance(record.get("labels"), list):
        return False
    try:
        root = open_group(path)
        index = image.index(time_point)
        if pixel_digest(np.asarray(root["0"][index])) != record.get("pixels"):
            return False
        if labels:
            group = root["labels"][LABELS]
            digests = [pixel_digest(np.asarray(group[str(k)][index])) for k in range(len(record["labels"]))]
            return digests == record["labels"]
    except Exception:
        return False
    return True


def remove_temporaries(path: Path, prefix: str) -> None:
    """What a killed task left of its temporary record files."""
    remove_files([path / RECORDS], prefix)
