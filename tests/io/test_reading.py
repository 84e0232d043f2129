"""How the programs read TIFF series: by the axes they declare."""

import numpy as np
import pytest
from helpers import noisy

tifffile = pytest.importorskip("tifffile")
from PIL import Image  # noqa: E402

from zelk_srm_tools import io as files  # noqa: E402


def rgb(shape):
    return np.stack([noisy(shape, np.uint8, seed) for seed in (1, 2, 3)], axis=-1)


@pytest.mark.parametrize(
    "data, options, shape, time_points",
    [
        (noisy((5, 20, 30), np.uint16), {"imagej": True, "metadata": {"axes": "ZYX"}}, (5, 20, 30), None),
        (noisy((2, 5, 20, 30), np.uint16), {"imagej": True, "metadata": {"axes": "TZYX"}}, (5, 20, 30), 2),
        (
            noisy((3, 20, 30), np.uint8),
            {"photometric": "minisblack", "metadata": {"axes": "TYX"}},
            (20, 30),
            3,
        ),
        (noisy((1, 20, 30), np.uint8), {"photometric": "minisblack"}, (1, 20, 30), None),
        (noisy((20, 30), np.uint32), {"photometric": "minisblack"}, (20, 30), None),
        (rgb((4, 20, 30)), {"photometric": "rgb"}, (4, 20, 30), None),
        (
            np.moveaxis(rgb((40, 60)), -1, 0),
            {"photometric": "rgb", "planarconfig": "separate"},
            (40, 60),
            None,
        ),
        (np.zeros((20, 30), bool), {}, (20, 30), None),
        (
            noisy((3, 20, 30), np.uint16),
            {"photometric": "minisblack", "compression": "zlib"},
            (3, 20, 30),
            None,
        ),
    ],
    ids=[
        "imagej-zyx",
        "imagej-tzyx",
        "tyx",
        "single-page",
        "uint32",
        "rgb-volume",
        "planar-rgb",
        "bilevel",
        "deflate",
    ],
)
def test_layouts_follow_the_series_axes(tmp_path, data, options, shape, time_points):
    path = tmp_path / "in.tif"
    tifffile.imwrite(path, data, **options)
    layout = files.inspect(path)
    assert (layout.shape, layout.time_points) == (shape, time_points)
    image = files.read_image(
        path, layout, grey=True, time_point=None if time_points is None else time_points - 1
    )
    assert image.shape == shape and image.dtype.kind == "u"
    if time_points is not None:
        np.testing.assert_array_equal(image, data[-1])
    elif layout.samples == "grey" and data.dtype != bool:
        np.testing.assert_array_equal(image, data.reshape(shape))


@pytest.mark.parametrize("compression", ["tiff_lzw", "tiff_adobe_deflate", "packbits"])
def test_compressed_tiffs_are_read_without_further_packages(tmp_path, compression):
    image = noisy((20, 30), np.uint8)
    Image.fromarray(image).save(tmp_path / "in.tif", compression=compression)
    np.testing.assert_array_equal(
        files.read_image(tmp_path / "in.tif", files.inspect(tmp_path / "in.tif")), image
    )


def test_min_is_white_is_read_as_brightness(tmp_path):
    image = noisy((20, 30), np.uint8)
    tifffile.imwrite(tmp_path / "in.tif", image, photometric="miniswhite")
    np.testing.assert_array_equal(
        files.read_image(tmp_path / "in.tif", files.inspect(tmp_path / "in.tif")), 255 - image
    )


def packed_12_bit(path, image):
    tifffile.imwrite(path, image % 4096, bitspersample=12, photometric="minisblack")
    return image % 4096


