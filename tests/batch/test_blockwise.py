"""zelk-srm-batch block by block: an input past one engine's limit (or any, with
--blocks) into an OME-Zarr store of means, labels and their table, in steps per
block that resume one by one, never mixed with the blocks of another run."""

import csv

import numpy as np
import pytest
from helpers import batch_here, main_here, noisy

zarr = pytest.importorskip("zarr")
tifffile = pytest.importorskip("tifffile")

import zelk_srm_tools  # noqa: E402
from zelk_srm_tools.compute import blocks, levels  # noqa: E402


def objects(shape=(300, 400), seed=0):
    """Two bright objects on a dark ground, in noise."""
    rng = np.random.default_rng(seed)
    image = np.zeros(shape, np.uint8)
    image[..., 50:150, 60:200] = 120
    image[..., 180:280, 220:380] = 200
    return np.clip(image + rng.normal(0, 20, shape), 0, 255).astype(np.uint8)


def blockwise(image, block, halo=blocks.DEFAULT_HALO):
    """The block-wise labels and means of an image in memory, step by step."""
    setting = levels.choose(image, 32.0)
    grid = blocks.Grid.of(image.shape, block, halo)
    parts = {b.index: blocks.block_pass(image[b.window], b, grid, setting) for b in grid.blocks()}
    luts, _ = blocks.reduce({i: p.summary() for i, p in parts.items()}, grid, setting)
    labels, means = np.zeros(image.shape, np.uint32), np.zeros(image.shape, image.dtype)
    for b in grid.blocks():
        labels[b.core], means[b.core] = blocks.relabel(parts[b.index].fragments, luts[b.index], image.dtype)
    return labels, means


def adjusted_rand(a, b):
    _, a = np.unique(a.ravel(), return_inverse=True)
    _, b = np.unique(b.ravel(), return_inverse=True)
    pairs = np.bincount(a * (b.max() + 1) + b)

    def count(n):
        return (n * (n - 1) / 2).sum()

    together, rows, columns, total = (
        count(pairs),
        count(np.bincount(a)),
        count(np.bincount(b)),
        count(np.array([a.size])),
    )
    expected = rows * columns / total
    return (together - expected) / ((rows + columns) / 2 - expected)


@pytest.fixture
def batch(tmp_path, capfd):
    def run(*args):
        capfd.readouterr()
        status = batch_here(tmp_path, *args)
        return (status, *capfd.readouterr())

    return run


def store(tmp_path, name="obj"):
    return zarr.open_group(str(tmp_path / "out" / f"{name}_srm.ome.zarr"), mode="r")


