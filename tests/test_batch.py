"""The batch program on local Dask clusters (loopback only): results equal direct
segment() calls, a bad file is reported without stopping the others, a second
run skips what is done, and a 4-D TIFF gives one result per time point."""

import csv
import logging
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zelk_srm
from conftest import segmented

distributed = pytest.importorskip("distributed")
iio = pytest.importorskip("imageio.v3")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("skimage")

EXAMPLES = Path(__file__).parents[1] / "examples"


def run(*args, cwd):
    return subprocess.run([sys.executable, str(EXAMPLES / "batch.py"), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=180)


@pytest.fixture(scope="module")
def scheduler():
    """Two worker processes, one thread each; they import segment.py's helpers."""
    sys.path.insert(0, str(EXAMPLES))
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=":0",
                                       silence_logs=logging.ERROR)
    try:
        yield cluster.scheduler_address
    finally:
        cluster.close()
        sys.path.remove(str(EXAMPLES))


def noisy(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    ramp = sum(np.indices(shape)) / sum(shape)
    return np.clip(ramp * top * 0.7 + rng.normal(0, top * 0.03, shape), 0, top).astype(dtype)


def collection(folder):
    """A dozen grey images and volumes, and one file that is no image at all."""
    images = {}
    for k in range(4):
        images[f"a{k}.png"] = noisy((30 + k, 40), np.uint8, k)
    for k in range(3):
        images[f"b{k}.png"] = noisy((25, 35 + k), np.uint16, 10 + k)
    for k in range(3):
        images[f"c{k}.tif"] = noisy((20, 30), np.uint32, 20 + k)
    for k in range(2):
        images[f"d{k}.tif"] = noisy((4, 12, 16), np.uint16, 30 + k)
    for name, image in images.items():
        if name.endswith(".tif"):
            tifffile.imwrite(folder / name, image, photometric="minisblack")
        else:
            iio.imwrite(folder / name, image)
    (folder / "broken.png").write_bytes(b"not an image")
    return images


def summary(folder):
    with open(folder / "summary.csv", newline="") as f:
        return {Path(row["file"]).name: row for row in csv.DictReader(f)}


def test_a_collection_on_two_workers_then_a_second_run_that_skips(tmp_path, scheduler):
    (tmp_path / "in").mkdir()
    images = collection(tmp_path / "in")
    out = tmp_path / "out"
    done = run(tmp_path / "in", "--out", out, "--q", "16", "--scheduler", scheduler, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    rows = summary(out)
    assert set(rows) == set(images) | {"broken.png"}
    for name, image in images.items():
        suffix = ".tif" if image.ndim == 3 or image.dtype == np.uint32 else ".png"
        path = out / (Path(name).stem + "_srm" + suffix)
        result = tifffile.imread(path) if suffix == ".tif" else iio.imread(path)
        np.testing.assert_array_equal(result, segmented(getattr(
            zelk_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}"), image, 16.0))
        assert rows[name]["status"] == "ok" and rows[name]["dtype"] == image.dtype.name
        assert int(rows[name]["connected areas"]) >= 1
    assert rows["broken.png"]["status"].startswith("failed: ")
    assert "cannot read it as an image" in rows["broken.png"]["status"]
    assert "broken.png" in done.stderr
    assert not any(p.name.startswith(".") for p in out.iterdir())  # no temporary file left

    written = {p: p.stat().st_mtime_ns for p in out.iterdir() if p.name != "summary.csv"}
    again = run(tmp_path / "in", "--out", out, "--q", "16", "--scheduler", scheduler, cwd=tmp_path)
    assert again.returncode == 1
    assert {p: p.stat().st_mtime_ns for p in written} == written
    rows = summary(out)
    assert all(rows[name]["status"].startswith("skipped") for name in images)
    assert f"0 segmented, {len(images)} skipped, 1 failed" in again.stdout


def test_a_time_series_gives_one_result_per_time_point(tmp_path):
    series = noisy((3, 4, 10, 12), np.uint8, 5)
    tifffile.imwrite(tmp_path / "movie.tif", series, photometric="minisblack", metadata={"axes": "TZYX"})
    done = run(tmp_path / "movie.tif", "--out", tmp_path / "out", "--workers", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for t, volume in enumerate(series):
        result = tifffile.imread(tmp_path / "out" / f"movie_t{t:04d}_srm.tif")
        np.testing.assert_array_equal(result, segmented(zelk_srm.SRM3D_u8, volume, 32.0))
    assert sorted(summary(tmp_path / "out")) == [f"movie.tif[t={t}]" for t in range(3)]


@pytest.mark.parametrize(
    "make, args, message",
    [
        (lambda d: None, ["nothing*.png"], "nothing*.png: no such file, folder or match"),
        (lambda d: [iio.imwrite(d / "x.png", np.zeros((4, 4), np.uint8)),
                    tifffile.imwrite(d / "x.tif", np.zeros((4, 4), np.uint8))],
         ["x.png", "x.tif"], "would both write"),
    ],
    ids=["no-match", "shared-result-name"],
)
def test_refusals_before_anything_runs(tmp_path, make, args, message):
    make(tmp_path)
    done = run(*args, "--out", tmp_path / "out", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("batch.py: error: ") and message in done.stderr
    assert not (tmp_path / "out" / "summary.csv").exists()
