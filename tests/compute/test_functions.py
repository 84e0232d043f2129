"""The functions segment, label and measure against the module called directly."""

import doctest
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import zelk_srm
from helpers import LIMIT_ADDRESS_SPACE, class_info, noisy, not_sanitized, segmented, skip_if_unenforced

pytest.importorskip("skimage")
import zelk_srm_tools
from zelk_srm_tools import label, measure, segment
from zelk_srm_tools.compute import functions

U32_TOP = np.iinfo(np.uint32).max


def reference_areas(result):
    """scikit-image's numbering of the connected areas of equal value, every pixel counted."""
    from skimage.measure import label as skimage_label

    return skimage_label(result.astype(np.int64), background=-1, connectivity=1)


def assert_numbered_like(labels, reference):
    """`labels` are uint32, 1..N with none missing, cut the image as `reference` does,
    and are numbered in raster order, by each area's first pixel."""
    assert labels.dtype == np.uint32 and labels.shape == reference.shape
    count = int(reference.max(initial=0))
    numbers, first_pixels = np.unique(labels, return_index=True)
    np.testing.assert_array_equal(numbers, np.arange(1, count + 1))
    assert (np.diff(first_pixels) > 0).all()
    pairs = np.unique(np.stack([labels.ravel(), reference.ravel()]), axis=1)
    assert pairs.shape[1] == count  # one reference area per label and one label per area


# (image, q, levels, the class the module must be given, the module's Q)
CASES = {
    "u8": (noisy((40, 50), np.uint8), 32.0, "auto", "SRM2D_u8", 32.0),
    "u16": (noisy((40, 50), np.uint16), 32.0, "auto", "SRM2D_u16", 32.0),
    "u32": (noisy((40, 50), np.uint32), 32.0, "auto", "SRM2D_u32", 32.0),
    "u8-volume": (noisy((6, 20, 30), np.uint8), 8.0, "auto", "SRM3D_u8", 8.0),
    "u16-volume": (noisy((6, 20, 30), np.uint16), 32.0, "auto", "SRM3D_u16", 32.0),
    "u32-volume": (noisy((6, 20, 30), np.uint32), 256.0, "auto", "SRM3D_u32", 256.0),
    "12-bit-in-u16": (noisy((40, 50), np.uint16, top=4095), 32.0, "auto", "SRM2D_u16", 8192.0),
    "8-bit-in-u32": (noisy((6, 20, 30), np.uint32, top=255), 32.0, "auto", "SRM3D_u8", 32.0),
    "type": (noisy((40, 50), np.uint16, top=4095), 32.0, "type", "SRM2D_u16", 32.0),
    "levels-set": (noisy((40, 50), np.uint16, top=4095), 4.0, 1024, "SRM2D_u16", 4.0 * 64**2),
    "bool": (noisy((40, 50), np.uint8) > 100, 32.0, "auto", "SRM2D_u8", 32.0),
    "bool-volume": (noisy((6, 20, 30), np.uint8) > 128, 32.0, "auto", "SRM3D_u8", 32.0),
}


def black_and_white(image):
    """Booleans as the commands and the plugin read them: 0 and 255."""
    return np.where(image, 255, 0).astype(np.uint8) if image.dtype == bool else image


@pytest.mark.parametrize("case", CASES)
def test_segment_and_label_are_the_module_result(case):
    image, q, levels, name, module_q = CASES[case]
    cls, dtype, _ = class_info(name)
    expected = segmented(cls, black_and_white(image).astype(dtype), module_q)
    means = segment(image, q, levels=levels)
    assert means.dtype == (np.uint8 if image.dtype == bool else image.dtype)
    np.testing.assert_array_equal(means, expected)
    assert_numbered_like(label(image, q, levels=levels), reference_areas(expected))


def test_labels_past_65535_stay_exact():
    """A checkerboard of the type's first and last value never merges at Q = 32:
    90,000 areas, numbered in raster order though the result leaves no value free."""
    board = (np.indices((300, 300)).sum(axis=0) % 2 * 255).astype(np.uint8)
    labels = label(board)
    assert labels.max() == 90_000
    assert_numbered_like(labels, reference_areas(board))


