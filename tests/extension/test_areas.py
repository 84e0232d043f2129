"""The compiled labels and tables of zelk_srm_tools._regions against the Python
path they stand in for (scikit-image's label through srm.label_areas,
regions.table, tables.csv_text): the same labels, the same columns to the bit,
the same bytes of CSV text; and a one-line ValueError for anything they cannot
read."""

import csv
import hashlib
import io
import math
import sys

import numpy as np
import pytest
import zelk_srm
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from zelk_srm_tools import _regions
from zelk_srm_tools.compute import areas as srm
from zelk_srm_tools.compute import levels, regions
from zelk_srm_tools.io import tables

UNSIGNED = [np.uint8, np.uint16, np.uint32]


def rng(seed=0):
    return np.random.default_rng(seed)


def segmented(image, Q):
    """A segmentation result, the kind of array the commands label."""
    engine = getattr(zelk_srm, f"SRM{image.ndim}D_{levels.SUFFIX[image.dtype]}")(image, Q)
    engine.segment()
    return engine.get_result()


def smooth(shape, dtype, seed=0):
    """Noisy ramps: areas of many sizes once segmented."""
    grid = np.indices(shape).sum(axis=0).astype(float)
    values = grid / grid.max() * 0.8 * np.iinfo(dtype).max
    return (values + rng(seed).normal(0, 0.02 * np.iinfo(dtype).max, shape)).clip(0).astype(dtype)


def comb(teeth, height):
    """Teeth of 1 joined only along the bottom row: every tooth starts an area that
    the last row joins into one."""
    image = np.zeros((height, 2 * teeth), np.uint8)
    image[:, ::2] = 1
    image[-1] = 1
    return image


def spiral(size):
    """A wall winding inwards, and the corridor beside it: two areas joined over and
    over as the rows go down."""
    image = np.zeros((size, size), np.uint16)
    top, left, bottom, right = 0, 0, size - 1, size - 1
    while top <= bottom and left <= right:
        image[top, left : right + 1] = image[top : bottom + 1, right] = 7
        image[bottom, left : right + 1] = image[top + 2 : bottom + 1, left] = 7
        if top + 2 <= bottom:
            image[top + 2, left : left + 2] = 7  # on to the next turn
        top, left, bottom, right = top + 2, left + 2, bottom - 2, right - 2
    return image


def checkerboard(shape, dtype=np.uint8):
    return (np.indices(shape).sum(axis=0) % 2).astype(dtype)


AREAS = {
    "few values": rng().integers(0, 3, (61, 47)).astype(np.uint8),
    "noise u16": rng().integers(0, 2**16, (40, 50)).astype(np.uint16),
    "both ends u32": rng().choice(np.array([0, 2**32 - 1], np.uint32), (30, 30)),
    "both ends u8": rng().choice(np.array([0, 255], np.uint8), (5, 9, 7)),
    "flat zero": np.zeros((13, 17), np.uint16),
    "flat top": np.full((4, 5, 6), 2**32 - 1, np.uint32),
    "checkerboard": checkerboard((32, 33)),
    "checkerboard 3-D": checkerboard((8, 9, 10), np.uint16),
    "one pixel": np.array([[5]], np.uint8),
    "one voxel": np.array([[[0]]], np.uint32),
    "row": rng().integers(0, 2, (1, 200)).astype(np.uint8),
    "column": rng().integers(0, 2, (200, 1)).astype(np.uint8),
    "line of voxels": rng().integers(0, 2, (1, 1, 99)).astype(np.uint16),
    "pillar": rng().integers(0, 2, (99, 1, 1)).astype(np.uint8),
    "comb": comb(50, 30),
    "spiral": spiral(41),
    "diagonals": np.eye(20, dtype=np.uint8) + np.eye(20, k=1, dtype=np.uint8),
    "few values 3-D": rng().integers(0, 2, (9, 11, 13)).astype(np.uint8),
    "segmented u8": segmented(smooth((120, 90), np.uint8), 64),
    "segmented u16": segmented(smooth((90, 120), np.uint16), 1024),
    "segmented 3-D u32": segmented(smooth((20, 24, 28), np.uint32, 1), 256),
}


