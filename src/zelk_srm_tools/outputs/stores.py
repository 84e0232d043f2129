"""What lies beside an output store and in it from earlier results: the tables
of its frames that the batch wrote (files beside the store, which carry no
mark: the frames' records name them by their digests), and its labels when they
were made from other means.

Frames made anew with their arrays lose their records; the tables those named
are then named by the records group (`io.omezarr.records.earlier_tables`), so
that they stay ours, and a run says which of them are of earlier results and
which of time points the input no longer has. None of them is removed: they
are files beside the store, which a user may have taken elsewhere."""

from pathlib import Path

from ..io.omezarr import reading, records
from ..io.tables import file_digest
from .naming import frame_table_beside


def tables_named(path: Path) -> dict[str, dict]:
    """The tables of ours beside the store at `path` that its frames' records (or
    its records group) name and that are still there as written: {name: {"digest",
    "time point"}}."""
    named = dict(records.earlier_tables(path))
    for record in records.frame_records(path).values():
        point = record.get("time point")
        for digest in (record.get("earlier table"), record.get("table")):
            if digest:
                named[frame_table_beside(path, point).name] = {"digest": digest, "time point": point}
    return {name: entry for name, entry in named.items() if unchanged(path.parent / name, entry)}


def unchanged(table: Path, entry) -> bool:
    return (
        isinstance(entry, dict)
        and table.is_file()
        and not table.is_symlink()
        and file_digest(table) == entry.get("digest")
    )


def earlier_table(path: Path, table: Path) -> bool:
    """Whether `table` beside the store at `path` is one that its records group
    names as of an earlier result, as it was written."""
    return unchanged(table, records.earlier_tables(path).get(table.name))


def out_of_date_in(path: Path) -> tuple[list[Path], list[Path]]:
    """What the store at `path` holds or has beside it of earlier results: (its
    label image when a frame's labels were made from other means, and the tables
    of its frames that are no longer theirs; the tables of time points that its
    means no longer have)."""
    frames = records.frame_records(path)
    current = {r.get("time point"): r.get("table") for r in frames.values()}
    stale: list[Path] = []
    gone: list[Path] = []
    if (path / "labels" / reading.LABELS).is_dir() and any(
        r.get("labels") and r.get("labels key", r.get("key")) != r.get("key") for r in frames.values()
    ):
        stale.append(path / "labels" / reading.LABELS)
    points = time_points(path)
    for name, entry in sorted(tables_named(path).items()):
        point = entry.get("time point")
        if current.get(point) == entry["digest"]:
            continue  # the table of its frame now
        kept = points is None or point in points
        (stale if kept else gone).append(path.parent / name)
    return stale, gone


def time_points(path: Path) -> list | None:
    """The time points of the means a store's mark says it holds ([None] without a
    time axis), or None when its mark does not say."""
    mark = reading.store_mark(path) or {}
    image = reading.image_of_layout(mark.get("layout"))
    if image is None:
        return None
    return [None] if image.time_points is None else list(range(image.time_points))
