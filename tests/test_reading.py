"""How the programs read TIFF series: by the axes they declare."""

import numpy as np
import pytest

from conftest import noisy

tifffile = pytest.importorskip("tifffile")
from zelk_srm_tools import files  # noqa: E402


def rgb(shape):
    return np.stack([noisy(shape, np.uint8, seed) for seed in (1, 2, 3)], axis=-1)


@pytest.mark.parametrize(
    "data, options, shape, time_points",
    [
        (noisy((5, 20, 30), np.uint16), {"imagej": True, "metadata": {"axes": "ZYX"}}, (5, 20, 30), None),
        (noisy((2, 5, 20, 30), np.uint16), {"imagej": True, "metadata": {"axes": "TZYX"}}, (5, 20, 30), 2),
        (noisy((3, 20, 30), np.uint8), {"photometric": "minisblack", "metadata": {"axes": "TYX"}}, (20, 30), 3),
        (noisy((1, 20, 30), np.uint8), {"photometric": "minisblack"}, (1, 20, 30), None),
        (noisy((20, 30), np.uint32), {"photometric": "minisblack"}, (20, 30), None),
        (rgb((4, 20, 30)), {"photometric": "rgb"}, (4, 20, 30), None),
        (np.moveaxis(rgb((40, 60)), -1, 0), {"photometric": "rgb", "planarconfig": "separate"}, (40, 60), None),
        (np.zeros((20, 30), bool), {}, (20, 30), None),
        (noisy((3, 20, 30), np.uint16), {"photometric": "minisblack", "compression": "zlib"}, (3, 20, 30), None),
    ],
    ids=["imagej-zyx", "imagej-tzyx", "tyx", "single-page", "uint32", "rgb-volume", "planar-rgb", "bilevel",
         "deflate"],
)
def test_layouts_follow_the_series_axes(tmp_path, data, options, shape, time_points):
    path = tmp_path / "in.tif"
    tifffile.imwrite(path, data, **options)
    layout = files.inspect(path)
    assert (layout.shape, layout.time_points) == (shape, time_points)
    image = files.read_image(path, layout, grey=True, time_point=None if time_points is None else time_points - 1)
    assert image.shape == shape and image.dtype.kind == "u"
    if time_points is not None:
        np.testing.assert_array_equal(image, data[-1])
    elif layout.samples == "grey" and data.dtype != bool:
        np.testing.assert_array_equal(image, data.reshape(shape))


@pytest.mark.parametrize("compression", ["tiff_lzw", "tiff_adobe_deflate", "packbits"])
def test_compressed_tiffs_are_read_without_further_packages(tmp_path, compression):
    from PIL import Image

    image = noisy((20, 30), np.uint8)
    Image.fromarray(image).save(tmp_path / "in.tif", compression=compression)
    np.testing.assert_array_equal(files.read_image(tmp_path / "in.tif", files.inspect(tmp_path / "in.tif")), image)


def test_min_is_white_is_read_as_brightness(tmp_path):
    image = noisy((20, 30), np.uint8)
    tifffile.imwrite(tmp_path / "in.tif", image, photometric="miniswhite")
    np.testing.assert_array_equal(files.read_image(tmp_path / "in.tif", files.inspect(tmp_path / "in.tif")),
                                  255 - image)