@pytest.mark.parametrize("result", AREAS.values(), ids=AREAS.keys())
def test_areas_are_numbered_as_the_python_path_numbers_them(result):
    labels, count = _regions.label_areas(result)
    expected, expected_count = srm.label_areas(result)
    assert labels.dtype == np.uint32 and labels.shape == result.shape
    assert count == expected_count and np.array_equal(labels, expected)


def in_raster_order(labels):
    """The same areas, numbered by their first pixel in raster order."""
    flat = labels.ravel()
    values, first = np.unique(flat, return_index=True)
    rank = np.empty(len(values), np.int64)
    rank[np.argsort(first)] = np.arange(1, len(values) + 1)
    return rank[np.searchsorted(values, flat)].reshape(labels.shape)


def thin_last_axis(shape):
    """A volume one pixel deep along its last axis only: scikit-image swaps that
    axis with the first, and so numbers its areas down the columns first."""
    return len(shape) == 3 and shape[2] == 1 and shape[0] > 1 and shape[1] > 1


@settings(max_examples=300, deadline=None)
@given(
    hnp.arrays(
        st.sampled_from(UNSIGNED),
        hnp.array_shapes(min_dims=2, max_dims=3, min_side=1, max_side=9),
        elements=st.integers(0, 2),
    )
)
def test_any_few_valued_array_is_numbered_as_the_python_path_numbers_it(result):
    labels, count = _regions.label_areas(result)
    expected, expected_count = srm.label_areas(result)
    assert count == expected_count
    assert np.array_equal(labels, in_raster_order(expected))  # the same areas, in raster order
    if not thin_last_axis(result.shape):
        assert np.array_equal(labels, expected)


@pytest.mark.parametrize("shape", [(2, 2, 1), (7, 5, 1), (40, 30, 1)])
def test_a_volume_one_pixel_deep_along_its_last_axis_is_numbered_in_raster_order(shape):
    result = rng(3).integers(0, 3, shape).astype(np.uint8)
    labels, count = _regions.label_areas(result)
    plane, plane_count = srm.label_areas(result[:, :, 0])  # the same areas, as an image
    assert count == plane_count and np.array_equal(labels[:, :, 0], plane)
    assert np.array_equal(labels, in_raster_order(srm.label_areas(result)[0]))


# ------------------------------------------------------------------ the table


def assert_same_columns(mine, theirs):
    """Names in order, dtypes, and values to the bit (NaN where Python divides 0 by 0)."""
    assert list(mine) == list(theirs)
    for name, column in theirs.items():
        assert mine[name].dtype == column.dtype, name
        assert np.array_equal(mine[name], column, equal_nan=column.dtype.kind == "f"), name


def python_table(image, labels, count):
    with np.errstate(invalid="ignore"):  # 0 / 0 for a label without pixels
        return regions.table(image, labels, count)


def labelled(shape, dtype, seed=0):
    """(image, labels, count) of a segmentation result of `shape`, measured on its image."""
    image = smooth(shape, dtype, seed)
    labels, count = _regions.label_areas(segmented(image, 256))
    return image, labels, count


@pytest.mark.parametrize("dtype", UNSIGNED)
@pytest.mark.parametrize("shape", [(70, 90), (12, 15, 18)], ids=["2-D", "3-D"])
@pytest.mark.parametrize("label_dtype", [np.uint16, np.uint32])
def test_the_table_is_the_python_paths(dtype, shape, label_dtype):
    image, labels, count = labelled(shape, dtype)
    labels = labels.astype(label_dtype)
    assert_same_columns(_regions.measure_areas(image, labels, count), python_table(image, labels, count))
    assert_same_columns(_regions.measure_areas(None, labels, count), python_table(None, labels, count))


@settings(max_examples=200, deadline=None)
@given(
    hnp.arrays(
        np.uint32,
        hnp.array_shapes(min_dims=2, max_dims=3, min_side=1, max_side=8),
        elements=st.integers(0, 6),
    ),
    st.integers(0, 3),
    st.sampled_from(UNSIGNED),
    st.integers(0, 2**32 - 1),
)
def test_any_labels_with_none_and_gaps_give_the_python_paths_table(labels, more, dtype, seed):
    """Labels in any places, 0 for none, and labels 1..count that no pixel holds."""
    labels = np.minimum(labels, labels.size)  # no more labels than pixels, as a count past them is refused
    count = min(int(labels.max()) + more, labels.size)
    image = rng(seed).integers(0, np.iinfo(dtype).max, labels.shape, dtype, endpoint=True)
    assert_same_columns(_regions.measure_areas(image, labels, count), python_table(image, labels, count))


