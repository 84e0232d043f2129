"""Whether an output in the place of one to write is ours to replace: every such
check of both commands and the plugin, in one place.

A file or store is ours when it carries the mark of this program family; a
label image only while its pixels are those its mark names (labels are corrected
by hand, and corrected ones are the user's) and it was not saved from napari;
a table (a CSV file, which carries no mark) only while the mark of the result
or label image beside it names its digest."""

import os

from ..io import Refusal, read_mark
from ..io.marks import CHANGED, pixels_state
from ..io.omezarr.reading import node_kind
from ..io.tables import cut_short, file_digest
from .provenance import Mark, made_from, saved_from_napari


def check_replaceable(path, shown=None, advice="name another file", *, store=False):
    """The mark of the file (or, with `store`, the output store's folder) at `path`,
    None when there is none, or a Refusal when it is not one of this program
    family's outputs; `shown` names it in the message."""
    shown = shown or path
    if not os.path.lexists(path):
        return None
    if path.is_symlink():
        raise Refusal(f"{shown}: exists as a symbolic link; move it away or {advice}")
    if store and not path.is_dir():
        raise Refusal(f"{shown}: exists and is no folder; move it away or {advice}")
    if not store and not path.is_file():
        raise Refusal(f"{shown}: exists and is no regular file; {advice}")
    mark = read_mark(path)
    if mark is None:
        raise Refusal(f"{shown}: exists and was not written by zelk-srm; move it away or {advice}")
    return mark


STORE_PARTS = {"0": "array", "labels": "group", "labels/areas": "group", "zelk-srm": "group"}


def check_store_parts(path, shown, labels):
    """Refuses an output store of ours in which something else stands where the
    programs write (a group where the means go, say): they write only their own
    arrays and groups, and everything else in the store is the user's."""
    for part, kind in STORE_PARTS.items():
        if part.startswith("labels") and not labels:
            continue
        found = node_kind(path / part)
        if found not in (None, kind):
            raise Refusal(
                f"{shown}/{part}: is not the {kind} that zelk-srm-batch writes there; move it away or "
                "choose another --out"
            )


def check_unedited(path, mark, shown=None, advice="name another file"):
    """What became of the pixels of a label image of ours (see `io.marks.pixels_state`),
    or a Refusal when they are no longer those its mark names: labels are corrected
    by hand, and a corrected one is the user's. One that no longer reads (cut
    short, undecodable) is damaged, and made again."""
    try:
        state = pixels_state(path, mark)
    except MemoryError:  # it cannot be told: kept
        state = CHANGED
    if state == CHANGED:
        raise Refusal(
            f"{shown or path}: is a label image that was changed since zelk-srm wrote it "
            f"(corrected by hand?); move it away or {advice}"
        )
    return state


def check_labels(path, identity, shown=None, advice="name another file"):
    """The Mark of the label image at `path` (None when there is none), or a Refusal
    when it is not ours to replace: not ours at all, saved from napari, made from
    another input, or changed since it was written. `shown` names it in messages."""
    return labels_state(path, identity, shown, advice)[0]


def labels_state(path, identity, shown=None, advice="name another file"):
    """(Mark, what became of its pixels) of the label image at `path`, as `check_labels`
    checks it: (None, None) when there is none."""
    shown = shown or path
    mark = Mark.of(check_replaceable(path, shown, advice))
    if mark is None:
        return None, None
    if saved_from_napari(mark):
        raise Refusal(f"{shown}: holds labels saved from napari, yours; move them away or {advice}")
    if not made_from(mark, identity):
        raise Refusal(
            f"{shown}: holds the labels of another input named {mark.source_name}; move them away or {advice}"
        )
    return mark, check_unedited(path, mark.fields, shown, advice)


def of_another_input(shown, mark):
    """Why a result of another input is not replaced by the batch."""
    return (
        f"{shown}: holds the result of another input named {mark.source_name} (an input that "
        "moved counts as another); move it away or choose another --out"
    )


TABLE_FIELDS = {"table": "table size", "earlier table": "earlier table size"}  # digest: its size


def tables_named(mark):
    """The digests of the tables a result's mark names as its own: the one written
    with it, and one an earlier run wrote beside it and left as it was."""
    return {mark.get(digest) for digest in TABLE_FIELDS} - {None}


def check_table(path, mark, result, shown=None, advice="name another file"):
    """Whether a table of ours is at `path` (False when nothing is; True when it is
    one that `mark` names, or one of those cut short: see `io.tables.cut_short`),
    or a Refusal when the file there is not a table that `mark` names (the mark of
    its result, named `result`, or None where there is none): a user's file, or
    one of ours that was edited since."""
    shown = shown or path
    if not os.path.lexists(path):
        return False
    if os.path.isdir(path) and not os.path.islink(path):
        raise Refusal(f"{shown}: is a folder, where the table goes; move it away or {advice}")
    mark = mark or {}
    if os.path.islink(path) or (
        file_digest(path) not in tables_named(mark)
        and not cut_short(path, [mark.get(size) for size in TABLE_FIELDS.values()])
    ):
        since = "(or it was edited since)" if mark else f"(there is no result {result} to name it)"
        raise Refusal(
            f"{shown}: exists and is not a table that zelk-srm wrote beside {result} "
            f"{since}; move it away or {advice}"
        )
    return True


def carried_table(mark, key):
    """What the mark of a result made in the place of one whose mark is `mark` says
    of the table that mark names: {"table": digest} when the new result (of `key`)
    is made as the old one was, so that the table is still its own; else
    {"earlier table": digest}, so that the table stays ours to replace though no
    longer current; {} when `mark` names none."""
    if not mark:
        return {}
    if mark.get("key") == key and mark.get("table"):
        return table_fields(mark["table"], mark.get("table size"))
    field = "table" if mark.get("table") else "earlier table"
    return (
        table_fields(mark[field], mark.get(TABLE_FIELDS[field]), "earlier table") if mark.get(field) else {}
    )


def table_fields(digest, size, field="table"):
    """What a mark says of a table: its digest and, where known, its size in bytes."""
    return {field: digest, **({TABLE_FIELDS[field]: size} if size is not None else {})}


def result_mark_of(path):
    """The mark of the result at `path`, or None."""
    return read_mark(path) if os.path.isfile(path) and not os.path.islink(path) else None
