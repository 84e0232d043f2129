"""Whatever a caller passes, a class either segments it or raises the documented
exception: IndexError or RuntimeError from validation, TypeError from conversion."""

import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
import zelk_srm
from helpers import CLASS_NAMES, class_info
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

NUMERIC = [
    np.bool_,
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint8,
    np.uint16,
    np.uint32,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.longdouble,
    np.complex64,
    np.complex128,
]
OTHER = [
    np.dtype("U3"),
    np.dtype("S3"),
    np.dtype([("a", "u1"), ("b", "f4")]),
    np.dtype("M8[s]"),
    np.dtype("m8[s]"),
]


class Sub(np.ndarray):
    pass


class AsFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class AsIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class BrokenFloat:
    def __float__(self):
        raise ValueError("no float here")


def layouts(array):
    """The same values in the layouts and array kinds a caller may hand over."""
    frozen = array.copy()
    frozen.setflags(write=False)
    swappable = array.dtype.isnative and array.dtype.kind != "O"
    swapped = array.byteswap().view(array.dtype.newbyteorder()) if swappable else array
    padded = np.repeat(array, 2, axis=-1)[..., ::2] if array.ndim else array
    return st.sampled_from(
        [
            array,
            array[::-1] if array.ndim else array,
            frozen,
            swapped,
            padded,
            np.ma.masked_array(array, mask=np.zeros(array.shape, bool)),
            array.view(Sub),
        ]
    )


scalars = st.one_of(st.integers(-300, 70000), st.floats(), st.text(max_size=3), st.none(), st.booleans())
small_shapes = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3)

arrays = st.one_of(
    hnp.arrays(st.sampled_from(NUMERIC), hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=4)),
    hnp.arrays(st.sampled_from(OTHER), small_shapes),
    hnp.arrays(object, small_shapes, elements=scalars),
).flatmap(layouts)
nested = st.recursive(scalars, lambda inner: st.lists(inner, max_size=4), max_leaves=30)

qs = st.one_of(
    st.floats(),
    st.integers(-(10**400), 10**400),
    st.booleans(),
    st.decimals(allow_nan=True),
    st.fractions(),
    st.floats(width=32).map(np.float32),
    st.integers(-(2**63), 2**63 - 1).map(np.int64),
    st.floats().map(AsFloat),
    st.integers(-(10**20), 10**20).map(AsIndex),
    st.just(BrokenFloat()),
    st.sampled_from(["32", None, 1j, [32], Decimal("sNaN")]),
)


def reference(image, dtype):
    """NumPy's own forced conversion to a C-contiguous base-class array, or None."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.array(image, dtype=dtype, order="C", subok=False)
    except Exception:
        return None


def as_float(Q):
    """float(Q) for numbers, that is objects with __float__ or __index__ (not strings)."""
    if not hasattr(type(Q), "__float__") and not hasattr(type(Q), "__index__"):
        return None
    try:
        return float(Q)
    except Exception:
        return None


def check_call(name, image, Q):
    cls, dtype, ndim = class_info(name)
    ref, q = reference(image, dtype), as_float(Q)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if ref is None or q is None:
            with pytest.raises(TypeError, match="incompatible constructor arguments"):
                cls(image, Q)
            return
        if ref.ndim < ndim:
            with pytest.raises(IndexError, match=f"invalid axis: {ndim - 1} \\(ndim = {ref.ndim}\\)"):
                cls(image, Q)
            return
        if ref.ndim > ndim:
            with pytest.raises(RuntimeError, match=f"^Error: Expected {ndim}D array$"):
                cls(image, Q)
            return
        engine = cls(image, Q)
    engine.segment()
    result = engine.get_result()
    assert result.shape == ref.shape and result.dtype == dtype
    twin = cls(ref, q)
    twin.segment()
    np.testing.assert_array_equal(result, twin.get_result())


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(name=st.sampled_from(CLASS_NAMES), image=arrays, Q=st.sampled_from([32, 0.5, -1.0]))
def test_any_array(name, image, Q):
    check_call(name, image, Q)


@settings(max_examples=300, deadline=None)
@given(name=st.sampled_from(CLASS_NAMES), image=nested)
def test_any_nested_sequence(name, image):
    check_call(name, image, 32)


@settings(max_examples=300, deadline=None)
@given(name=st.sampled_from(CLASS_NAMES), Q=qs)
def test_any_q(name, Q):
    _, dtype, ndim = class_info(name)
    check_call(name, np.arange(12, dtype=dtype).reshape((3, 4) if ndim == 2 else (1, 3, 4)), Q)


@pytest.mark.parametrize("Q", [Decimal("12.5"), Fraction(25, 2), AsFloat(12.5), np.float64(12.5)])
def test_q_conversions_agree_with_float(Q):
    image = np.random.default_rng(2).integers(0, 256, (10, 10)).astype(np.uint8)
    a, b = zelk_srm.SRM2D_u8(image, Q), zelk_srm.SRM2D_u8(image, 12.5)
    a.segment()
    b.segment()
    np.testing.assert_array_equal(a.get_result(), b.get_result())


def test_memory_mapped_input(tmp_path):
    image = np.random.default_rng(4).integers(0, 65536, (5, 6, 7)).astype(np.uint16)
    mapped = np.lib.format.open_memmap(tmp_path / "volume.npy", mode="w+", dtype=np.uint16, shape=image.shape)
    mapped[...] = image
    mapped.flush()
    readonly = np.load(tmp_path / "volume.npy", mmap_mode="r")
    results = []
    for source in (image, readonly):
        engine = zelk_srm.SRM3D_u16(source, 32)
        engine.segment()
        results.append(engine.get_result())
    del mapped, readonly, engine
    np.testing.assert_array_equal(*results)
