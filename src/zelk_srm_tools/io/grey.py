"""The grey image held in the channels of a file."""

import numpy as np

from .errors import Refusal

LUMA_WEIGHTS = np.array([0.2125, 0.7154, 0.0721])  # ITU-R BT.709


def grey_from_samples(path, image, samples, grey):
    """The grey image held in channels: the grey of grey + alpha, equal red, green and
    blue; or the luminance of a colour image when `grey` asks for it."""
    if samples == "grey+alpha":
        return np.ascontiguousarray(image[..., 0])
    colour = image[..., :3]
    if (colour == colour[..., :1]).all():
        return np.ascontiguousarray(colour[..., 0])
    if not grey:
        raise Refusal(
            f"{path}: has colour channels; convert it to grey first, or pass --grey to use its luminance"
        )
    return luminance(image)


def luminance(image, rounded=True):
    """Luminance (ITU-R BT.709) of an RGB or RGBA image, in its own dtype: rounded,
    or with its fractions when `rounded` is False (floats of 0..1 colour)."""
    values = image[..., :3] @ LUMA_WEIGHTS
    return (np.round(values) if rounded else values).astype(image.dtype)
