"""Label images and tables of areas: the programs' fast table against scikit-image's,
the pixel size read from a file's metadata, and the files `--labels` and `--table`
write in both commands, with every rule the results obey (marks, resume, refusal)."""

import csv
import subprocess

import numpy as np
import pytest
from helpers import batch_here, main_here, noisy

from zelk_srm_tools import label, measure
from zelk_srm_tools.compute import areas, levels, regions
from zelk_srm_tools.io import inspect, read_mark, tables

tifffile = pytest.importorskip("tifffile")
pytest.importorskip("skimage")
pytestmark = pytest.mark.usefixtures("matplotlib_config")


def labelled(image, Q=32.0):
    labels, count = areas.label_areas(areas.segment(image, levels.choose(image, Q)))
    return labels, count


@pytest.mark.parametrize(
    "image, Q, spacing",
    [
        (noisy((40, 60), np.uint8), 32.0, None),
        (noisy((40, 60), np.uint8), 32.0, (0.5, 0.25)),
        (noisy((6, 20, 30), np.uint16), 32.0, (2.0, 0.3, 0.3)),  # anisotropic
        (noisy((30, 40), np.uint32, top=2**32 - 1), 8.0, None),
        (noisy((30, 40), np.uint8), 0.0, None),  # one area
        (noisy((12, 16), np.uint16), -1.0, (1.5, 1.5)),  # every pixel an area of its own
        (np.zeros((0, 5), np.uint8), 32.0, None),
    ],
)
def test_the_programs_table_is_measures(image, Q, spacing):
    labels, count = labelled(image, Q)
    fast = regions.table(image, labels, count, spacing)
    slow = measure(image, labels, spacing)
    assert list(fast) == list(slow)
    for key, column in slow.items():
        assert fast[key].dtype == column.dtype, key
        if column.dtype.kind == "f":
            np.testing.assert_allclose(fast[key], column, rtol=1e-13, atol=0, err_msg=key)
        else:
            np.testing.assert_array_equal(fast[key], column, err_msg=key)


def imagej(path, image, sizes, unit="micron", spacing=True):
    metadata = {"axes": "YX" if image.ndim == 2 else "ZYX", "unit": unit}
    if image.ndim == 3 and spacing:
        metadata["spacing"] = sizes[0]
    tifffile.imwrite(path, image, imagej=True, resolution=(1 / sizes[-1], 1 / sizes[-2]), metadata=metadata)


def ome(path, image, **sizes):
    axes = "YX" if image.ndim == 2 else "ZYX"
    tifffile.imwrite(path, image, ome=True, metadata={"axes": axes, **sizes})


def png(path, image, phys=None, **options):
    """A PNG through Pillow: `dpi` as Pillow writes it (a pHYs in metres), or a pHYs
    chunk of the data `phys` put after the header."""
    import struct
    import zlib

    from PIL import Image

    Image.fromarray(image).save(path, format="PNG", **options)
    if phys is not None:
        data = path.read_bytes()
        chunk = struct.pack(">I", len(phys)) + b"pHYs" + phys + struct.pack(">I", zlib.crc32(b"pHYs" + phys))
        path.write_bytes(data[:33] + chunk + data[33:])  # the signature and IHDR, then pHYs


