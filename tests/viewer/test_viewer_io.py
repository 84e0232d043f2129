"""The plugin's tables, reader and writer, on napari's viewer model (no window):
the features of a Labels result against the commands' table, a label image
saved and opened again, files that are not ours left alone and declined, the
commands' outputs and an OME-Zarr output opened with their names and places."""

import re
import time

import numpy as np
import pytest
from helpers import noisy

napari = pytest.importorskip("napari")

from napari.components import ViewerModel  # noqa: E402

from zelk_srm_tools.commands import single  # noqa: E402
from zelk_srm_tools.compute import outcome as outcomes  # noqa: E402
from zelk_srm_tools.compute import regions  # noqa: E402
from zelk_srm_tools.io import (  # noqa: E402
    MARK,
    Refusal,
    tables,
)
from zelk_srm_tools.viewer import control, features, files  # noqa: E402

PLUGIN = "zelk_srm"


@pytest.fixture(scope="module", autouse=True)
def plugins():
    """napari's plugins, as a viewer sets them up (once per process: a viewer
    opened by an earlier test has done it already)."""
    from napari._app_model import get_app_model
    from napari.plugins import _initialize_plugins

    if "zelk_srm.get_reader" not in get_app_model().commands:
        _initialize_plugins()


@pytest.fixture
def viewer():
    return ViewerModel()


def test_the_manifest_is_valid_and_its_commands_import():
    from importlib.resources import files as package_files

    from npe2 import PluginManifest

    manifest = PluginManifest.from_file(package_files("zelk_srm_tools") / "napari.yaml")
    manifest.validate_imports()
    assert [w.layer_types for w in manifest.contributions.writers] == [["labels"]]
    assert not manifest.contributions.readers[0].accepts_directories  # npe2 would offer every folder


def segment(viewer, layer, *, child=False, **options):
    """Segments `layer` as the widget does, with labels; returns the Labels layer."""
    controller = control.Controller(viewer)
    controller.set(labels=True, **options)
    try:
        if child:
            with pytest.MonkeyPatch.context() as patch:
                patch.setattr(control, "LIVE_SECONDS", 0.0)
                controller.segment(layer)
            deadline = time.monotonic() + 60
            while controller.job is not None and time.monotonic() < deadline:
                time.sleep(0.02)
                controller.poll()
        else:
            controller.segment(layer)
    finally:
        controller.close()
    return viewer.layers[f"{layer.name} SRM areas Q=32"]


def expected_table(values, labels, spacing=None, unit=None):
    columns = regions.table(values, labels, int(labels.max()), spacing)
    return tables.with_unit(columns, unit)


def assert_columns(table, expected):
    for key, column in expected.items():
        np.testing.assert_allclose(
            np.asarray(table[key], float), np.asarray(column, float), rtol=1e-12, err_msg=key
        )


@pytest.mark.parametrize("child", [False, True], ids=["inline", "child"])
@pytest.mark.parametrize(
    "make, options",
    [
        (lambda: noisy((40, 60), np.uint16), {}),
        (
            lambda: noisy((40, 60), np.int16) - 3000,
            {"map_values": True},
        ),  # measured on the layer's own values
        (lambda: noisy((5, 12, 16), np.uint8), {"volumes": True}),
    ],
    ids=["uint16", "int16-mapped", "volume"],
)
def test_a_labels_result_carries_the_commands_table_in_physical_units(viewer, child, make, options):
    image = make()
    scale = (2.0, 0.25, 0.5)[-image.ndim :]
    layer = viewer.add_image(image, name="in", scale=scale, units=("mm", "um", "um")[-image.ndim :])
    labels = segment(viewer, layer, child=child, **options)
    table = labels.features
    assert list(table["index"]) == list(table["label"]) == list(range(1, labels.data.max() + 1))
    spacing = tuple(s * (1000 if u == "mm" else 1) for s, u in zip(scale, ("mm", "um", "um")[-image.ndim :]))
    assert_columns(table, expected_table(image, labels.data, spacing, "um"))
    size = "area_um2" if image.ndim == 2 else "volume_um3"
    assert tables.is_table_header(list(table.columns[1:])) and size in table.columns
    assert labels.metadata[MARK]["connected areas"] == len(table)
    for key in ("scale", "translate", "rotate", "units"):  # drawn where its input is
        assert np.array_equal(np.asarray(getattr(labels, key)), np.asarray(getattr(layer, key))), key


