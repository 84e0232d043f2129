"""segment() and label() with blocks: the block-wise graph against the whole image,
across NumPy, Dask and Zarr inputs; measure() of Dask labels chunk by chunk
against the table of the same arrays in memory; and the one-line refusals."""

import numpy as np
import pytest
from helpers import noisy
from images import agreement, balls_in_noise

pytest.importorskip("skimage")
from zelk_srm_tools import _regions, label, measure, segment
from zelk_srm_tools.compute import measure as measuring
from zelk_srm_tools.compute.levels import choose

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")


def nothing_computed(dsk, keys, **kwargs):
    raise AssertionError("computed before it was asked to")


def engine_regions(image, levels="auto"):
    """The engine's own regions of the whole image (its roots), numbered 1..N in
    raster order, as the compiled pass gives them for one block of the image's size."""
    setting = choose(image, 32.0, levels)
    core = tuple((0, n) for n in image.shape)
    pixels = np.ascontiguousarray(image.astype(setting.dtype))
    return (
        _regions.block_pass(pixels, setting.module_Q, core, (0,) * image.ndim, image.shape)["fragments"] + 1
    )


def a_zarr_array(image, chunks):
    zarr = pytest.importorskip("zarr")
    array = zarr.create_array(store={}, shape=image.shape, chunks=chunks, dtype=image.dtype)
    array[...] = image
    return array


# name: (image, levels)
IMAGES = {
    "2-D u8": (balls_in_noise((120, 150), 8, 6, seed=1), "auto"),
    "2-D 12-bit in u16": (noisy((90, 110), np.uint16, seed=2, top=4095), "auto"),
    "2-D u32, the type's levels": (noisy((60, 70), np.uint32, seed=3), "type"),
    "3-D u8": (balls_in_noise((30, 34, 38), 8, 5, seed=4), "auto"),
    "3-D 12-bit, 1024 levels": (balls_in_noise((24, 30, 28), 12, 4, seed=5), 1024),
    "2-D bool": (noisy((50, 60), np.uint8, seed=6) > 110, "auto"),
}


# ---------------------------------------------------------------- one block


@pytest.mark.parametrize("name", IMAGES)
def test_a_block_as_large_as_the_image_gives_the_engines_regions(name):
    image, levels = IMAGES[name]
    regions = label(image, levels=levels, blocks=image.shape).compute()
    grey = image.astype(np.uint8) * np.uint8(255) if image.dtype == bool else image
    np.testing.assert_array_equal(regions, engine_regions(grey, levels))
    np.testing.assert_array_equal(
        segment(image, levels=levels, blocks=image.shape), segment(image, levels=levels)
    )
    # label() numbers connected areas of equal truncated mean, which joins touching
    # regions whose means truncate alike: a few more regions, each inside one area.
    areas = label(image, levels=levels)
    count, area_count = int(regions.max()), int(areas.max())
    assert area_count <= count <= 1.01 * area_count
    pairs = np.unique(np.stack([regions.ravel(), areas.ravel()]), axis=1)
    assert pairs.shape[1] == count


# ---------------------------------------------------------------- many blocks


@pytest.mark.parametrize(
    "shape, bits, count, blocks, halo, least",
    [
        ((384, 384), 8, 30, 128, 32, 0.99),
        ((384, 384), 8, 30, (128, 96), 16, 0.99),
        ((96, 96, 96), 12, 20, 48, 16, 0.97),
    ],
)
def test_blocks_of_balls_in_noise_agree_with_the_whole_image(shape, bits, count, blocks, halo, least):
    image = balls_in_noise(shape, bits, count, seed=1)
    whole = label(image, blocks=shape).compute()
    lazy = label(image, blocks=blocks, halo=halo)
    cores = blocks if isinstance(blocks, tuple) else (blocks,) * len(shape)
    assert all(set(chunks[:-1]) <= {size} for chunks, size in zip(lazy.chunks, cores))
    ari, f1, objects = agreement(whole, lazy.compute(), min_size=200)
    assert ari >= least and f1 >= 0.85 and objects >= 10


def test_blocks_number_their_regions_in_raster_order_and_give_their_means():
    image, _ = IMAGES["2-D u8"]
    labels, means = dask.compute(label(image, blocks=40, halo=8), segment(image, blocks=40, halo=8))
    numbers, first = np.unique(labels, return_index=True)
    np.testing.assert_array_equal(numbers, np.arange(1, len(numbers) + 1))
    assert (np.diff(first) > 0).all()
    sums = np.bincount(labels.ravel(), image.ravel().astype(np.float64))[1:]
    np.testing.assert_array_equal(
        means.ravel(), (sums / np.bincount(labels.ravel())[1:]).astype(np.uint8)[labels.ravel() - 1]
    )