@pytest.mark.parametrize(
    "write, expected",
    [
        (lambda p: imagej(p, np.zeros((20, 30), np.uint8), (0.5, 0.25)), ((0.5, 0.25), "um")),
        (lambda p: imagej(p, np.zeros((4, 20, 30), np.uint16), (2.0, 0.5, 0.25)), ((2.0, 0.5, 0.25), "um")),
        (lambda p: imagej(p, np.zeros((20, 30), np.uint8), (0.5, 0.5), unit="nm"), ((0.5, 0.5), "nm")),
        (lambda p: imagej(p, np.zeros((20, 30), np.uint8), (1, 1), unit="pixel"), None),
        (lambda p: imagej(p, np.zeros((4, 20, 30), np.uint8), (1, 0.5, 0.5), spacing=False), None),
        (
            lambda p: ome(
                p, np.zeros((4, 20, 30), np.uint16), PhysicalSizeX=0.5, PhysicalSizeY=0.5, PhysicalSizeZ=2.0
            ),
            ((2.0, 0.5, 0.5), "um"),
        ),
        (
            lambda p: ome(
                p,
                np.zeros((4, 20, 30), np.uint16),
                PhysicalSizeX=0.5,
                PhysicalSizeY=0.5,
                PhysicalSizeZ=2000,
                PhysicalSizeZUnit="nm",
            ),
            ((2.0, 0.5, 0.5), "um"),
        ),
        (lambda p: ome(p, np.zeros((20, 30), np.uint8), PhysicalSizeX=0.5), None),
        (lambda p: tifffile.imwrite(p, np.zeros((20, 30), np.uint8), resolution=(300, 300)), None),
        (lambda p: png(p, np.zeros((20, 30), np.uint8), dpi=(50800, 50800)), ((0.5, 0.5), "um")),
        (
            lambda p: png(p, np.zeros((20, 30), np.uint16), (4_000_000).to_bytes(4, "big") * 2 + b"\x01"),
            ((0.25, 0.25), "um"),
        ),
        (lambda p: png(p, np.zeros((20, 30), np.uint8), (1).to_bytes(4, "big") * 2 + b"\x00"), None),
    ],
    ids=[
        "imagej",
        "imagej-volume",
        "imagej-nm",
        "imagej-pixel",
        "imagej-volume-without-spacing",
        "ome",
        "ome-units",
        "ome-x-only",
        "plain-dpi",
        "png-metres",
        "png-16-bit-metres",
        "png-aspect-only",
    ],
)
def test_the_pixel_size_is_read_where_the_file_gives_one_for_every_axis(tmp_path, write, expected):
    path = tmp_path / "in.tif"
    write(path)
    size = inspect(path).pixel_size
    if expected is None:
        assert size is None
    else:
        np.testing.assert_allclose(size[0], expected[0], rtol=1e-12)
        assert size[1] == expected[1]


def segment_here(cwd, *args):
    from zelk_srm_tools.commands import single

    return main_here(single.main, cwd, *args)


def read_table(path):
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    return {key: [row[key] for row in rows] for key in rows[0]}


@pytest.mark.parametrize(
    "name, image, sizes, size_column",
    [
        ("flat.png", noisy((40, 60), np.uint8), None, None),
        ("plane.tif", noisy((40, 60), np.uint16), (0.5, 0.25), "area_um2"),
        ("stack.tif", noisy((6, 20, 30), np.uint16), (2.0, 0.3, 0.3), "volume_um3"),
    ],
)
def test_labels_and_table_beside_the_result(tmp_path, name, image, sizes, size_column):
    path = tmp_path / name
    if sizes is None:
        from PIL import Image

        Image.fromarray(image).save(path)
    else:
        imagej(path, image, sizes)
    assert segment_here(tmp_path, name, "--labels", "--table", "--no-figure") == 0
    stem = path.stem
    labels = tifffile.imread(tmp_path / f"{stem}_labels.tif")
    expected = label(image)
    assert labels.dtype == np.uint16
    np.testing.assert_array_equal(labels, expected)
    assert inspect(tmp_path / f"{stem}_labels.tif").pixel_size == inspect(path).pixel_size
    assert read_mark(tmp_path / f"{stem}_labels.tif")["kind"] == "labels"
    table = read_table(tmp_path / f"{stem}_regions.csv")
    if sizes is not None:
        # A resolution tag holds the pixels per unit as two 32-bit integers: the
        # size read back is the one given to about 9 digits (older tifffile scales
        # 1/0.3 to 4294967295/1288490188), and the table is measured at that size.
        read, _ = inspect(path).pixel_size
        np.testing.assert_allclose(read, sizes, rtol=1e-9)
        sizes = read
    columns = tables.with_unit(measure(image, expected, sizes), None if sizes is None else "um")
    assert list(table) == list(columns)
    np.testing.assert_array_equal(np.array(table["num_pixels"], int), columns["num_pixels"])
    np.testing.assert_allclose(
        np.array(table["intensity_mean"], float), columns["intensity_mean"], rtol=1e-13
    )
    if size_column:
        np.testing.assert_allclose(np.array(table[size_column], float), columns[size_column], rtol=1e-13)
        assert f"centroid-{image.ndim - 1}_um" in table


