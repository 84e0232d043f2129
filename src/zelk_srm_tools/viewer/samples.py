"""The plugin's sample data: the package's own (`zelk_srm_tools.data`), as layers."""

from .. import data


def camera():
    """scikit-image's camera photograph, 8-bit (bundled with scikit-image)."""
    return [(data.camera(), {"name": "camera"}, "image")]


def cells():
    """A 16-bit volume of 64 x 128 x 128: round cells of several brightnesses on a
    dim background, with a 12-bit camera's range and noise; drawn at its pixel size."""
    attributes = {"name": "cells (16-bit)", "contrast_limits": (0, 4095), "scale": data.CELLS_PIXEL_SIZE}
    return [(data.cells(), attributes, "image")]