def test_the_status_bar_shows_the_row_of_the_label_under_the_cursor(viewer):
    layer = viewer.add_image(noisy((40, 60), np.uint8), name="in", scale=(0.5, 0.5), units="um")
    labels = segment(viewer, layer)
    row = labels.features.iloc[labels.data[30, 40] - 1]
    status = labels.get_status((15.0, 20.0), world=True)["coordinates"]
    assert f"area_um2: {row['area_um2']:.3g}" in status and "intensity_mean: " in status


@pytest.mark.parametrize("child", [False, True], ids=["inline", "child"])
def test_a_stack_has_one_table_with_the_frame_of_each_label(viewer, child):
    series = noisy((3, 20, 30), np.uint8)
    layer = viewer.add_image(series, name="in")  # pixels: no units of length
    labels = segment(viewer, layer, child=child, volumes=False)
    table = labels.features
    assert "area" not in table and "frame-0" in table and len(table) == labels.data.max()
    first = 1
    for frame, values in enumerate(series):
        numbered = labels.data[frame]
        rows = table[table["frame-0"] == frame]
        assert rows["label"].min() == first == numbered.min()  # each frame numbered on from the last
        assert_columns(rows, expected_table(values, numbered - first + 1) | {"label": rows["label"]})
        first = numbered.max() + 1


@pytest.mark.parametrize(
    "scale, units, size",
    [
        ((2.0, 0.5, 0.5), ("um", "um", "um"), ((2.0, 0.5, 0.5), "um")),
        ((0.002, 500.0), ("mm", "nm"), ((2000.0, 500.0), "nm")),  # in the last axis's unit
        ((1.0, 1.0), ("pixel", "pixel"), None),
        ((1.0, 0.5), ("s", "um"), None),
    ],
)
def test_the_pixel_size_comes_from_scale_and_units_of_length(scale, units, size):
    layer = ViewerModel().add_image(np.zeros((2,) * len(scale), np.uint8), scale=scale, units=units)
    got = features.pixel_size(layer.scale, layer.units)
    if size is None:
        assert got is None
    else:
        np.testing.assert_allclose(got[0], size[0])
        assert got[1] == size[1]


def numbered(count):
    return (np.arange(count * 2, dtype=np.int64).reshape(2, -1) % count + 1).reshape(2, 10, -1)


def drawn(count):
    """Labels drawn by hand: 0 for none, and gaps in their numbers."""
    data = np.zeros((2, 10, 30), np.int64)
    data[0, :5], data[1, 5:] = 3, count
    return data


@pytest.mark.parametrize(
    "make, count, dtype",
    [(numbered, 300, np.uint16), (numbered, 70_000, np.uint32), (drawn, 70_000, np.uint32)],
)
def test_labels_saved_and_opened_again_keep_pixels_type_scale_and_table(viewer, tmp_path, make, count, dtype):
    data = make(count)
    layer = viewer.add_labels(data, name="mine", scale=(3.0, 0.5, 0.5), units="um")
    viewer.layers.selection = {layer}
    written = viewer.layers.save(str(tmp_path / "mine_labels.tif"), plugin=PLUGIN)
    assert written == [str(tmp_path / "mine_labels.tif"), str(tmp_path / "mine_regions.csv")]
    opened = viewer.open(tmp_path / "mine_labels.tif", plugin=PLUGIN)[0]
    assert opened.name == "mine_labels" and isinstance(opened, napari.layers.Labels)
    assert opened.data.dtype == dtype
    np.testing.assert_array_equal(opened.data, data)
    np.testing.assert_allclose(opened.scale, (3.0, 0.5, 0.5))
    assert [str(u) for u in opened.units] == ["micrometer"] * 3
    ids, ranks = np.unique(data, return_inverse=True)  # labels 1..N for regions.table
    ranks = ranks.reshape(data.shape) + (ids[0] != 0)
    expected = tables.with_unit(regions.table(None, ranks, len(ids[ids > 0]), (3.0, 0.5, 0.5)), "um")
    expected["label"] = ids[ids > 0]
    assert_columns(opened.features, expected)
    assert "intensity_mean" not in opened.features  # labels drawn by hand: nothing to measure them on