@pytest.mark.parametrize(
    "image, means, labels",
    [
        (np.zeros((0, 5), np.uint8), np.zeros((0, 5), np.uint8), np.zeros((0, 5), np.uint32)),
        (np.full((1, 1), 7, np.uint16), [[7]], [[1]]),
        (np.full((1, 1, 1), 7, np.uint32), [[[7]]], [[[1]]]),
    ],
    ids=["empty", "one-pixel", "one-voxel"],
)
def test_the_smallest_images(image, means, labels):
    np.testing.assert_array_equal(segment(image), means)
    result = label(image)
    assert result.dtype == np.uint32
    np.testing.assert_array_equal(result, labels)


BAD = [
    (np.zeros((4, 4), np.int16), {}, ValueError, r"not int16: convert it deliberately, e\.g\. image\.astype"),
    (
        np.zeros((4, 4), np.float32),
        {},
        ValueError,
        r"not float32: convert it deliberately, e\.g\. skimage\.util\.img_as_ubyte\(image\) for an 8-bit "
        r"photograph in \[0, 1\], or img_as_uint\(image\) for 16-bit data",
    ),
    (np.zeros((4, 4), np.uint64), {}, ValueError, "8, 16 or 32 bits, not uint64"),
    (
        [[0, 1], [2, 3]],
        {},
        ValueError,
        r"not int64, which NumPy makes of Python's whole numbers: give the "
        r"type, e\.g\. np\.asarray\(image, np\.uint8\)",
    ),
    (np.zeros(4, np.uint8), {}, ValueError, "2-D or 3-D, not 1-D"),
    (np.zeros((2, 2, 2, 2), np.uint8), {}, ValueError, "not 4-D; for a stack of images give frame_ndim"),
    (np.zeros((2, 2, 2, 2), np.uint8), {"frame_ndim": 4}, ValueError, "frame_ndim must be 2 or 3"),
    (np.zeros(4, np.uint8), {"frame_ndim": 2}, ValueError, "at most the image's 1 axes"),
    (np.zeros((2, 4, 4), np.uint8), {"frame_ndim": "2"}, ValueError, "axes, not '2'$"),
    (np.zeros((2, 4, 4), np.uint8), {"frame_ndim": 2.0}, ValueError, "axes, not 2.0$"),
    ("image.png", {}, TypeError, "array of numbers, not of <U9"),
    (None, {}, TypeError, "array of numbers, not of object"),
    ([[1, 2], [3]], {}, TypeError, "array of numbers: setting an array element"),
    (
        np.zeros((4, 4), np.uint8),
        {"levels": 1},
        ValueError,
        "levels must be 'auto', 'type' or a whole number",
    ),
    (np.zeros((4, 4), np.uint8), {"levels": 2.5}, ValueError, "not 2.5"),
    (np.zeros((4, 4), np.uint8), {"levels": True}, ValueError, "not True"),
    (np.zeros((4, 4), np.uint8), {"levels": "full"}, ValueError, "not 'full'"),
    (
        np.zeros((4, 4), np.uint8),
        {"q": "many"},
        ValueError,
        "q must be a real number that a float holds, not 'many'",
    ),
    (np.zeros((4, 4), np.uint8), {"q": "32"}, ValueError, "not '32'$"),
    (np.zeros((4, 4), np.uint8), {"q": None}, ValueError, "not None$"),
    (np.zeros((4, 4), np.uint8), {"q": [32]}, ValueError, r"not \[32\]$"),
    (np.zeros((4, 4), np.uint8), {"q": True}, ValueError, "not True$"),
    (np.zeros((4, 4), np.uint8), {"q": 10**400}, ValueError, r"a float holds, not 1000+\.\.\.0+$"),
]


@pytest.mark.parametrize("q", [8, np.int64(8), np.float32(8.0), 8.0])
def test_q_of_any_real_type_is_its_value(q):
    image = noisy((20, 30), np.uint8)
    np.testing.assert_array_equal(segment(image, q), segmented(zelk_srm.SRM2D_u8, image, 8.0))


