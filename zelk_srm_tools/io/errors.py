"""The errors of reading and writing, as one-line messages."""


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