def test_a_widget_result_is_saved_with_its_measured_table_until_it_is_painted(viewer, tmp_path):
    layer = viewer.add_image(noisy((40, 60), np.uint8), name="in", scale=(0.5, 0.5), units="um")
    labels = segment(viewer, layer)
    annotated = labels.features.copy()
    annotated["class"] = ["sky" if label % 2 else "tree" for label in annotated["label"]]
    labels.features = annotated  # the user's own column
    files.write_labels_layer(tmp_path / "in_labels.tif", labels.data, labels.as_layer_data_tuple()[1])
    table = (tmp_path / "in_regions.csv").read_text()
    assert table == tables.csv_text(features.csv_columns(dict(labels.features)))
    assert "intensity_mean" in table and "area_um2" in table and table.splitlines()[1].endswith(",sky")
    mark = files.read_mark(tmp_path / "in_labels.tif")
    assert mark["program"] == "zelk-srm napari" and mark["kind"] == "labels" and mark["source name"] == "in"
    opened = viewer.open(tmp_path / "in_labels.tif", plugin=PLUGIN)[0]
    assert list(opened.features["class"]) == list(annotated["class"])  # opened again with it
    labels.paint((3, 4), 999)
    files.write_labels_layer(tmp_path / "in_labels.tif", labels.data, labels.as_layer_data_tuple()[1])
    table = (tmp_path / "in_regions.csv").read_text()
    assert "intensity_mean" not in table and "\n999," in table  # the painted labels' own table
    assert table.splitlines()[0].endswith(",class") and table.splitlines()[1].endswith(",sky")  # still theirs
    assert table.splitlines()[-1].startswith("999,") and table.splitlines()[-1].endswith(",")  # none for 999


