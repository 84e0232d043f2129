"""From an outcome to its files: its table and label image when asked for and the
result with its mark, all or none, as both commands write them; and a sweep's
figure and table."""

import contextlib
from dataclasses import dataclass, field
from pathlib import Path

from ..compute import regions
from ..compute.outcome import unstaged
from ..io import first_line, read_mark, write_image
from ..io import tables as csv
from ..io.writers import write_labels
from .naming import labels_beside, q_name, table_beside
from .ownership import carried_table, result_mark_of, table_fields, tables_named
from .provenance import output_mark, result_mark


@dataclass(frozen=True)
class Writing:
    """Where one outcome's files go and how they are marked: the result at `result`,
    its label image at `labels` and its table at `table` when they are wanted, for
    `program` from the input `identity` with `recipe`; `prefix` names the
    temporary files and `more` is added to every mark."""

    result: Path
    program: str
    identity: object
    recipe: object
    prefix: str
    labels: Path | None = None
    table: Path | None = None
    pixel_size: tuple | None = None
    more: dict = field(default_factory=dict)
    labels_format: str = "imagej"

    @property
    def key(self):
        return self.recipe.key(self.identity)


class NotWritten(OSError):
    """A write that failed: `filename` is the file it was to write, with the system's cause."""


@contextlib.contextmanager
def naming(path):
    """An OSError of writing `path` as NotWritten, which names it (whatever file the
    system named: a temporary one, or none)."""
    try:
        yield
    except NotWritten:
        raise
    except OSError as error:
        raise NotWritten(error.errno, error.strerror or first_line(error), str(path)) from None


def write_outcome(outcome, image, to, stage=unstaged):
    """Writes an outcome's table and label image when wanted (`to`, a Writing), and
    its result: the table is written whole beside its place first, the marks of
    the label image and of the result name it by its digest and size, the label
    image takes its place, then the result, and then the table. So the table is
    ours from the moment it exists, and a run stopped in between (a worker
    killed) leaves nothing a later run refuses: the result's mark names the table
    in its place too, as the earlier table, while that is the replaced result's.
    A failure at any file (a full disk), or an interrupt,
    removes what this call had put in place, and the table of the result it
    replaced: the outcome's files are then all there, or none is, and a NotWritten
    names the file that failed. `stage(step, path)` gives a context manager
    around each step ("measure", "write")."""
    staged, placed = None, []
    earlier = result_mark_of(to.result) if to.table is not None else None
    in_place = csv.file_digest(to.table) if earlier else None  # the replaced result's table, if ours
    in_place = in_place if in_place in tables_named(earlier or {}) else None
    try:
        if to.table is not None:
            with stage("measure", to.table):
                columns = table_columns(image, outcome, to.pixel_size)
            with naming(to.table), stage("write", to.table):
                staged = csv.Staged(to.table, regions.csv_chunks(columns), to.prefix)
                del columns
        table = staged and (staged.digest, staged.size)
        if to.labels is not None:
            with naming(to.labels), stage("write", to.labels):
                write_label_image(to.labels, outcome, to, table)
            placed.append(to.labels)
        with naming(to.result), stage("write", to.result):
            fields = None
            if staged is not None:
                fields = table_fields(*table)
                if in_place not in (None, staged.digest):
                    fields |= table_fields(in_place, to.table.stat().st_size, "earlier table")
            write(to.result, outcome, to, fields)
        placed.append(to.result)
        if staged is not None:
            with naming(to.table):
                staged.commit()
    except BaseException:
        if staged is not None:
            staged.discard()
        if to.result in placed and in_place is not None and csv.file_digest(to.table) == in_place:
            placed.append(to.table)  # the replaced result's, which no result names any more
        for path in placed:
            with contextlib.suppress(OSError):
                path.unlink()
        raise


