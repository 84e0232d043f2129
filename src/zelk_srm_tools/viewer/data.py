"""From a napari Image layer to an array the module takes, and back."""

import math
import os
import zlib
from dataclasses import dataclass

import numpy as np

from .._shared.rules import MAX_PIXELS, PIXEL_TYPES, bool_as_grey, grey_dtype
from ..io import Refusal, luminance
from . import features

# What segments a layer too large to be read whole.
BLOCK_WISE = "zelk_srm_tools.label(image, blocks=...) in napari's console, or zelk-srm-batch on its file"
MAPPED = np.dtype(np.uint16)  # signed and floating-point values are mapped onto 0..65535


@dataclass(frozen=True)
class Prepared:
    """A layer's pixels as unsigned integers: frames along the leading axes, each an
    image of the last `image_ndim` axes. When the layer's values were mapped onto
    0..65535, `mapped` is the (low, high) that 0 and 65535 stand for. `values` are
    the grey values the areas are measured on: the layer's own (or their
    luminance), which are `array` itself unless they were converted; `pixel_size`
    is that of the image axes, from the layer's scale and units, or None."""

    array: np.ndarray
    image_ndim: int
    dtype: np.dtype  # the layer's own, which the result takes
    mapped: tuple | None = None
    note: str = ""
    values: np.ndarray | None = None
    pixel_size: tuple | None = None

    @property
    def frames(self):
        return int(np.prod(self.array.shape[: self.array.ndim - self.image_ndim], dtype=np.int64))

    def back(self, result):
        """The result in the layer's dtype and units."""
        return back(result, self.dtype, self.mapped)


def back(result, dtype, mapped):
    """A result segmented as unsigned integers in the layer's `dtype`, its values
    mapped back from 0..65535 onto low..high when `mapped` is (low, high)."""
    if dtype == np.bool_:
        return result >= 128
    if mapped is None:
        return result.astype(dtype, copy=False)
    low, high = mapped
    share = result / 65535.0
    values = (1 - share) * low + share * high  # no step leaves the floats, whatever the range
    if dtype.kind in "iu":
        values = np.round(values)
    # The largest floats not past the type's ends: 2**63 - 1 itself rounds up in a float.
    info = np.iinfo(dtype) if dtype.kind in "iu" else np.finfo(dtype)
    top = float(info.max)
    top = np.nextafter(top, -np.inf) if top > info.max else top
    return np.clip(values, float(info.min), top).astype(dtype)


def layer_array(layer):
    """The layer's full-resolution pixels in memory."""
    data = layer.data[0] if layer.multiscale else layer.data
    return np.asarray(data)


def check_size(layer, image_ndim):
    """Refuses, from the layer's shape alone (nothing is read: a lazy layer may be far
    larger than memory), a layer that cannot be segmented whole, naming the
    block-wise ways that can."""
    full = layer.data[0] if layer.multiscale else layer.data
    shape = tuple(full.shape[:-1] if layer.rgb else full.shape)
    if len(shape) < image_ndim:
        raise Refusal(f"{layer.name} has {len(shape)} axes; a {image_ndim}-D image needs {image_ndim}")
    if math.prod(shape) == 0:
        raise Refusal(f"{layer.name} holds no pixels")
    image_size = math.prod(shape[-image_ndim:])
    if image_size > MAX_PIXELS:
        raise Refusal(
            f"{layer.name}: one image of {image_size:,} pixels; zelk_srm takes at most {MAX_PIXELS:,} "
            f"in one image: segment it block by block, with {BLOCK_WISE}"
        )
    needed = math.prod(shape) * np.dtype(full.dtype).itemsize * (3 if layer.rgb else 1)
    if not isinstance(full, np.ndarray) and needed > memory_bytes() // 2:
        raise Refusal(
            f"{layer.name}: is read lazily and holds {needed / 1e9:.1f} GB, more than half of this "
            f"machine's memory, which it would be read into: segment it block by block, with {BLOCK_WISE}"
        )


