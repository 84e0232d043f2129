"""What the batch says beside its rows: several refusals or notes of one kind in
one line, naming a handful of files, and the notes on what it left out."""

SHOWN_NAMES = 5  # the names a line gives before "and N more"


def names_text(names):
    """A handful of names, then how many more: "a, b, c, d, e and 2 more"."""
    rest = len(names) - SHOWN_NAMES
    return ", ".join(map(str, names[:SHOWN_NAMES])) + (f" and {rest} more" if rest > 0 else "")


def named(message):
    """The file a message is about: its text before the first ": " (every refusal
    and note of the batch starts with the file it names), else the message."""
    return message.split(": ", 1)[0] if ": " in message else message


def with_others(messages, also="also"):
    """The first of `messages`, and the files the others name after it: "A: cause
    (also B, C and 2 more)"."""
    first, others = messages[0], [named(message) for message in messages[1:]]
    return f"{first} ({also} {names_text(others)})" if others else first


def hidden_note(hidden):
    """The note on the hidden image files and folders that folders held, or ""."""
    if not hidden:
        return ""
    return (
        f"{len(hidden)} hidden file(s) or folder(s) were left out (such as {names_text(hidden)}); "
        "name one as an INPUT to take it"
    )


def no_input(left_out):
    """Why a run has nothing to do when every file it found is an output of ours."""
    return (
        f"no input was found: the {len(left_out)} file(s) given are all results of these programs "
        f"or named like them (such as {names_text(left_out)}); name the images they were made from"
    )