def write(path, outcome, to, table=None):
    """Writes an outcome's result to `path` with its mark. `table` is what the mark
    says of the table written with it (see `ownership.table_fields`): a table is
    current while it is the one its current result names. Without one, a table
    of ours that is beside the result already stays named (current, when the
    result is made again as it was), so that a later run may replace it."""
    more = dict(to.more)
    if table is not None:
        more |= table
    else:
        more |= carried_table(result_mark_of(path), to.key)
    if to.pixel_size is not None:  # exact, where a format rounds it (a PNG's whole pixels per metre)
        sizes, unit = to.pixel_size
        more["pixel size"] = [list(sizes), unit]
    mark = result_mark(to.program, to.identity, to.recipe, outcome.values(), **more)
    write_image(path, outcome.result, mark, to.prefix, to.pixel_size)


def write_label_image(path, outcome, to, table=None):
    """Writes a labelled outcome's label image to `path`, marked as the labels of the
    result of the same settings (the same key): uint16 or uint32, with the pixel
    size; its mark names the table written with it, as the result's does, so that
    a label image saved again in its place (from napari) may replace that table
    (`table`: its digest and size)."""
    more = dict(to.more) if table is None else {**to.more, **table_fields(*table)}
    mark = output_mark(
        to.program,
        "labels",
        to.identity,
        to.recipe.Q,
        key=to.key,
        format=to.labels_format,
        **{"connected areas": outcome.areas},
        **more,
    )
    write_labels(path, outcome.labels, outcome.areas, to.pixel_size, mark, to.prefix, to.labels_format)


def table_columns(image, outcome, pixel_size=None, origin=None):
    """The columns of a labelled outcome's table of areas as its CSV file names them,
    measured on `image` (see `regions`): sizes and centroids in the pixel size's
    unit when there is one, the centroids where the input places its first pixel
    (`origin`, in that unit) when it places it elsewhere than at 0."""
    sizes, unit = pixel_size or (None, None)
    columns = regions.table(image, outcome.labels, outcome.areas, sizes)
    if sizes is not None and origin is not None and any(origin):
        for axis, offset in enumerate(origin):
            columns[f"centroid-{axis}"] = columns[f"centroid-{axis}"] + offset
    return csv.with_unit(columns, unit)


def stage_table(path, image, outcome, pixel_size, prefix, origin=None):
    """An outcome's table written whole beside `path` (see `io.tables.Staged`)."""
    return csv.Staged(path, regions.csv_chunks(table_columns(image, outcome, pixel_size, origin)), prefix)


def out_of_date_beside(result):
    """The label image and the table of ours beside the result at `result` that
    were made from an earlier result, which a run without --labels or --table
    left as they were."""
    mark = read_mark(result) or {}
    labels, table = labels_beside(result), table_beside(result)
    stale = []
    labels_mark = read_mark(labels) if labels.is_file() else None
    if (
        labels_mark is not None
        and labels_mark.get("kind") == "labels"
        and labels_mark.get("key") != mark.get("key")
    ):
        stale.append(labels)
    if mark.get("earlier table") is not None and csv.file_digest(table) == mark["earlier table"]:
        stale.append(table)
    return stale


def write_sweep(found, table, figure, draw, program, identity, levels, prefix):
    """Writes a sweep's figure, then its table (`table`, `figure`: their paths):
    the figure's mark names the table by its digest, and the one the figure in
    its place named too while that table is still there, so that a run stopped
    between the two leaves a table that the next run knows as its own.
    `draw(path, mark)` draws the figure; the mark says what was swept."""
    text = csv.csv_text(found.table)
    in_place = csv.file_digest(table) if table.is_file() else None
    ours = in_place is not None and in_place in tables_named(result_mark_of(figure) or {})
    more = table_fields(in_place, table.stat().st_size, "earlier table") if ours else {}
    mark = output_mark(
        program,
        "sweep",
        identity,
        found.suggested,
        qs=[q_name(q) for q in found.table["q"].tolist()],
        levels=str(levels),
        **table_fields(csv.digest(text), len(text.encode(**csv.ENCODING))),
        **more,
    )
    draw(figure, mark)
    csv.write_table(table, text, prefix)
