"""zelk-srm-batch on OME-Zarr images (NGFF 0.4 and 0.5): one result per time
point, equal to segment() of that frame, in an output store with the input's
axes and transformations and labels of as many levels as the means; resumed frame by
frame; the input never written; what is not one grey image refused in one line."""

import csv
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from helpers import batch_here, command, noisy

zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr")
from ome_zarr.format import format_from_version  # noqa: E402
from ome_zarr.io import parse_url  # noqa: E402
from ome_zarr.reader import Reader  # noqa: E402
from ome_zarr.writer import write_multiscales_metadata  # noqa: E402

import zelk_srm_tools  # noqa: E402
from zelk_srm_tools.compute.areas import label_areas  # noqa: E402

VERSIONS = ["0.4", "0.5"]
SPACE = {"type": "space", "unit": "micrometer"}
AXES = {
    "t": {"name": "t", "type": "time", "unit": "second"},
    "c": {"name": "c", "type": "channel"},
    "z": {"name": "z", **SPACE},
    "y": {"name": "y", **SPACE},
    "x": {"name": "x", **SPACE},
}
# name: (axes, shape, dtype, scale, translation)
IMAGES = {
    "yx": ("yx", (30, 40), np.uint8, [0.5, 0.25], None),
    "tyx": ("tyx", (3, 30, 40), np.uint16, [60.0, 0.5, 0.5], [0.0, 5.0, -2.0]),
    "tzyx": ("tzyx", (2, 4, 20, 24), np.uint16, [1.0, 2.0, 0.3, 0.3], [0.0, 1.0, 10.0, 20.0]),
    "tcyx": ("tcyx", (2, 1, 24, 20), np.uint8, [1.0, 1.0, 0.5, 0.5], None),
    "bool-yx": ("yx", (20, 24), np.bool_, [1.0, 1.0], None),
}


def write_store(path, data, axes, scale, translation=None, version="0.4", chunks=None, level="0"):
    """An OME-Zarr image of one level, written by ome-zarr."""
    fmt = format_from_version(version)
    group = zarr.open_group(str(path), mode="w", zarr_format=fmt.zarr_format)
    array = group.create_array(
        level,
        shape=data.shape,
        chunks=chunks or data.shape,
        dtype=data.dtype,
        chunk_key_encoding=fmt.chunk_key_encoding,
    )
    array[...] = data
    transforms = [{"type": "scale", "scale": scale}]
    if translation is not None:
        transforms.append({"type": "translation", "translation": translation})
    datasets = [{"path": level, "coordinateTransformations": transforms}]
    write_multiscales_metadata(group, datasets, fmt=fmt, axes=[AXES[a] for a in axes])
    return path


def example(folder, name, version):
    axes, shape, dtype, scale, translation = IMAGES[name]
    data = (
        noisy(shape, np.uint8, seed=len(shape)) > 100
        if dtype == np.bool_
        else noisy(shape, dtype, len(shape))
    )
    chunks = tuple(1 if a in "tc" else n for a, n in zip(axes, shape))
    path = write_store(folder / f"{name}.ome.zarr", data, axes, scale, translation, version, chunks)
    return path, data, axes


def tree(folder):
    """Every file below `folder` with its bytes and modification time."""
    return {
        str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
        for p in sorted(folder.rglob("*"))
        if p.is_file()
    }


def rows_of(out):
    with open(out / "summary.csv", newline="") as f:
        return {row["file"]: row for row in csv.DictReader(f)}


@pytest.fixture
def batch(tmp_path, capfd):
    """The batch in this process (tasks inline); (status, stdout, stderr)."""

    def run(*args):
        capfd.readouterr()
        status = batch_here(tmp_path, *args)
        return (status, *capfd.readouterr())

    return run


def frames(data, axes):
    """(time point or None, frame) of an image: channel axes of 1 left out."""
    squeezed = data.reshape([n for a, n in zip(axes, data.shape) if a != "c"])
    if "t" not in axes:
        return [(None, squeezed)]
    return list(enumerate(squeezed))