@pytest.mark.parametrize(
    "dtype, options",
    [
        (np.uint32, {"compression": "lzw"}),
        (np.uint16, {"compression": "lzw", "photometric": "miniswhite"}),
        (np.uint16, {"compression": "zstd"}),
        (np.uint8, {"compression": "lzw", "predictor": True}),
        (np.uint16, {"compression": "deflate", "photometric": "miniswhite", "tile": (16, 16)}),
        (np.uint16, {"bitspersample": 12}),
    ],
    ids=[
        "u32-lzw",
        "u16-min-is-white-lzw",
        "u16-zstd",
        "u8-lzw-predictor",
        "u16-min-is-white-tiled",
        "packed-12-bit",
    ],
)
def test_compression_changes_nothing_about_type_or_photometric(tmp_path, dtype, options):
    image = noisy((40, 50), dtype)
    if "bitspersample" in options:
        image %= 4096
        imagecodecs = pytest.importorskip("imagecodecs")
        try:
            imagecodecs.packints_encode(image, 12)
        except NotImplementedError:  # imagecodecs 2025.3.30, the newest for CPython 3.10, reads them only
            pytest.skip(
                f"imagecodecs {imagecodecs.__version__} has no packints_encode to write 12-bit pixels"
            )
    tifffile.imwrite(tmp_path / "in.tif", image, **{"photometric": "minisblack", **options})
    layout = files.inspect(tmp_path / "in.tif")
    read = files.read_image(tmp_path / "in.tif", layout)
    white = np.iinfo(dtype).max if options.get("photometric") == "miniswhite" else None
    assert read.dtype == dtype and layout.dtype == dtype
    np.testing.assert_array_equal(read, image if white is None else white - image)


@pytest.mark.parametrize(
    "name, write, expected",
    [
        ("g16.pgm", lambda p, a: Image.fromarray(a).save(p), lambda a: a),
        (
            "g12.pgm",
            lambda p, a: p.write_bytes(
                b"P5\n# a camera's\n50 40\n4095\n" + (a % 4096).astype(">u2").tobytes()
            ),
            lambda a: a % 4096,
        ),
        (
            "g8.pgm",
            lambda p, a: p.write_bytes(b"P5 50 40 200\n" + (a % 201).astype(np.uint8).tobytes()),
            lambda a: (a % 201).astype(np.uint8),
        ),
        ("g16.png", lambda p, a: Image.fromarray(a).save(p), lambda a: a),
    ],
)
def test_grey_of_more_than_8_bits_through_pillow_keeps_its_depth_and_values(tmp_path, name, write, expected):
    image = noisy((40, 50), np.uint16, top=4083) + np.uint16(3)
    write(tmp_path / name, image)
    layout = files.inspect(tmp_path / name)
    read = files.read_image(tmp_path / name, layout)
    want = expected(image)
    assert read.dtype == want.dtype == layout.dtype and read.dtype.isnative
    np.testing.assert_array_equal(read, want)


@pytest.mark.parametrize("slices", [3, 4])
def test_a_volume_of_few_slices_is_a_volume_whatever_photometric_it_is_stored_with(tmp_path, slices):
    volume = noisy((slices, 20, 30), np.uint8)
    tifffile.imwrite(tmp_path / "in.tif", volume, metadata={"axes": "ZYX"})  # stored as planar RGB
    layout = files.inspect(tmp_path / "in.tif")
    assert (layout.shape, layout.samples) == (volume.shape, "grey")
    np.testing.assert_array_equal(files.read_image(tmp_path / "in.tif", layout), volume)


def test_pillows_pixel_limit_is_the_readers_own(tmp_path, monkeypatch):
    """A process that never set Pillow's limit (a Dask worker) reads what the
    module takes: the reader sets the limit itself."""
    from zelk_srm_tools.commands.batch.protocol import Task, Wanted
    from zelk_srm_tools.commands.batch.run import run_task

    image = noisy((40, 50), np.uint8)
    Image.fromarray(image).save(tmp_path / "in.png")
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 500)  # 2000 pixels: "more than twice" the limit
    np.testing.assert_array_equal(
        files.read_image(tmp_path / "in.png", files.inspect(tmp_path / "in.png")), image
    )
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 500)  # a fresh worker's own
    task = Task(
        str(tmp_path / "in.png"),
        "in.png",
        None,
        "auto",
        False,
        [Wanted(32.0, str(tmp_path / "in_srm.png"), "in_srm.png", "in_srm.png", "k")],
    )
    assert [row["status"] for row in run_task(task)] == ["ok"]