@pytest.mark.parametrize("program", ["zelk-srm", "zelk-srm-batch"])
def test_a_pngs_pixel_size_reaches_every_output(tmp_path, capfd, program):
    image = noisy((40, 60), np.uint8)
    png(tmp_path / "in.png", image, dpi=(50800, 50800))  # 0.5 µm
    if program == "zelk-srm":
        assert segment_here(tmp_path, "in.png", "--labels", "--table", "--no-figure") == 0
        out = tmp_path
    else:
        assert batch_here(tmp_path, "in.png", "--out", "out", "--labels", "--table") == 0
        out = tmp_path / "out"
    assert "gives no pixel size" not in capfd.readouterr().out
    for name in ("in_srm.png", "in_labels.tif"):
        assert inspect(out / name).pixel_size == ((0.5, 0.5), "um"), name
    table = read_table(out / "in_regions.csv")
    np.testing.assert_allclose(
        np.array(table["area_um2"], float), np.array(table["num_pixels"], float) * 0.25, rtol=1e-13
    )
    if program == "zelk-srm":  # an aspect ratio alone is no pixel size, and the note says where one goes
        png(tmp_path / "flat.png", image, (1).to_bytes(4, "big") * 2 + b"\x00")
        assert segment_here(tmp_path, "flat.png", "--table", "--no-figure") == 0
        assert "(ImageJ's, OME's or a PNG's pHYs in metres): the table is in pixels" in capfd.readouterr().out


def test_more_than_65535_labels_are_uint32_and_read_back_exactly(tmp_path):
    # every pixel differs from its four neighbours, and Q < 0 merges nothing
    image = (np.arange(300 * 300) % 65536).astype(np.uint16).reshape(300, 300)
    tifffile.imwrite(tmp_path / "many.tif", image)
    assert segment_here(tmp_path, "many.tif", "--q", "-1", "--labels", "--no-figure") == 0
    labels = tifffile.imread(tmp_path / "many_labels.tif")
    assert labels.dtype == np.uint32 and labels.max() == 90000
    np.testing.assert_array_equal(labels, label(image, -1.0))


def measured_by_hand():
    """A table the user made with the function API, columns and all, as pandas saves it."""
    image = noisy((20, 30), np.uint8)
    return tables.csv_text(measure(image, label(image))).encode()


@pytest.mark.parametrize(
    "user_file, content, message",
    [
        ("in_labels.tif", b"mine", "in_labels.tif: exists and was not written by zelk-srm"),
        ("in_regions.csv", b"mine", "in_regions.csv: exists and is not a table that zelk-srm wrote"),
        ("in_regions.csv", measured_by_hand, "in_regions.csv: exists and is not a table that zelk-srm wrote"),
    ],
)
def test_a_users_file_in_the_place_of_labels_or_table_is_refused(
    tmp_path, capfd, user_file, content, message
):
    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))
    content = content if isinstance(content, bytes) else content()
    (tmp_path / user_file).write_bytes(content)
    assert segment_here(tmp_path, "in.tif", "--labels", "--table", "--no-figure") == 2
    assert message in capfd.readouterr().err
    assert (tmp_path / user_file).read_bytes() == content
    assert not (tmp_path / "in_srm.png").exists()