def ome(group):
    attrs = group.attrs.asdict()
    return attrs.get("ome", attrs)


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize("name", IMAGES)
def test_each_time_point_is_segmented_into_a_store_like_the_input(tmp_path, batch, name, version):
    path, data, axes = example(tmp_path, name, version)
    before = tree(path)
    status, _, err = batch(path.name, "--out", "out", "--q", "20", "--labels")
    assert status == 0, err
    assert tree(path) == before  # not a byte nor a time changed
    out = tmp_path / "out" / f"{name}_srm.ome.zarr"
    root = zarr.open_group(str(out), mode="r")
    assert root.metadata.zarr_format == format_from_version(version).zarr_format
    means, labels = root["0"], root["labels/areas/0"]
    assert means.shape == labels.shape == data.shape and labels.dtype == np.uint32
    assert all(c == 1 for a, c in zip(axes, means.chunks) if a in "tc")  # one time point per chunk
    rows = rows_of(tmp_path / "out")
    for t, frame in frames(data, axes):
        index = tuple(slice(None) if a in "zyx" else t if a == "t" else 0 for a in axes)
        expected = zelk_srm_tools.segment(frame, 20)
        np.testing.assert_array_equal(means[index], expected)
        np.testing.assert_array_equal(labels[index], label_areas(expected)[0])
        label = path.name if t is None else f"{path.name}[t={t}]"
        assert rows[label]["status"] == "ok" and rows[label]["result"] == out.name
    assert len(rows) == len(frames(data, axes))
    # The library's own reader sees the input's axes, units and transformations.
    source = ome(zarr.open_group(str(path), mode="r"))["multiscales"][0]
    image, _, label_image = [node.metadata for node in Reader(parse_url(str(out)))()]
    assert image["axes"] == label_image["axes"] == source["axes"]
    assert image["coordinateTransformations"][0] == source["datasets"][0]["coordinateTransformations"]


@pytest.mark.parametrize("version", VERSIONS)
def test_the_labels_hold_the_levels_of_the_means_and_keep_the_translation(tmp_path, batch, version):
    """A large image's labels too: NGFF 0.5 validators refuse a label image of more
    levels than its image."""
    models = pytest.importorskip(f"ome_zarr_models.v{version.replace('.', '')}")
    data = noisy((600, 520), np.uint8, 3) // 16 * 16
    path = write_store(tmp_path / "big.zarr", data, "yx", [0.5, 0.25], [3.0, 4.0], version, (256, 256))
    status, _, err = batch(path.name, "--out", "out", "--labels")
    assert status == 0, err
    root = zarr.open_group(str(tmp_path / "out" / "big_srm.ome.zarr"), mode="r")
    models.image.Image.from_zarr(root)
    assert ome(root["labels"])["labels"] == ["areas"]
    group = root["labels/areas"]
    attrs = ome(group)
    assert attrs["image-label"]["source"] == {"image": "../../"}
    datasets = attrs["multiscales"][0]["datasets"]
    assert datasets == ome(root)["multiscales"][0]["datasets"]
    assert datasets[0]["coordinateTransformations"] == [
        {"type": "scale", "scale": [0.5, 0.25]},
        {"type": "translation", "translation": [3.0, 4.0]},
    ]
    top = group["0"][...]
    assert top.shape == (600, 520) and set(np.unique(top)) == set(range(1, top.max() + 1))


