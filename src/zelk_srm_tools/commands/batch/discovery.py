"""The inputs that INPUT names: files, folders (walked with --recursive) and glob patterns."""

import glob
import os
from dataclasses import dataclass
from pathlib import Path

from ...io import Refusal, os_reason
from ...io.omezarr.reading import is_remote, is_store, plate_images, store_stem
from .folder import SUMMARY

# What the readers read, Pillow's formats included; a folder or a pattern takes files by these.
SUFFIXES = (".png", ".tif", ".tiff", ".pgm", ".jpg", ".jpeg", ".gif", ".bmp", ".webp")


@dataclass(frozen=True)
class Input:
    path: Path  # absolute: workers resolve nothing against their own folder
    shown: str  # as the user named or found it, for messages and the summary
    folder: Path  # where its results go, relative to --out
    named: bool  # named on the command line, not found in a folder
    unreadable: str = ""  # why a folder met on the walk cannot be read: the input is then that folder


def expand(texts, out, recursive):
    """The inputs that INPUT names, in a stable order, each once, the links to
    folders that the walk did not follow, the other files that a folder or a
    pattern held, and the hidden files and folders that a folder held and that
    could hold images (see `is_hidden_image`). A folder or a pattern gives its
    image files (by SUFFIXES; a pattern those it names, hidden or not); a file
    named on its own is taken whatever its name. An INPUT that gives no file at
    all is refused."""
    inputs, seen, links, others, hidden = [], set(), [], [], []
    for text in texts:
        if not text:
            raise Refusal("an empty INPUT (an unset variable?); name files, folders or patterns")
        if is_remote(text):
            raise Refusal(
                f"{text}: remote stores are not taken; copy the store to a local folder and name that"
            )
        path = Path(text)
        if is_store(path):  # an OME-Zarr store is one input, not a folder to walk
            found = stores_in(path, Path(), True)
        elif os.path.isdir(path):
            found = list(walk(path, out, recursive, links, others, hidden))
        elif os.path.lexists(path):
            found = [(path, Path(), True)]
        else:
            matches = sorted(glob.glob(text, recursive=True))
            if not matches:
                raise Refusal(f"{text}: no such file, folder or match")
            base = glob_base(text)
            files = [m for m in matches if not os.path.isdir(m)]
            found = [
                item
                for m in matches
                for item in (
                    stores_in(Path(m), below(Path(m).parent, base), False)
                    if is_store(m)
                    else [(Path(m), below(Path(m).parent, base), False)]
                    * (has_image_suffix(m) and not os.path.isdir(m))
                )
            ]
            others += [m for m in files if is_other_name(m)]
        if not found:
            raise Refusal(
                f"{text}: holds no PNG or TIFF file, nor another image this program reads "
                f"({' '.join(SUFFIXES)})"
            )
        for item in found:
            p, folder, named = item[:3]
            absolute = p.absolute()
            if absolute not in seen:
                seen.add(absolute)
                inputs.append(Input(absolute, str(p), folder, named, *item[3:]))
    return inputs, links, others, hidden


def stores_in(path, folder, named):
    """(image, its folder below --out, named) of an OME-Zarr store: the store itself,
    or the field images of a plate (PLATE/A/1/0, ...), their results mirrored below
    --out in PLATE/A/1/."""
    fields = plate_images(path)
    if not fields:  # no plate, or one without fields: the store itself (refused as it is)
        return [(path, folder, named)]
    top = folder / store_stem(path.name)
    return [(field, top / field.parent.relative_to(path), named) for field in fields]


def has_image_suffix(name):
    return os.path.splitext(os.path.basename(name))[1].lower() in SUFFIXES


def is_image_name(name):
    return not os.path.basename(name).startswith(".") and has_image_suffix(name)


OWN_HIDDEN = ".zelk-srm"  # how the programs' own hidden files and folders begin (locks, digests)


def is_hidden_image(name, folder=False):
    """Whether a hidden name that a walk leaves out could hold images, and is worth a
    word: a hidden image file, or a hidden folder (walked with --recursive); not
    the programs' own, nor a hidden file of another kind (.DS_Store)."""
    name = os.path.basename(name)
    if not name.startswith(".") or name.startswith(OWN_HIDDEN) or name in (".", ".."):
        return False
    return folder or has_image_suffix(name)


def is_other_name(name):
    """Whether a file that is left out is worth a word: not hidden, not an image, not our summary."""
    name = os.path.basename(name)
    return not name.startswith(".") and not is_image_name(name) and name != SUMMARY


def walk(folder, out, recursive, links, others, hidden):
    """(path, its folder below `folder`, False) for the image files and OME-Zarr
    stores of a folder and of its subfolders (not of stores: a store is one
    input), leaving out hidden names and the --out folder when it lies inside. A folder that cannot be read gives (itself, ..., False, why): it fails
    as one input, as an unreadable file does. Links to folders are not followed (a
    folder could be reached twice, or be its own subfolder): they go to `links`;
    the names of the other files go to `others`, those of hidden image files and
    (with `recursive`) folders to `hidden`."""
    skip = out.resolve()
    errors = []
    for top, folders, names in os.walk(folder, onerror=errors.append):
        yield from unreadable_folders(errors, folder)
        found = [d for d in sorted(folders) if not d.startswith(".") and is_store(Path(top) / d)]
        found = [d for d in found if (Path(top) / d).resolve() != skip]
        for d in found:
            yield from stores_in(Path(top) / d, Path(top).relative_to(folder), False)
        folders[:] = [d for d in folders if d not in found]
        if recursive:
            links += [Path(top) / d for d in sorted(folders) if os.path.islink(Path(top) / d)]
            hidden += [str(Path(top) / d) for d in sorted(folders) if is_hidden_image(d, folder=True)]
        hidden += [str(Path(top) / name) for name in sorted(names) if is_hidden_image(name)]
        folders[:] = sorted(
            d for d in folders if recursive and not d.startswith(".") and (Path(top) / d).resolve() != skip
        )
        others += [str(Path(top) / name) for name in sorted(names) if is_other_name(name)]
        yield from (
            (Path(top) / name, Path(top).relative_to(folder), False)
            for name in sorted(names)
            if is_image_name(name)
        )
    yield from unreadable_folders(errors, folder)


def unreadable_folders(errors, folder):
    """Takes the walk's errors out of `errors`, as inputs that fail."""
    while errors:
        error = errors.pop(0)
        bad = Path(error.filename)
        yield bad, below(bad.parent, folder), False, f"{bad}: cannot be read ({os_reason(error)})"


def below(folder, base):
    """`folder` relative to `base`, or no folder at all when it does not lie below it."""
    relative = Path(os.path.relpath(folder, base))
    return Path() if relative.parts[:1] == ("..",) else relative


def glob_base(pattern):
    """The folder part of a glob pattern before its first wildcard."""
    parts = Path(pattern).parts
    fixed = [part for part in parts[: next(k for k, part in enumerate(parts) if glob.has_magic(part))]]
    return Path(*fixed) if fixed else Path(".")