@pytest.mark.parametrize("function", [segment, label])
@pytest.mark.parametrize("image, options, error, message", BAD)
def test_bad_inputs_are_refused_in_one_line(function, image, options, error, message):
    with pytest.raises(error, match=message) as raised:
        function(image, **options)
    assert "\n" not in str(raised.value)


# ---------------------------------------------------------------- Dask

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")


def nothing_computed(dsk, keys, **kwargs):
    raise AssertionError("computed before it was asked to")


def stack_of_uneven_spans(shape, image_ndim):
    """Frames of 12-bit values, the first spanning them all and the others less, so
    that a frame segmented on its own levels would differ from it in the stack."""
    lead, frame = shape[: len(shape) - image_ndim], shape[len(shape) - image_ndim :]
    frames = [noisy(frame, np.uint16, seed, top=4095 // seed) for seed in range(1, int(np.prod(lead)) + 1)]
    return np.stack(frames).reshape(shape)


@pytest.mark.parametrize(
    "shape, chunks, frame_ndim",
    [
        ((3, 30, 40), (1, 10, 40), 2),  # time, image axes split
        ((2, 3, 20, 30), (2, 1, 7, 30), 2),  # time and position
        ((3, 4, 20, 30), (2, 2, 10, 10), 3),  # time of volumes
        ((30, 40), (10, 10), None),  # one image
    ],
)
@pytest.mark.parametrize("levels", ["auto", "type", 2048])
def test_dask_is_numpy_frame_by_frame(shape, chunks, frame_ndim, levels):
    image_ndim = frame_ndim or len(shape)
    stack = stack_of_uneven_spans(shape, image_ndim)
    lazy = da.from_array(stack, chunks=chunks)
    with dask.config.set(scheduler=nothing_computed):
        means, labels = (
            segment(lazy, levels=levels, frame_ndim=frame_ndim),
            label(lazy, levels=levels, frame_ndim=frame_ndim),
        )
    assert isinstance(means, da.Array) and isinstance(labels, da.Array)
    assert (means.dtype, labels.dtype) == (np.uint16, np.uint32)
    means, labels = dask.compute(means, labels, scheduler="sync")
    setting = zelk_srm_tools.compute.levels.choose(stack, 32.0, levels)  # one setting for the whole stack
    cls = getattr(zelk_srm, setting.class_name(image_ndim))
    for index in np.ndindex(*shape[: len(shape) - image_ndim]):
        expected = segmented(cls, stack[index].astype(setting.dtype), setting.module_Q)
        np.testing.assert_array_equal(means[index], expected)
        assert_numbered_like(labels[index], reference_areas(expected))
    np.testing.assert_array_equal(means, segment(stack, levels=levels, frame_ndim=frame_ndim))


def counting_reads(stack, chunks):
    """(lazy, reads): `stack` as a Dask array that appends the first chunk index of
    every block it reads to `reads`."""
    reads = []

    def reading(block, block_info=None):
        reads.append(block_info[None]["chunk-location"][0])
        return block

    return da.from_array(stack, chunks=chunks).map_blocks(reading, dtype=stack.dtype), reads


@pytest.mark.parametrize("levels, frames_read", [("auto", {0, 1, 2}), (2048, {0, 1, 2}), ("type", {1})])
def test_one_frame_of_dask_reads_the_others_only_for_their_extremes(levels, frames_read):
    lazy, read = counting_reads(stack_of_uneven_spans((3, 20, 30), 2), (1, 20, 30))
    segment(lazy, levels=levels, frame_ndim=2)[1].compute(scheduler="sync")
    assert set(read) == frames_read


@pytest.mark.parametrize("function", [segment, label])
@pytest.mark.parametrize("levels", ["auto", 2048, "type"])
def test_dask_reads_each_frame_once(function, levels):
    """For the extremes and the segmentation alike: a Zarr store is not read twice."""
    lazy, reads = counting_reads(stack_of_uneven_spans((3, 20, 30), 2), (1, 20, 30))
    function(lazy, levels=levels, frame_ndim=2).compute(scheduler="sync")
    assert sorted(reads) == [0, 1, 2]


def test_dask_of_no_pixels_and_of_bad_types():
    empty = label(da.zeros((2, 0, 5), dtype=np.uint8, chunks=1), frame_ndim=2)
    assert empty.shape == (2, 0, 5) and empty.dtype == np.uint32
    with dask.config.set(scheduler=nothing_computed):
        with pytest.raises(ValueError, match="not float64: convert"):
            segment(da.zeros((2, 4, 4), chunks=1), frame_ndim=2)


# ---------------------------------------------------------------- measure


def test_measure_in_3d_with_anisotropic_spacing():
    labels = np.zeros((4, 6, 8), np.uint32)
    labels[:2, :3, :4] = 1  # 24 voxels
    labels[1:4, 2:6, 5:8] = 2  # 36 voxels
    labels[0, 5, 0] = 3
    image = (np.arange(labels.size) % 251).reshape(labels.shape).astype(np.uint8)
    spacing = (2.0, 0.5, 0.25)
    table = measure(image, labels, spacing=spacing)
    assert list(table) == [
        "label",
        "num_pixels",
        "volume",
        "intensity_mean",
        "intensity_min",
        "intensity_max",
        "centroid-0",
        "centroid-1",
        "centroid-2",
        *(f"bbox-{i}" for i in range(6)),
    ]
    np.testing.assert_array_equal(table["label"], [1, 2, 3])
    np.testing.assert_array_equal(table["num_pixels"], [24, 36, 1])
    np.testing.assert_allclose(table["volume"], table["num_pixels"] * np.prod(spacing))
    for row, number in enumerate([1, 2, 3]):
        where = np.argwhere(labels == number)
        values = image[labels == number]
        np.testing.assert_allclose(
            [table[f"centroid-{axis}"][row] for axis in range(3)], where.mean(axis=0) * spacing
        )
        assert [table[f"bbox-{i}"][row] for i in range(6)] == [*where.min(axis=0), *(where.max(axis=0) + 1)]
        assert table["intensity_mean"][row] == pytest.approx(values.mean())
        assert (table["intensity_min"][row], table["intensity_max"][row]) == (values.min(), values.max())
    assert table["intensity_min"].dtype == np.uint8


def test_measure_of_labels_in_2d_without_spacing():
    pandas = pytest.importorskip("pandas")
    image = noisy((60, 80), np.uint16)
    labels = label(image)
    frame = pandas.DataFrame(measure(image, labels))
    assert "area" not in frame and "volume" not in frame
    assert list(frame["label"]) == list(range(1, labels.max() + 1))
    assert frame["num_pixels"].sum() == image.size
    assert frame["intensity_max"].max() == image.max()


SPACING_WANTED = "spacing must be 2 positive finite numbers, one per axis of an image, not "


@pytest.mark.parametrize(
    "image, labels, options, message",
    [
        (np.zeros((4, 4)), np.zeros((4, 5), int), {}, r"differ in shape: \(4, 4\) and \(4, 5\)"),
        (np.zeros((4, 4)), np.zeros((4, 4)), {}, "labels must be integers, not float64"),
        (np.zeros((4, 4)), np.array([[0, 1], [-2, 1]]), {}, "labels must be 0 .none. or positive, not -2$"),
        (np.zeros(4), np.zeros(4, int), {}, "image must be 2-D or 3-D, not 1-D"),
        (
            np.zeros((2, 4, 4, 4)),
            np.zeros((2, 4, 4, 4), int),
            {},
            "not 4-D; for a stack of images give frame_ndim",
        ),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"frame_ndim": 3}, "at most the image's 2 axes, not 3$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": (1.0,)}, SPACING_WANTED + r"\(1\.0,\)$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": (1.0, -1.0)}, r"not \(1\.0, -1\.0\)$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": 0.5}, SPACING_WANTED + "0.5$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": "12"}, "not '12'$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": (1.0, None)}, r"not \(1\.0, None\)$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": (1.0, np.inf)}, r"not \(1\.0, inf\)$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": [[1.0, 1.0]]}, r"not \[\[1\.0, 1\.0\]\]$"),
        (np.zeros((4, 4)), np.zeros((4, 4), int), {"spacing": (1.0, [2.0])}, r"not \(1\.0, \[2\.0\]\)$"),
        (
            np.zeros((2, 4, 4)),
            np.zeros((2, 4, 4), int),
            {"spacing": (1, 1, 1), "frame_ndim": 2},
            r"spacing must be 2 positive finite numbers",
        ),
        (np.zeros((4, 4), complex), np.zeros((4, 4), int), {}, "image must hold real numbers"),
        (np.array([[0, 2**53 + 1]]), np.ones((1, 2), int), {}, r"int64 values past 2\*\*53 in magnitude"),
        (np.array([[0, -(2**53) - 1]]), np.ones((1, 2), int), {}, r"int64 values past 2\*\*53 in magnitude"),
        (np.array([[0, 2**64 - 1]], np.uint64), np.ones((1, 2), int), {}, "uint64 values past"),
    ],
)
def test_measure_refuses_in_one_line(image, labels, options, message):
    with pytest.raises(ValueError, match=message) as raised:
        measure(image, labels, **options)
    assert "\n" not in str(raised.value)