def volume_bytes(**options):
    buffer = __import__("io").BytesIO()
    tifffile.imwrite(buffer, noisy((10, 40, 50), np.uint8), photometric="minisblack", **options)
    return buffer.getvalue()


def cut_volume(**options):
    data = volume_bytes(**options)
    return data[: len(data) * 2 // 3]


BROKEN_TIFFS = {  # the cut ImageJ and OME volumes read whole, as the pages that survive, or the first
    "cut-volume": lambda: volume_bytes()[: len(volume_bytes()) // 3],
    "cut-imagej-volume": lambda: cut_volume(imagej=True, metadata={"axes": "ZYX"}),
    "cut-ome-volume": lambda: cut_volume(ome=True, metadata={"axes": "ZYX"}),
    "garbage": lambda: b"II*\x00" + np.random.default_rng(0).integers(0, 255, 2000, np.uint8).tobytes(),
    "no-page": lambda: b"II*\x00\x08\x00\x00\x00" + bytes(100),
    "cut-image": lambda: volume_bytes()[:3000],
}


@pytest.mark.parametrize("name", BROKEN_TIFFS)
def test_a_broken_tiff_is_one_reason_and_nothing_on_the_terminal(tmp_path, capfd, name):
    path = tmp_path / "in.tif"
    path.write_bytes(BROKEN_TIFFS[name]())
    with pytest.raises(files.Refusal) as refusal:
        files.read_image(path, files.inspect(path))
    assert files.read_mark(path) is None
    assert str(refusal.value).startswith(f"{path}: is a damaged or incomplete TIFF (")
    assert str(refusal.value).endswith("); copy it again or save it anew")
    assert "list index" not in str(refusal.value) and "object has no attribute" not in str(refusal.value)
    assert capfd.readouterr() == ("", "")


def result(path, image):
    files.write_image(path, image, {"program": "zelk-srm-batch"}, ".tmp.")
    return files.read_mark(path)


def cut(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])


def flip(path):
    data = bytearray(path.read_bytes())
    data[-100] ^= 0xFF  # in the pixels of a TIFF, or the PNG's compressed rows
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("name", ["r.png", "r.tif"])
@pytest.mark.parametrize(
    "damage, whole", [(lambda p: None, True), (cut, False), (flip, False)], ids=["whole", "cut", "flipped"]
)
def test_a_damaged_result_is_not_intact(tmp_path, name, damage, whole):
    image = noisy((64, 64), np.uint16, 3)  # noisy: its pixels fill most of the file, after the mark
    mark = result(tmp_path / name, image)
    damage(tmp_path / name)
    assert files.read_mark(tmp_path / name) == mark  # the mark, in the file's head, survives
    assert files.intact(tmp_path / name, mark) is whole


READ_BY = {  # how each file is made, and the reader that takes it, whatever its name says
    "grey.png": (lambda p: Image.fromarray(noisy((4, 5), np.uint8)).save(p, format="PNG"), "PillowReader"),
    "rgb16.png": (
        lambda p: __import__("png").from_array(noisy((4, 15), np.uint16), "RGB;16").save(p),
        "PngReader",
    ),
    "volume.png": (lambda p: tifffile.imwrite(p, noisy((2, 4, 5), np.uint8)), "TiffReader"),
    "camera.pgm": (lambda p: p.write_bytes(b"P5 5 4 4095\n" + bytes(40)), "PgmReader"),
    "tiff.tif": (lambda p: Image.fromarray(noisy((4, 5), np.uint8)).save(p, format="BMP"), "PillowReader"),
}


@pytest.mark.parametrize("name", READ_BY)
def test_one_place_chooses_the_reader_by_what_the_file_holds(tmp_path, name):
    """The reader that lays a file out reads it, and finds its mark: there is no other choice."""
    make, reader = READ_BY[name]
    make(tmp_path / name)
    layout = files.inspect(tmp_path / name)
    assert type(layout.reader).__name__ == reader
    assert files.read_image(tmp_path / name, layout, grey=True).shape == layout.shape
    assert files.read_mark(tmp_path / name) is None


def separate_pages(path, volume):
    with tifffile.TiffWriter(path) as tif:
        for page in volume:
            tif.write(page, metadata=None)


@pytest.mark.parametrize(
    "write, axes, unnamed",
    [
        (
            lambda path, v: tifffile.imwrite(path, v, photometric="minisblack", metadata={"axes": "ZYX"}),
            "ZYX",
            0,
        ),
        (lambda path, v: tifffile.imwrite(path, v, imagej=True, metadata={"axes": "ZYX"}), "ZYX", 0),
        (
            lambda path, v: tifffile.imwrite(path, v, photometric="minisblack", metadata={"axes": "QYX"}),
            "QYX",
            5,
        ),
        (lambda path, v: tifffile.imwrite(path, v, photometric="minisblack"), "QYX", 5),
        (lambda path, v: tifffile.imwrite(path, v), "QYX", 5),
        (lambda path, v: tifffile.imwrite(path, v, photometric="minisblack", metadata=None), "IYX", 5),
        (separate_pages, "IYX", 5),
        (lambda path, v: tifffile.imwrite(path, v[0]), "YX", 0),
    ],
    ids=[
        "named-z",
        "imagej-z",
        "named-q",
        "plain",
        "plain-no-photometric",
        "no-metadata",
        "separate-pages",
        "one-page",
    ],
)
def test_a_volume_whose_pages_name_no_axis_is_read_with_a_note(tmp_path, write, axes, unnamed):
    path = tmp_path / "in.tif"
    volume = noisy((5, 20, 30), np.uint8)
    write(path, volume)
    with tifffile.TiffFile(path) as tif:
        assert tif.series[0].axes == axes  # as tifffile names them
    layout = files.inspect(path)
    assert (len(layout.shape), layout.unnamed) == (len(axes), unnamed)
    assert layout.unnamed_depth == (
        "" if not unnamed else "its 5 pages name no axis: segmented as a volume of 5 slices"
    )


@pytest.mark.parametrize(
    "dtype, rounded",
    [(np.uint8, True), (np.uint16, True), (np.float32, False), (np.float64, False), (np.float32, True)],
)
def test_luminance_rounds_in_the_images_dtype_or_keeps_its_fractions(dtype, rounded):
    rgb = np.random.default_rng(3).random((6, 7, 4)) * (255 if dtype == np.uint8 else 1000)
    rgb = rgb.astype(dtype)
    weighed = rgb[..., :3] @ np.array([0.2125, 0.7154, 0.0721])  # ITU-R BT.709
    expected = (np.round(weighed) if rounded else weighed).astype(dtype)
    result = files.luminance(rgb, rounded=rounded)
    assert result.dtype == dtype and result.tobytes() == expected.tobytes()  # bit for bit


TABLE = b"label,num_pixels,intensity_mean,centroid-0,bbox-0,bbox-1\n1,4,2.5,0.5,0,2\n2,10,7.0,3.5,2,5\n"


@pytest.mark.parametrize(
    "text, cut",
    [
        (b"", True),
        (b"label,num_pi", True),  # within the header
        (TABLE[:-9], True),  # within a row, fields short
        (TABLE[:-1], False),  # its last line end alone: an editor's save
        (TABLE[:-2], False),  # within a row's last field: as an edit reads
        (TABLE[: TABLE.index(b"\n2,") + 1], False),  # a row's end: rows deleted
        (TABLE[:-9].replace(b"2.5", b"3"), True),  # an edited table that was cut is damaged all the same
        (b"name,weight\n1,", False),  # not a table of ours
        (TABLE[:-9].replace(b"0,2\n", b"0,2,my note\n"), False),  # a row not of the header's width
    ],
    ids=[
        "empty",
        "header-cut",
        "row-cut",
        "last-line-end-gone",
        "last-field-cut",
        "rows-deleted",
        "edited-and-cut",
        "not-ours",
        "a-row-of-another-width",
    ],
)
def test_a_table_cut_short_is_told_from_an_edit(tmp_path, text, cut):
    from zelk_srm_tools.io.tables import cut_short

    path = tmp_path / "t.csv"
    path.write_bytes(text)
    assert cut_short(path, [None, len(TABLE)]) is cut
    assert cut_short(path, [len(text)]) is False  # not shorter than the table that was written
