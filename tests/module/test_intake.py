"""Construction from arrays: validation, conversion, limits, and the result array."""

import gc
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import zelk_srm
from helpers import LIMIT_ADDRESS_SPACE, not_sanitized, segmented, skip_if_unenforced


@pytest.mark.parametrize(
    "cls, image, axis, ndim",
    [
        (zelk_srm.SRM2D_u8, np.zeros(5, np.uint8), 1, 1),
        (zelk_srm.SRM2D_u16, np.uint16(7), 1, 0),
        (zelk_srm.SRM3D_u8, np.zeros((4, 5), np.uint8), 2, 2),
        (zelk_srm.SRM3D_u32, [1, 2, 3], 2, 1),
    ],
)
def test_too_few_dimensions_raise_index_error_silently(capfd, cls, image, axis, ndim):
    with pytest.raises(IndexError) as info:
        cls(image, 32)
    assert str(info.value) == f"invalid axis: {axis} (ndim = {ndim})"
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "cls, shape, expected",
    [
        (zelk_srm.SRM2D_u8, (2, 3, 4), "2D"),
        (zelk_srm.SRM2D_u32, (1, 1, 1, 1, 1), "2D"),
        (zelk_srm.SRM3D_u16, (2, 2, 2, 2), "3D"),
    ],
)
def test_too_many_dimensions_write_a_line_then_raise(capfd, cls, shape, expected):
    with pytest.raises(RuntimeError) as info:
        cls(np.zeros(shape), 32)
    assert str(info.value) == f"Error: Expected {expected} array"
    assert capfd.readouterr().err == f"Expected {expected} array, but got {len(shape)}\n"


@pytest.mark.parametrize(
    "cls, shape, line, message",
    [
        (
            zelk_srm.SRM2D_u8,
            (20000, 20000),
            "Expected at most 357913941 pixels, but got shape (20000, 20000)",
            "Error: Image exceeds 357913941 pixels",
        ),
        (
            zelk_srm.SRM3D_u8,
            (358, 1000, 1000),
            "Expected at most 357913941 pixels, but got shape (358, 1000, 1000)",
            "Error: Image exceeds 357913941 pixels",
        ),
        (
            zelk_srm.SRM2D_u8,
            (1, 2**31),
            "Expected extents of at most 2147483647, but got shape (1, 2147483648)",
            "Error: Image extent exceeds 2147483647",
        ),
        (
            zelk_srm.SRM3D_u8,
            (2**31, 0, 5),
            "Expected extents of at most 2147483647, but got shape (2147483648, 0, 5)",
            "Error: Image extent exceeds 2147483647",
        ),
    ],
)
def test_images_over_the_size_limit_are_refused(capfd, cls, shape, line, message):
    image = np.zeros(shape, np.uint8)  # reserved, never touched
    with pytest.raises(RuntimeError) as info:
        cls(image, 32)
    assert str(info.value) == message
    assert capfd.readouterr().err == line + "\n"


LIMIT_PROBE = LIMIT_ADDRESS_SPACE + textwrap.dedent(
    """
    import zelk_srm
    limit_address_space(3 << 30)
    image = np.zeros((int(sys.argv[1]), 1), np.uint8)
    try:
        zelk_srm.SRM2D_u8(image, 32)
    except Exception as error:
        print(type(error).__name__)
    """
)


@not_sanitized
@pytest.mark.parametrize("rows, outcome", [(357913941, "MemoryError"), (357913942, "RuntimeError")])
def test_the_size_limit_is_exact(rows, outcome):
    """At the limit the tables are sized (and fail here for lack of memory); one more is refused."""
    out = subprocess.run(
        [sys.executable, "-c", LIMIT_PROBE, str(rows)], capture_output=True, text=True, check=True
    )
    skip_if_unenforced(out.stdout)
    assert out.stdout.strip() == outcome


def test_result_before_segment_is_zeros(srm_class):
    cls, dtype, ndim = srm_class
    shape = (3, 4, 5)[3 - ndim :]
    result = cls(np.full(shape, 9, dtype), 32).get_result()
    assert result.dtype == dtype and result.shape == shape
    assert not result.any()


def test_every_result_is_a_fresh_c_contiguous_writable_array(srm_class):
    cls, dtype, ndim = srm_class
    shape = (3, 4, 5)[3 - ndim :]
    image = np.arange(np.prod(shape), dtype=dtype).reshape(shape)
    engine = cls(image, -1)  # nothing merges: the result is the image
    engine.segment()
    first, second = engine.get_result(), engine.get_result()
    assert first is not second
    for result in (first, second):
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
        assert result.base is None
        assert not np.shares_memory(result, image)
    np.testing.assert_array_equal(first, image)
    first[...] = 1
    np.testing.assert_array_equal(second, image)
    np.testing.assert_array_equal(engine.get_result(), image)


