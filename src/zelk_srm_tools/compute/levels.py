"""The levels rule: which of the module's classes an image goes to, and with which Q.

zelk_srm sets its merge bound by the number of levels of the pixel type: 256,
65,536 or 2^32. Values that use only part of that range (a 12-bit camera in a
16-bit file, 8-bit data saved as 16-bit) then merge into very few regions. So
by default the programs segment on the levels the values use:

- the class is the smallest pixel type that holds the image's largest value, so
  8-bit values give the same result in a uint8, uint16 or uint32 file;
- the levels are 2^b for the fewest bits b (at least 8) that hold the span of
  the values, max - min; the module then gets Q x (class levels / levels)^2,
  which gives it exactly the bound of an image with that many levels.

`levels="type"` segments with the file's own type and Q as given, as the module
does; a number of levels sets them directly (one value for a whole batch).
"""

from dataclasses import dataclass

import numpy as np

from .._shared.rules import LEVELS

__all__ = ["Setting", "choose", "describe", "q_scale"]

SUFFIX = {np.dtype(np.uint8): "u8", np.dtype(np.uint16): "u16", np.dtype(np.uint32): "u32"}


@dataclass(frozen=True)
class Setting:
    """How one image is given to the module: the class's pixel type, the levels the
    bound is set for, and the module's Q for the user's."""

    dtype: np.dtype
    levels: int
    Q: float
    module_Q: float

    def class_name(self, ndim):
        """The module's class for `ndim` dimensions, such as "SRM2D_u16"."""
        return f"SRM{ndim}D_{SUFFIX[self.dtype]}"

    def plain(self, image):
        """True when the module sees the image and Q as the user gave them."""
        return self.dtype == image.dtype and self.levels == LEVELS[self.dtype]

    @property
    def scale(self):
        """What the user's Q is multiplied by to give the module's."""
        return q_scale(self.dtype, self.levels)


def q_scale(dtype, levels):
    """The module's Q over the user's when an image is segmented on `levels` levels in
    `dtype`: the bound grows with the square of the levels."""
    return (LEVELS[dtype] / levels) ** 2


def choose(image, Q, levels="auto"):
    """The Setting for `image` at the user's `Q` (see the module's docstring).

    Parameters
    ----------
    image : ndarray of uint8, uint16 or uint32
        The image or volume to segment.
    Q : float
        The user's Q, as for data that fills its levels.
    levels : "auto", "type" or int
        "auto": the levels the values use; "type": the pixel type's own, as the
        module has them; a number: that many levels.

    Returns
    -------
    Setting
        The class's pixel type, the levels, the user's Q and the module's Q.

    Examples
    --------
    A 12-bit camera's values in a 16-bit image are segmented on 4096 levels:

    >>> import numpy as np
    >>> image = np.array([[0, 4095], [100, 2000]], np.uint16)
    >>> setting = choose(image, 32)
    >>> setting.class_name(image.ndim), setting.levels, setting.module_Q
    ('SRM2D_u16', 4096, 8192.0)
    >>> choose(image, 32, levels="type").module_Q
    32
    """
    if levels == "type" or image.size == 0:
        return Setting(image.dtype, LEVELS[image.dtype], Q, Q)  # scale 1: the module's Q exactly
    low, high = int(image.min()), int(image.max())
    dtype = next(t for t in LEVELS if high < LEVELS[t])
    if levels == "auto":
        levels = max(256, 1 << (high - low).bit_length())
    return Setting(dtype, levels, Q, Q * q_scale(dtype, levels))


def outcome_values(setting, image, count, seconds):
    """A result's values for the summary and its mark."""
    return {
        "levels": setting.levels,
        "class": setting.class_name(image.ndim),
        "module Q": repr(setting.module_Q),
        "connected areas": count,
        "levelled": not setting.plain(image),
        "seconds": round(seconds, 3),
    }


def describe(image, setting, qs=None):
    """What the levels rule did, in a few words, or "" when the module saw the image as
    given; with the several Q values `qs` of one run, the module's Q for each."""
    if setting.plain(image):
        return ""
    low, high = int(image.min()), int(image.max())
    bits = 8 * image.itemsize
    what = f"values {low}..{high} of a {bits}-bit image"
    module_qs = ", ".join(
        f"{Q:g}" for Q in ([setting.module_Q] if qs is None else [Q * setting.scale for Q in qs])
    )
    how = f"{setting.levels} levels ({setting.class_name(image.ndim)}, Q = {module_qs})"
    return f"{what}: segmented on {how}"