def test_measure_of_64_bit_integers_that_float64_holds():
    image = np.array([[2**53, -(2**53)], [5, 6]])
    table = measure(image, [[1, 1], [2, 2]])
    assert table["intensity_min"].dtype == np.int64
    assert table["intensity_max"].tolist() == [2**53, 6] and table["intensity_min"].tolist() == [-(2**53), 5]


@pytest.mark.parametrize(
    "ids, dtype",
    [
        ((7, 300_000_000, 5), np.int64),  # regionprops would allocate for every id up to the largest
        ((2**63, 2**64 - 1, 1), np.uint64),  # past what regionprops casts to int64
        ((3, 1, 2), np.uint8),  # already small: the same table
    ],
    ids=["large", "past-int64", "small"],
)
def test_measure_gives_back_the_ids_it_was_given(ids, dtype):
    image = np.array([[10, 20], [30, 40]], np.uint16)
    labels = np.array([[ids[0], ids[0]], [ids[1], ids[2]]], dtype)
    table = measure(image, labels)
    assert table["label"].dtype == dtype and table["label"].tolist() == sorted(ids)
    ranks = np.searchsorted(np.sort(ids), labels) + 1  # the same areas numbered 1..3 in the ids' order
    expected = measure(image, ranks)
    for key in set(table) - {"label"}:
        np.testing.assert_array_equal(table[key], expected[key])
    assert table["num_pixels"].tolist() == [[2, 1, 1][i] for i in np.argsort(ids)]