@pytest.mark.parametrize(
    "occupied, message",
    [
        ("mine_labels.tif", "was not written by zelk-srm"),
        ("mine_regions.csv", "is not a table that zelk-srm wrote"),
    ],
)
def test_the_writer_never_replaces_a_users_file(viewer, tmp_path, occupied, message):
    (tmp_path / occupied).write_bytes(b"label,area\n1,2\n")
    layer = viewer.add_labels(np.ones((4, 5), np.uint8), name="mine")
    with pytest.raises(Refusal, match=message):
        files.write_labels_layer(tmp_path / "mine_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    assert (tmp_path / occupied).read_bytes() == b"label,area\n1,2\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [occupied]  # nothing written, nothing left


def imagej_axes(path):
    import tifffile

    with tifffile.TiffFile(path) as tif:
        return tif.series[0].axes, {
            k: v for k, v in (tif.imagej_metadata or {}).items() if k in ("frames", "slices")
        }


def segmented_as_frames(viewer):
    """A series without units segmented frame by frame, as the widget does."""
    layer = viewer.add_image(noisy((5, 24, 32), np.uint8), name="series")
    return segment(viewer, layer, volumes=False)


@pytest.mark.parametrize(
    "make",
    [
        segmented_as_frames,
        lambda v: v.add_labels(
            numbered(60)[:, :, :6].repeat(2, 0)[:3], name="movie", units=("s", "um", "um")
        ),
        lambda v: v.add_labels(
            numbered(60)[:, :, :6].repeat(2, 0)[:3], name="movie", axis_labels=("t", "y", "x")
        ),
    ],
    ids=["segmented as frames", "time unit", "axis named t"],
)
def test_a_series_is_saved_as_frames_and_opened_again_as_one(viewer, tmp_path, make):
    layer = make(viewer)
    viewer.layers.selection = {layer}
    viewer.layers.save(str(tmp_path / "movie_labels.tif"), selected=True, plugin=PLUGIN)
    frames = layer.data.shape[0]
    assert imagej_axes(tmp_path / "movie_labels.tif") == ("TYX", {"frames": frames})  # not slices of depth
    opened = viewer.open(tmp_path / "movie_labels.tif", plugin=PLUGIN)[0]
    np.testing.assert_array_equal(opened.data, layer.data)
    rows = sum(len(np.unique(frame[frame > 0])) for frame in layer.data)  # a row per label of a frame
    assert "frame-0" in opened.features and len(opened.features) == rows
    viewer.layers.selection = {opened}  # saved again as it was opened: frames still
    viewer.layers.save(str(tmp_path / "again_labels.tif"), selected=True, plugin=PLUGIN)
    assert imagej_axes(tmp_path / "again_labels.tif")[0] == "TYX"
    viewer.layers.save(str(tmp_path / "movie_labels.tif"), selected=True, plugin=PLUGIN)  # in its place
    assert imagej_axes(tmp_path / "movie_labels.tif")[0] == "TYX"


def test_the_writer_does_not_put_labels_over_a_result(viewer, tmp_path):
    single.main([str(noisy_png(tmp_path)), "--no-figure"])
    before = (tmp_path / "cells_srm.png").read_bytes()
    layer = viewer.add_labels(np.ones((30, 40), np.uint8), name="mine")
    with pytest.raises(Refusal, match="holds a zelk-srm result, not labels"):
        files.write_labels_layer(tmp_path / "cells_srm.png", layer.data, layer.as_layer_data_tuple()[1])
    assert (tmp_path / "cells_srm.png").read_bytes() == before


def noisy_png(folder):
    from PIL import Image

    path = folder / "cells.png"
    Image.fromarray(noisy((30, 40), np.uint8)).save(path)
    return path


@pytest.mark.parametrize("name", ["photo.tif", "photo_srm.tif", "photo_labels.tif"])
def test_the_reader_declines_a_users_tiff(tmp_path, name):
    import tifffile

    tifffile.imwrite(tmp_path / name, noisy((20, 30), np.uint16))
    assert files.get_reader(str(tmp_path / name)) is None


def test_the_reader_leaves_labels_saved_again_in_a_foreign_type_to_napari(tmp_path):
    """Fiji's 32-bit, the mark kept: napari's own readers open it, as any TIFF."""
    import tifffile

    labels, _ = cam_outputs(tmp_path)
    with tifffile.TiffFile(labels) as tif:
        pixels, info = tif.asarray(), tif.imagej_metadata["Info"]
    tifffile.imwrite(labels, pixels.astype(np.float32), imagej=True, metadata={"Info": info})
    assert files.get_reader(str(labels)) is None


@pytest.mark.parametrize(
    "name, offered",
    [
        ("photo.tif", False),  # napari's own reader alone: no choice of reader to make
        ("photo.png", False),
        ("cells_srm.tif", True),
        ("cells_t0002_srm_q8.png", True),
        ("cells_labels.tif", True),
        ("cells_srm_figure.png", False),
        ("slides/", False),  # no folder: npe2 would offer every one, whatever its name
        ("cells_srm.ome.zarr/", False),
    ],
)
def test_the_reader_is_offered_only_files_named_as_outputs(tmp_path, name, offered):
    from napari.plugins import _npe2

    if name.endswith("/"):
        (tmp_path / name).mkdir()
    else:
        (tmp_path / name).write_bytes(b"")
    assert (PLUGIN in _npe2.get_readers(str(tmp_path / name))) is offered


def test_the_reader_opens_what_zelk_srm_writes(viewer, tmp_path):
    import tifffile

    volume = noisy((4, 30, 40), np.uint16)
    source = tmp_path / "cells.tif"
    metadata = {"axes": "ZYX", "unit": "micron", "spacing": 2.0}
    tifffile.imwrite(source, volume, imagej=True, resolution=(4.0, 4.0), metadata=metadata)
    single.main([str(source), "--labels", "--table", "--no-figure"])
    result = viewer.open(tmp_path / "cells_srm.tif", plugin=PLUGIN)[0]
    labels = viewer.open(tmp_path / "cells_labels.tif", plugin=PLUGIN)[0]
    assert (result.name, type(result).__name__) == ("cells_srm", "Image")
    assert (labels.name, type(labels).__name__) == ("cells_labels", "Labels")
    assert labels.data.dtype == np.uint16 and labels.data.max() == len(labels.features)
    np.testing.assert_allclose(labels.scale, (2.0, 0.25, 0.25))
    outcome = outcomes.segment(volume, labelled=True)
    np.testing.assert_array_equal(result.data, outcome.result)
    np.testing.assert_array_equal(labels.data, outcome.labels)
    written = (tmp_path / "cells_regions.csv").read_text()
    assert tables.csv_text(features.csv_columns(dict(labels.features))) == written
    # corrected in napari and saved in their place: the label image and its table are replaced
    new = int(labels.data.max()) + 1
    labels.paint((0, 3, 4), new)
    files.write_labels_layer(tmp_path / "cells_labels.tif", labels.data, labels.as_layer_data_tuple()[1])
    assert tifffile.imread(tmp_path / "cells_labels.tif").max() == new
    assert f"\n{new}," in (tmp_path / "cells_regions.csv").read_text()
    # saved from napari, they are the user's: the command does not replace them
    saved = (tmp_path / "cells_labels.tif").read_bytes()
    with pytest.raises(SystemExit) as refused:
        single.main([str(source), "--labels", "--no-figure"])
    assert refused.value.code == 2 and (tmp_path / "cells_labels.tif").read_bytes() == saved


@pytest.mark.parametrize("version", ["0.4", "0.5"])
def test_a_script_opens_an_ome_zarr_output_lazily_where_its_transformations_put_it(viewer, tmp_path, version):
    pytest.importorskip("ome_zarr", reason="writing an OME-Zarr store needs the ome-zarr package")
    import zarr
    from ome_zarr.format import FormatV04, FormatV05
    from ome_zarr.writer import write_image, write_labels

    fmt = {"0.4": FormatV04, "0.5": FormatV05}[version]()
    path = tmp_path / "cells_srm.ome.zarr"
    image = noisy((6, 32, 40), np.uint16)
    labels = (image // 4000).astype(np.uint32) + 1
    root = zarr.open_group(str(path), mode="w", zarr_format=fmt.zarr_format)
    where = {
        "axes": "zyx",
        "scale": {"z": 2.0, "y": 0.5, "x": 0.5},
        "axes_units": dict.fromkeys("zyx", "micrometer"),
    }
    write_image(image, root, scale_factors=(2,), fmt=fmt, **where)
    write_labels(labels, root, name="areas", scale_factors=(2,), fmt=fmt, **where)
    for group in (root, root["labels/areas"]):  # the multiscales' own transformation, after each level's
        attributes = group.attrs.asdict()
        ome = attributes.get("ome", attributes)
        ome["multiscales"][0]["coordinateTransformations"] = [
            {"type": "translation", "translation": [10, 20, 30]}
        ]
        group.attrs.update(attributes)
    root.attrs[MARK] = {"program": "zelk-srm", "kind": "result"}
    # napari offers the plugin no folder: a script opens the store as the guide says
    opened = [viewer.add_layer(napari.layers.Layer.create(*layer)) for layer in files.read_store(path)]
    assert [(layer.name, type(layer).__name__) for layer in opened] == [
        ("cells_srm", "Image"),
        ("cells_srm areas", "Labels"),
    ]
    for layer, pixels in zip(opened, (image, labels)):
        assert layer.multiscale and not isinstance(layer.data[0], np.ndarray)  # zarr arrays, read when drawn
        np.testing.assert_array_equal(np.asarray(layer.data[0]), pixels)
        np.testing.assert_allclose(layer.scale, (2.0, 0.5, 0.5))
        np.testing.assert_allclose(layer.translate, (10, 20, 30))
        assert [str(u) for u in layer.units] == ["micrometer"] * 3
    # A user's own entry among the labels that is no label image: the others open, with a line
    root["labels"].create_array("mine", shape=(6, 32, 40), dtype="u2")
    attributes = root["labels"].attrs.asdict()
    ngff = attributes.get("ome", attributes)
    ngff["labels"] = [*ngff["labels"], "mine", "gone"]
    root["labels"].attrs.update(attributes)
    with pytest.warns(UserWarning, match=r"labels/mine: is listed among the store's labels but is no NGFF"):
        again = files.read_store(path)
    assert [layer[1]["name"] for layer in again] == ["cells_srm", "cells_srm areas"]


def test_an_ordinary_folder_is_declined(tmp_path):
    assert files.get_reader(str(tmp_path)) is None


@pytest.mark.parametrize(
    "suffix, tags",
    [(".png", None), (".tif", None), (".tif", ((2.0, 2.0), "mm"))],
    ids=["png without pHYs", "tiff without tags", "tiff whose tags round"],
)
def test_a_result_opens_at_the_pixel_size_its_mark_records(viewer, tmp_path, suffix, tags):
    from zelk_srm_tools.io import write_image
    from zelk_srm_tools.io.writers import write_labels

    size = [[0.29, 0.27], "um"]
    mark = {"program": "zelk-srm", "kind": "result", "source name": "cells.tif", "pixel size": size}
    image = noisy((30, 40), np.uint8)
    write_image(tmp_path / f"cells_srm{suffix}", image, mark, ".tmp.")
    labels_mark = mark | {"kind": "labels", "connected areas": 1}
    write_labels(tmp_path / "cells_labels.tif", np.ones((30, 40), np.uint8), 1, tags, labels_mark, ".tmp.")
    result = viewer.open(tmp_path / f"cells_srm{suffix}", plugin=PLUGIN)[0]
    labels = viewer.open(tmp_path / "cells_labels.tif", plugin=PLUGIN)[0]
    for layer in (result, labels):  # the same size, exactly, whatever the file's own tags say
        assert list(layer.scale) == [0.29, 0.27] and [str(u) for u in layer.units] == ["micrometer"] * 2


def test_a_label_volume_cut_short_is_refused_as_damaged_not_opened_as_its_first_slice(tmp_path):
    from zelk_srm_tools.io.writers import write_labels

    path = tmp_path / "cells_labels.tif"
    mark = {"program": "zelk-srm", "kind": "labels", "source name": "cells.tif", "connected areas": 250}
    write_labels(path, np.arange(6000).reshape(6, 20, 50) % 250 + 1, 250, None, mark, ".tmp.")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])
    reader = files.get_reader(str(path))  # the mark, in the file's head, survives
    with pytest.raises(Refusal, match=re.escape(f"{path}: is a damaged or incomplete TIFF (")):
        reader(str(path))