def test_a_table_left_by_an_earlier_run_is_replaced_but_an_edited_one_is_not(tmp_path, capfd):
    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))
    table = tmp_path / "in_regions.csv"
    assert segment_here(tmp_path, "in.tif", "--table", "--no-figure") == 0
    assert segment_here(tmp_path, "in.tif", "--q", "4", "--no-figure") == 0  # the table is left as it was
    assert segment_here(tmp_path, "in.tif", "--q", "4", "--table", "--no-figure") == 0
    areas = read_mark(tmp_path / "in_srm.png")["connected areas"]
    assert len(read_table(table)["label"]) == areas
    table.write_text(table.read_text() + "my note\n")
    capfd.readouterr()
    assert segment_here(tmp_path, "in.tif", "--table", "--no-figure") == 2
    assert "in_regions.csv: exists and is not a table that zelk-srm wrote" in capfd.readouterr().err
    assert table.read_text().endswith("my note\n")


@pytest.fixture
def batch(tmp_path, capfd):
    """A folder with a plane and a time series, and a runner of the batch on it."""
    tifffile.imwrite(tmp_path / "plane.tif", noisy((20, 30), np.uint8))
    tifffile.imwrite(
        tmp_path / "movie.tif",
        np.stack([noisy((20, 30), np.uint16, seed=s) for s in (1, 2)]),
        metadata={"axes": "TYX"},
    )

    def run(*args):
        capfd.readouterr()
        status = batch_here(tmp_path, "plane.tif", "movie.tif", "--out", "out", *args)
        out, err = capfd.readouterr()
        return subprocess.CompletedProcess(args, status, out, err)

    return run


def test_the_batch_writes_labels_tables_and_one_table_of_the_run(tmp_path, batch):
    assert batch("--labels", "--table").returncode == 0
    out = tmp_path / "out"
    names = ["plane", "movie_t0000", "movie_t0001"]
    for name in names:
        assert read_mark(out / f"{name}_labels.tif")["kind"] == "labels"
    run = read_table(out / "regions.csv")
    assert list(run)[:4] == ["file", "time point", "Q", "label"]
    assert sorted(set(zip(run["file"], run["time point"]))) == [
        ("movie.tif", "0"),
        ("movie.tif", "1"),
        ("plane.tif", ""),
    ]
    rows = sum(len(read_table(out / f"{name}_regions.csv")["label"]) for name in names)
    assert len(run["label"]) == rows
    assert "0 segmented, 3 up to date" in batch("--labels", "--table").stdout


def test_the_batch_remakes_what_is_missing_damaged_or_stale(tmp_path, batch):
    out = tmp_path / "out"
    assert batch("--labels", "--table").returncode == 0
    (out / "plane_regions.csv").unlink()  # missing
    result = out / "movie_t0001_srm.png"
    result.write_bytes(result.read_bytes()[:-100])  # damaged
    assert "2 segmented, 1 up to date" in batch("--labels", "--table").stdout
    # stale: another Q remakes the results without tables; the tables then are no longer theirs
    assert "note: 6 label image(s) or table(s) beside results made again" in batch("--q", "4").stderr
    assert "3 segmented, 0 up to date" in batch("--q", "4", "--table").stdout
    count = read_mark(out / "plane_srm.png")["connected areas"]
    assert len(read_table(out / "plane_regions.csv")["label"]) == count


