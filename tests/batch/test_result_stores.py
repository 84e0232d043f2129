"""An output store is the user's too: a re-run adds or replaces only the arrays and
groups the batch writes, keeps what a user added or changed in it (or refuses in
one line), and leaves a store that other readers take as it is: NGFF that
validates, records zarr recognises, axes xarray can name."""

import json
import shutil
import warnings

import numpy as np
import pytest
from helpers import batch_here, noisy

zarr = pytest.importorskip("zarr")
pytest.importorskip("ome_zarr")
from ome_zarr.format import format_from_version  # noqa: E402
from ome_zarr.writer import write_multiscales_metadata  # noqa: E402

import zelk_srm_tools  # noqa: E402

VERSIONS = ["0.4", "0.5"]
AXES = {
    "t": {"name": "t", "type": "time", "unit": "second"},
    "y": {"name": "y", "type": "space", "unit": "micrometer"},
    "x": {"name": "x", "type": "space", "unit": "micrometer"},
}


def movie(
    folder, version="0.5", shape=(3, 30, 40), axes=AXES, translation=(0.0, 5.0, 10.0), name="mov.ome.zarr"
):
    """A TYX OME-Zarr image whose time points span different ranges."""
    fmt = format_from_version(version)
    data = np.stack([noisy(shape[1:], np.uint16, seed=t, top=400 * (t + 1)) for t in range(shape[0])])
    group = zarr.open_group(str(folder / name), mode="w", zarr_format=fmt.zarr_format)
    array = group.create_array(
        "0",
        shape=data.shape,
        chunks=(1, *data.shape[1:]),
        dtype=data.dtype,
        chunk_key_encoding=fmt.chunk_key_encoding,
    )
    array[...] = data
    transforms = [
        {"type": "scale", "scale": [1.0, 0.5, 0.25]},
        {"type": "translation", "translation": list(translation)},
    ]
    write_multiscales_metadata(
        group, [{"path": "0", "coordinateTransformations": transforms}], fmt=fmt, axes=list(axes.values())
    )
    return folder / name, data


@pytest.fixture
def batch(tmp_path, capfd):
    def run(*args):
        capfd.readouterr()
        status = batch_here(tmp_path, *args)
        return (status, *capfd.readouterr())

    return run


def files_of(folder):
    return {
        str(p.relative_to(folder)): (p.read_bytes(), p.stat().st_mtime_ns)
        for p in sorted(folder.rglob("*"))
        if p.is_file()
    }


def ome(group):
    attrs = group.attrs.asdict()
    return attrs.get("ome", attrs)


def add_users_things(store):
    """What a user adds to a result store: an array, a label image of their own, an attribute."""
    root = zarr.open_group(str(store), mode="r+")
    mask = root.create_array("my_mask", shape=(4, 4), dtype=np.uint8)
    mask[...] = 7
    labels = root.require_group("labels")
    manual = labels.create_group("manual")
    manual.create_array("0", shape=(3, 30, 40), dtype=np.uint16)[...] = 2
    listed = ome(labels).get("labels", [])
    if root.metadata.zarr_format == 3:
        labels.attrs["ome"] = {**ome(labels), "labels": [*listed, "manual"], "version": "0.5"}
        root.attrs["ome"] = {**ome(root), "omero": {"name": "mine"}}
    else:
        labels.attrs["labels"] = [*listed, "manual"]
        root.attrs["omero"] = {"name": "mine"}
    for array in ("0", "labels/areas/0"):  # on the batch's own arrays too
        if array in root:
            root[array].attrs["my note"] = f"on {array}"


def users_things_are_there(store):
    root = zarr.open_group(str(store), mode="r")
    assert (root["my_mask"][...] == 7).all()
    assert (root["labels/manual/0"][...] == 2).all()
    assert "manual" in ome(root["labels"])["labels"]
    assert ome(root)["omero"] == {"name": "mine"}
    assert root["0"].attrs["my note"] == "on 0"
    if "labels/areas/0" in root and "my note" in root["labels/areas/0"].attrs:
        assert root["labels/areas/0"].attrs["my note"] == "on labels/areas/0"