@pytest.mark.parametrize("name", ["2-D 12-bit in u16", "3-D u8", "2-D bool"])
@pytest.mark.parametrize("function", [label, segment])
def test_numpy_dask_and_zarr_give_the_same(name, function):
    image, levels = IMAGES[name]
    blocks = (32,) * image.ndim
    expected = function(image, levels=levels, blocks=blocks, halo=8).compute()
    inputs = {
        "dask": da.from_array(image, chunks=(17,) * image.ndim),
        "zarr": a_zarr_array(image, (16,) * image.ndim),
    }
    for kind, given in inputs.items():
        with dask.config.set(scheduler=nothing_computed):
            lazy = function(given, levels=levels, blocks=blocks, halo=8)
        assert lazy.dtype == expected.dtype, kind
        np.testing.assert_array_equal(lazy.compute(), expected, err_msg=kind)


@pytest.mark.parametrize("levels", ["auto", "type"])
def test_a_stack_is_segmented_frame_by_frame_with_one_setting(levels):
    image, _ = IMAGES["2-D 12-bit in u16"]
    frames = [image, image // 2, image // 4]
    stack = np.stack(frames).reshape(3, 1, *image.shape)
    lazy = label(da.from_array(stack, chunks=(2, 1, 50, 50)), levels=levels, frame_ndim=2, blocks=40, halo=8)
    assert lazy.shape == stack.shape and lazy.chunks[:2] == ((1, 1, 1), (1,))
    setting = choose(stack, 32.0, levels)  # the stack's, for every frame
    for frame, labels in zip(frames, lazy.compute()):
        np.testing.assert_array_equal(labels[0], label(frame, levels=setting.levels, blocks=40, halo=8))


def test_results_are_the_same_on_every_run_and_scheduler():
    image, _ = IMAGES["3-D u8"]
    runs = [label(image, blocks=16, halo=4).compute(scheduler=s) for s in ("sync", "threads", "threads")]
    for run in runs[1:]:
        np.testing.assert_array_equal(run, runs[0])


# ---------------------------------------------------------------- the graph


def test_the_graph_has_one_pass_summary_and_relabelling_per_block_and_one_reduction():
    image, _ = IMAGES["2-D u8"]
    lazy = label(da.from_array(image, chunks=60), blocks=(50, 64), halo=8)  # 3 x 3 blocks
    graph = dict(lazy.__dask_graph__())
    kinds = {}
    for key in graph:
        name = key if isinstance(key, str) else key[0]
        kind = name.split("-")[1] if name.startswith("srm-") else None
        kinds[kind] = kinds.get(kind, 0) + (kind is not None)
    assert {k: kinds.get(k) for k in ("pass", "summary", "reduce", "lut", "labels")} == {
        "pass": 9,
        "summary": 9,
        "reduce": 1,
        "lut": 9,
        "labels": 9,
    }
    reduction = next(key for key in graph if isinstance(key, str) and key.startswith("srm-reduce-"))
    summaries = sorted(key for key in graph if isinstance(key, str) and key.startswith("srm-summary-"))
    given = dask.get(graph, summaries)
    assert all(summary.fragments.size == 0 for summary in given)  # no pixels reach the reduction
    depends = graph[reduction].dependencies if hasattr(graph[reduction], "dependencies") else set()
    assert set(summaries) <= set(depends)
    assert not any(key.startswith("srm-pass-") for key in depends)


def test_a_zarr_array_is_read_only_inside_the_passes():
    """With the type's levels, nothing reads the store but the passes themselves."""
    image, _ = IMAGES["2-D u32, the type's levels"]
    lazy = label(a_zarr_array(image, (20, 35)), levels="type", blocks=(20, 35), halo=4)
    names = {key if isinstance(key, str) else key[0] for key in dict(lazy.__dask_graph__())}
    assert not any("zarr" in name for name in names)
    np.testing.assert_array_equal(lazy.compute(), label(image, levels="type", blocks=(20, 35), halo=4))


@pytest.mark.parametrize(
    "shape, blocks, dtype",
    [
        ((70_000, 70_000), 16_384, np.uint64),
        ((60_000, 60_000), 16_384, np.uint32),
        ((2000, 2000, 2000), 512, np.uint64),
    ],
)
def test_labels_are_uint64_past_2_to_the_32_pixels_and_nothing_is_computed(shape, blocks, dtype):
    with dask.config.set(scheduler=nothing_computed):
        lazy = label(da.zeros(shape, dtype=np.uint16, chunks=blocks), blocks=blocks, halo=32)
        assert lazy.dtype == dtype and lazy.shape == shape
        assert segment(da.zeros(shape, dtype=np.uint16, chunks=blocks), blocks=blocks).dtype == np.uint16


# ---------------------------------------------------------------- refusals

BIG = (20_000, 20_000)  # 400 M pixels: past one engine


@pytest.mark.parametrize(
    "image, options, message",
    [
        (np.zeros((40, 40), np.uint8), {"blocks": 0}, "blocks must be 2 whole numbers of at least 16"),
        (np.zeros((40, 40), np.uint8), {"blocks": (10, 10, 10)}, "blocks must be 2 whole numbers"),
        (np.zeros((40, 40), np.uint8), {"blocks": 10.5}, "blocks must be a whole number or 2 of them"),
        (np.zeros((40, 40), np.uint8), {"blocks": "16"}, "blocks must be a whole number or 2 of them"),
        (np.zeros((40, 40), np.uint8), {"blocks": 20, "halo": -1}, "halo must be a whole number of pixels"),
        (np.zeros((40, 40), np.uint8), {"blocks": 20, "halo": 2.5}, "halo must be a whole number of pixels"),
        (np.zeros((40, 40), np.uint8), {"blocks": 20, "halo": 21}, "larger than the blocks' 20"),
        (
            np.zeros((40, 40), np.uint8),
            {"blocks": (20, 15), "halo": 0},
            "blocks of 20 x 15 pixels are too small",
        ),
        (np.zeros((8, 40), np.uint8), {"blocks": 8, "halo": 0}, "a block narrower than 16 pixels is mostly"),
        (np.zeros((40, 40), np.uint8), {"halo": 8}, "halo goes with blocks: give blocks="),
        (np.zeros((40,), np.uint8), {"blocks": 10}, "must be 2-D or 3-D, not 1-D"),
        (np.zeros((2, 3, 4, 5), np.uint8), {"blocks": 2}, "must be 2-D or 3-D, not 4-D"),
        (np.zeros((0, 40), np.uint8), {"blocks": 10}, "the image holds no pixels"),
        (np.zeros((3, 0, 40), np.uint8), {"blocks": 10, "frame_ndim": 2}, "the image holds no pixels"),
        (np.zeros((40, 40)), {"blocks": 10}, "not float64: convert it deliberately"),
        (np.zeros((40, 40), np.uint8), {"blocks": 10, "q": "x"}, "q must be a real number"),
        (np.zeros((40, 40), np.uint8), {"blocks": 10, "levels": 1}, "levels must be 'auto', 'type'"),
        (
            "zarr",
            {"blocks": 30, "halo": 8},
            r"do not line up with the Zarr array's chunks of 20 x 20: .*blocks=\(40, 40\)",
        ),
        ("zarr float", {"blocks": 20}, "not float32: convert it deliberately"),
        ("dask", {"blocks": 20_000}, "hold 400,000,000 pixels, more than the 357,913,941"),
        (
            "dask",
            {"blocks": 128},
            "into 24,649 blocks, more than 10,000, .*: give larger blocks, such as 256",
        ),
        ("dask", {}, "400,000,000 pixels is more than the 357,913,941 one engine takes: .*blocks="),
        ("zarr big", {}, "400,000,000 pixels is more than the 357,913,941 one engine takes: .*blocks="),
    ],
)
@pytest.mark.parametrize("function", [label, segment])
def test_bad_input_is_refused_in_one_line_before_anything_is_computed(image, options, message, function):
    made = {
        "zarr": lambda: a_zarr_array(np.zeros((100, 100), np.uint8), (20, 20)),
        "zarr float": lambda: a_zarr_array(np.zeros((40, 40), np.float32), (20, 20)),
        # never read: refused from its shape
        "zarr big": lambda: pytest.importorskip("zarr").create_array(
            store={}, shape=BIG, chunks=(5000, 5000), dtype=np.uint8
        ),
        "dask": lambda: da.zeros(BIG, dtype=np.uint8, chunks=5000),
    }
    image = made[image]() if isinstance(image, str) else image
    options = dict(options)
    q = options.pop("q", 32.0)
    with dask.config.set(scheduler=nothing_computed), pytest.raises(ValueError, match=message) as raised:
        function(image, q, **options)
    assert "\n" not in str(raised.value)


def test_frames_each_within_the_limit_are_not_refused():
    stack = da.zeros(
        (4, 10_000, 10_000), dtype=np.uint8, chunks=(1, 5000, 5000)
    )  # 400 M pixels, 100 M a frame
    with dask.config.set(scheduler=nothing_computed):
        assert label(stack, frame_ndim=2).shape == stack.shape


# ---------------------------------------------------------------- measure

EXACT = ["label", "num_pixels", "intensity_min", "intensity_max"]


@pytest.mark.parametrize(
    "image, frame_ndim, spacing, chunks",
    [
        (balls_in_noise((150, 170), 8, 8, seed=7), None, None, (40, 64)),
        (balls_in_noise((150, 170), 12, 8, seed=8), None, (0.5, 0.25), (150, 33)),
        (balls_in_noise((30, 40, 36), 8, 5, seed=9), None, (2.0, 0.5, 0.5), (16, 16, 16)),
        (np.stack([noisy((40, 60), np.uint16, seed=s, top=4095) for s in (1, 2, 3)]), 2, None, (2, 25, 25)),
    ],
)
def test_measure_of_dask_labels_chunk_by_chunk_is_the_in_memory_table(
    image, frame_ndim, spacing, chunks, monkeypatch
):
    labels = label(image, frame_ndim=frame_ndim)
    labels[(0,) * (labels.ndim - 1) + (slice(0, 5),)] = 0  # pixels of no label are left out
    expected = measure(image, labels, spacing, frame_ndim=frame_ndim)
    monkeypatch.setattr(measuring, "WHOLE_BYTES", 0)  # these small arrays too, chunk by chunk
    monkeypatch.setattr(measuring, "_frame_table", None)  # and never whole
    images = (image, da.from_array(image, chunks=(17,) * image.ndim), a_zarr_array(image, (16,) * image.ndim))
    for lazy_image in images:
        table = measure(lazy_image, da.from_array(labels, chunks=chunks), spacing, frame_ndim=frame_ndim)
        assert list(table) == list(expected)
        for key, column in table.items():
            assert column.dtype == expected[key].dtype, key
            if key in EXACT or key.startswith(("frame-", "bbox-")):
                np.testing.assert_array_equal(column, expected[key], err_msg=key)
            else:
                np.testing.assert_allclose(column, expected[key], rtol=1e-9, atol=0, err_msg=key)


def test_measure_of_a_small_zarr_image_beside_dask_labels_is_the_numpy_table():
    """Small enough to be measured whole: the Zarr image is read as it is, not taken
    apart by Dask's compute (which does not put a zarr.Array's codecs together again)."""
    image = balls_in_noise((60, 70), 8, 4, seed=11)
    labels = label(a_zarr_array(image, (20, 35)), blocks=(20, 35), halo=4)
    table = measure(a_zarr_array(image, (20, 35)), labels)
    expected = measure(image, labels.compute())
    for key, column in expected.items():
        np.testing.assert_array_equal(table[key], column, err_msg=key)


def test_measure_of_block_wise_labels_reads_them_chunk_by_chunk(monkeypatch):
    image = balls_in_noise((200, 220), 8, 10, seed=10)
    lazy = label(image, blocks=64, halo=16)
    shapes = []
    real = measuring._chunk_table

    def counted(image, labels, place, lead):
        shapes.append(labels.shape)
        return real(image, labels, place, lead)

    monkeypatch.setattr(measuring, "WHOLE_BYTES", 0)
    monkeypatch.setattr(measuring, "_chunk_table", counted)
    table = measure(image, lazy)
    assert len(shapes) == 16 and max(shapes) <= (64, 64)
    expected = measure(image, lazy.compute())
    np.testing.assert_array_equal(table["bbox-3"], expected["bbox-3"])
    np.testing.assert_allclose(table["centroid-1"], expected["centroid-1"], rtol=1e-9)


@pytest.mark.parametrize(
    "image, labels, message",
    [
        (np.zeros((20, 20)), -np.ones((20, 20), np.int32), "labels must be 0 .none. or positive, not -1"),
        (np.full((20, 20), 2**60, np.int64), np.ones((20, 20), np.uint8), "past 2..53 in magnitude"),
        (np.zeros((20, 20)), np.ones((20, 20)), "labels must be integers, not float64"),
        (np.zeros((20, 21)), np.ones((20, 20), np.uint8), "differ in shape"),
    ],
)
def test_measure_chunk_by_chunk_refuses_in_one_line(image, labels, message, monkeypatch):
    monkeypatch.setattr(measuring, "WHOLE_BYTES", 0)
    with pytest.raises(ValueError, match=message) as raised:
        measure(da.from_array(image, chunks=10), da.from_array(labels, chunks=10))
    assert "\n" not in str(raised.value)


def test_windows_that_are_not_aligned_are_taken():
    """As an array unpickled from another process's message may come."""
    image, levels = IMAGES["2-D 12-bit in u16"]
    buffer = bytearray(image.nbytes + 1)
    unaligned = np.frombuffer(buffer, np.uint16, count=image.size, offset=1).reshape(image.shape)
    unaligned[...] = image
    assert not unaligned.flags.aligned
    np.testing.assert_array_equal(label(unaligned, blocks=40, halo=8), label(image, blocks=40, halo=8))
