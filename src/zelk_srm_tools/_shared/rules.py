"""The rules of what SRM takes, in one place for every front end: the pixel types
and their levels, the most pixels in one image, booleans as black and white, Q
and the levels rule's option as text and as values, with their messages."""

import numbers
import reprlib
from typing import Any, Literal

import numpy as np

# The unsigned types zelk_srm segments, each with the levels its merge bound is set for.
LEVELS = {np.dtype(np.uint8): 256, np.dtype(np.uint16): 65536, np.dtype(np.uint32): 2**32}
PIXEL_TYPES = tuple(LEVELS)
MAX_PIXELS = 357_913_941  # the most pixels zelk_srm takes in one image

Levels = Literal["auto", "type"] | int


def grey_dtype(dtype: Any) -> np.dtype:
    """The type an image of `dtype` is segmented in: booleans as 8 bits, black and
    white (see `bool_as_grey`); any other type as it is."""
    dtype = np.dtype(dtype)
    return np.dtype(np.uint8) if dtype == np.bool_ else dtype


def bool_as_grey(image: Any) -> Any:
    """Booleans as the same picture in 8 bits holds them: False black (0), True
    white (255); any other image as it is. For NumPy and Dask arrays alike."""
    if image.dtype != np.bool_:
        return image
    return image.astype(np.uint8) * np.uint8(255)


def shape_text(shape: tuple[int, ...]) -> str:
    """A shape as the programs write it: "512 x 512"."""
    return " x ".join(map(str, shape))


def parse_q(text: str) -> float:
    """Q typed as text (an option, the plugin's field): any number float() takes."""
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"Q must be a number, not {text!r}") from None


def real(value: Any) -> float | None:
    """`value` as a float, or None when it is no real number a float holds."""
    if not isinstance(value, numbers.Real) or isinstance(value, bool):
        return None
    try:
        return float(value)
    except OverflowError:
        return None


def checked_q(q: Any) -> float:
    """Q given to a function: a real number that a float holds."""
    value = real(q)
    if value is None:
        raise ValueError(f"q must be a real number that a float holds, not {reprlib.repr(q)}")
    return value


def parse_levels(text: str) -> Levels:
    """ "auto", "type" or a whole number of levels of at least 2, typed as text."""
    if text in ("auto", "type"):
        return text  # type: ignore[return-value]
    try:
        levels = int(text)
    except ValueError:
        levels = 0
    if levels < 2:
        raise ValueError(f"levels must be auto, type or a whole number of at least 2, not {text!r}")
    return levels


def checked_levels(levels: Any) -> Levels:
    """The levels option given to a function: "auto", "type" or a whole number of at least 2."""
    if levels in ("auto", "type"):
        return levels  # type: ignore[no-any-return]
    if isinstance(levels, (int, np.integer)) and not isinstance(levels, bool) and levels >= 2:
        return int(levels)
    raise ValueError(f"levels must be 'auto', 'type' or a whole number of at least 2, not {levels!r}")


def checked_sweep_qs(qs: Any) -> list[float]:
    """The Q values of a sweep, ascending and each once: positive finite numbers, two
    at least (a sweep compares each result with the next one's). Q = 0, a negative
    Q, inf and NaN are no step of a sweep: they give one region, or merge nothing."""
    if isinstance(qs, (str, bytes)) or not hasattr(qs, "__iter__"):
        raise ValueError(f"qs must be a sequence of Q values, not {reprlib.repr(qs)}")
    values = []
    for q in qs:
        value = real(q)
        if value is None or not 0 < value < float("inf"):
            raise ValueError(
                f"a swept Q must be a positive finite number, not {reprlib.repr(q)} "
                "(Q = 0 gives one region, and a negative, infinite or NaN Q merges nothing)"
            )
        values.append(value)
    distinct = sorted(set(values))
    if not distinct:
        raise ValueError("qs is empty: give two or more Q values to sweep (None sweeps 1, 2, 4, ..., 65536)")
    if len(distinct) == 1:
        raise ValueError(
            f"a sweep compares the results at neighbouring Q: give two or more Q values, not only "
            f"{distinct[0]:g} (label(image, {distinct[0]:g}) segments at one)"
        )
    return distinct