def test_outputs_of_an_earlier_run_that_this_one_leaves_are_named(tmp_path, batch):
    out = tmp_path / "out"
    assert batch("--labels", "--table").returncode == 0
    tifffile.imwrite(tmp_path / "movie.tif", noisy((1, 20, 30), np.uint16, seed=3), metadata={"axes": "TYX"})
    before = {p.name: p.read_bytes() for p in out.iterdir() if "t0001" in p.name or p.name == "regions.csv"}
    done = batch()
    assert done.returncode == 0, done.stderr
    notes = [line for line in done.stderr.splitlines() if "of an earlier run" in line]
    assert notes == [
        "zelk-srm-batch: note: 4 file(s) of an earlier run are not of this run's results (such as "
        "out/regions.csv, out/movie_t0001_labels.tif, out/movie_t0001_regions.csv, out/movie_t0001_srm.png): "
        "run-wide tables, which --table writes anew; outputs of time points that their series no longer "
        "has; they are left as they were"
    ]
    assert {name: (out / name).read_bytes() for name in before} == before
    again = batch("--labels", "--table")  # the run-wide table is this run's again; time point 1 stays
    assert "note: 3 file(s) of an earlier run" in again.stderr and "out/regions.csv," not in again.stderr


@pytest.mark.parametrize(
    "user_file, message",
    [
        ("regions.csv", "out/regions.csv: exists and is not the table zelk-srm-batch wrote there"),
        ("plane_regions.csv", "out/plane_regions.csv: exists and is not a table that zelk-srm wrote"),
        ("plane_labels.tif", "out/plane_labels.tif: exists and was not written by zelk-srm"),
    ],
)
def test_the_batch_refuses_to_replace_a_users_file(tmp_path, batch, user_file, message):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / user_file).write_bytes(b"mine")
    done = batch("--labels", "--table")
    assert done.returncode == 2 and message in done.stderr
    assert (tmp_path / "out" / user_file).read_bytes() == b"mine"


SAVED = {  # how an image program saves a label image again, its Info (our mark) kept
    "as-it-was": lambda labels: (labels, {"axes": "ZYX"}),
    "as-32-bit": lambda labels: (labels.astype(np.float32), {"axes": "ZYX"}),  # Fiji's 32-bit
    "without-its-axes": lambda labels: (labels, {}),  # ImageJ then says the slices are channels
}


def correct_by_hand(path, saved="as-it-was"):
    """Merges label 2 into 1 and saves the labels in place as ImageJ would, Info kept."""
    with tifffile.TiffFile(path) as tif:
        labels, info = tif.asarray(), tif.imagej_metadata["Info"]
    labels[labels == 2] = 1
    labels, metadata = SAVED[saved](labels)
    tifffile.imwrite(path, labels, imagej=True, metadata={"Info": info, **metadata})
    return path.read_bytes()


@pytest.mark.parametrize("saved", SAVED)
@pytest.mark.parametrize("program", ["zelk-srm", "zelk-srm-batch"])
def test_labels_corrected_by_hand_are_never_replaced(tmp_path, capfd, program, saved):
    """However they were saved again: a label image that reads whole is the user's."""
    tifffile.imwrite(tmp_path / "in.tif", noisy((4, 20, 30), np.uint8), imagej=True, metadata={"axes": "ZYX"})
    if program == "zelk-srm":
        run, labels = (lambda: segment_here(tmp_path, "in.tif", "--labels", "--no-figure")), tmp_path
    else:
        run, labels = (lambda: batch_here(tmp_path, "in.tif", "--out", "out", "--labels")), tmp_path / "out"
    assert run() == 0
    corrected = correct_by_hand(labels / "in_labels.tif", saved)
    capfd.readouterr()
    assert run() == 2
    assert (
        "in_labels.tif: is a label image that was changed since zelk-srm wrote it" in capfd.readouterr().err
    )
    assert (labels / "in_labels.tif").read_bytes() == corrected


def test_the_run_wide_table_is_replaced_only_as_the_batch_left_it(tmp_path, batch, capfd):
    out = tmp_path / "out"
    (tmp_path / "broken.tif").write_bytes(b"II*\x00 not a TIFF")
    # a run that makes no table still leaves a regions.csv that the next run replaces
    assert batch_here(tmp_path, "broken.tif", "--out", "out", "--table") == 1
    assert batch("--table").returncode == 0
    regions = out / "regions.csv"
    regions.write_text(regions.read_text() + "plane.tif,,32,999,1,1,1,1,1,1,1,1,1,my row\n")
    done = batch("--table")
    assert done.returncode == 2 and "out/regions.csv: exists and is not the table" in done.stderr
    assert regions.read_text().endswith("my row\n")


