"""Segmentation by the module, and the connected areas of equal value of a result."""

import numpy as np
import zelk_srm

from .. import _regions
from .._shared.rules import PIXEL_TYPES
from .levels import Setting


def segment(image, setting: Setting):
    """The segmented image in the input's dtype.

    Parameters
    ----------
    image : ndarray of uint8, uint16 or uint32
        The image (2-D) or volume (3-D).
    setting : Setting
        The class and the module's Q, from :func:`~zelk_srm_tools.compute.levels.choose`.

    Returns
    -------
    ndarray
        Each pixel's region mean, truncated, in `image`'s shape and dtype.

    Examples
    --------
    >>> import numpy as np
    >>> from zelk_srm_tools.compute.levels import choose
    >>> image = np.repeat([[100, 3000]], 4, axis=0).astype(np.uint16)
    >>> segment(image, choose(image, 32))[0]
    array([ 100, 3000], dtype=uint16)
    """
    cls = getattr(zelk_srm, setting.class_name(image.ndim))
    engine = cls(image.astype(setting.dtype, copy=False), setting.module_Q)
    engine.segment()
    return engine.get_result().astype(image.dtype, copy=False)


def areas_text(count):
    """A count of connected areas as the programs say it: "1 connected area", "5 connected areas"."""
    return f"{count} connected area" + ("" if count == 1 else "s")


def count_areas(result):
    """Connected areas of equal value (4-connected in 2-D, 6-connected in 3-D)."""
    return label_areas(result)[1]


def label_areas(result):
    """(labels, count): the connected areas of equal value of an unsigned `result`,
    numbered from 1 in raster order (by each area's first pixel). The compiled
    pass numbers them (4 bytes per pixel for the labels and per area met on the
    way); other types and empty images go to scikit-image."""
    if result.size and result.dtype in PIXEL_TYPES and result.ndim in (2, 3):
        labels, count = _regions.label_areas(np.ascontiguousarray(result))
        return labels, int(count)
    return scikit_label_areas(result)


def scikit_label_areas(result):
    """label_areas by scikit-image's label, for any integer type."""
    from skimage.measure import label

    if result.size == 0:
        return np.zeros(result.shape, np.int32), 0
    # label() leaves pixels of its background value unlabelled: give it a value the
    # result does not hold; when the result holds both ends of its type, in a copy
    # of a signed type wide enough for every value and -1.
    low, high = int(result.min()), int(result.max())
    if low > 0:
        background = 0
    elif high < np.iinfo(result.dtype).max:
        background = high + 1
    else:
        result, background = result.astype(np.promote_types(result.dtype, np.int8)), -1
    labels, count = label(result, background=background, connectivity=1, return_num=True)
    return labels, int(count)