@pytest.mark.parametrize(
    "damage",
    ["garbage in a chunk", "a chunk removed", "its record removed", "garbage in a label chunk"],
)
@pytest.mark.parametrize("version", VERSIONS)
def test_a_second_run_skips_every_time_point_and_a_third_remakes_the_damaged_one(
    tmp_path, batch, damage, version
):
    path, data, axes = example(tmp_path, "tyx", version)
    assert batch(path.name, "--out", "out", "--labels")[0] == 0
    out = tmp_path / "out" / "tyx_srm.ome.zarr"
    made = zarr.open_group(str(out), mode="r")["0"][...]
    status, said, _ = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "0 segmented, 3 up to date" in said
    key = {"0.4": "1/0/0", "0.5": "c/1/0/0"}[version]
    if damage == "garbage in a chunk":
        (out / "0" / key).write_bytes(b"not a chunk")
    elif damage == "a chunk removed":
        (out / "0" / key).unlink()
    elif damage == "its record removed":
        shutil.rmtree(out / "zelk-srm" / "t0001")
    else:
        (out / "labels" / "areas" / "0" / key).write_bytes(b"\0" * 64)
    status, said, err = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "1 segmented, 2 up to date" in said, err
    assert rows_of(tmp_path / "out")["tyx.ome.zarr[t=1]"]["status"] == "ok"
    np.testing.assert_array_equal(zarr.open_group(str(out), mode="r")["0"][...], made)


def test_asking_for_labels_later_makes_the_store_anew_with_them(tmp_path, batch):
    path, data, axes = example(tmp_path, "tyx", "0.5")
    assert batch(path.name, "--out", "out")[0] == 0
    out = tmp_path / "out" / "tyx_srm.ome.zarr"
    assert "labels" not in zarr.open_group(str(out), mode="r")
    status, said, _ = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "3 segmented, 0 up to date" in said
    assert zarr.open_group(str(out), mode="r")["labels/areas/0"][...].max() > 0


def test_a_store_in_the_place_of_the_output_that_is_not_ours_is_refused(tmp_path, batch):
    path, *_ = example(tmp_path, "yx", "0.4")
    theirs, _, _ = example(tmp_path / "out", "yx", "0.4")
    theirs = theirs.rename(tmp_path / "out" / "yx_srm.ome.zarr")
    before = tree(theirs)
    status, _, err = batch(path.name, "--out", "out")
    assert status == 2
    assert err.strip().endswith(
        "yx_srm.ome.zarr: exists and was not written by zelk-srm; move it away or choose another --out"
    )
    assert tree(theirs) == before


def plain_zarr(folder):
    group = zarr.open_group(str(folder / "plain.zarr"), mode="w", zarr_format=2)
    group.create_array("0", shape=(4, 4), dtype=np.uint8)[...] = 1
    return "plain.zarr"


def channels(folder):
    return write_store(folder / "cells.ome.zarr", noisy((2, 8, 8), np.uint8), "cyx", [1, 1, 1]).name


def missing_level(folder):
    path = write_store(folder / "gone.ome.zarr", noisy((8, 8), np.uint8), "yx", [1, 1])
    group = zarr.open_group(str(path), mode="a")
    attrs = group.attrs.asdict()
    attrs["multiscales"][0]["datasets"][0]["path"] = "1"
    group.attrs.update(attrs)
    return path.name


def plate(folder):
    group = zarr.open_group(str(folder / "plate.ome.zarr"), mode="w", zarr_format=2)
    group.attrs["plate"] = {
        "rows": [{"name": "A"}],
        "columns": [{"name": "1"}],
        "wells": [],
        "version": "0.4",
    }
    return "plate.ome.zarr"


def plate_of_fields(folder, wells=("A/1", "A/2")):
    """An NGFF 0.4 plate whose wells hold one field's image each."""
    group = zarr.open_group(str(folder / "plate.ome.zarr"), mode="w", zarr_format=2)
    group.attrs["plate"] = {"wells": [{"path": well} for well in wells], "version": "0.4"}
    for well in wells:
        group.require_group(well).attrs["well"] = {"images": [{"path": "0"}], "version": "0.4"}
        write_store(folder / "plate.ome.zarr" / well / "0", noisy((20, 24), np.uint8), "yx", [1, 1])
    return "plate.ome.zarr"


def well(folder):
    return plate_of_fields(folder) + "/A/1"


def array_of_an_image(folder):
    return example(folder, "yx", "0.5")[0].name + "/0"