def test_sums_past_2_to_the_53_are_exact_and_divided_once():
    """Where float64 sums would round (a large area of large 32-bit values), the mean
    is still the exact integer sum rounded once to float64, then divided."""
    image = rng().integers(2**32 - 2**24, 2**32, (2048, 1100), np.uint32)
    labels = np.ones(image.shape, np.uint32)
    total = int(image.sum(dtype=np.uint64))
    assert total > 2**53
    table = _regions.measure_areas(image, labels, 1)
    assert table["intensity_mean"][0] == float(total) / image.size
    places = np.indices(image.shape).reshape(2, -1).sum(axis=1)
    assert table["centroid-0"][0] == float(places[0]) / image.size
    assert table["centroid-1"][0] == float(places[1]) / image.size


# ------------------------------------------------------------------ CSV text


def rows_text(columns, chunk=10**6):
    """The rows of `columns` as csv_rows gives them, chunk by chunk."""
    rows = len(columns[0])
    return b"".join(
        _regions.csv_rows(columns, start, min(start + chunk, rows)) for start in range(0, rows, chunk)
    )


def awkward_doubles(count, seed=0):
    """Every exponent and subnormal (random bits), integral values about and past
    2**53 and 1e16, powers of ten and their neighbours, short decimals, and zero,
    NaN and the infinities."""
    generator = rng(seed)
    bits = generator.integers(0, 2**64, count, np.uint64, endpoint=False).view(np.float64)
    subnormal = generator.integers(1, 2**52, count // 8, np.uint64).view(np.float64)
    integral = np.concatenate(
        [
            generator.integers(-(2**62), 2**62, count // 8).astype(np.float64),
            generator.integers(2**53, 10**16, count // 8).astype(np.float64),
            np.arange(2**53 - 40, 2**53 + 40.0),
        ]
    )
    tens = np.array([float(f"1e{k}") for k in range(-323, 309)])
    near = np.concatenate(
        [tens, np.nextafter(tens, 0), np.nextafter(tens, np.inf), 1e16 - np.arange(1, 40, 2.0)]
    )
    short = np.round(generator.random(count // 8) * 10.0 ** generator.integers(-8, 20, count // 8), 3)
    edges = np.array(
        [0.0, -0.0, np.nan, -np.nan, np.inf, -np.inf, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308]
    )
    values = np.concatenate([bits, subnormal, integral, near, -near, short, -short, edges])
    return values


def test_floats_are_written_as_repr_writes_them():
    values = awkward_doubles(400_000)
    expected = "".join(f"{value!r}\n" for value in values.tolist())
    assert rows_text([values], chunk=65_536).decode() == expected


def test_float32_and_every_integer_type_are_written_as_tolist_gives_them():
    generator = rng(1)
    columns = [generator.integers(0, 2**32, 50_000, np.uint64).astype(np.uint32).view(np.float32)]
    for dtype in (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64):
        info = np.iinfo(dtype)
        column = generator.integers(info.min, info.max, 50_000, dtype, endpoint=True)
        column[:2] = info.min, info.max
        columns.append(column)
    expected = io.StringIO()
    csv.writer(expected, lineterminator="\n").writerows(zip(*(column.tolist() for column in columns)))
    assert rows_text(columns, chunk=777).decode() == expected.getvalue()


def compiled_text(image, labels, count, pixel_size, chunk):
    """A table's CSV bytes through the compiled passes, as the package would stream
    them: the header from csv.writer, then the rows in chunks; the pixel size applied
    to the pixels' table as regions.table applies it."""
    columns = _regions.measure_areas(image, labels, count)
    sizes, unit = pixel_size or (None, None)
    if sizes is not None:
        pixels = columns.pop("num_pixels")
        spaced = {"label": columns.pop("label"), "num_pixels": pixels}
        spaced["area" if image.ndim == 2 else "volume"] = pixels * float(np.prod(sizes))
        for axis in range(image.ndim):
            columns[f"centroid-{axis}"] = columns[f"centroid-{axis}"] * sizes[axis]
        columns = spaced | columns
    columns = tables.with_unit(columns, unit)
    header = io.StringIO()
    csv.writer(header, lineterminator="\n").writerow(columns)
    digest = hashlib.sha256(header.getvalue().encode(**tables.ENCODING))
    parts = [header.getvalue().encode(**tables.ENCODING)]
    values = list(columns.values())
    for start in range(0, count, chunk):
        parts.append(_regions.csv_rows(values, start, min(start + chunk, count)))
        digest.update(parts[-1])
    return b"".join(parts), digest.hexdigest()[:32]


@pytest.mark.parametrize(
    "shape, pixel_size",
    [
        ((150, 110), None),
        ((150, 110), ((0.65, 0.65), "µm")),
        ((16, 30, 26), None),
        ((16, 30, 26), ((2.0, 0.1, 0.1), "um")),
    ],
    ids=["2-D", "2-D µm", "3-D", "3-D um"],
)
@pytest.mark.parametrize("chunk", [1, 999, 10**6])
def test_the_whole_table_is_csv_texts_bytes(shape, pixel_size, chunk):
    image, labels, count = labelled(shape, np.uint16, seed=2)
    sizes, unit = pixel_size or (None, None)
    text = tables.csv_text(tables.with_unit(regions.table(image, labels, count, sizes), unit))
    assert compiled_text(image, labels, count, pixel_size, chunk) == (
        text.encode(**tables.ENCODING),
        tables.digest(text),
    )


# ------------------------------------------------------------------ refusals


def unaligned(shape, dtype):
    buffer = np.zeros(math.prod(shape) * np.dtype(dtype).itemsize + 1, np.uint8)
    return buffer[1:].view(dtype).reshape(shape)


def good(shape=(6, 7), dtype=np.uint16):
    return np.arange(math.prod(shape), dtype=dtype).reshape(shape) % 5


BAD_ARRAYS = [
    (np.zeros(5, np.uint8), "must be 2-D or 3-D"),
    (np.zeros((2, 2, 2, 2), np.uint8), "must be 2-D or 3-D"),
    (np.zeros((0, 5), np.uint8), "has no pixels"),
    (np.zeros((3, 0, 4), np.uint16), "has no pixels"),
    (good((6, 8))[:, ::2], "C-contiguous"),
    (np.asfortranarray(good((6, 7))), "C-contiguous"),
    (unaligned((6, 7), np.uint16), "not aligned"),
    ([[1, 2], [3, 4]], "must be a NumPy array, not list"),
]
BAD_PIXELS = [np.float32, np.float64, np.int8, np.int16, np.int32, np.int64, bool, np.dtype(">u2")]


@pytest.mark.parametrize("array, message", BAD_ARRAYS)
def test_label_areas_refuses_what_it_cannot_read(array, message):
    with pytest.raises(ValueError, match=f"^result: .*{message}") as refusal:
        _regions.label_areas(array)
    assert "\n" not in str(refusal.value)


@pytest.mark.parametrize("dtype", BAD_PIXELS, ids=str)
def test_label_areas_refuses_other_dtypes(dtype):
    with pytest.raises(ValueError, match="^result: must be uint8, uint16 or uint32, not"):
        _regions.label_areas(good().astype(dtype))


def past_count():
    labels = np.ones((6, 7), np.uint32)
    labels[-1, -1] = 3
    return labels


BAD_TABLES = [
    ({"labels": past_count(), "count": 2}, "^labels: a label is larger than count \\(2\\)$"),
    ({"image": good((7, 6))}, "^image: its shape \\(7, 6\\) is not the labels' \\(6, 7\\)$"),
    ({"image": good((6, 7, 1))}, "^image: its shape"),
    ({"labels": good().astype(np.int32)}, "^labels: must be uint16 or uint32, not int32$"),
    ({"labels": good().astype(np.float64)}, "^labels: must be uint16 or uint32, not float64$"),
    ({"labels": good().astype(">u4")}, "^labels: must be uint16 or uint32, not >u4$"),
    ({"image": good().astype(np.float32)}, "^image: must be uint8, uint16 or uint32 .*, not float32$"),
    ({"image": good().astype(np.int16)}, "^image: must be uint8, uint16 or uint32 .*, not int16$"),
    ({"count": -1}, "^count: must be 0..42 "),
    ({"count": 43}, "^count: must be 0..42 "),
    ({"count": 2**70}, "^count: must be 0..42 "),
    ({"count": 1.5}, "^count: must be a whole number, not float$"),
    ({"count": "4"}, "^count: must be a whole number, not str$"),
    (
        {"image": None, "labels": np.zeros((300, 300), np.uint16), "count": 70_000},
        "^count: must be 0..65535 ",
    ),
    ({"labels": good()[:, ::2]}, "^labels: must be C-contiguous"),
    ({"image": good()[::-1]}, "^image: must be C-contiguous"),
    ({"labels": unaligned((6, 7), np.uint32)}, "^labels: its items are not aligned"),
    ({"labels": np.zeros((0, 7), np.uint32), "image": np.zeros((0, 7), np.uint16)}, "^labels: has no pixels"),
    ({"labels": np.zeros(42, np.uint32), "image": np.zeros(42, np.uint16)}, "^labels: must be 2-D or 3-D"),
    ({"labels": None}, "^labels: must be a NumPy array, not NoneType$"),
]


@pytest.mark.parametrize("change, message", BAD_TABLES)
def test_measure_areas_refuses_what_it_cannot_read(change, message):
    arguments = {"image": good(), "labels": good().astype(np.uint32), "count": 4} | change
    with pytest.raises(ValueError, match=message) as refusal:
        _regions.measure_areas(arguments["image"], arguments["labels"], arguments["count"])
    assert "\n" not in str(refusal.value)


COLUMN = np.arange(10, dtype=np.int64)
BAD_ROWS = [
    (([COLUMN, COLUMN[:9]], 0, 9), "^columns\\[1\\]: has 9 rows, not 10 as columns\\[0\\]$"),
    (([COLUMN.reshape(2, 5)], 0, 1), "^columns\\[0\\]: must be 1-D, not of shape \\(2, 5\\)$"),
    (([COLUMN[::2]], 0, 1), "^columns\\[0\\]: must be contiguous and aligned"),
    (([COLUMN.astype(object)], 0, 1), "^columns\\[0\\]: must hold integers, float32 or float64, not object$"),
    (([COLUMN.astype(bool)], 0, 1), "^columns\\[0\\]: must hold .*, not bool$"),
    (([COLUMN.astype(np.complex128)], 0, 1), "^columns\\[0\\]: must hold .*, not complex128$"),
    (([COLUMN.astype(">f8")], 0, 1), "^columns\\[0\\]: must hold .*, not >f8$"),
    (([COLUMN], 5, 4), "^start: must be 0..4 "),
    (([COLUMN], -1, 4), "^start: must be 0..4 "),
    (([COLUMN], 0, 11), "^stop: must be 0..10 "),
    (([], 0, 0), "^columns: must hold at least one column$"),
    ((COLUMN, 0, 1), "^columns: must be a list of NumPy arrays$"),
    (([COLUMN.tolist()], 0, 1), "^columns\\[0\\]: must be a NumPy array, not list$"),
]


@pytest.mark.parametrize("arguments, message", BAD_ROWS)
def test_csv_rows_refuses_what_it_cannot_write(arguments, message):
    with pytest.raises(ValueError, match=message) as refusal:
        _regions.csv_rows(*arguments)
    assert "\n" not in str(refusal.value)


def test_an_explicit_native_byte_order_is_native():
    """zarr gives its arrays a dtype that names the machine's byte order ("<u2"),
    which is the native type all the same."""
    native = np.dtype(np.uint16).newbyteorder("<" if sys.byteorder == "little" else ">")
    result = np.arange(12, dtype=native).reshape(3, 4) // 4
    assert native.byteorder != "="
    labels, count = _regions.label_areas(result)
    assert count == 3 and labels.dtype == np.uint32
    assert _regions.measure_areas(result, labels, count)["num_pixels"].tolist() == [4, 4, 4]
