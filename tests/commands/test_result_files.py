"""What other readers see in the files the commands write: the input's pixel size
and axes on every result, one setting for a series as the functions use, run-wide
tables whose columns keep one meaning, OME-TIFF label images on request, and
names without a stray ".ome"."""

import csv

import numpy as np
import pytest
from helpers import batch_here, main_here, noisy

tifffile = pytest.importorskip("tifffile")
pytest.importorskip("skimage")

import zelk_srm_tools  # noqa: E402
from zelk_srm_tools.io import inspect, read_mark  # noqa: E402


def segment_here(cwd, *args):
    from zelk_srm_tools.commands import single

    return main_here(single.main, cwd, *args)


def imagej(path, image, sizes):
    """An ImageJ TIFF of the pixel size `sizes` (µm); OME-TIFF for 32 bits, which ImageJ has no type for."""
    if image.dtype == np.uint32:
        axes = "YX" if image.ndim == 2 else "ZYX"
        metadata = {"axes": axes, **{f"PhysicalSize{a}": s for a, s in zip(axes, sizes)}}
        tifffile.imwrite(path, image, ome=True, photometric="minisblack", metadata=metadata)
        return
    metadata = {"axes": "YX" if image.ndim == 2 else "ZYX", "unit": "micron"}
    if image.ndim == 3:
        metadata["spacing"] = sizes[0]
    tifffile.imwrite(path, image, imagej=True, resolution=(1 / sizes[-1], 1 / sizes[-2]), metadata=metadata)


@pytest.mark.parametrize(
    "name, image, sizes, out",
    [
        ("vol.tif", noisy((5, 30, 40), np.uint16), (0.29, 0.27, 0.27), "vol_srm.tif"),
        ("plane.tif", noisy((30, 40), np.uint8), (0.5, 0.25), "plane_srm.png"),
        ("deep.tif", noisy((30, 40), np.uint32), (0.5, 0.25), "deep_srm.tif"),
    ],
)
def test_every_result_carries_the_inputs_pixel_size_and_axes(tmp_path, name, image, sizes, out):
    imagej(tmp_path / name, image, sizes)
    assert segment_here(tmp_path, name, "--no-figure") == 0
    result = tmp_path / out
    read = inspect(tmp_path / name).pixel_size  # as the TIFF's rationals hold it (tifffile's rounding)
    assert read[0] == pytest.approx(sizes, rel=1e-8) and read[1] == "um"
    assert read_mark(result)["pixel size"] == [list(read[0]), "um"]  # exactly
    if result.suffix == ".png":
        from PIL import Image

        with Image.open(result) as png:  # whole pixels per metre, as PNG holds them
            dpi = png.info["dpi"]
        np.testing.assert_allclose([0.0254 / d * 1e6 for d in dpi], sizes[::-1], rtol=1e-6)
        return
    with tifffile.TiffFile(result) as tif:
        assert tif.series[0].axes == ("ZYX" if image.ndim == 3 else "YX")
    read, unit = inspect(result).pixel_size
    np.testing.assert_allclose(read, sizes, rtol=1e-9)
    assert unit == "um"


def series(folder):
    """A TYX series whose time points span different ranges (one camera, more light)."""
    from skimage import data

    coins = data.coins().astype(np.uint16)
    stack = np.stack([coins * 4, coins * 200])
    tifffile.imwrite(folder / "mov.tif", stack, photometric="minisblack", metadata={"axes": "TYX"})
    return stack


def test_a_series_is_segmented_with_one_setting_as_the_functions_do(tmp_path):
    stack = series(tmp_path)
    assert batch_here(tmp_path, "mov.tif", "--out", "out", "--labels") == 0
    labels = zelk_srm_tools.label(stack, frame_ndim=2)
    for t in range(2):
        np.testing.assert_array_equal(
            tifffile.imread(tmp_path / "out" / f"mov_t{t:04d}_labels.tif"), labels[t]
        )
    from PIL import Image

    with Image.open(tmp_path / "out" / "mov_t0001_srm.png") as result:
        np.testing.assert_array_equal(np.asarray(result), zelk_srm_tools.segment(stack, frame_ndim=2)[1])