def series(folder):
    group = zarr.open_group(str(folder / "series.ome.zarr"), mode="w", zarr_format=3)
    group.attrs["ome"] = {"version": "0.5", "bioformats2raw.layout": 3}
    return "series.ome.zarr"


def floats(folder):
    return write_store(folder / "f.ome.zarr", np.ones((8, 8), np.float32), "yx", [1, 1], version="0.5").name


def signed(folder):
    return write_store(folder / "s.ome.zarr", np.ones((8, 8), np.int16), "yx", [1, 1]).name


@pytest.mark.parametrize(
    "make, said",
    [
        (plain_zarr, "plain.zarr: is a Zarr without OME-NGFF image metadata (no multiscales); "),
        (channels, "cells.ome.zarr: holds 2 channels; SRM segments grey images: save each channel "),
        (missing_level, "gone.ome.zarr: its multiscales name the level '1', which the store does not hold"),
        (plate, "plate.ome.zarr: is an OME-Zarr plate whose wells list no field's image that can be read"),
        (
            well,
            "plate.ome.zarr/A/1: is a well of an OME-Zarr plate; name the plate (whose fields are all taken) "
            "or one field's image in it (such as plate.ome.zarr/A/1/0) as an INPUT",
        ),
        (
            array_of_an_image,
            "yx.ome.zarr/0: is the array 0 of an OME-Zarr image, not an image; name the image, yx.ome.zarr, "
            "as an INPUT",
        ),
        (series, "series.ome.zarr: is a bioformats2raw store of several series"),
        (floats, "f.ome.zarr: holds float32 pixels; SRM takes unsigned integers"),
        (signed, "s.ome.zarr: holds signed int16 pixels; SRM takes unsigned integers"),
        (
            lambda folder: "s3://bucket/cells.ome.zarr",
            "s3://bucket/cells.ome.zarr: remote stores are not taken",
        ),
    ],
)
def test_what_is_not_one_grey_image_fails_in_one_line_and_writes_nothing(tmp_path, batch, make, said):
    name = make(tmp_path)
    inputs = tree(tmp_path)
    status, _, err = batch(name, "--out", "out")
    assert said in err and len(err.strip().splitlines()) == 1
    assert {k: v for k, v in tree(tmp_path).items() if not k.startswith("out")} == inputs
    if "://" in name:
        assert status == 2
    else:
        assert status == 1
        assert rows_of(tmp_path / "out")[name]["status"] == "failed: " + err.strip()
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["summary.csv"]


def test_a_folder_walk_takes_stores_whole_and_leaves_out_its_own(tmp_path, batch):
    folder = tmp_path / "in"
    (folder / "deeper").mkdir(parents=True)
    example(folder, "yx", "0.4")
    example(folder / "deeper", "tyx", "0.5")
    status, said, err = batch("in", "--out", "in")  # results among the inputs
    assert status == 0 and "1 segmented" in said, err
    status, said, err = batch("in", "--out", "out", "--recursive")
    assert status == 0 and "4 segmented" in said, err
    assert "1 file(s) written by zelk-srm or named like its results were not taken" in err
    assert sorted(rows_of(tmp_path / "out")) == [
        "in/deeper/tyx.ome.zarr[t=0]",
        "in/deeper/tyx.ome.zarr[t=1]",
        "in/deeper/tyx.ome.zarr[t=2]",
        "in/yx.ome.zarr",
    ]
    assert (tmp_path / "out" / "deeper" / "tyx_srm.ome.zarr" / "zelk-srm" / "t0002").is_dir()