@not_sanitized
def test_measure_of_a_large_id_allocates_for_the_areas_only():
    """An id of 300,000,000 on a 2 x 2 image is measured within 512 MB more address
    space, though 300,000,000 slots of anything would take gigabytes."""
    code = LIMIT_ADDRESS_SPACE + textwrap.dedent("""
        from zelk_srm_tools import measure
        image = np.array([[10, 20], [30, 40]], np.uint16)
        measure(image, np.ones((2, 2), int))  # imports and first calls
        status = dict(line.split(":", 1) for line in open("/proc/self/status"))
        limit_address_space(int(status["VmSize"].split()[0]) * 1024 + (512 << 20))
        print(measure(image, np.array([[7, 7], [300_000_000, 5]]))["label"].tolist())
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    skip_if_unenforced(run.stdout)
    assert run.stdout.split() == ["[5,", "7,", "300000000]"]


# a stack of 3 frames of 2 images each (time, position), labelled frame by frame
STACK = noisy((3, 2, 20, 30), np.uint8, 5)


@pytest.mark.parametrize(
    "image, frame_ndim, spacing",
    [
        (STACK[:, 0], 2, None),
        (STACK, 2, (0.5, 0.25)),
        (STACK.reshape(3, 40, 30)[:, :36].reshape(3, 2, 18, 30), 3, (2.0, 0.5, 0.5)),  # time of volumes
        (STACK[0, 0], 2, None),  # one image: no frame columns
    ],
    ids=["time", "time-position", "volumes", "one-image"],
)
def test_measure_of_a_stack_is_each_frame_measured(image, frame_ndim, spacing):
    labels = label(image, frame_ndim=frame_ndim)
    table = measure(image, labels, spacing, frame_ndim=frame_ndim)
    lead = image.shape[: image.ndim - frame_ndim]
    frame_keys = [f"frame-{axis}" for axis in range(len(lead))]
    assert list(table)[: len(lead) + 1] == [*frame_keys, "label"]
    rows = 0
    for index in np.ndindex(*lead):
        expected = measure(image[index], labels[index], spacing)
        mine = np.ones(len(table["label"]), bool)
        for key, position in zip(frame_keys, index):
            mine &= table[key] == position
        assert mine.sum() == len(expected["label"]) == labels[index].max() > 1
        for key, column in expected.items():
            np.testing.assert_array_equal(table[key][mine], column)
        rows += mine.sum()
    assert rows == len(table["label"])


def test_measure_without_frame_ndim_takes_a_stack_as_one_volume():
    image = STACK[:, 0]
    table = measure(image, label(image, frame_ndim=2))
    assert "frame-0" not in table and "centroid-2" in table
    assert table["num_pixels"].sum() == image.size


def test_measure_takes_bool_as_black_and_white():
    mask = np.array([[True, True, False], [True, False, False]])
    table = measure(mask, label(mask))
    assert table["intensity_mean"].tolist() == [255.0, 0.0]
    assert table["intensity_max"].dtype == np.uint8


@pytest.mark.parametrize(
    "shape, frame_ndim, keys",
    [((0, 3), None, {"area"}), ((2, 0, 3), 2, {"area", "frame-0"}), ((0, 4, 3), 2, {"area", "frame-0"})],
)
def test_measure_of_no_pixels_gives_empty_columns(shape, frame_ndim, keys):
    table = measure(
        np.zeros(shape, np.uint8), np.zeros(shape, np.uint32), spacing=(1.0, 2.0), frame_ndim=frame_ndim
    )
    assert keys <= set(table) and all(len(column) == 0 for column in table.values())


def test_measure_computes_dask_image_and_labels_together():
    stack = stack_of_uneven_spans((3, 20, 30), 2)
    lazy, reads = counting_reads(stack, (1, 20, 30))
    with dask.config.set(scheduler="sync"):
        table = measure(lazy, label(lazy, frame_ndim=2), frame_ndim=2)
    assert sorted(reads) == [0, 1, 2]  # each frame read once, for the image and its labels
    expected = measure(stack, label(stack, frame_ndim=2), frame_ndim=2)
    assert table.keys() == expected.keys()
    for key in table:
        np.testing.assert_array_equal(table[key], expected[key])


# ---------------------------------------------------------------- the package


def test_the_package_imports_them_on_first_use():
    code = (
        "import sys, zelk_srm_tools; heavy = [m for m in ('numpy', 'skimage', 'scipy', 'dask', 'zelk_srm') "
        "if m in sys.modules]; zelk_srm_tools.label; print(heavy, sorted(set(zelk_srm_tools.__all__) "
        "& set(dir(zelk_srm_tools))))"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.stdout.split("\n")[0] == "[] ['label', 'measure', 'segment', 'sweep']", run.stderr
    assert zelk_srm_tools.segment is functions.segment
    with pytest.raises(AttributeError, match="has no attribute 'segmnet'"):
        zelk_srm_tools.segmnet  # noqa: B018


@pytest.mark.parametrize(
    "test", [t for t in doctest.DocTestFinder().find(functions) if t.examples], ids=lambda t: t.name
)
def test_docstring_examples(test):
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.summarize(verbose=False).failed == 0


def test_the_guides_example_of_labels_and_measurements(capsys, tmp_path, monkeypatch):
    pytest.importorskip("pandas")
    guide = Path(__file__).parents[2] / "docs" / "guide" / "labels.md"
    if not guide.is_file():
        pytest.skip("the documentation's pages are not in this tree (an sdist's)")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)  # it draws a figure
    code = re.search(r"```python\n(.*?)```", guide.read_text(), re.S).group(1)
    exec(compile(code, str(guide), "exec"), {})
    promised = re.search(r"# bright regions over 100 µm²: (\d+)", code).group(1)
    assert capsys.readouterr().out.strip() == promised