def test_run_wide_tables_keep_each_columns_meaning(tmp_path):
    """2-D and 3-D results in one run: a table per dimensionality, integers kept whole."""
    imagej(tmp_path / "plane.tif", noisy((30, 40), np.uint16), (0.5, 0.25))
    imagej(tmp_path / "vol.tif", noisy((4, 20, 24), np.uint16), (2.0, 0.3, 0.3))
    assert batch_here(tmp_path, "plane.tif", "vol.tif", "--out", "out", "--table") == 0
    out = tmp_path / "out"
    assert not (out / "regions.csv").exists()
    for name, ndim in (("regions_2d.csv", 2), ("regions_3d.csv", 3)):
        with open(out / name, newline="") as f:
            rows = list(csv.DictReader(f))
        assert {row["file"] for row in rows} == {"plane.tif" if ndim == 2 else "vol.tif"}
        assert f"bbox-{2 * ndim - 1}" in rows[0] and f"bbox-{2 * ndim}" not in rows[0]
        assert all(row["num_pixels"].isdigit() and row["bbox-0"].isdigit() for row in rows)
    # One dimensionality again: one regions.csv, and the tables of the mixed run are gone.
    assert batch_here(tmp_path, "plane.tif", "--out", "out", "--table") == 0
    assert (out / "regions.csv").is_file() and not (out / "regions_2d.csv").exists()


def test_an_ome_tiff_loses_its_ome_in_the_names_and_a_clash_is_refused(tmp_path, capfd):
    tifffile.imwrite(tmp_path / "coins.ome.tif", noisy((30, 40), np.uint8), ome=True)
    assert segment_here(tmp_path, "coins.ome.tif", "--labels", "--no-figure") == 0
    assert (tmp_path / "coins_srm.png").is_file() and (tmp_path / "coins_labels.tif").is_file()
    tifffile.imwrite(tmp_path / "coins.tif", noisy((30, 40), np.uint8))
    capfd.readouterr()
    assert batch_here(tmp_path, "coins.tif", "coins.ome.tif", "--out", "out") == 2
    assert "would both write out/coins_srm.png" in capfd.readouterr().err


def test_label_images_as_ome_tiff_on_request(tmp_path):
    imagej(tmp_path / "vol.tif", noisy((4, 20, 24), np.uint16), (2.0, 0.3, 0.3))
    assert segment_here(tmp_path, "vol.tif", "--labels", "--labels-format", "ome-tiff", "--no-figure") == 0
    labels = tmp_path / "vol_labels.tif"
    with tifffile.TiffFile(labels) as tif:
        assert tif.is_ome and tif.series[0].axes == "ZYX"
    assert inspect(labels).pixel_size == inspect(tmp_path / "vol.tif").pixel_size  # exactly as read
    assert read_mark(labels)["kind"] == "labels"
    # The batch makes them, keeps them when current, and makes them anew in the other format.
    assert batch_here(tmp_path, "vol.tif", "--out", "out", "--labels", "--labels-format", "ome-tiff") == 0
    assert batch_here(tmp_path, "vol.tif", "--out", "out", "--labels") == 0
    with tifffile.TiffFile(tmp_path / "out" / "vol_labels.tif") as tif:
        assert tif.is_imagej and not tif.is_ome


def test_a_folder_where_the_table_goes_is_named_as_one(tmp_path, capfd):
    tifffile.imwrite(tmp_path / "a.tif", noisy((30, 40), np.uint8))
    (tmp_path / "a_regions.csv").mkdir()
    assert segment_here(tmp_path, "a.tif", "--table", "--no-figure") == 2
    assert "a_regions.csv: is a folder, where the table goes" in capfd.readouterr().err
