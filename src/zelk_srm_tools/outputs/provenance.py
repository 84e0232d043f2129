"""Whose an output is, and whether it is current.

An input is known by its `Identity`: its resolved path (as a digest, so that
results do not carry the user's folders), size, modification time, and the inode
and its change time, which a file put in its place with an old modification time
(cp -p, rsync -a) does not keep. A result's mark names that identity and holds
the key of everything its pixels depend on. `verdict` says what a run does with
an output already in its place: skip it, make it again, or refuse to touch it.
"""

import enum
import functools
import json
from dataclasses import dataclass, field
from importlib import metadata

from .._shared.digests import name_digest as digest
from .naming import q_name


@functools.cache
def version():
    try:
        return metadata.version("zelk_srm")
    except metadata.PackageNotFoundError:  # run from a source tree
        return "unknown"


@dataclass(frozen=True)
class Identity:
    """The input an output was made from, as its mark names it."""

    source: str  # the digest of the resolved path
    name: str
    size: int = 0
    mtime_ns: int = 0
    inode: int = 0
    ctime_ns: int = 0

    @classmethod
    def of(cls, path, info):
        """The identity of the file at `path`, whose stat is `info`."""
        return cls(
            digest(str(path.resolve())),
            path.name,
            info.st_size,
            info.st_mtime_ns,
            info.st_ino,
            info.st_ctime_ns,
        )


CAMERA = Identity("skimage.data.camera", "camera.png")  # the single-image program's default input
NAPARI = "zelk-srm napari"  # the program that label images saved from napari name


@dataclass(frozen=True)
class Recipe:
    """What a result's pixels depend on besides its input: Q, the options that change
    pixels and the time point. (How the module is called for them is a
    `compute.levels.Setting`.)"""

    Q: float
    levels: object = "auto"
    grey: bool = False
    time_point: int | None = None

    def key(self, identity):
        """One digest of everything a result depends on: the input's identity, the
        time point, Q, the options that change pixels and the version of the programs."""
        fields = {
            "source": identity.source,
            "size": identity.size,
            "mtime_ns": identity.mtime_ns,
            "inode": identity.inode,
            "ctime_ns": identity.ctime_ns,
            "time point": self.time_point,
            "Q": q_name(self.Q),
            "levels": str(self.levels),
            "grey": self.grey,
            "version": version(),
        }
        if self.time_point is not None:
            # A time point is segmented with the setting of the whole series, as the
            # functions segment a stack: results made each on its own are remade.
            fields["levels of"] = "the series"
        return digest(json.dumps(fields, sort_keys=True))


@dataclass(frozen=True)
class Mark:
    """What an output's mark says of its provenance; `fields` is all it holds."""

    source: str | None
    source_name: str | None
    key: str | None = None  # results only
    fields: dict = field(default_factory=dict, compare=False, repr=False)

    @classmethod
    def of(cls, fields):
        """The Mark of a mark's fields as read from a file, or None for None."""
        if fields is None:
            return None
        return cls(fields.get("source"), fields.get("source name"), fields.get("key"), fields)


def output_mark(program, kind, identity, Q, **more):
    """What an output's mark holds: which program wrote what, from which input and
    at which Q; then `more`."""
    return {
        "program": program,
        "version": version(),
        "kind": kind,
        "source": identity.source,
        "source name": identity.name,
        "Q": q_name(Q),
        **more,
    }


def result_mark(program, identity, recipe, values, **more):
    """A result's mark: its output mark, its key, and the values of its outcome."""
    return output_mark(program, "result", identity, recipe.Q, key=recipe.key(identity), **values, **more)


class Verdict(enum.Enum):
    SKIP = "skip"  # up to date: the same input, settings and version, and whole
    REDO = "redo"  # none yet, or out of date, or damaged
    REFUSE = "refuse"  # made from another input: not ours to replace


def saved_from_napari(mark):
    """Whether an output is a label image saved from napari: a user's, though marked."""
    return mark.fields.get("program") == NAPARI


def made_from(mark, identity):
    """Whether an output was made from this input."""
    return mark.source == identity.source


def current(mark, key, whole):
    """Whether a result is the one `key` names and, by `whole()` (asked last, as it
    reads the file), reads back whole."""
    return mark.key == key and whole()


def verdict(mark, identity, recipe, whole):
    """What to do with the result in the place of one to make from `identity` with
    `recipe`, given its Mark (None where there is no file)."""
    if mark is None:
        return Verdict.REDO
    if not made_from(mark, identity):
        return Verdict.REFUSE
    if current(mark, recipe.key(identity), whole):
        return Verdict.SKIP
    return Verdict.REDO