def cam_outputs(tmp_path):
    from PIL import Image

    Image.fromarray(noisy((40, 60), np.uint8)).save(tmp_path / "cam.png")
    single.main([str(tmp_path / "cam.png"), "--labels", "--table", "--no-figure"])
    return tmp_path / "cam_labels.tif", tmp_path / "cam_regions.csv"


@pytest.mark.parametrize("bad", ["garbage,,,x", "n/a"], ids=["garbage row", "n/a label"])
def test_a_table_with_bad_cells_opens_its_good_rows_and_names_the_bad_ones(viewer, tmp_path, bad):
    labels_path, table_path = cam_outputs(tmp_path)
    lines = table_path.read_text().splitlines()
    lines[3] = bad if "," in bad else bad + lines[3][lines[3].index(",") :]  # the row of label 3
    table_path.write_text("\n".join(lines) + "\n")
    with pytest.warns(UserWarning, match=r"cam_regions.csv: line 4 holds a label that is no whole number"):
        opened = viewer.open(labels_path, plugin=PLUGIN)[0]
    table = opened.features
    assert table["label"].dtype == np.int64 and 3 not in set(table["label"])
    assert len(table) == opened.data.max() - 1 and not table.isna().any().any()


@pytest.mark.parametrize(
    "saved, reason",
    [
        (lambda text: b"", "is empty"),
        (lambda text: b"\xef\xbb\xbf" + text, "begins with a byte order mark"),
        (lambda text: text.replace(b",", b";"), "separated by semicolons"),
    ],
    ids=["emptied", "CSV UTF-8", "semicolons"],
)
def test_a_table_a_spreadsheet_saved_anew_is_named_and_left_out(viewer, tmp_path, saved, reason):
    labels_path, table_path = cam_outputs(tmp_path)
    table_path.write_bytes(saved(table_path.read_bytes()))
    with pytest.warns(UserWarning, match=f"cam_regions.csv: .*{reason}.*opened without it"):
        opened = viewer.open(labels_path, plugin=PLUGIN)[0]
    assert "num_pixels" not in opened.features


