"""`zelk-srm --sample`: the package's samples as files the programs read, which a
later run keeps and never writes over."""

import os
import sys

import numpy as np
import pytest
from helpers import main_here

from zelk_srm_tools import data
from zelk_srm_tools.commands.samples import SAMPLES
from zelk_srm_tools.commands.single import main
from zelk_srm_tools.io.readers import inspect, read_image

ZARR = sys.version_info >= (3, 11)
NAMES = [name for name in SAMPLES if ZARR or name != "timelapse"]


def tree(folder):
    return {
        p.relative_to(folder): (p.read_bytes(), p.stat().st_mtime_ns)
        for p in sorted(folder.rglob("*"))
        if p.is_file()
    }


def test_every_sample_is_an_input_with_its_pixels_and_pixel_size_and_a_second_run_keeps_it(tmp_path, capfd):
    for name in NAMES:
        assert main_here(main, tmp_path, "--sample", name) == 0
    written = capfd.readouterr().out.splitlines()
    assert "cells: a volume of cells, 64 x 128 x 128, 16-bit, 2 x 0.5 x 0.5 µm -> cells.tif" in written
    for path, pixels, size in [
        ("camera.png", data.camera(), None),
        ("cells.tif", data.cells(), data.CELLS_PIXEL_SIZE),
        ("movie.tif", data.movie()[5], data.MOVIE_PIXEL_SIZE),
        ("slides/16-bit/cells_max.tif", data.cells().max(axis=0), data.CELLS_PIXEL_SIZE[1:]),
    ]:
        layout = inspect(tmp_path / path)
        frame = 5 if path == "movie.tif" else None
        np.testing.assert_array_equal(read_image(tmp_path / path, layout, time_point=frame), pixels)
        assert layout.pixel_size == (None if size is None else (size, "um"))
    before = tree(tmp_path)
    assert main_here(main, tmp_path, "--sample", "all" if ZARR else "cells") == 0
    assert capfd.readouterr().out.splitlines()[-1].endswith("(there already)")
    assert tree(tmp_path) == before


@pytest.mark.parametrize(
    "taken, message",
    [
        ("coins.png", "coins.png: exists and is not this sample; not replaced"),
        ("slides", "slides: exists and is no folder; not replaced"),
        ("slides/discs.png", "discs.png: exists and is not this sample; not replaced"),
        pytest.param(  # a folder of the user's at a store's name: nothing is added into it
            "timelapse.ome.zarr/notes.txt",
            "timelapse.ome.zarr: exists and is not this sample; not replaced",
            marks=pytest.mark.skipif(not ZARR, reason="the store sample needs zarr"),
        ),
    ],
)
def test_a_file_of_the_users_under_a_samples_name_stops_the_run_before_any_is_written(
    tmp_path, capfd, taken, message
):
    (tmp_path / taken).parent.mkdir(exist_ok=True)
    (tmp_path / taken).write_bytes(b"mine")
    before = tree(tmp_path)
    wanted = "all" if ZARR else {"coins.png": "coins"}.get(taken, "slides")  # no store sample without zarr
    assert main_here(main, tmp_path, "--sample", wanted) == 2
    assert message in capfd.readouterr().err
    assert tree(tmp_path) == before and sorted(os.listdir(tmp_path)) == sorted({taken.split("/")[0]})


@pytest.mark.parametrize(
    "args, message",
    [
        (["in.png", "--sample", "camera"], "it takes no input"),
        (["--sample", "camera", "--labels"], "it takes no --labels"),
        (["--sample", "camera", "--levels", "type"], "it takes no --levels"),
        (["--sample", "nothing"], "argument --sample: invalid choice: 'nothing'"),
        (["--sample", "camera", "--out", "missing"], "missing: no such folder"),
    ],
)
def test_sample_refusals_are_one_line(tmp_path, capfd, args, message):
    assert main_here(main, tmp_path, *args) == 2
    err = capfd.readouterr().err
    assert message in err and err.count("\n") == 1
    assert os.listdir(tmp_path) == []