@pytest.mark.parametrize("version", VERSIONS)
@pytest.mark.parametrize(
    "change, first, again",
    [
        ("labels added", [], ["--labels"]),
        ("labels dropped", ["--labels"], []),
        ("another shape", [], []),
        ("another shape", ["--labels"], ["--labels"]),
        ("another q", [], ["--q", "8"]),
    ],
)
def test_a_rerun_keeps_what_a_user_added_to_the_result_store(tmp_path, batch, version, change, first, again):
    path, _ = movie(tmp_path, version)
    assert batch(path.name, "--out", "out", *first)[0] == 0
    store = tmp_path / "out" / "mov_srm.ome.zarr"
    add_users_things(store)
    means_chunks = {
        k: v for k, v in files_of(store / "0").items() if k != "zarr.json" and not k.startswith(".z")
    }
    if change == "another shape":
        shutil.rmtree(path)
        path, _ = movie(tmp_path, version, shape=(3, 20, 40))
    status, said, err = batch(path.name, "--out", "out", *again)
    assert status == 0, err
    users_things_are_there(store)
    root = zarr.open_group(str(store), mode="r")
    if change == "labels added":  # the means were current: only the labels are made, from them
        assert {k: v for k, v in files_of(store / "0").items() if k in means_chunks} == means_chunks
        assert root["labels/areas/0"][...].min() >= 1
    if change == "another shape":
        assert root["0"].shape == (3, 20, 40)
        if first:
            assert root["labels/areas/0"].attrs["my note"] == "on labels/areas/0"


def store_with_labels(tmp_path, batch, version="0.5"):
    path, data = movie(tmp_path, version)
    assert batch(path.name, "--out", "out", "--labels")[0] == 0
    return path, data, tmp_path / "out" / "mov_srm.ome.zarr"


def rows_of(out):
    import csv

    with open(out / "summary.csv", newline="") as f:
        return {row["file"]: row for row in csv.DictReader(f)}


def change_by_hand(store, part, t=1):
    """A label (or a mean) of time point `t` changed by hand; the frame as it is now."""
    array = zarr.open_group(str(store), mode="r+")[part]
    frame = array[t]
    frame[frame == frame.max()] = frame.max() + 1
    array[t] = frame
    return frame


@pytest.mark.parametrize("part, what", [("labels/areas/0", "its labels"), ("0", "its means")])
@pytest.mark.parametrize("labels", [["--labels"], []], ids=["with --labels", "without"])
def test_a_frame_corrected_by_hand_is_kept_with_a_line_and_never_made_anew(
    tmp_path, batch, part, what, labels
):
    path, _, store = store_with_labels(tmp_path, batch)
    frame = change_by_hand(store, part)
    status, said, err = batch(path.name, "--out", "out", *labels)
    assert status == 0 and "0 segmented, 2 up to date, 1 kept as changed by hand, 0 failed" in said
    assert rows_of(tmp_path / "out")["mov.ome.zarr[t=1]"]["status"] == f"kept: {what} were changed by hand"
    assert "mov_srm.ome.zarr at time point 1:" in err and "were changed since zelk-srm wrote them" in err
    np.testing.assert_array_equal(zarr.open_group(str(store), mode="r")[part][1], frame)
    # Another Q would make the frame anew (the corrected labels belong to the means of
    # this Q, also in a run without --labels): refused, and nothing is touched.
    before = files_of(store)
    status, _, err = batch(path.name, "--out", "out", *labels, "--q", "64")
    assert status == 2 and err.count("\n") == 1 and "move the store away" in err
    assert files_of(store) == before


