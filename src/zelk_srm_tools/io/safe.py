"""Safe reading and writing: inputs checked before they are read, outputs written
whole or not at all, and places checked before any work. (Whether a file is ours
to replace is asked in `outputs.ownership`.)"""

from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from collections.abc import Callable, Iterable
from pathlib import Path

from .errors import Refusal, full_disk, os_reason
from .omezarr.reading import is_store


def check_input(path: Path) -> os.stat_result:
    """The input's stat, or a Refusal saying why it is no file to read."""
    try:
        info = path.stat()
    except OSError as error:
        if os.path.islink(path) and isinstance(error, FileNotFoundError):
            raise Refusal(f"{path}: is a broken symbolic link") from None
        raise Refusal(f"{path}: {os_reason(error)}") from None
    if stat.S_ISDIR(info.st_mode):
        if is_store(path):
            raise Refusal(
                f"{path}: is an OME-Zarr store, which zelk-srm-batch segments (zelk-srm-batch {path} --out DIR)"
            )
        raise Refusal(f"{path}: is a folder, not an image file")
    if not stat.S_ISREG(info.st_mode):
        raise Refusal(f"{path}: is not a regular file (a pipe, socket or device); copy it to a file first")
    if info.st_size == 0:
        raise Refusal(f"{path}: is empty")
    return info


def process_umask() -> int:
    """The process's umask, read where Linux shows it: setting it to read it back
    would give files that other threads (a Dask worker's) make meanwhile no mask."""
    with contextlib.suppress(OSError, StopIteration, ValueError):
        with open("/proc/self/status") as status:
            return int(next(line for line in status if line.startswith("Umask:")).split()[1], 8)
    umask = os.umask(0o077)
    os.umask(umask)
    return umask


def write_atomically(path: Path, write: Callable[[str], object], prefix: str, durable: bool = False) -> None:
    """Writes to a temporary file beside `path`, then renames it: never a partial file.
    `durable`: the file and its folder are flushed to the disk before this returns,
    so that what is written after it cannot reach the disk first."""
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=f"{prefix}{path.name}.", suffix=path.suffix)
    os.close(fd)
    try:
        try:
            write(tmp)
            if durable:
                flush(tmp)
        except OSError as error:
            raise full_disk(error) from None
        os.chmod(tmp, 0o666 & ~process_umask())  # mkstemp makes files private; outputs are ordinary files
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    if durable:
        with contextlib.suppress(OSError):  # a folder that cannot be opened to flush (some file systems)
            flush(path.parent)


def flush(path: Path | str) -> None:
    """Flushes a file (or a folder's entries) to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def check_writable(folder: Path, prefix: str, shown: object = None) -> None:
    """Makes and removes a file in `folder`, so that a place that cannot be written
    fails now, before any work, and not after it; `shown` names it in the message."""
    try:
        fd, probe = tempfile.mkstemp(dir=folder, prefix=prefix)
        os.close(fd)
        os.unlink(probe)
    except OSError as error:
        raise Refusal(f"{shown or folder}: cannot be written ({os_reason(error)})") from None


def remove_temporaries(folders: Iterable[Path], prefix: str) -> None:
    """Removes what an earlier run that was killed left of its temporary files:
    those in `folders` whose names start with `prefix`."""
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if name.startswith(prefix):
                with contextlib.suppress(OSError):
                    os.unlink(Path(folder) / name)