def test_result_layout_of_a_volume():
    image = np.arange(24, dtype=np.uint16).reshape(2, 3, 4) * 1000
    engine = zelk_srm.SRM3D_u16(image, -1)  # nothing merges
    engine.segment()
    result = engine.get_result()
    assert result.shape == (2, 3, 4)
    assert result.strides == (24, 8, 2)
    np.testing.assert_array_equal(result, image)


def test_empty_images_segment_to_empty_results(srm_class):
    cls, dtype, ndim = srm_class
    for shape in [(0, 3, 4), (3, 0, 4), (3, 4, 0)]:
        engine = cls(np.zeros(shape[3 - ndim :], dtype), 32)
        engine.segment()
        result = engine.get_result()
        assert result.shape == shape[3 - ndim :] and result.dtype == dtype


def test_keyword_and_positional_construction_agree():
    image = np.random.default_rng(1).integers(0, 256, (16, 16), dtype=np.uint8)
    by_position = segmented(zelk_srm.SRM2D_u8, image, 32)
    engine = zelk_srm.SRM2D_u8(Q=32.0, image=image)
    engine.segment()
    np.testing.assert_array_equal(engine.get_result(), by_position)


RNG = np.random.default_rng(7)
BASE = RNG.integers(0, 200, (12, 10)).astype(np.uint8)


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.float64),
        lambda a: a.astype(np.int64),
        lambda a: a.tolist(),
        lambda a: np.asfortranarray(a),
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: a[::-1][::-1],
        lambda a: a.T.copy().T,
        lambda a: a.astype(">u2"),
        lambda a: a.view(np.matrix),
    ],
    ids=[
        "float64",
        "int64",
        "nested-list",
        "fortran",
        "strided",
        "reversed-twice",
        "transposed",
        "big-endian",
        "subclass",
    ],
)
def test_converted_inputs_segment_like_the_contiguous_array(convert):
    np.testing.assert_array_equal(
        segmented(zelk_srm.SRM2D_u8, convert(BASE)), segmented(zelk_srm.SRM2D_u8, BASE)
    )


def test_non_contiguous_views_are_read_in_logical_order():
    view = BASE[::2, ::-1]
    np.testing.assert_array_equal(
        segmented(zelk_srm.SRM2D_u8, view), segmented(zelk_srm.SRM2D_u8, np.ascontiguousarray(view))
    )
    transposed = BASE.T
    np.testing.assert_array_equal(
        segmented(zelk_srm.SRM2D_u8, transposed), segmented(zelk_srm.SRM2D_u8, transposed.copy())
    )


def test_forced_cast_follows_numpys_unsafe_cast():
    """Out-of-range floats cast to whatever this CPU gives (-1.0 to uint8 is 255
    on x86-64 and 0 on AArch64); the module follows NumPy on each."""
    values = np.array([[-1.0, 256.0, 3.9], [300.0, 2.5, 0.0], [-200.0, 1e10, 7.0]])
    for cls, dtype in [(zelk_srm.SRM2D_u8, np.uint8), (zelk_srm.SRM2D_u16, np.uint16)]:
        with np.errstate(invalid="ignore"):
            expected = values.astype(dtype)
            result = segmented(cls, values, Q=-1)
        np.testing.assert_array_equal(result, expected)


def test_int_q_is_taken_as_float():
    np.testing.assert_array_equal(
        segmented(zelk_srm.SRM2D_u8, BASE, 32), segmented(zelk_srm.SRM2D_u8, BASE, 32.0)
    )


def test_caller_changes_to_an_uncopied_array_are_seen():
    image = np.zeros((4, 4), np.uint8)
    engine = zelk_srm.SRM2D_u8(image, -1)  # nothing merges: the result is the image
    image[1, 2] = 77
    engine.segment()
    assert engine.get_result()[1, 2] == 77


def test_engine_outlives_the_callers_array():
    image = RNG.integers(0, 256, (20, 20)).astype(np.uint8)
    expected = segmented(zelk_srm.SRM2D_u8, image)
    engines = [zelk_srm.SRM2D_u8(image.copy(), 32), zelk_srm.SRM2D_u8(image.tolist(), 32)]
    gc.collect()
    for engine in engines:
        engine.segment()
        np.testing.assert_array_equal(engine.get_result(), expected)