@pytest.mark.parametrize("block", [128, (100, 160)])
def test_blocks_of_a_tiff_into_a_store_with_their_table(tmp_path, batch, block):
    image = objects()
    tifffile.imwrite(tmp_path / "obj.tif", image, imagej=True, resolution=(2, 2), metadata={"unit": "um"})
    shape = ",".join(map(str, block)) if isinstance(block, tuple) else str(block)
    status, said, err = batch("obj.tif", "--out", "out", "--blocks", shape, "--table")
    assert status == 0, err
    assert "obj.tif: segmented block by block:" in err
    root = store(tmp_path)
    labels, means = blockwise(image, block)
    np.testing.assert_array_equal(root["labels/areas/0"][...], labels)
    np.testing.assert_array_equal(root["0"][...], means)
    assert adjusted_rand(labels, zelk_srm_tools.label(image)) > 0.99
    with open(tmp_path / "out" / "obj_regions.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    table = zelk_srm_tools.measure(image, labels, spacing=(0.5, 0.5))
    assert [int(r["num_pixels"]) for r in rows] == table["num_pixels"].tolist()
    assert [int(r["bbox-3"]) for r in rows] == table["bbox-3"].tolist()
    np.testing.assert_allclose([float(r["centroid-0_um"]) for r in rows], table["centroid-0"], rtol=1e-9)
    np.testing.assert_allclose([float(r["intensity_mean"]) for r in rows], table["intensity_mean"], rtol=1e-9)
    assert not (tmp_path / "out" / "obj_srm.ome.zarr" / "zelk-srm" / "t0000" / "blocks").exists()
    assert "0 segmented, 1 up to date" in batch("obj.tif", "--out", "out", "--blocks", shape, "--table")[1]


def test_an_input_past_one_engine_is_taken_block_by_block_without_being_asked(tmp_path, batch, monkeypatch):
    from zelk_srm_tools._shared import grid
    from zelk_srm_tools.commands import single
    from zelk_srm_tools.commands.batch import blocks as kind
    from zelk_srm_tools.io import reader

    for module in (kind, reader, grid):  # an engine that takes fewer pixels
        monkeypatch.setattr(module, "MAX_PIXELS", 40_000)
    tifffile.imwrite(tmp_path / "obj.tif", objects())
    status, _, err = batch("obj.tif", "--out", "out")
    assert (
        status == 0 and "obj.tif: segmented block by block: 12 blocks of 128 x 128 with a halo of 32" in err
    )
    assert main_here(single.main, tmp_path, "obj.tif") == 2  # zelk-srm names the batch


def test_an_interrupted_run_resumes_block_by_block_and_another_block_shape_never_mixes(tmp_path, batch):
    from zelk_srm_tools.commands.batch import run
    from zelk_srm_tools.commands.batch.discovery import expand

    image = objects()
    tifffile.imwrite(tmp_path / "obj.tif", image)
    out = tmp_path / "out"
    out.mkdir()
    args = type("Args", (), {"out": out, "levels": "auto", "grey": False, "labels": False, "table": False})
    args.blocks, args.halo = 128, 32
    tasks, *_ = run.plan(expand([str(tmp_path / "obj.tif")], out, False)[0], out, [32.0], args)
    passes = [task for task in tasks if task.part["step"] == "pass"]
    for task in passes[:5]:  # the run stopped after five passes
        assert run.run_task(task) == []
    tasks, *_ = run.plan(expand([str(tmp_path / "obj.tif")], out, False)[0], out, [32.0], args)
    assert len([task for task in tasks if task.part["step"] == "pass"]) == len(passes) - 5
    assert batch("obj.tif", "--out", "out", "--blocks", "128")[0] == 0
    np.testing.assert_array_equal(store(tmp_path)["labels/areas/0"][...], blockwise(image, 128)[0])
    assert batch("obj.tif", "--out", "out", "--blocks", "100")[0] == 0
    np.testing.assert_array_equal(store(tmp_path)["labels/areas/0"][...], blockwise(image, 100)[0])


@pytest.mark.parametrize(
    "args, status, said",
    [
        (["--blocks", "0"], 2, "--blocks: must be a block's shape"),
        (["--blocks", "8,64", "--halo", "4"], 2, "--blocks: blocks of 8 x 64 pixels are too small"),
        (
            ["--blocks", "16", "--halo", "4"],
            1,
            "obj.tif: blocks of 16 x 16 cut 1700 x 1700 pixels into 11,449 blocks",
        ),
        (["--blocks", "32", "--halo", "100"], 1, "a halo of 100 pixels is larger than the blocks' 32"),
        (["--blocks", "20,20,30"], 1, "blocks must be 2 whole numbers"),
        (["--blocks", "64", "--halo", "-1"], 2, "--halo must be a whole number"),
    ],
)
def test_bad_blocks_are_one_line(tmp_path, batch, args, status, said):
    tifffile.imwrite(tmp_path / "obj.tif", np.zeros((1700, 1700), np.uint8))
    done, _, err = batch("obj.tif", "--out", "out", *args)
    assert done == status and said in err
    assert (
        len([line for line in err.splitlines() if "error" in line or "failed" in line or said in line]) >= 1
    )


def test_a_tiff_cut_short_is_its_files_row_and_the_others_finish(tmp_path, batch):
    tifffile.imwrite(tmp_path / "cut.tif", objects((600, 400)), rowsperstrip=16)
    data = (tmp_path / "cut.tif").read_bytes()
    (tmp_path / "cut.tif").write_bytes(data[: len(data) // 2])  # a copy that stopped part way
    tifffile.imwrite(tmp_path / "obj.tif", objects())
    done, out, err = batch("cut.tif", "obj.tif", "--out", "out", "--blocks", "128")
    assert done == 1 and "Traceback" not in err
    assert "cut.tif: is a damaged or incomplete TIFF (its data is cut short)" in err
    assert "1 segmented, 0 up to date, 1 failed" in out and "obj_srm.ome.zarr" in str(
        list((tmp_path / "out").iterdir())
    )


def test_blocks_of_a_zarr_volume(tmp_path, batch):
    pytest.importorskip("ome_zarr")
    from ome_zarr.format import format_from_version
    from ome_zarr.writer import write_multiscales_metadata

    volume = noisy((20, 40, 48), np.uint16)
    fmt = format_from_version("0.5")
    group = zarr.open_group(str(tmp_path / "vol.ome.zarr"), mode="w", zarr_format=3)
    group.create_array("0", shape=volume.shape, chunks=(10, 20, 24), dtype=volume.dtype)[...] = volume
    axes = [{"name": a, "type": "space", "unit": "micrometer"} for a in "zyx"]
    write_multiscales_metadata(
        group,
        [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [2, 0.5, 0.5]}]}],
        fmt=fmt,
        axes=axes,
    )
    status, _, err = batch("vol.ome.zarr", "--out", "out", "--blocks", "16", "--halo", "4")
    assert status == 0, err
    np.testing.assert_array_equal(store(tmp_path, "vol")["labels/areas/0"][...], blockwise(volume, 16, 4)[0])


