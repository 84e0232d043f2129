"""The errors of reading and writing, as one-line messages."""

import errno
import os
import re

# How NumPy's tofile (and so tifffile) says that a write stopped short; the
# system's cause, which is in practice a full disk, is lost on the way.
SHORT_WRITE = re.compile(r"^\d+ requested and \d+ written$")


class Refusal(Exception):
    """An input or output the programs will not take; its text is the one-line message."""


def first_line(error):
    """The first line of an error's text, or its type's name when it has none."""
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def os_reason(error):
    """An OSError's cause in a few words, such as "no such file" or "permission denied"."""
    if isinstance(error, FileNotFoundError):
        return "no such file"
    return (error.strerror or first_line(error)).lower()


def full_disk(error):
    """A write's OSError as the system's "no space left on device" when it only says
    that the write stopped short; any other error as it is."""
    if error.errno is None and SHORT_WRITE.match(first_line(error)):
        return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return error