@pytest.mark.parametrize("program", ["zelk-srm", "zelk-srm-batch"])
@pytest.mark.parametrize(
    "module, name, failed",
    [
        ("outputs.writing", "write_image", "in_srm.png"),
        ("io.tables", "Staged", "in_regions.csv"),
        ("outputs.writing", "write_labels", "in_labels.tif"),
    ],
    ids=["result", "table", "labels"],
)
def test_a_run_that_fails_at_any_file_names_it_and_leaves_none_of_its_outputs(
    tmp_path, monkeypatch, capfd, program, module, name, failed
):
    import errno
    import importlib

    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))
    if program == "zelk-srm":
        out, shown = tmp_path, failed

        def run():
            return segment_here(tmp_path, "in.tif", "--labels", "--table", "--no-figure")
    else:
        out, shown = tmp_path / "out", f"out/{failed}"

        def run():
            return batch_here(tmp_path, "in.tif", "--out", "out", "--labels", "--table")

    def full(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")

    with monkeypatch.context() as patched:
        patched.setattr(importlib.import_module(f"zelk_srm_tools.{module}"), name, full)
        assert run() == 1
    assert f"cannot write {shown} (no space left on device)" in capfd.readouterr().err
    assert sorted(p.name for p in out.glob("in_*")) == []
    assert run() == 0


KILLED_BEFORE_THE_TABLE = """
import os, sys
from zelk_srm_tools.commands import single
from zelk_srm_tools.io import tables

tables.Staged.commit = lambda self: os._exit(9)  # killed once the result is written, the table not yet
single.main(sys.argv[1:])
"""


def test_a_run_killed_between_a_result_and_its_table_leaves_nothing_the_next_refuses(tmp_path):
    import sys

    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))
    assert segment_here(tmp_path, "in.tif", "--table", "--no-figure") == 0
    args = ["in.tif", "--q", "4", "--table", "--no-figure"]
    killed = subprocess.run([sys.executable, "-c", KILLED_BEFORE_THE_TABLE, *args], cwd=tmp_path)
    assert killed.returncode == 9
    assert read_mark(tmp_path / "in_srm.png")["Q"] == "4"  # the new result, beside the earlier table
    assert segment_here(tmp_path, *args) == 0
    assert (
        len(read_table(tmp_path / "in_regions.csv")["label"])
        == read_mark(tmp_path / "in_srm.png")["connected areas"]
    )


