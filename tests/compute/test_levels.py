"""The programs' levels rule and area count, against the module called directly."""

import numpy as np
import pytest
import zelk_srm
from helpers import direct, noisy, segmented

pytest.importorskip("skimage")
from zelk_srm_tools._shared import rules
from zelk_srm_tools.compute import areas
from zelk_srm_tools.compute.levels import choose


@pytest.mark.parametrize(
    "dtype, top, levels, cls, factor",
    [
        (np.uint8, 255, 256, "SRM2D_u8", 1),
        (np.uint8, 15, 256, "SRM2D_u8", 1),  # never fewer than 256 levels
        (np.uint16, 65535, 65536, "SRM2D_u16", 1),
        (np.uint16, 16383, 16384, "SRM2D_u16", 16),  # a 14-bit camera
        (np.uint16, 4095, 4096, "SRM2D_u16", 256),  # a 12-bit camera
        (np.uint16, 4096, 8192, "SRM2D_u16", 64),
        (np.uint16, 255, 256, "SRM2D_u8", 1),  # 8-bit values in 16 bits: the 8-bit class
        (np.uint32, 65535, 65536, "SRM2D_u16", 1),
        (np.uint32, 1 << 20, 1 << 21, "SRM2D_u32", (1 << 11) ** 2),
    ],
)
def test_levels_are_those_the_span_of_the_values_needs(dtype, top, levels, cls, factor):
    image = np.zeros((4, 5), dtype)
    image[0, 0] = top
    setting = choose(image, 32.0)
    assert (setting.levels, setting.class_name(2), setting.module_Q) == (levels, cls, 32.0 * factor)


def test_the_container_does_not_change_the_result():
    eight = noisy((60, 80), np.uint8)
    sixteen = noisy((60, 80), np.uint16)
    for values, wider in [(eight, np.uint16), (eight, np.uint32), (sixteen, np.uint32)]:
        image = values.astype(wider)
        result = areas.segment(image, choose(image, 32.0))
        assert result.dtype == wider
        np.testing.assert_array_equal(result, direct(values))


def test_an_offset_does_not_change_the_levels():
    image = noisy((60, 80), np.uint16, top=4000) + np.uint16(30000)
    setting = choose(image, 32.0)
    assert (setting.levels, setting.module_Q) == (4096, 8192.0)
    np.testing.assert_array_equal(areas.segment(image, setting), segmented(zelk_srm.SRM2D_u16, image, 8192.0))


@pytest.mark.parametrize(
    "levels, module_Q", [("type", 32.0), (4096, 8192.0), (65536, 32.0), (2, 32.0 * 2**30)]
)
def test_levels_can_be_set(levels, module_Q):
    image = noisy((20, 30), np.uint16, top=1000)
    setting = choose(image, 32.0, levels)
    assert setting.module_Q == module_Q and setting.dtype == np.uint16


@pytest.mark.parametrize("Q", [0.0, -0.0, float("inf"), float("-inf"), float("nan")])
def test_q_with_special_values_keeps_its_meaning(Q):
    image = noisy((20, 30), np.uint16, top=4095)
    result = areas.segment(image, choose(image, Q))
    np.testing.assert_array_equal(result, direct(image, Q))


@pytest.mark.parametrize("text", ["0", "1", "-4", "x", "2.5", ""])
def test_levels_that_are_no_count_are_refused(text):
    with pytest.raises(ValueError, match="levels must be auto, type or a whole number of at least 2"):
        rules.parse_levels(text)


@pytest.mark.parametrize(
    "image",
    [
        np.array([[0, 0, 1], [2, 0, 0], [0, 3, 0]], np.uint8),  # zeros in three separate areas
        np.array([[0, 255, 0], [255, 0, 255]], np.uint8),  # the type's first and last value
        np.array([[5, 5], [5, 5]], np.uint16),
        np.zeros((1, 7), np.uint32),
        noisy((3, 30, 40), np.uint8, 3) // 64,
        noisy((50, 60), np.uint32, 4) // (1 << 30),
        np.where(noisy((30, 40), np.uint16, 5) > 30000, 65535, 0).astype(np.uint16),
        np.array([[[2**32 - 1, 0], [0, 7]], [[0, 0], [2**32 - 1, 2**32 - 1]]], np.uint32),
    ],
    ids=[
        "zeros-apart",
        "both-ends",
        "one-area",
        "row-of-zeros",
        "volume",
        "u32",
        "both-ends-u16",
        "both-ends-u32-volume",
    ],
)
def test_areas_are_counted_and_numbered_as_a_plain_labelling(image):
    """Numbered in raster order, by each area's first pixel, as scikit-image numbers
    the areas of a copy wide enough for a background value of its own."""
    from skimage import measure

    expected = measure.label(image.astype(np.int64), background=-1, connectivity=1)
    labels, count = areas.label_areas(image)
    np.testing.assert_array_equal(labels, expected)
    assert areas.count_areas(image) == count == expected.max()