def test_a_name_the_reader_is_not_offered_is_refused_and_what_is_saved_opens_again(viewer, tmp_path):
    from napari.plugins import _npe2

    layer = viewer.add_labels(np.ones((4, 5), np.uint8), name="mine")
    with pytest.raises(Refusal, match="save as mine_labels.tif"):
        files.write_labels_layer(tmp_path / "mine.tif", layer.data, layer.as_layer_data_tuple()[1])
    assert list(tmp_path.iterdir()) == []
    for name in ("mine_labels.tif", "mine_labels_q8.tiff"):
        viewer.layers.selection = {layer}
        viewer.layers.save(str(tmp_path / name), selected=True, plugin=PLUGIN)
        assert PLUGIN in _npe2.get_readers(str(tmp_path / name))  # napari offers the plugin's reader
        opened = viewer.open(tmp_path / name, plugin=PLUGIN)[0]
        assert isinstance(opened, napari.layers.Labels) and list(opened.features["label"]) == [1]


@pytest.mark.parametrize(
    "placement, lost",
    [
        ({"scale": (2.0, 2.0)}, r"scale \(2, 2\) in pixels"),
        ({"translate": (10.0, 20.0), "scale": (0.5, 0.5), "units": "um"}, r"translate \(10, 20\),"),
        ({"rotate": 30}, "rotation,"),
        ({"scale": (0.5, 0.5), "units": "um"}, None),
    ],
)
def test_the_writer_says_in_one_line_what_it_cannot_keep(viewer, tmp_path, placement, lost):
    import warnings

    layer = viewer.add_labels(np.ones((4, 5), np.uint8), name="mine", **placement)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        files.write_labels_layer(tmp_path / "mine_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    said = [str(w.message) for w in caught if "saved without" in str(w.message)]
    if lost is None:
        assert said == []
    else:
        assert len(said) == 1 and "\n" not in said[0] and re.search(lost, said[0]), said
    assert (tmp_path / "mine_labels.tif").is_file()  # saved all the same


def hand_drawn(viewer):
    data = np.zeros((12, 16), np.int32)
    data[1:4, 1:4], data[6:10, 6:12] = 3, 7
    return viewer.add_labels(data, name="hand")


def own_column(path):
    import pandas

    table = pandas.read_csv(path)
    return dict(zip(table["label"], table["class"].fillna("")))


@pytest.mark.parametrize(
    "columns, saved",
    [
        ({"index": [3, 7], "class": ["nucleus", "cytoplasm"]}, {3: "nucleus", 7: "cytoplasm"}),
        ({"index": [7], "class": ["cytoplasm"]}, {3: "", 7: "cytoplasm"}),  # no row for 3: empty
        (
            {"class": ["background", "", "", "nucleus", "", "", "", "cytoplasm"]},
            {3: "nucleus", 7: "cytoplasm"},
        ),
        ({"index": [0, 3, 7], "class": ["background", "nucleus", "x"]}, {3: "nucleus", 7: "x"}),
    ],
    ids=["index", "index, a label missing", "row per label", "a row for the background"],
)
def test_the_users_columns_are_saved_by_the_label_napari_shows_them_for(viewer, tmp_path, columns, saved):
    import pandas

    layer = hand_drawn(viewer)
    layer.features = pandas.DataFrame(columns)
    files.write_labels_layer(tmp_path / "hand_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    assert own_column(tmp_path / "hand_regions.csv") == saved
    opened = viewer.open(tmp_path / "hand_labels.tif", plugin=PLUGIN)[0]
    assert dict(zip(opened.features["index"], opened.features["class"].fillna(""))) == saved


@pytest.mark.parametrize(
    "columns, said",
    [
        ({"index": [3, 3, 7], "class": ["a", "b", "c"]}, "two rows for label 3"),
        ({"index": [3, 5, 7], "class": ["a", "b", "c"]}, "for label 5, which the labels no longer hold"),
        ({"label": [3, 7], "class": ["a", "b"]}, "a 'label' column but no 'index' column"),
        ({"index": [3.5, 7], "class": ["a", "b"]}, "an 'index' column that is not all labels"),
    ],
    ids=["a label twice", "a label painted out", "label without index", "no whole number"],
)
def test_the_users_columns_that_cannot_be_placed_are_refused_not_dropped(viewer, tmp_path, columns, said):
    import pandas

    layer = hand_drawn(viewer)
    layer.features = pandas.DataFrame(columns)
    with pytest.raises(Refusal, match=said) as refused:
        files.write_labels_layer(tmp_path / "hand_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    assert "\n" not in str(refused.value) and list(tmp_path.iterdir()) == []


def corrected_by_hand(path):
    """The label image's pixels changed, its ImageJ Info (the mark) kept."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        labels, info = tif.asarray(), tif.imagej_metadata["Info"]
    labels[0, 0] = labels.max() + 1
    tifffile.imwrite(path, labels, imagej=True, metadata={"Info": info})


def test_the_writer_refuses_a_label_image_corrected_by_hand(viewer, tmp_path):
    labels_path, table_path = cam_outputs(tmp_path)
    corrected_by_hand(labels_path)
    before = labels_path.read_bytes(), table_path.read_bytes()
    layer = viewer.add_labels(np.ones((40, 60), np.uint8), name="other")
    with pytest.raises(Refusal, match=r"cam_labels.tif: is a label image that was changed since zelk-srm"):
        files.write_labels_layer(labels_path, layer.data, layer.as_layer_data_tuple()[1])
    assert (labels_path.read_bytes(), table_path.read_bytes()) == before


@pytest.mark.parametrize("failing", ["labels", "table"])
def test_a_full_disk_leaves_the_pair_as_it_was_and_names_the_file(viewer, tmp_path, monkeypatch, failing):
    import errno

    labels_path, table_path = cam_outputs(tmp_path)
    before = labels_path.read_bytes(), table_path.read_bytes()
    layer = viewer.add_labels(np.ones((40, 60), np.uint8), name="other")

    def full(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    if failing == "labels":
        monkeypatch.setattr(files, "write_labels", full)
    else:
        monkeypatch.setattr(tables.os, "fdopen", full)
    shown = labels_path if failing == "labels" else table_path
    with pytest.raises(Refusal) as refused:
        files.write_labels_layer(labels_path, layer.data, layer.as_layer_data_tuple()[1])
    assert str(refused.value) == f"cannot write {shown} (no space left on device)"
    assert (labels_path.read_bytes(), table_path.read_bytes()) == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "cam.png",
        "cam_labels.tif",
        "cam_regions.csv",
        "cam_srm.png",
    ]
    monkeypatch.undo()  # room again: the pair is still ours to replace
    files.write_labels_layer(labels_path, layer.data, layer.as_layer_data_tuple()[1])
    assert "\n1,2400," in table_path.read_text()


def test_a_folder_that_cannot_be_written_is_named(viewer, tmp_path, monkeypatch):
    import tempfile

    def denied(*args, **kwargs):
        raise PermissionError(13, "Permission denied")

    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "mkstemp", denied)
    layer = viewer.add_labels(np.ones((4, 5), np.uint8), name="mine")
    with pytest.raises(Refusal) as refused:
        files.write_labels_layer("mine_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    assert str(refused.value) == f"{tmp_path}: cannot be written (permission denied)"


def test_labels_numbered_in_each_frame_are_measured_frame_by_frame(viewer, tmp_path):
    from zelk_srm_tools import measure

    data = np.zeros((3, 10, 12), np.uint16)
    for t in range(3):  # labels 1 and 2 in every frame, in other places
        data[t, t : t + 3, :4], data[t, 5:, 4 + t :] = 1, 2
    layer = viewer.add_labels(data, name="series", axis_labels=("t", "y", "x"))
    files.write_labels_layer(tmp_path / "series_labels.tif", layer.data, layer.as_layer_data_tuple()[1])
    opened = viewer.open(tmp_path / "series_labels.tif", plugin=PLUGIN)[0]
    expected = measure(data, data, frame_ndim=2)
    assert list(opened.features["frame-0"]) == [0, 0, 1, 1, 2, 2] == list(expected["frame-0"])
    for key in ("label", "num_pixels", "centroid-0", "centroid-1", "bbox-0", "bbox-3"):
        np.testing.assert_allclose(opened.features[key], expected[key], err_msg=key)