def cut_mid_row(path):
    data = path.read_bytes()
    path.write_bytes(data[: data.rindex(b",", 0, len(data) // 2)])  # before one of a row's fields


DAMAGED = {
    "labels-cut-short": ("in_labels.tif", lambda p: p.write_bytes(p.read_bytes()[:-100])),
    "table-cut-mid-row": ("in_regions.csv", cut_mid_row),
    "table-cut-in-its-header": ("in_regions.csv", lambda p: p.write_bytes(p.read_bytes()[:12])),
    "table-emptied": ("in_regions.csv", lambda p: p.write_bytes(b"")),
}
EDITED = {  # shorter, but whole: a user's
    "table-rows-deleted": lambda p: p.write_bytes(b"".join(p.read_bytes().splitlines(True)[:3])),
    "table-without-its-last-line-end": lambda p: p.write_bytes(p.read_bytes()[:-1]),
}


@pytest.mark.parametrize("program", ["zelk-srm", "zelk-srm-batch"])
@pytest.mark.parametrize("damage", [*DAMAGED, *EDITED])
def test_damaged_labels_and_tables_are_made_again_and_edited_tables_kept(tmp_path, capfd, program, damage):
    image = noisy((20, 30), np.uint8)
    tifffile.imwrite(tmp_path / "in.tif", image)
    if program == "zelk-srm":
        out = tmp_path

        def run():
            return segment_here(tmp_path, "in.tif", "--labels", "--table", "--no-figure")
    else:
        out = tmp_path / "out"

        def run():
            return batch_here(tmp_path, "in.tif", "--out", "out", "--labels", "--table")

    assert run() == 0
    table = (out / "in_regions.csv").read_bytes()
    name, spoil = DAMAGED.get(damage) or ("in_regions.csv", EDITED[damage])
    spoil(out / name)
    spoiled = (out / name).read_bytes()
    capfd.readouterr()
    if damage in DAMAGED:
        assert run() == 0, capfd.readouterr().err
        np.testing.assert_array_equal(tifffile.imread(out / "in_labels.tif"), label(image))
        assert (out / "in_regions.csv").read_bytes() == table
    else:
        assert run() == 2
        assert "in_regions.csv: exists and is not a table that zelk-srm wrote" in capfd.readouterr().err
        assert (out / name).read_bytes() == spoiled


def test_labels_and_table_of_an_earlier_result_are_named(tmp_path, capfd):
    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))
    assert segment_here(tmp_path, "in.tif", "--labels", "--table", "--no-figure") == 0
    capfd.readouterr()
    assert segment_here(tmp_path, "in.tif", "--no-figure") == 0  # the same result: they are still its own
    assert "note" not in capfd.readouterr().err
    assert segment_here(tmp_path, "in.tif", "--q", "4", "--no-figure") == 0
    assert (
        "note: in_labels.tif and in_regions.csv beside it are of an earlier result" in capfd.readouterr().err
    )


def test_the_run_wide_table_of_images_and_volumes_keeps_one_tables_column_order(tmp_path):
    """Volumes in µm and in pixels in one run: one table's columns, in its order."""
    imagej(tmp_path / "stack.tif", noisy((4, 20, 30), np.uint16), (2.0, 0.5, 0.5))
    tifffile.imwrite(tmp_path / "plain.tif", noisy((3, 20, 30), np.uint8), metadata={"axes": "ZYX"})
    assert batch_here(tmp_path, "plain.tif", "stack.tif", "--out", "out", "--table") == 0
    header = list(read_table(tmp_path / "out" / "regions.csv"))
    assert header == [
        *("file", "time point", "Q", "label", "num_pixels", "volume_um3"),
        *("intensity_mean", "intensity_min", "intensity_max"),
        *("centroid-0", "centroid-0_um", "centroid-1", "centroid-1_um", "centroid-2", "centroid-2_um"),
        *(f"bbox-{k}" for k in range(6)),
    ]


@pytest.mark.parametrize(
    "module, name, step",
    [
        ("compute.areas", "label_areas", "number its connected areas"),
        ("compute.regions", "table", "measure its areas for in_regions.csv"),
    ],
)
def test_running_out_of_memory_is_one_line_naming_the_file_the_step_and_the_bytes(
    tmp_path, monkeypatch, capfd, module, name, step
):
    import importlib

    from numpy._core._exceptions import _ArrayMemoryError

    tifffile.imwrite(tmp_path / "in.tif", noisy((20, 30), np.uint8))

    def no_memory(*args, **kwargs):
        raise _ArrayMemoryError((1000, 1000), np.dtype(np.uint32))  # as NumPy says it ran out

    monkeypatch.setattr(importlib.import_module(f"zelk_srm_tools.{module}"), name, no_memory)
    assert segment_here(tmp_path, "in.tif", "--labels", "--table", "--no-figure") == 1
    err = capfd.readouterr().err
    assert err == f"zelk-srm: error: in.tif: not enough memory to {step} (an array of 4,000,000 bytes)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.tif"]