def test_labels_a_stopped_run_wrote_are_never_carried_as_a_users(tmp_path, batch, monkeypatch):
    """Its chunks written, its record not (killed in between): a later run without
    --labels makes the means again and leaves the labels, which are not taken for
    labels corrected by hand when --labels comes."""
    import errno

    from zelk_srm_tools.io.omezarr import writing

    path, data, store = store_with_labels(tmp_path, batch)

    def killed(*args):
        raise OSError(errno.EIO, "Input/output error")

    monkeypatch.setattr(writing, "write_record", killed)
    assert batch(path.name, "--out", "out", "--labels", "--q", "64")[0] == 1
    monkeypatch.undo()
    assert batch(path.name, "--out", "out")[0] == 0
    status, said, err = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "3 segmented, 0 up to date, 0 failed" in said and "changed" not in err, err
    labels = zarr.open_group(str(store), mode="r")["labels/areas/0"][...]
    np.testing.assert_array_equal(labels, zelk_srm_tools.label(data, frame_ndim=2))


def test_damaged_means_beside_labels_corrected_by_hand_are_made_again_and_the_labels_kept(tmp_path, batch):
    path, data, store = store_with_labels(tmp_path, batch)
    labels = change_by_hand(store, "labels/areas/0")
    (store / "0" / "c" / "1" / "0" / "0").unlink()
    status, said, err = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "1 segmented, 2 up to date" in said, err
    row = rows_of(tmp_path / "out")["mov.ome.zarr[t=1]"]
    assert row["status"] == "ok; its labels were changed by hand: kept as they are"
    root = zarr.open_group(str(store), mode="r")
    np.testing.assert_array_equal(root["0"][1], zelk_srm_tools.segment(data, frame_ndim=2)[1])
    np.testing.assert_array_equal(root["labels/areas/0"][1], labels)
    assert "0 segmented, 2 up to date, 1 kept" in batch(path.name, "--out", "out", "--labels")[1]


@pytest.mark.parametrize(
    "asked, made",
    [(["--labels"], "labels"), (["--table"], "table"), (["--labels", "--table"], "labels or table")],
)
def test_no_labels_or_table_are_made_from_means_changed_by_hand(tmp_path, batch, asked, made):
    path, _ = movie(tmp_path)
    assert batch(path.name, "--out", "out")[0] == 0
    store = tmp_path / "out" / "mov_srm.ome.zarr"
    change_by_hand(store, "0")
    status, said, err = batch(path.name, "--out", "out", *asked)
    assert status == 0 and "2 segmented, 0 up to date, 1 kept as changed by hand" in said, err
    row = rows_of(tmp_path / "out")["mov.ome.zarr[t=1]"]
    status_said = f"kept: its means were changed by hand; no {made} made from them"
    assert row["status"] == status_said
    assert (
        f"at time point 1: its means were changed since zelk-srm wrote them (by hand?); kept as they are; no {made} made from them"
        in err
    )
    assert not (tmp_path / "out" / "mov_t0001_regions.csv").exists()
    if "--table" in asked:
        assert "mov.ome.zarr,1," not in (tmp_path / "out" / "regions.csv").read_text()
    if "--labels" in asked:  # no chunk of labels written for it: not even zeros
        root = zarr.open_group(str(store), mode="r")
        assert root["labels/areas/0"].nchunks_initialized == 2
        assert "labels" not in root["zelk-srm/t0001"].attrs


def test_the_store_says_the_q_of_its_latest_run(tmp_path, batch):
    path, _, store = store_with_labels(tmp_path, batch)
    assert batch(path.name, "--out", "out", "--labels", "--q", "64")[0] == 0
    mark = zarr.open_group(str(store), mode="r").attrs["zelk-srm"]
    assert mark["Q"] == "64"
    record = zarr.open_group(str(store), mode="r")["zelk-srm/t0002"].attrs.asdict()
    assert record["Q"] == "64" and record["time point"] == 2


