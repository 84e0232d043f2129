"""Sample images and volumes, made here (nothing is downloaded).

Each function returns a new NumPy array; the same call always gives the same
pixels. `camera`, `coins` and `ihc` are scikit-image's photographs; the others are
drawn from a fixed seed, as a fluorescence microscope's images look: bright
objects on a dim background, in noise.

``zelk-srm --sample NAME`` writes each of them as a file, with its pixel size,
for the commands to read.

Examples
--------
>>> from zelk_srm_tools import data
>>> data.cells().shape, data.CELLS_PIXEL_SIZE
((64, 128, 128), (2.0, 0.5, 0.5))
"""

from __future__ import annotations

import numpy as np

__all__ = ["camera", "coins", "ihc", "discs", "cells", "movie", "timelapse"]

#: The pixel size of `cells` and `timelapse` in µm, z then y then x.
CELLS_PIXEL_SIZE = (2.0, 0.5, 0.5)
#: The pixel size of `movie` in µm, y then x.
MOVIE_PIXEL_SIZE = (0.5, 0.5)


def camera() -> np.ndarray:
    """scikit-image's camera photograph: 512 x 512, 8 bits.

    Returns
    -------
    ndarray of uint8, shape (512, 512)
    """
    from skimage import data

    return data.camera()


def coins() -> np.ndarray:
    """scikit-image's coins photograph: 303 x 384, 8 bits.

    Returns
    -------
    ndarray of uint8, shape (303, 384)
    """
    from skimage import data

    return data.coins()


def ihc() -> np.ndarray:
    """scikit-image's immunohistochemistry photograph, in colour: 512 x 512 x 3, 8
    bits (RGB). The programs refuse colour unless asked for its luminance.

    Returns
    -------
    ndarray of uint8, shape (512, 512, 3)
    """
    from skimage import data

    return data.immunohistochemistry()


def discs(size: int = 512, seed: int = 0) -> np.ndarray:
    """Discs of several brightnesses on a dim background in Gaussian noise (σ = 20
    of 255), as an 8-bit fluorescence image looks.

    Parameters
    ----------
    size : int, optional
        Its height and width, in pixels. The discs scale with it.
    seed : int, optional
        The seed of the discs' places, sizes, brightnesses and the noise.

    Returns
    -------
    ndarray of uint8, shape (size, size)
    """
    rng = np.random.default_rng(seed)
    y, x = np.indices((size, size), dtype=np.float32)
    image = np.full((size, size), 60.0, np.float32)
    for _ in range(14):
        cy, cx = rng.uniform(0, size, 2)
        radius = rng.uniform(6, 22) * size / 256
        image[(y - cy) ** 2 + (x - cx) ** 2 < radius**2] = rng.uniform(100, 220)
    image += rng.normal(0, 20, image.shape).astype(np.float32)
    return np.clip(np.round(image), 0, 255).astype(np.uint8)


def _balls(rng, shape, count, radii, time=None):
    """Round objects of several brightnesses on a dim background, with a 12-bit
    camera's range and noise (float32, before rounding)."""
    grid = np.indices(shape, dtype=np.float32)
    image = np.full(shape, 300, np.float32)
    low, high = np.array([8, 12, 12][-len(shape) :]), np.array(shape) - [8, 12, 12][-len(shape) :]
    for _ in range(count):
        centre = rng.uniform(low, high)
        radius = rng.uniform(*radii)
        brightness = rng.uniform(900, 3800)
        if time is not None:  # drifting: a place for every time point
            drift = rng.uniform(-1.5, 1.5, len(shape))
            centre = centre + drift * time
        inside = sum((g - c) ** 2 for g, c in zip(grid, centre)) <= radius**2
        image[inside] = brightness
    return image


def _camera_noise(rng, image):
    image = image + rng.normal(0, 60, image.shape).astype(np.float32)
    return np.clip(np.round(image), 0, 4095).astype(np.uint16)


def cells(seed: int = 7) -> np.ndarray:
    """A volume of round cells of several brightnesses on a dim background, with a
    12-bit camera's range and noise in 16-bit pixels: 64 x 128 x 128 voxels of 2 x
    0.5 x 0.5 µm (`CELLS_PIXEL_SIZE`).

    Parameters
    ----------
    seed : int, optional
        The seed of the cells' places, sizes, brightnesses and the noise.

    Returns
    -------
    ndarray of uint16, shape (64, 128, 128)
    """
    rng = np.random.default_rng(seed)
    return _camera_noise(rng, _balls(rng, (64, 128, 128), 14, (6, 14)))


def movie(frames: int = 8, seed: int = 3) -> np.ndarray:
    """A time series of 2-D images, cells drifting between frames, 12-bit values
    in 16-bit pixels: `frames` x 256 x 256, pixels of 0.5 µm (`MOVIE_PIXEL_SIZE`).

    Parameters
    ----------
    frames : int, optional
        The number of time points.
    seed : int, optional
        The seed of the cells' places, sizes, drift, brightnesses and the noise.

    Returns
    -------
    ndarray of uint16, shape (frames, 256, 256)
    """
    return _series(frames, (256, 256), 20, (8, 20), seed)


def timelapse(frames: int = 3, seed: int = 5) -> np.ndarray:
    """A time series of volumes, cells drifting between time points, 12-bit values
    in 16-bit pixels: `frames` x 32 x 96 x 96 voxels of 2 x 0.5 x 0.5 µm
    (`CELLS_PIXEL_SIZE`).

    Parameters
    ----------
    frames : int, optional
        The number of time points.
    seed : int, optional
        The seed of the cells' places, sizes, drift, brightnesses and the noise.

    Returns
    -------
    ndarray of uint16, shape (frames, 32, 96, 96)
    """
    return _series(frames, (32, 96, 96), 8, (5, 10), seed)


def _series(frames, shape, count, radii, seed):
    out = np.empty((frames, *shape), np.uint16)
    for t in range(frames):
        # the same objects at every time point (one seed for them), new noise each
        image = _balls(np.random.default_rng(seed), shape, count, radii, time=t)
        out[t] = _camera_noise(np.random.default_rng([seed, t]), image)
    return out
