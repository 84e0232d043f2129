"""Segmentation results: the slow oracle on random images, and the worked examples."""

import math

import numpy as np
import pytest
import srm_oracle
import zelk_srm
from helpers import CLASS_NAMES, class_info, segmented

# 3e300 and 1e285 make merge bounds so small that only equal pixels merge.
QS = [1, 8, 32, 256, 1e6, 0.0, -1.0, -0.0, math.inf, math.nan, 0.5, 3e300, 1e285]


def random_image(rng, dtype, ndim):
    """A small image of random extents (0 and 1 included) and random character."""
    top = np.iinfo(dtype).max
    sides = [3, 4] if ndim == 3 else [5, 8]
    shape = tuple(
        int(rng.choice([0, 1, 2] + sides, p=[0.04, 0.08, 0.18] + [0.35, 0.35])) for _ in range(ndim)
    )
    kind = rng.choice(["noise", "smooth", "narrow", "levels", "extremes", "patches"])
    if kind == "noise":
        image = rng.integers(0, top, shape, endpoint=True)
    elif kind == "smooth":
        ramp = sum(np.indices(shape)) if shape else 0
        step = rng.integers(1, max(2, top // 64))
        image = np.clip(ramp * step + rng.integers(0, step * 3 + 1, shape), 0, top)
    elif kind == "narrow":  # 32-bit pixels whose differences all fit 16 bits
        image = rng.integers(0, min(top, 3000), shape, endpoint=True)
    elif kind == "levels":  # many ties between pair differences
        image = rng.choice(rng.integers(0, top, 3, endpoint=True), shape)
    elif kind == "patches":  # flat areas: long runs of equal pixels
        image = rng.integers(0, top, tuple((side + 1) // 2 for side in shape), endpoint=True)
        for axis in range(ndim):
            image = image.repeat(2, axis=axis)
        image = image[tuple(slice(side) for side in shape)]
    else:
        image = rng.choice([0, top, top // 2], shape)
    return np.asarray(image).astype(dtype)


def oracle_cases(name, seed, count=40):
    """The (image, Q) pairs that the oracle test gives the class `name` for `seed`."""
    _, dtype, ndim = class_info(name)
    rng = np.random.default_rng([seed, len(name), name.count("3")])
    for _ in range(count):
        image = random_image(rng, dtype, ndim)
        yield image, float(rng.choice(QS))


@pytest.mark.parametrize("name", CLASS_NAMES)
@pytest.mark.parametrize("seed", range(6))
def test_matches_the_oracle_on_random_images(name, seed):
    cls = class_info(name)[0]
    for image, Q in oracle_cases(name, seed):
        np.testing.assert_array_equal(
            segmented(cls, image, Q), srm_oracle.segment(image, Q), err_msg=f"Q={Q}\n{image!r}"
        )


def test_oracle_reproduces_the_worked_numbers():
    assert srm_oracle.log_term(1) == 3.5835189819335938
    assert srm_oracle.log_term(512 * 512) == 28.53681755065918
    assert srm_oracle.log_term(10000) == 22.004199981689453
    assert srm_oracle.TENTH == 0.10000000149011612
    assert srm_oracle.region_term(1, 256, srm_oracle.log_term(10000)) == 22.697347164154053
    assert srm_oracle.bound(1, 1, 256, 32, 10000) == 4648.4167684855565
    assert srm_oracle.bound(1000, 2000, 256, 32, 10000) == 284.1218118509324
    assert srm_oracle.bound(1, 1, 65536, 32, 10000) == 304638641.33946943
    assert srm_oracle.bound_scale(2**32, 32) == 288230376151711744.0
    assert srm_oracle.merged_mean(20.0, 1, 10.0, 2) == 40 / 3


def kept_apart(dtype, a, b):
    """A 100 x 100 checkerboard of 0 and the top value, which never merges at Q = 32,
    with two neighbouring pixels a and b in the middle."""
    image = np.indices((100, 100)).sum(axis=0) % 2 * np.iinfo(dtype).max
    image[50, 50], image[50, 51] = a, b
    return image.astype(dtype)


@pytest.mark.parametrize(
    "cls, dtype, a, largest",
    [
        (zelk_srm.SRM2D_u8, np.uint8, 94, 68),
        (zelk_srm.SRM2D_u16, np.uint16, 20000, 17453),
        (zelk_srm.SRM2D_u32, np.uint32, 1_500_000_000, 1_143_858_820),
    ],
)
def test_merge_boundary_for_two_one_pixel_regions(cls, dtype, a, largest):
    merged = segmented(cls, kept_apart(dtype, a, a + largest), 32)
    expected = kept_apart(dtype, a + largest // 2, a + largest // 2)
    np.testing.assert_array_equal(merged, expected)
    apart = kept_apart(dtype, a, a + largest + 1)
    np.testing.assert_array_equal(segmented(cls, apart, 32), apart)


@pytest.mark.parametrize(
    "image, expected",
    [
        ([[10, 11]], [[10, 10]]),
        ([[10, 13]], [[11, 11]]),
        ([[0, 10, 11]], [[7, 7, 7]]),
        ([[50, 10], [20, 10]], [[50, 13], [13, 13]]),
        ([[10, 12], [15, 10]], [[11, 11], [11, 11]]),
    ],
    ids=["two-pixels", "truncation", "chain", "survivor-on-neighbour-side", "slot-order"],
)
def test_worked_examples(image, expected):
    result = segmented(zelk_srm.SRM2D_u8, np.array(image, np.uint8), 32)
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize("ndim", [2, 3])
def test_q_zero_merges_every_pair_it_tests(ndim):
    rng = np.random.default_rng(3)
    image = rng.integers(0, 256, (4, 5, 6)[3 - ndim :]).astype(np.uint8)
    cls = zelk_srm.SRM2D_u8 if ndim == 2 else zelk_srm.SRM3D_u8
    result = segmented(cls, image, 0)
    assert (result == result.flat[0]).all()
    assert abs(int(result.flat[0]) - image.mean()) < 1
    np.testing.assert_array_equal(result, srm_oracle.segment(image, 0.0))


@pytest.mark.parametrize("Q", [-1.0, -0.0, math.inf, math.nan, 1e308], ids=str)
def test_q_that_merges_nothing(srm_class, Q):
    cls, dtype, ndim = srm_class
    image = np.zeros((3, 4, 5)[3 - ndim :], dtype)  # equal means, which any positive bound merges
    image.flat[::3] = 7
    np.testing.assert_array_equal(segmented(cls, image, Q), image)


def test_segment_twice_equals_once():
    image = np.random.default_rng(5).integers(0, 256, (30, 40)).astype(np.uint8)
    engine = zelk_srm.SRM2D_u8(image, 32)
    engine.segment()
    once = engine.get_result()
    engine.segment()
    np.testing.assert_array_equal(engine.get_result(), once)


@pytest.mark.parametrize("cls", [zelk_srm.SRM2D_u32, zelk_srm.SRM3D_u32])
def test_full_range_32_bit_values(cls):
    top = 4294967295
    rng = np.random.default_rng(11)
    shape = (3, 4, 5) if cls is zelk_srm.SRM3D_u32 else (6, 7)
    image = rng.choice([0, top, top - 1, 1, 2**31], shape)
    image = image.astype(np.uint32)
    for Q in [0.0, 1.0, 32.0, 1e6]:
        np.testing.assert_array_equal(segmented(cls, image, Q), srm_oracle.segment(image, Q))


def test_32_bit_means_at_the_top_saturate_or_truncate():
    """Uniform regions of the largest value may average a rounding error off it."""
    top = 4294967295
    image = np.full((40, 40), top, np.uint32)
    image[::7, ::3] = top - 1
    result = segmented(zelk_srm.SRM2D_u32, image, 0)
    np.testing.assert_array_equal(result, srm_oracle.segment(image, 0.0))
    assert result.max() <= top