def test_blocks_on_a_local_cluster(tmp_path):
    """The same steps on Dask's workers, as a scheduler's run them."""
    from helpers import run_command

    image = objects()
    tifffile.imwrite(tmp_path / "obj.tif", image)
    done = run_command(
        "zelk-srm-batch", "obj.tif", "--out", "out", "--blocks", "128", "--workers", "2", cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(store(tmp_path)["labels/areas/0"][...], blockwise(image, 128)[0])


def rows_of(out):
    with open(out / "summary.csv", newline="") as f:
        return {row["file"]: row for row in csv.DictReader(f)}


def files_of(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def change_by_hand(path, part, erase=False):
    """The largest value of a part of the store (its means or labels) raised by one
    by hand, or (`erase`) its first block set to 0, which Zarr then leaves out as
    a chunk of its fill value; the part as it is now."""
    array = zarr.open_group(str(path), mode="r+")[part]
    if erase:
        array[:128, :128] = 0
        return array[...]
    values = array[...]
    values[values == values.max()] += 1
    array[...] = values
    return values


@pytest.fixture
def made(tmp_path, batch):
    image = objects()
    tifffile.imwrite(tmp_path / "obj.tif", image)
    assert batch("obj.tif", "--out", "out", "--blocks", "128")[0] == 0
    return image, tmp_path / "out" / "obj_srm.ome.zarr"


@pytest.mark.parametrize(
    "part, what, erase",
    [
        ("labels/areas/0", "its labels", False),
        ("labels/areas/0", "its labels", True),
        ("0", "its means", False),
    ],
    ids=["labels", "labels-of-a-block-erased", "means"],
)
def test_a_block_wise_frame_changed_by_hand_is_kept_and_never_made_anew(
    tmp_path, batch, made, part, what, erase
):
    _, path = made
    values = change_by_hand(path, part, erase)
    for labels in ([], ["--labels"]):
        status, said, err = batch("obj.tif", "--out", "out", "--blocks", "128", *labels)
        assert status == 0 and "0 segmented, 0 up to date, 1 kept as changed by hand, 0 failed" in said, err
        assert rows_of(tmp_path / "out")["obj.tif"]["status"] == f"kept: {what} were changed by hand"
        assert "obj_srm.ome.zarr at time point 0:" in err and "(also" not in err
        assert "segmented block by block" not in err and "levels their values use" not in said  # none was
    np.testing.assert_array_equal(zarr.open_group(str(path), mode="r")[part][...], values)
    before = files_of(path)
    for other in (["--q", "64"], ["--levels", "type"], ["--halo", "16"], ["--blocks", "100"]):
        status, _, err = batch("obj.tif", "--out", "out", "--blocks", "128", *other)
        assert status == 2 and err.count("\n") == 1 and "move the store away" in err, (other, err)
    assert files_of(path) == before


@pytest.mark.parametrize("damage", ["missing", "garbled"])
def test_damaged_means_beside_labels_corrected_by_hand_are_made_again_also_after_a_killed_run(
    tmp_path, batch, made, monkeypatch, damage
):
    import errno

    from zelk_srm_tools.io.omezarr import records

    image, path = made
    labels = change_by_hand(path, "labels/areas/0")
    chunk = path / "0" / "c" / "1" / "1"
    chunk.unlink() if damage == "missing" else chunk.write_bytes(b"garbled")

    def killed(*args):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(records, "write_record", killed)  # stopped after its chunks, before its record
    assert batch("obj.tif", "--out", "out", "--blocks", "128")[0] == 1
    monkeypatch.undo()
    status, said, err = batch("obj.tif", "--out", "out", "--blocks", "128")
    assert status == 0 and "1 segmented, 0 up to date, 0 failed" in said, err
    status = rows_of(tmp_path / "out")["obj.tif"]["status"]
    assert status.endswith("; its labels were changed by hand: kept as they are")
    root = zarr.open_group(str(path), mode="r")
    np.testing.assert_array_equal(root["0"][...], blockwise(image, 128)[1])
    np.testing.assert_array_equal(root["labels/areas/0"][...], labels)
    assert "0 segmented, 0 up to date, 1 kept" in batch("obj.tif", "--out", "out", "--blocks", "128")[1]