@pytest.mark.parametrize("version", VERSIONS)
def test_other_readers_take_the_store_as_it_is(tmp_path, batch, version):
    """NGFF that ome-zarr-models validates, records that zarr lists as groups without a
    word, and the axes' names where xarray looks for them."""
    models = pytest.importorskip(f"ome_zarr_models.v{version.replace('.', '')}")
    _, _, store = store_with_labels(tmp_path, batch, version)
    root = zarr.open_group(str(store), mode="r")
    models.image.Image.from_zarr(root)
    models.labels.Labels.from_zarr(root["labels"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert "zelk-srm" in [name for name, _ in root.groups()]
        list(root["zelk-srm"].groups())
    assert not (store / ".zelk-srm").exists()
    if version == "0.4":
        assert root["0"].attrs["_ARRAY_DIMENSIONS"] == ["t", "y", "x"]
    else:
        assert list(root["0"].metadata.dimension_names) == ["t", "y", "x"]


@pytest.mark.parametrize("damage", ["the records' group removed", "a record cut short"])
def test_damaged_records_are_made_anew_with_the_tables_beside_them(tmp_path, batch, damage):
    path, _ = movie(tmp_path)
    assert batch(path.name, "--out", "out", "--table")[0] == 0
    store = tmp_path / "out" / "mov_srm.ome.zarr"
    if damage == "the records' group removed":
        shutil.rmtree(store / "zelk-srm")
    else:
        (store / "zelk-srm" / "t0001" / "zarr.json").write_text('{"zarr_format": 3, "node_ty')
    status, said, err = batch(path.name, "--out", "out", "--table")
    assert status == 0, err
    assert ("3 segmented" if "group" in damage else "1 segmented, 2 up to date") in said


def test_the_series_is_segmented_as_the_functions_segment_it(tmp_path, batch):
    """One setting for every time point, from the extremes of the whole series."""
    path, data = movie(tmp_path)
    assert batch(path.name, "--out", "out", "--labels")[0] == 0
    root = zarr.open_group(str(tmp_path / "out" / "mov_srm.ome.zarr"), mode="r")
    np.testing.assert_array_equal(root["0"][...], zelk_srm_tools.segment(data, frame_ndim=2))
    np.testing.assert_array_equal(root["labels/areas/0"][...], zelk_srm_tools.label(data, frame_ndim=2))


def test_table_centroids_lie_where_the_store_places_its_pixels(tmp_path, batch):
    path, data = movie(tmp_path)
    assert batch(path.name, "--out", "out", "--table")[0] == 0
    import csv

    with open(tmp_path / "out" / "mov_t0001_regions.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    labels = zelk_srm_tools.label(data, frame_ndim=2)[1]
    table = zelk_srm_tools.measure(data[1], labels, spacing=(0.5, 0.25))
    x = np.array([float(r["centroid-1_um"]) for r in rows])
    np.testing.assert_allclose(x, table["centroid-1"] + 10.0, rtol=1e-12)  # the translation in x


def test_the_fields_of_a_plate_are_its_inputs(tmp_path, batch):
    """A plate is walked: each field's image is an input, its results mirrored below --out."""
    fmt = format_from_version("0.4")
    plate = zarr.open_group(str(tmp_path / "plate.ome.zarr"), mode="w", zarr_format=2)
    plate.attrs["plate"] = {"wells": [{"path": "A/1"}, {"path": "A/2"}], "version": "0.4"}
    for well in ("A/1", "A/2"):
        group = plate.require_group(well)
        group.attrs["well"] = {"images": [{"path": "0"}], "version": "0.4"}
        field = group.require_group("0")
        field.create_array("0", shape=(20, 24), dtype=np.uint8, chunk_key_encoding=fmt.chunk_key_encoding)[
            ...
        ] = noisy((20, 24), np.uint8)
        write_multiscales_metadata(
            field,
            [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1]}]}],
            fmt=fmt,
            axes=[{"name": "y", "type": "space"}, {"name": "x", "type": "space"}],
        )
    status, said, err = batch("plate.ome.zarr", "--out", "out")
    assert status == 0, err
    for well in ("A/1", "A/2"):
        assert (tmp_path / "out" / "plate" / well / "0_srm.ome.zarr" / "0").is_dir()


