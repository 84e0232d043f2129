"""Sample data: made here, nothing is downloaded."""

import numpy as np


def camera():
    """scikit-image's camera photograph, 8-bit (bundled with scikit-image)."""
    from skimage import data

    return [(data.camera(), {"name": "camera"}, "image")]


def cells():
    """A 16-bit volume of 64 x 128 x 128: round cells of several brightnesses on a
    dim background, with a 12-bit camera's range and noise."""
    rng = np.random.default_rng(7)
    shape = (64, 128, 128)
    z, y, x = np.indices(shape, dtype=np.float32)
    volume = np.full(shape, 300, np.float32)
    for _ in range(14):
        centre = rng.uniform((8, 12, 12), (56, 116, 116))
        radius = rng.uniform(6, 14)
        inside = (z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2 <= radius**2
        volume[inside] = rng.uniform(900, 3800)
    volume += rng.normal(0, 60, shape).astype(np.float32)
    cells = np.clip(np.round(volume), 0, 4095).astype(np.uint16)
    return [(cells, {"name": "cells (16-bit)", "contrast_limits": (0, 4095)}, "image")]