def memory_bytes():
    """This machine's memory, or an unbounded number where the system does not say."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return 1 << 62


def prepare(layer, image_ndim, use_luminance=False, map_values=False):
    """The layer's pixels ready to segment, or a Refusal that says what to change."""
    check_size(layer, image_ndim)
    if layer.rgb and not use_luminance:
        raise Refusal(f"{layer.name} is an RGB layer: tick 'luminance of colour' to segment its luminance")
    array = layer_array(layer)
    notes = []
    if layer.rgb:
        array = colour_luminance(array)
        notes.append("luminance of its colour")
    dtype = array.dtype
    mapped, values = None, array
    if dtype == np.bool_:
        array = bool_as_grey(array)
    elif dtype.kind == "u" and dtype.itemsize <= 4:
        pass
    elif dtype.kind == "u" and array.max() < 2**32:
        array = values = array.astype(np.uint32)
    elif dtype.kind in "iuf":
        if not map_values:
            raise Refusal(
                f"{layer.name} holds {dtype} values; SRM takes unsigned integers of 8, 16 "
                "or 32 bits: tick 'map values to 16 bits' to segment them mapped onto 0..65535"
            )
        array, mapped = map_to_16_bits(layer.name, array)
        notes.append(f"values {mapped[0]:g}..{mapped[1]:g} mapped onto 0..65535")
    else:
        raise Refusal(f"{layer.name} holds {dtype} values; SRM takes unsigned integers")
    unchanged = values is array
    array = np.ascontiguousarray(array)
    size = features.pixel_size(layer.scale[-image_ndim:], layer.units[-image_ndim:])
    return Prepared(array, image_ndim, dtype, mapped, "; ".join(notes), array if unchanged else values, size)


def colour_luminance(array):
    """The luminance of RGB(A) pixels: rounded in the layer's own integer type, and
    unrounded for floats, whose values may span less than one (0..1 colour)."""
    return luminance(array, rounded=array.dtype.kind != "f")


def segmented_itemsize(dtype):
    """Bytes per pixel that a layer of `dtype` is segmented in (see prepare); for
    uint64, whose values decide, the most."""
    dtype = grey_dtype(dtype)
    if dtype in PIXEL_TYPES:
        return dtype.itemsize
    return np.dtype(np.uint32).itemsize if dtype.kind == "u" else MAPPED.itemsize


def digest(layer):
    """A checksum of the layer's pixels, which tells whether they were changed in
    place (napari says nothing of `layer.data[:] = 0`), or None for data loaded
    lazily (dask, zarr), which would be read again for it. About 3 ms per MB."""
    full = layer.data[0] if layer.multiscale else layer.data
    return array_digest(full)


def array_digest(full):
    """The checksum of `digest` for an array (None for one not in memory)."""
    if not isinstance(full, np.ndarray):
        return None
    array = np.ascontiguousarray(full)
    return zlib.crc32(array.view(np.uint8).reshape(-1)) if array.size else 0


def map_to_16_bits(name, array):
    """(mapped array, (low, high)): the values low..high onto 0..65535, rounded,
    computed so that no step leaves the floats, whatever the range."""
    values = array.astype(np.float64)
    finite = np.isfinite(values)
    if not finite.all():
        raise Refusal(not_finite(name, values, finite))
    low, high = float(values.min()), float(values.max())
    step = high / 65535 - low / 65535  # finite where high - low would not be
    if not step >= np.finfo(np.float64).tiny:  # one value, or a range too narrow to divide
        return np.zeros(array.shape, MAPPED), (low, low)
    mapped = np.clip(np.round(values / step - low / step), 0, 65535).astype(MAPPED)
    return mapped, (low, high)


def not_finite(name, values, finite):
    """Why a layer with NaN or infinite values is refused, and one way on: the
    line to type in napari's console that makes them the lowest (and +inf the
    highest) finite value, which the mapping then segments as the darkest."""
    count = int(values.size - np.count_nonzero(finite))
    if not finite.any():
        return f"{name} holds no finite value; SRM needs numbers"
    low, high = float(values[finite].min()), float(values[finite].max())
    fill = f"nan={low!r}" + (f", posinf={high!r}, neginf={low!r}" if np.isinf(values).any() else "")
    return (
        f"{name} holds {count:,} NaN or infinite values; SRM needs finite ones: fill them with the "
        f"minimum, e.g. in napari's console `import numpy as np; layer = viewer.layers[{name!r}]; "
        f"layer.data = np.nan_to_num(layer.data, {fill})`, and segment again"
    )