@pytest.mark.parametrize(
    "make, said",
    [
        (
            lambda root: root.attrs.update({"multiscales": [{"version": "0.4", "datasets": [], "axes": []}]}),
            "its multiscales list no datasets",
        ),
    ],
)
def test_stores_that_are_no_image_say_why(tmp_path, batch, make, said):
    root = zarr.open_group(str(tmp_path / "bad.zarr"), mode="w", zarr_format=2)
    make(root)
    status, _, err = batch("bad.zarr", "--out", "out")
    assert status == 1 and said in err


def test_axes_of_ngff_04_without_a_type_are_known_by_their_names(tmp_path, batch):
    path, data = movie(tmp_path, "0.4")
    root = zarr.open_group(str(path), mode="r+")
    scales = root.attrs["multiscales"]
    scales[0]["axes"] = [{key: v for key, v in axis.items() if key != "type"} for axis in scales[0]["axes"]]
    root.attrs["multiscales"] = scales  # NGFF 0.4 makes "type" optional
    status, _, err = batch(path.name, "--out", "out")
    assert status == 0, err


def test_segmenting_a_store_with_zelk_srm_names_the_batch(tmp_path, capfd):
    from helpers import main_here

    from zelk_srm_tools.commands import single

    path, _ = movie(tmp_path)
    assert main_here(single.main, tmp_path, path.name) == 2
    assert "is an OME-Zarr store, which zelk-srm-batch segments" in capfd.readouterr().err


def test_the_records_of_a_store_written_before_are_kept(tmp_path, batch):
    """A store whose records are the hidden JSON files of the last version stays up to
    date; its records move into the group."""
    path, _, store = store_with_labels(tmp_path, batch)
    legacy = store / ".zelk-srm"
    legacy.mkdir()
    for t in range(3):
        record = zarr.open_group(str(store), mode="r")[f"zelk-srm/t{t:04d}"].attrs.asdict()
        (legacy / f"t{t:04d}.json").write_text(json.dumps(record))
    shutil.rmtree(store / "zelk-srm")
    status, said, _ = batch(path.name, "--out", "out", "--labels")
    assert status == 0 and "0 segmented, 3 up to date" in said
    assert not legacy.exists() and (store / "zelk-srm" / "t0002").is_dir()


def stop_mid_write(monkeypatch):
    """Makes the next frame write stop between its two arrays (a full disk there):
    the first write to the labels after one to the means fails, leaving the means
    of the new run written, the labels of the old one and its record. Returns the
    paths of the arrays written to."""
    import errno

    writes = []
    setitem = zarr.Array.__setitem__

    def write(array, index, values):
        writes.append(array.path)
        if array.path.startswith("labels") and "0" in writes and writes.count(array.path) == 1:
            raise OSError(errno.ENOSPC, "No space left on device")
        setitem(array, index, values)

    monkeypatch.setattr(zarr.Array, "__setitem__", write)
    return writes


@pytest.mark.parametrize(
    "stopped, then, said",
    [
        ([], "64", "1 segmented, 2 up to date"),
        ([], "32", "3 segmented, 0 up to date"),
        (["--blocks", "16", "--halo", "4"], "32", "3 segmented, 0 up to date"),
    ],
    ids=["the same Q again", "the earlier Q", "block by block, then whole"],
)
def test_a_frame_stopped_mid_write_is_made_again_not_taken_for_an_edit(
    tmp_path, batch, monkeypatch, stopped, then, said
):
    path, data, store = store_with_labels(tmp_path, batch)
    writes = stop_mid_write(monkeypatch)
    status, out, err = batch(path.name, "--out", "out", "--labels", "--q", "64", *stopped)
    assert status == 1 and "2 segmented, 0 up to date, 1 failed" in out, err
    assert "0" in writes and "labels/areas/0" in writes
    monkeypatch.undo()
    status, out, err = batch(path.name, "--out", "out", "--labels", "--q", then)
    assert status == 0 and said in out, err
    assert "changed since zelk-srm wrote" not in err
    root = zarr.open_group(str(store), mode="r")
    Q = float(then)
    np.testing.assert_array_equal(root["0"][...], zelk_srm_tools.segment(data, Q, frame_ndim=2))
    np.testing.assert_array_equal(root["labels/areas/0"][...], zelk_srm_tools.label(data, Q, frame_ndim=2))