def test_a_dask_cluster_writes_the_time_points_side_by_side(tmp_path):
    path, data, axes = example(tmp_path, "tzyx", "0.5")
    done = subprocess.run(
        [command("zelk-srm-batch"), path.name, "--out", "out", "--workers", "2", "--labels"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    means = zarr.open_group(str(tmp_path / "out" / "tzyx_srm.ome.zarr"), mode="r")["0"]
    for t, frame in frames(data, axes):
        np.testing.assert_array_equal(means[t], zelk_srm_tools.segment(frame, 32))


def test_the_commands_import_no_zarr_until_a_store_is_met():
    code = (
        "import sys; from zelk_srm_tools.commands import entry, single; from zelk_srm_tools.commands.batch import main, run; "
        "print(sorted(m for m in ('zarr', 'ome_zarr') if m in sys.modules))"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "[]"


def test_napari_opens_the_output_with_its_labels(tmp_path, batch):
    if os.environ.get("ZELK_VIEWER_TESTS") != "required":
        pytest.importorskip("napari")
        pytest.importorskip("napari_ome_zarr")
        if not os.environ.get("DISPLAY"):
            pytest.skip("napari needs a display (run under xvfb-run)")
    import napari

    path, data, axes = example(tmp_path, "tyx", "0.4")
    assert batch(path.name, "--out", "out", "--labels")[0] == 0
    viewer = napari.Viewer(show=False)
    try:
        (source,) = viewer.open(str(path), plugin="napari-ome-zarr")
        layers = viewer.open(str(tmp_path / "out" / "tyx_srm.ome.zarr"), plugin="napari-ome-zarr")
        kinds = {type(layer).__name__: layer for layer in layers}
        assert set(kinds) == {"Image", "Labels"}
        for layer in layers:  # placed where the input is
            assert list(layer.scale) == list(source.scale) == [60.0, 0.5, 0.5]
            np.testing.assert_array_equal(layer.affine.affine_matrix, source.affine.affine_matrix)
        means = np.asarray(kinds["Image"].data[0] if kinds["Image"].multiscale else kinds["Image"].data)
        np.testing.assert_array_equal(means[1], zelk_srm_tools.segment(data[1], 32))
    finally:
        viewer.close()


@pytest.mark.parametrize("version", VERSIONS)
def test_a_damaged_chunk_of_the_input_fails_its_time_point_alone(tmp_path, batch, version):
    path, data, axes = example(tmp_path, "tyx", version)
    key = {"0.4": "1/0/0", "0.5": "c/1/0/0"}[version]
    (path / "0" / key).write_bytes(b"not a chunk")
    status, said, err = batch(path.name, "--out", "out")
    assert status == 1 and "2 segmented, 0 up to date, 1 failed" in said
    assert err.startswith("tyx.ome.zarr: the chunks of its time point 1 cannot be read (")
    assert rows_of(tmp_path / "out")["tyx.ome.zarr[t=1]"]["status"] == "failed: " + err.strip()
    rows = rows_of(tmp_path / "out")
    assert [rows[f"tyx.ome.zarr[t={t}]"]["status"] for t in (0, 2)] == ["ok", "ok"]


@pytest.mark.parametrize(
    "make, inputs, out",
    [
        (lambda folder: example(folder, "yx", "0.5"), ["yx.ome.zarr"], "yx.ome.zarr/results"),
        (plate_of_fields, ["plate.ome.zarr"], "plate.ome.zarr/results"),
        (plate_of_fields, ["in"], "plate.ome.zarr/A/results"),  # a folder walk meets the plate
        (plate_of_fields, ["plate.ome.zarr/A/1/0"], "plate.ome.zarr/A/1/results"),  # a field of it
    ],
    ids=["an image", "a plate", "a plate in a folder", "a field's image"],
)
def test_an_out_folder_inside_an_input_store_is_refused(tmp_path, batch, make, inputs, out):
    (tmp_path / "in").mkdir()
    make(tmp_path / "in")
    inputs = [name if name == "in" else f"in/{name}" for name in inputs]
    store = tmp_path / "in" / ("yx.ome.zarr" if "yx" in out else "plate.ome.zarr")
    before = {k: v[0] for k, v in tree(store).items()}
    status, _, err = batch(*inputs, "--out", f"in/{out}")
    assert status == 2 and err.count("\n") == 1, err
    assert f"lies in the input store in/{store.name}, which is never written; choose another --out" in err
    assert {k: v[0] for k, v in tree(store).items()} == before
    assert not (tmp_path / "in" / out).exists()


def test_two_fields_that_would_write_one_store_are_told_to_name_their_plate(tmp_path, batch):
    plate_of_fields(tmp_path)
    status, _, err = batch("plate.ome.zarr/A/1/0", "plate.ome.zarr/A/2/0", "--out", "out")
    assert status == 2 and err.strip().endswith(
        "would both write out/0_srm.ome.zarr; name their plate, plate.ome.zarr, as the INPUT (its fields' "
        "results go apart below --out), or batch them apart"
    )
    assert batch("plate.ome.zarr", "--out", "out")[0] == 0


@pytest.mark.parametrize("written", [True, False], ids=["written all the same", "never written"])
def test_a_time_point_whose_task_never_returned_is_done_only_if_its_frame_was_written(
    tmp_path, batch, written
):
    from zelk_srm_tools.commands.batch import run
    from zelk_srm_tools.commands.batch.discovery import expand

    path, *_ = example(tmp_path, "tyx", "0.5")
    assert batch(path.name, "--out", "out", "--labels")[0] == 0
    out = tmp_path / "out"
    shutil.rmtree(out / "tyx_srm.ome.zarr" / "zelk-srm" / "t0002")
    args = type("Args", (), {"out": out, "levels": "auto", "grey": False, "labels": True, "table": False})
    (task,), *_ = run.plan(expand([str(path)], out, False)[0], out, [32.0], args)
    assert task.kind == "store" and task.time_point == 2
    if written:  # by a worker lost before it could say so
        run.run_task(task)
    (row,) = run.unfinished_rows(task, "the scheduler lost it")
    assert row["status"] == ("ok" if written else "failed: " + f"{path}[t=2]: the scheduler lost it")


@pytest.mark.parametrize("version", VERSIONS)
def test_tables_of_a_stores_frames_in_its_units_beside_it_and_in_the_runs_table(tmp_path, batch, version):
    from zelk_srm_tools.compute import regions
    from zelk_srm_tools.io import tables

    path, data, axes = example(tmp_path, "tzyx", version)
    assert batch(path.name, "--out", "out", "--table")[0] == 0
    out = tmp_path / "out"
    with open(out / "regions.csv", newline="") as f:
        run = list(csv.DictReader(f))
    series = zelk_srm_tools.label(data, frame_ndim=3)  # one setting for the series, as the functions use
    for time_point, frame in frames(data, axes):
        labels = series[time_point]
        columns = regions.table(frame, labels, int(labels.max()), (2.0, 0.3, 0.3))
        for axis, offset in enumerate((1.0, 10.0, 20.0)):  # where the store's translation places them
            columns[f"centroid-{axis}"] = columns[f"centroid-{axis}"] + offset
        count = int(labels.max())
        expected = tables.csv_text(tables.with_unit(columns, "um"))
        assert (out / f"tzyx_t{time_point:04d}_regions.csv").read_text() == expected
        assert sum(row["time point"] == str(time_point) for row in run) == count
    assert {row["file"] for row in run} == {path.name}
    status, said, _ = batch(path.name, "--out", "out", "--table")
    assert status == 0 and "0 segmented, 2 up to date" in said
    (out / "tzyx_t0001_regions.csv").unlink()
    assert "1 segmented, 1 up to date" in batch(path.name, "--out", "out", "--table")[1]


def test_a_store_and_a_file_whose_tables_would_share_a_name_are_refused_before_any_work(tmp_path, batch):
    import tifffile

    path, data, axes = example(tmp_path, "yx", "0.4")
    tifffile.imwrite(tmp_path / "yx.tif", noisy((20, 30), np.uint8))
    status, _, said = batch(path.name, "yx.tif", "--out", "out", "--table")
    assert status == 2 and "would both write out/yx_regions.csv" in said
    assert not (tmp_path / "out").exists()