@pytest.mark.parametrize(
    "first, stale",
    [
        (["--labels"], ["out/mov_srm.ome.zarr/labels/areas"]),
        (
            ["--labels", "--table"],
            ["out/mov_srm.ome.zarr/labels/areas", *(f"out/mov_t000{t}_regions.csv" for t in range(3))],
        ),
        (["--table"], [f"out/mov_t000{t}_regions.csv" for t in range(3)]),
    ],
)
def test_labels_and_tables_of_earlier_means_are_named_not_removed(tmp_path, batch, first, stale):
    path, _ = movie(tmp_path)
    assert batch(path.name, "--out", "out", "--q", "64", *first)[0] == 0
    before = {name: (tmp_path / name).stat().st_mtime_ns for name in stale}
    status, said, err = batch(path.name, "--out", "out", "--q", "32")
    assert status == 0 and "3 segmented" in said, err
    assert (
        f"note: {len(stale)} label image(s) or table(s) beside results made again are of earlier results "
        f"(such as {stale[0]}); --labels and --table make them anew"
    ) in err
    assert {name: (tmp_path / name).stat().st_mtime_ns for name in stale} == before
    status, said, err = batch(path.name, "--out", "out", "--q", "32", *first)
    assert status == 0 and "note" not in err, err


def reshaped(tmp_path, version="0.5", shape=(2, 24, 40)):
    """The input written anew with another shape (here two smaller time points of three)."""
    shutil.rmtree(tmp_path / "mov.ome.zarr")
    return movie(tmp_path, version, shape=shape)


def test_records_of_time_points_the_input_lost_go_and_their_tables_are_named(tmp_path, batch):
    path, _ = movie(tmp_path)
    assert batch(path.name, "--out", "out", "--table")[0] == 0
    store, out = tmp_path / "out" / "mov_srm.ome.zarr", tmp_path / "out"
    tables = {t: (out / f"mov_t{t:04d}_regions.csv").read_bytes() for t in range(3)}
    reshaped(tmp_path)
    status, said, err = batch(path.name, "--out", "out")
    assert status == 0 and "2 segmented" in said, err
    assert sorted(p.name for p in (store / "zelk-srm").iterdir() if p.is_dir()) == ["t0000", "t0001"]
    assert {t: (out / f"mov_t{t:04d}_regions.csv").read_bytes() for t in range(3)} == tables
    assert "2 label image(s) or table(s) beside results made again are of earlier results" in err
    gone = "1 table(s) beside result stores are of time points that their inputs no longer have"
    assert f"{gone} (such as out/mov_t0002_regions.csv); they were left as they were" in err
    # They stay ours: a run with --table makes those of the time points there anew.
    status, said, err = batch(path.name, "--out", "out", "--table")
    assert status == 0 and "2 segmented" in said, err
    assert gone in err and "of earlier results" not in err
    assert (out / "mov_t0002_regions.csv").read_bytes() == tables[2]
    assert (out / "mov_t0001_regions.csv").read_bytes() != tables[1]


def test_ctrl_c_while_the_cluster_starts_writes_nothing_even_where_a_store_is_to_be_made_anew(
    tmp_path, capfd
):
    from helpers import main_here

    from zelk_srm_tools.commands.batch import main

    path, _ = movie(tmp_path)
    assert batch_here(tmp_path, path.name, "--out", "out", "--labels") == 0
    store = tmp_path / "out" / "mov_srm.ome.zarr"
    before = files_of(store)
    reshaped(tmp_path)

    def interrupted_as_it_starts(args):
        raise KeyboardInterrupt

    capfd.readouterr()
    status = main_here(main.main, tmp_path, path.name, "--out", "out", executor=interrupted_as_it_starts)
    assert (status, capfd.readouterr().err) == (130, "zelk-srm-batch: interrupted; nothing was written\n")
    assert files_of(store) == before
