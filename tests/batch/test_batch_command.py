"""The batch command on Dask clusters on loopback: results equal direct segment()
calls; a re-run skips only what is up to date; nothing it did not write is ever
replaced; inputs that fail, workers that die and interrupted runs leave a summary."""

import contextlib
import csv
import logging
import os
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from helpers import (
    batch_here,
    command,
    direct,
    main_here,
    noisy,
    read_image,
    run_command,
    segmented,
    start_command,
    write_cut_volume,
    write_image,
)

distributed = pytest.importorskip("distributed")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("skimage")

# Loaded into each test worker: reading a file named "poison*" kills the worker,
# as the memory limit or the kernel's OOM killer would.
POISON = """
import os
from zelk_srm_tools import io as files


def poisoned(path, *args, original=files.read_image, **kwargs):
    if path.name.startswith("poison"):
        os._exit(9)
    return original(path, *args, **kwargs)


if files.read_image.__name__ != "poisoned":  # dask may run a preload twice
    files.read_image = poisoned
"""


def run(*args, cwd, timeout=180):
    return run_command("zelk-srm-batch", *args, cwd=cwd, timeout=timeout)


@pytest.fixture
def here(tmp_path, capfd):
    """batch_here in tmp_path, as a finished process with what it printed."""

    def run_here(*args):
        capfd.readouterr()
        status = batch_here(tmp_path, *args)
        out, err = capfd.readouterr()
        return subprocess.CompletedProcess(args, status, out, err)

    return run_here


@pytest.fixture
def here_on_cluster(capfd):
    """The batch's main() in this process, on its own executor (a cluster), as a
    finished process with what it printed."""
    from zelk_srm_tools.commands.batch import main as command

    def run_here(cwd, *args):
        capfd.readouterr()
        status = main_here(command.main, cwd, *args)
        out, err = capfd.readouterr()
        return subprocess.CompletedProcess(args, status, out, err)

    return run_here


@pytest.fixture(scope="module")
def scheduler(tmp_path_factory):
    """Two worker processes, one thread each, that die on "poison" inputs; a task
    whose worker dies is not tried again."""
    import dask

    preload = tmp_path_factory.mktemp("preload") / "poison.py"
    preload.write_text(POISON)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
            silence_logs=logging.CRITICAL,
            preload=[str(preload)],
        )
    try:
        yield cluster.scheduler_address
    finally:
        cluster.close()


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
        write_image(folder / name, image)
    (folder / "broken.png").write_bytes(b"not an image")
    return images


def summary(folder):
    with open(folder / "summary.csv", newline="") as f:
        return {
            Path(row["file"]).name + (f" Q={row['Q']}" if row["Q"] != "32" else ""): row
            for row in csv.DictReader(f)
        }


def result_path(folder, name, image, suffix_q=""):
    suffix = ".tif" if image.ndim == 3 or image.dtype == np.uint32 else ".png"
    return folder / (Path(name).stem + "_srm" + suffix_q + suffix)


def test_a_collection_then_a_second_run_that_skips_then_a_new_q_that_does_not(tmp_path, scheduler):
    (tmp_path / "in").mkdir()
    images = collection(tmp_path / "in")
    # Relative paths: the workers' own folder is another, so only absolute paths can work.
    done = run("in", "--out", "out", "--q", "16", "--scheduler", scheduler, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    rows = summary(tmp_path / "out")
    assert set(rows) == {f"{name} Q=16" for name in [*images, "broken.png"]}
    for name, image in images.items():
        np.testing.assert_array_equal(
            read_image(result_path(tmp_path / "out", name, image)), direct(image, 16.0)
        )
        row = rows[f"{name} Q=16"]
        assert row["status"] == "ok" and row["dtype"] == image.dtype.name and int(row["connected areas"]) >= 1
    assert "is not an image this program can read" in rows["broken.png Q=16"]["status"]
    assert "in/broken.png: is not an image" in done.stderr
    assert "12 segmented, 0 up to date, 1 failed" in done.stdout
    assert not any(p.name.startswith(".") for p in (tmp_path / "out").iterdir())  # no temporary file left

    written = {p: p.stat().st_mtime_ns for p in (tmp_path / "out").iterdir() if p.name != "summary.csv"}
    again = run("in", "--out", "out", "--q", "16", "--scheduler", scheduler, cwd=tmp_path)
    assert again.returncode == 1
    assert {p: p.stat().st_mtime_ns for p in written} == written
    skipped = summary(tmp_path / "out")
    for name in images:  # the first run's figures are kept
        for column in ("connected areas", "seconds", "levels", "module Q"):
            assert skipped[f"{name} Q=16"][column] == rows[f"{name} Q=16"][column]
        assert skipped[f"{name} Q=16"]["status"].startswith("skipped")
    assert "0 segmented, 12 up to date, 1 failed" in again.stdout

    other_q = run("in", "--out", "out", "--q", "64", "--scheduler", scheduler, cwd=tmp_path)
    assert "12 segmented, 0 up to date" in other_q.stdout
    for name, image in images.items():
        np.testing.assert_array_equal(
            read_image(result_path(tmp_path / "out", name, image)), direct(image, 64.0)
        )


def test_a_time_series_gives_one_result_per_time_point(tmp_path, here):
    series = noisy((3, 4, 10, 12), np.uint8, 5)
    tifffile.imwrite(tmp_path / "movie.tif", series, photometric="minisblack", metadata={"axes": "TZYX"})
    frames = noisy((2, 10, 12), np.uint16, 6)
    tifffile.imwrite(tmp_path / "frames.tif", frames, photometric="minisblack", metadata={"axes": "TYX"})
    done = here("movie.tif", "frames.tif", "--out", "out", "--levels", "type")
    assert done.returncode == 0, done.stderr
    for t, volume in enumerate(series):
        np.testing.assert_array_equal(
            tifffile.imread(tmp_path / "out" / f"movie_t{t:04d}_srm.tif"), direct(volume)
        )
    for t, frame in enumerate(frames):
        np.testing.assert_array_equal(
            read_image(tmp_path / "out" / f"frames_t{t:04d}_srm.png"), direct(frame)
        )
    assert sorted(summary(tmp_path / "out")) == sorted(
        [f"movie.tif[t={t}]" for t in range(3)] + [f"frames.tif[t={t}]" for t in range(2)]
    )


def users_result_in_the_input_folder(tmp_path):
    write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))
    write_image(tmp_path / "in" / "a_srm.png", np.zeros((3, 3), np.uint8))  # the user's own


def a_png_then_a_tif(tmp_path):
    write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))
    assert batch_here(tmp_path, "in", "--out", "out") == 0
    write_image(tmp_path / "in" / "a.tif", noisy((10, 12), np.uint8, 2))


def day1_then_day2(tmp_path):
    for day in ("day1", "day2"):
        (tmp_path / day).mkdir()
        write_image(tmp_path / day / "img_0001.png", noisy((10, 12), np.uint8, len(day)))
    assert batch_here(tmp_path, "day1", "--out", "out") == 0


def two_days_at_once(tmp_path):
    for seed, day in enumerate(("day1", "day2")):
        (tmp_path / day).mkdir()
        write_image(tmp_path / day / "img_0001.png", noisy((10, 12), np.uint8, seed))


def one_image(tmp_path):
    write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))


def users_results_in_the_input_folder(tmp_path):
    for name in "abcdefgh":
        write_image(tmp_path / "in" / f"{name}.png", noisy((10, 12), np.uint8))
        write_image(tmp_path / "in" / f"{name}_srm.png", np.zeros((3, 3), np.uint8))  # the user's own


def results_alone(tmp_path):
    one_image(tmp_path)
    write_image(tmp_path / "in" / "b.png", noisy((10, 12), np.uint8, 2))
    assert batch_here(tmp_path, "in", "--out", "res") == 0


def users_summary(header):
    def make(tmp_path):
        write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))
        (tmp_path / "out").mkdir()
        (tmp_path / "out" / "summary.csv").write_text(f"{header}\nwell_A1.tif,control,imaged\n")

    return make


@pytest.fixture
def silent_port():
    """A port that accepts connections and never says a word."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []
    threading.Thread(target=lambda: [held.append(server.accept()) for _ in range(4)], daemon=True).start()
    yield server.getsockname()[1]
    server.close()


@pytest.mark.parametrize(
    "make, args, message",
    [
        (lambda d: None, ["nothing*.png", "--out", "out"], "nothing*.png: no such file, folder or match"),
        (
            users_result_in_the_input_folder,
            ["in", "--out", "in"],
            "in/a_srm.png: exists and was not written by zelk-srm; move it away or choose another --out",
        ),
        (
            users_results_in_the_input_folder,
            ["in", "--out", "in"],
            "in/a_srm.png: exists and was not written by zelk-srm; move it away or choose another --out "
            "(also refused: in/b_srm.png, in/c_srm.png, in/d_srm.png, in/e_srm.png, in/f_srm.png and 2 more)",
        ),
        (
            results_alone,
            ["res", "--out", "res"],
            "no input was found: the 2 file(s) given are all results of these programs or named like "
            "them (such as res/a_srm.png, res/b_srm.png); name the images they were made from",
        ),
        (a_png_then_a_tif, ["in", "--out", "out"], "in/a.png and in/a.tif would both write"),
        (
            day1_then_day2,
            ["day2", "--out", "out"],
            "out/img_0001_srm.png: holds the result of another input named img_0001.png",
        ),
        (
            two_days_at_once,
            ["day1", "day2", "--out", "out"],
            "day1/img_0001.png and day2/img_0001.png would both write",
        ),
        (
            users_summary("sample,weight,x"),
            ["in", "--out", "out"],
            "out/summary.csv: exists and is not a summary of zelk-srm-batch",
        ),
        (
            users_summary("file,condition,status"),
            ["in", "--out", "out"],
            "out/summary.csv: exists and is not a summary of zelk-srm-batch",
        ),
        (lambda d: (d / "out").write_text("x"), ["in", "--out", "out"], "out: is a file, not a folder"),
        (lambda d: None, ["in", "--out", "/proc/self"], "/proc/self: cannot be written"),
        (
            one_image,
            ["in", "--out", "out", "--scheduler", "::not an address::", "--timeout", "1"],
            "--scheduler ::not an address::: is no scheduler's address (invalid address",
        ),
        (
            one_image,
            ["in", "--out", "out", "--scheduler", "tcp://127.0.0.1", "--timeout", "1"],
            "--scheduler tcp://127.0.0.1: is no scheduler's address (missing port number",
        ),
        (one_image, ["", "--out", "out"], "an empty INPUT (an unset variable?)"),
        (one_image, ["in", "--out", ""], "argument --out: is empty (an unset variable?)"),
        (one_image, ["in", "--out", "out", "--scheduler", ""], "--scheduler is empty"),
        (one_image, ["in", "--out", "out", "--timeout", "inf"], "--timeout must be a positive number"),
        (one_image, ["in", "--out", "out", "--workers", str(os.cpu_count() + 1)], "at most this machine's"),
        (
            lambda d: (d / "in" / "notes.txt").write_text("x"),
            ["in", "--out", "out"],
            "in: holds no PNG or TIFF file",
        ),
        (
            lambda d: None,
            ["in", "--out", "out", "--workers", "0"],
            "--workers must be at least 1 and at most",
        ),
        (
            lambda d: None,
            ["in", "--out", "out", "--workers", "-1"],
            "--workers must be at least 1 and at most",
        ),
    ],
    ids=[
        "no-match",
        "users-file-named-like-a-result",
        "users-files-named-like-results",
        "results-alone",
        "second-input-for-a-skipped-result",
        "same-name-from-another-folder-later",
        "same-name-from-two-folders",
        "users-table",
        "users-table-with-a-file-and-status-column",
        "out-is-a-file",
        "out-not-writable",
        "scheduler-malformed",
        "scheduler-without-port",
        "empty-input",
        "empty-out",
        "empty-scheduler",
        "endless-timeout",
        "more-workers-than-cpus",
        "no-images",
        "no-workers",
        "negative-workers",
    ],
)
def test_refusals_before_any_work_leave_every_file_as_it_was(tmp_path, make, args, message):
    (tmp_path / "in").mkdir()
    make(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = run(*args, cwd=tmp_path, timeout=60)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("zelk-srm-batch: error: ") and done.stderr.count("\n") == 1
    assert message in done.stderr, done.stderr
    assert str(tmp_path) not in done.stderr  # paths as typed
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    assert (tmp_path / "out").exists() == ("out" in before_names(before))  # not even the folder


def before_names(files):
    return {part for path in files for part in path.parts}


@pytest.mark.parametrize(
    "args, reason",
    [
        (
            ["--scheduler", "tcp://127.0.0.1:9", "--timeout", "1"],
            "cannot reach the Dask scheduler at tcp://127.0.0.1:9",
        ),
        (
            ["--scheduler", "tcp://127.0.0.1:9", "--timeout", "20"],
            "cannot reach the Dask scheduler at tcp://127.0.0.1:9 (connection refused)",
        ),
        (["--scheduler", "{no_workers}", "--timeout", "2"], "no worker joined the Dask scheduler at"),
        (
            ["--scheduler", "tcp://127.0.0.1:{silent}", "--timeout", "2"],
            "cannot reach the Dask scheduler at tcp://127.0.0.1:",
        ),
    ],
    ids=["scheduler-unreachable", "scheduler-refuses", "scheduler-without-workers", "port-that-says-nothing"],
)
def test_a_cluster_that_cannot_be_reached_fails_the_run_in_one_line(tmp_path, silent_port, args, reason):
    (tmp_path / "in").mkdir()
    one_image(tmp_path)
    idle = contextlib.nullcontext()
    if "{no_workers}" in args:  # a scheduler without workers
        idle = distributed.LocalCluster(
            n_workers=0, host="127.0.0.1", dashboard_address=":0", silence_logs=logging.CRITICAL
        )
    address = getattr(idle, "scheduler_address", "")
    with idle:
        done = run(
            "in",
            "--out",
            "out",
            *[arg.format(no_workers=address, silent=silent_port) for arg in args],
            cwd=tmp_path,
            timeout=60,
        )
    assert done.returncode == 1, done.stderr
    assert done.stderr.startswith(reason) and done.stderr.count("\n") == 1, done.stderr
    assert (
        done.stdout.splitlines()[-1]
        == "0 segmented, 0 up to date, 1 failed -> out/summary.csv (this run alone)"
    )
    (row,) = summary(tmp_path / "out").values()
    assert row["status"].startswith(f"failed: {reason}")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["summary.csv"]


def test_a_local_cluster_whose_worker_dies_as_it_starts_fails_the_run_in_one_line(
    tmp_path, here, here_on_cluster, monkeypatch
):
    class Cluster:  # as distributed's, when a worker process is killed as it starts
        def __init__(self, **options):
            raise RuntimeError("Nanny failed to start.")

    monkeypatch.setattr(distributed, "LocalCluster", Cluster)
    (tmp_path / "in").mkdir()
    one_image(tmp_path)
    write_image(tmp_path / "in" / "b.png", noisy((10, 12), np.uint8, 2))
    assert here("in/b.png", "--out", "out").returncode == 0  # up to date in the run that fails
    done = here_on_cluster(tmp_path, "in", "--out", "out", "--workers", "1")
    assert done.returncode == 1
    assert done.stderr == (
        "the local cluster could not start: a worker died as it started (Nanny failed to start); run again\n"
    )
    rows = summary(tmp_path / "out")
    assert rows["b.png"]["status"].startswith("skipped: up to date")
    assert rows["a.png"]["status"] == f"failed: {done.stderr.strip()}"


def test_a_ctrl_c_while_the_cluster_closes_leaves_it_closed(monkeypatch):
    """Closed whole after a Ctrl-C, the cluster leaves nothing for Dask to close at
    exit, where a further Ctrl-C would end in a traceback."""
    from zelk_srm_tools.commands.batch import cluster

    closed = []

    class Client:
        status = "running"

        def submit(self, *args, **kwargs):
            raise KeyboardInterrupt()  # Ctrl-C as the tasks go out

        def cancel(self, futures):
            pass

        def close(self):
            os.kill(os.getpid(), signal.SIGINT)  # and again, and again
            closed.append("client")

    class Cluster:
        def close(self):
            os.kill(os.getpid(), signal.SIGINT)
            closed.append("cluster")

    handler = signal.getsignal(signal.SIGINT)
    with pytest.raises(KeyboardInterrupt):
        cluster.run_all(Client(), Cluster(), None, None, [[object()]], [], None, timeout=1)
    assert closed == ["client", "cluster"]
    assert signal.getsignal(signal.SIGINT) is handler


def test_a_ctrl_c_while_an_interrupted_run_ends_does_not_cut_it_short(tmp_path, monkeypatch, capfd):
    from zelk_srm_tools.commands.batch import main as command

    def interrupted(args):
        def run(*steps):
            raise KeyboardInterrupt()

        return run

    original = command.write_summary

    def summary_after_ctrl_c(path, rows):
        os.kill(os.getpid(), signal.SIGINT)  # a second Ctrl-C as the summary is written
        original(path, rows)

    monkeypatch.setattr(command, "write_summary", summary_after_ctrl_c)
    (tmp_path / "in").mkdir()
    one_image(tmp_path)
    assert main_here(command.main, tmp_path, "in", "--out", "out", executor=interrupted) == 130
    assert "interrupted after 0 of 1 results" in capfd.readouterr().err
    assert (tmp_path / "out" / "summary.csv").is_file()


def test_recursive_mirrors_folders_so_same_names_stay_apart(tmp_path, here):
    two_days_at_once(tmp_path)
    (tmp_path / "day1" / "old").mkdir()
    write_image(tmp_path / "day1" / "old" / "img_0001.png", noisy((10, 12), np.uint8, 7))
    done = here(".", "--out", "out", "--recursive")
    assert done.returncode == 0, done.stderr
    for folder in ("day1", "day2", "day1/old"):
        np.testing.assert_array_equal(
            read_image(tmp_path / "out" / folder / "img_0001_srm.png"),
            direct(read_image(tmp_path / folder / "img_0001.png")),
        )
    assert "3 segmented" in done.stdout  # out/ lies inside the walked folder and is left out


def test_own_outputs_are_never_inputs(tmp_path, here):
    (tmp_path / "in").mkdir()
    write_image(tmp_path / "in" / "b.png", noisy((10, 12), np.uint8))
    figure = run_command("zelk-srm", "in/b.png", "--out", "in/single.png", cwd=tmp_path)
    assert figure.returncode == 0, figure.stderr
    for _ in range(3):
        done = here("in", "--out", "in")
        assert done.returncode == 0, done.stderr
    # b_srm.png from the batch; single.png and its figure, written by zelk-srm, are no inputs
    assert sorted(p.name for p in (tmp_path / "in").iterdir()) == [
        "b.png",
        "b_srm.png",
        "single.png",
        "single_figure.png",
        "summary.csv",
    ]
    assert list(summary(tmp_path / "in")) == ["b.png"]
    # A label image saved again by another program, its mark lost, is still named as one
    tifffile.imwrite(tmp_path / "in" / "b_labels.tif", np.ones((10, 12), np.float32))
    done = here("in", "--out", "in")
    assert done.returncode == 0 and list(summary(tmp_path / "in")) == ["b.png"], done.stderr


@pytest.mark.parametrize(
    "name, write, status",
    [
        (
            "rgb-volume.tif",
            lambda p: tifffile.imwrite(p, noisy((4, 20, 30, 3), np.uint8), photometric="rgb"),
            "has colour channels",
        ),
        (
            "zcyx.tif",
            lambda p: tifffile.imwrite(
                p, noisy((3, 2, 20, 30), np.uint16), imagej=True, metadata={"axes": "ZCYX"}
            ),
            "has 2 channels (axes ZCYX)",
        ),
        (
            "planar.tif",
            lambda p: tifffile.imwrite(
                p, noisy((3, 40, 60), np.uint8), photometric="rgb", planarconfig="separate"
            ),
            "has colour channels",
        ),
        ("empty.png", lambda p: p.write_bytes(b""), "is empty"),
        ("cut.tif", write_cut_volume, "is a damaged or incomplete TIFF ("),
        ("fifo.png", os.mkfifo, "is not a regular file"),
        ("loop.png", lambda p: p.symlink_to(p.name), "too many levels of symbolic links"),
        (
            "poison.png",
            lambda p: write_image(p, noisy((10, 12), np.uint8)),
            "the worker running it died each time it was tried",
        ),
    ],
    ids=[
        "rgb-volume",
        "imagej-channels",
        "planar-rgb",
        "zero-bytes",
        "cut-volume",
        "fifo",
        "symlink-loop",
        "worker-killed",
    ],
)
def test_each_failure_is_its_files_row_and_the_others_finish(tmp_path, scheduler, name, write, status):
    (tmp_path / "in").mkdir()
    good = noisy((10, 12), np.uint8)
    write_image(tmp_path / "in" / "good.png", good)
    write(tmp_path / "in" / name)
    done = run("in", "--out", "out", "--scheduler", scheduler, cwd=tmp_path, timeout=60)
    assert done.returncode == 1, done.stderr
    rows = summary(tmp_path / "out")
    assert rows["good.png"]["status"] == "ok"
    assert rows[name]["status"].startswith("failed: ") and status in rows[name]["status"]
    assert f"in/{name}: " in done.stderr and "Traceback" not in done.stderr
    assert "1 segmented, 0 up to date, 1 failed" in done.stdout
    np.testing.assert_array_equal(read_image(tmp_path / "out" / "good_srm.png"), direct(good))


def test_options_that_change_pixels_are_those_of_the_single_image_command(tmp_path, scheduler):
    (tmp_path / "in").mkdir()
    rgb = np.dstack([noisy((20, 30), np.uint8, seed) for seed in (1, 2, 3)])
    grey_rgb = np.dstack([noisy((20, 30), np.uint8, 4)] * 3)
    twelve_bit = noisy((4, 20, 30), np.uint16, top=4095)
    write_image(tmp_path / "in" / "rgb.png", rgb)
    write_image(tmp_path / "in" / "grey_rgb.png", grey_rgb)
    write_image(tmp_path / "in" / "twelve.tif", twelve_bit)
    done = run(
        "in", "--out", "out", "--grey", "--q", "8", "--q", "-inf", "--scheduler", scheduler, cwd=tmp_path
    )
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    luminance = np.round(rgb @ np.array([0.2125, 0.7154, 0.0721])).astype(np.uint8)
    for q_text, Q in (("8", 8.0), ("-inf", -np.inf)):
        np.testing.assert_array_equal(read_image(out / f"rgb_srm_q{q_text}.png"), direct(luminance, Q))
        np.testing.assert_array_equal(
            read_image(out / f"grey_rgb_srm_q{q_text}.png"), direct(grey_rgb[..., 0], Q)
        )
        # 12-bit values: the 16-bit class with the bound of 4096 levels
        np.testing.assert_array_equal(
            read_image(out / f"twelve_srm_q{q_text}.tif"),
            segmented(__import__("zelk_srm").SRM3D_u16, twelve_bit, Q * 256),
        )
    row = summary(out)["twelve.tif Q=8"]
    assert (row["levels"], row["class"], row["module Q"]) == ("4096", "SRM3D_u16", "2048.0")
    assert "2 result(s) were segmented on the levels their values use" in done.stdout


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_run_writes_its_summary_and_leaves_no_temporary_file(tmp_path, signum, status):
    (tmp_path / "in").mkdir()
    for k in range(40):
        write_image(tmp_path / "in" / f"v{k:02d}.tif", noisy((24, 96, 96), np.uint16, k))
    (tmp_path / "out").mkdir()
    stale = tmp_path / "out" / ".zelk-srm-batch-tmp.v00_srm.tif.abc123.tif"  # an earlier killed run's
    stale.write_bytes(b"half")
    (tmp_path / "out" / ".keep").write_text("the user's")
    batch = start_command("zelk-srm-batch", "in", "--out", "out", "--workers", "2", cwd=tmp_path)
    deadline = time.monotonic() + 120
    while len(list((tmp_path / "out").glob("*_srm.tif"))) < 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    if signum == signal.SIGINT:  # Ctrl-C in a terminal: the whole process group, workers too
        os.killpg(batch.pid, signum)
    else:
        batch.send_signal(signum)
    stdout, stderr = batch.communicate(timeout=120)
    assert batch.returncode == status, stderr
    assert "interrupted after" in stderr and "Traceback" not in stderr
    rows = summary(tmp_path / "out")
    assert rows and all(row["status"] == "ok" for row in rows.values())
    assert len(rows) < 40
    left = sorted(p.name for p in (tmp_path / "out").iterdir() if p.name.startswith("."))
    assert left == [".keep"]


def test_a_rerun_sees_an_input_replaced_with_its_old_time_and_size(tmp_path, here):
    stripes = np.repeat(np.arange(0, 256, 32, dtype=np.uint8), 8)[None].repeat(64, 0)
    tifffile.imwrite(tmp_path / "a.tif", stripes)
    assert here("a.tif", "--out", "out").returncode == 0
    tifffile.imwrite(tmp_path / "new.tif", np.full((64, 64), 200, np.uint8))
    stat = (tmp_path / "a.tif").stat()
    os.utime(tmp_path / "new.tif", ns=(stat.st_atime_ns, stat.st_mtime_ns))  # as cp -p or rsync -a do
    os.replace(tmp_path / "new.tif", tmp_path / "a.tif")
    again = here("a.tif", "--out", "out")
    assert "1 segmented, 0 up to date" in again.stdout, again.stdout
    assert np.unique(read_image(tmp_path / "out" / "a_srm.png")).tolist() == [200]


def test_an_identical_rerun_over_an_expanded_pattern_leaves_its_results_out(tmp_path, here):
    for name in ("a.png", "b.png"):
        write_image(tmp_path / name, noisy((10, 12), np.uint8))
    for _ in range(2):
        names = sorted(p.name for p in tmp_path.glob("*.png"))  # as the shell expands *.png
        done = here(*names, "--out", ".")
        assert done.returncode == 0, done.stderr
    assert "2 up to date" in done.stdout and "2 file(s) written by zelk-srm" in done.stderr


def test_a_cluster_that_loses_every_worker_fails_what_is_left(tmp_path):
    (tmp_path / "in").mkdir()
    for k in range(12):
        write_image(tmp_path / "in" / f"v{k:02d}.tif", noisy((40, 160, 160), np.uint16, k))
    with distributed.LocalCluster(
        n_workers=0, host="127.0.0.1", dashboard_address=":0", silence_logs=logging.CRITICAL
    ) as idle:
        worker = subprocess.Popen(
            [
                command("dask"),
                "worker",
                idle.scheduler_address,
                "--nthreads",
                "1",
                "--host",
                "127.0.0.1",
                "--no-dashboard",
            ],
            cwd=tmp_path,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        batch = subprocess.Popen(
            [
                command("zelk-srm-batch"),
                "in",
                "--out",
                "out",
                "--scheduler",
                idle.scheduler_address,
                "--timeout",
                "3",
            ],
            cwd=tmp_path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        deadline = time.monotonic() + 120
        while not list(tmp_path.glob("out/*_srm.tif")) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(worker.pid, signal.SIGKILL)
        worker.wait()
        stdout, stderr = batch.communicate(timeout=120)
    assert batch.returncode == 1, stderr
    rows = summary(tmp_path / "out")
    assert len(rows) == 12
    lost = [row for row in rows.values() if "the cluster had no worker left for 3 s" in row["status"]]
    assert lost and all(
        row["status"] in ("ok",) or row in lost or "lost it" in row["status"] for row in rows.values()
    )
    assert "Traceback" not in stderr


@pytest.mark.parametrize(
    "command_args",
    [["zelk-srm", "--no-figure"], ["zelk-srm-batch", "--out", "out", "--workers", "1", "--table"]],
    ids=["zelk-srm", "zelk-srm-batch"],
)
def test_a_file_name_that_is_not_utf8(tmp_path, command_args):
    name = os.fsdecode(b"bad\xff.png")
    write_image(tmp_path / name, noisy((10, 12), np.uint8))
    done = run_command(command_args[0], name, *command_args[1:], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    if command_args[0] == "zelk-srm":
        assert "bad\\xff" in done.stdout
    else:  # its tables name it as the terminal does, in UTF-8
        for table in ("summary.csv", "regions.csv"):
            with open(tmp_path / "out" / table, newline="", encoding="utf-8") as f:
                assert {row["file"] for row in csv.DictReader(f)} == {"bad\\xff.png"}, table


def cut_to_a_third(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 3])


def flip_a_byte(path):
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0xFF  # among the pixels
    path.write_bytes(bytes(data))


def test_a_damaged_result_is_made_again_not_skipped(tmp_path, here):
    (tmp_path / "in").mkdir()
    images = {
        "a.png": noisy((64, 64), np.uint16, 1),
        "b.tif": noisy((3, 64, 64), np.uint8, 2),
        "c.png": noisy((64, 64), np.uint8, 3),
    }
    for name, image in images.items():
        write_image(tmp_path / "in" / name, image)
    assert here("in", "--out", "out", "--q", "1e6").returncode == 0
    cut_to_a_third(tmp_path / "out" / "a_srm.png")
    flip_a_byte(tmp_path / "out" / "b_srm.tif")
    again = here("in", "--out", "out", "--q", "1e6")
    assert again.returncode == 0, again.stderr
    assert "2 segmented, 1 up to date, 0 failed" in again.stdout
    for name, image in images.items():
        np.testing.assert_array_equal(
            read_image(result_path(tmp_path / "out", name, image)), direct(image, 1e6)
        )


def test_the_summary_is_utf8_and_read_back_as_it_was_written(tmp_path):
    from zelk_srm_tools.commands.batch.folder import check_summary, write_summary
    from zelk_srm_tools.commands.batch.protocol import row

    name = os.fsdecode(b"bad\xff.png")
    write_summary(tmp_path / "summary.csv", [row(name, 32.0, result=f"{name[:-4]}_srm.png", status="ok")])
    text = (tmp_path / "summary.csv").read_bytes().decode("utf-8")
    assert "bad\\xff.png,bad\\xff_srm.png," in text
    check_summary(tmp_path / "summary.csv", "out/summary.csv")  # no refusal


@pytest.mark.parametrize(
    "full, volume, last",
    [
        (
            "regions.csv",
            False,
            "1 segmented, 0 up to date, 0 failed; out/regions.csv not written -> out/summary.csv",
        ),
        (
            "regions_3d.csv",
            True,
            "2 segmented, 0 up to date, 0 failed; out/regions_3d.csv not written -> out/summary.csv",
        ),
        ("summary.csv", False, "1 segmented, 0 up to date, 0 failed -> no summary"),
    ],
    ids=["regions", "regions-of-volumes", "summary"],
)
def test_a_run_wide_file_that_cannot_be_written_fails_the_run_and_no_earlier_one_stays(
    tmp_path, here, monkeypatch, full, volume, last
):
    import errno

    from zelk_srm_tools.commands.batch import folder

    (tmp_path / "in").mkdir()
    write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))
    assert here("in", "--out", "out", "--table", "--q", "64").returncode == 0
    if volume:
        write_image(tmp_path / "in" / "v.tif", noisy((3, 10, 12), np.uint8))
    original = folder.write_atomically

    def no_room(path, write, prefix):
        if path.name == full:
            raise OSError(errno.ENOSPC, "No space left on device")
        return original(path, write, prefix)

    monkeypatch.setattr(folder, "write_atomically", no_room)
    done = here("in", "--out", "out", "--table", "--q", "128")
    assert done.returncode == 1, done.stderr
    assert f"out/{full} cannot be written (no space left on device)" in done.stderr
    assert done.stdout.splitlines()[-1].startswith(last)
    assert not (tmp_path / "out" / full).exists()  # no earlier one, which would pass for this run's
    if full.startswith("regions"):
        assert not (tmp_path / "out" / "regions.csv").exists()
    assert (tmp_path / "out" / "regions_2d.csv").exists() == volume  # this run's, written whole


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_while_the_local_cluster_starts_ends_the_run_and_closes_the_cluster(
    tmp_path, monkeypatch, signum, status
):
    import psutil

    from zelk_srm_tools.commands.batch import cluster
    from zelk_srm_tools.commands.batch import main as command

    closed = []

    class Cluster:
        def __init__(self, **options):
            # As a terminal's Ctrl-C reaches the process group, or a kill the batch, while workers start
            if signum == signal.SIGINT:
                for child in psutil.Process().children():
                    if cluster.WATCH_FOR_CTRL_C in child.cmdline():
                        child.send_signal(signum)
            else:
                os.kill(os.getpid(), signum)
            time.sleep(0.3)

        def close(self):
            closed.append("cluster")

    class Client:
        def __init__(self, cluster):
            pass

        def close(self):
            closed.append("client")

    monkeypatch.setattr(distributed, "LocalCluster", Cluster)
    monkeypatch.setattr(distributed, "Client", Client)
    (tmp_path / "in").mkdir()
    write_image(tmp_path / "in" / "a.png", noisy((10, 12), np.uint8))
    monkeypatch.chdir(tmp_path)
    handlers = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        with pytest.raises(SystemExit) as exit_:
            command.main(["in", "--out", "out", "--workers", "1"])
    finally:
        for s, handler in handlers.items():
            signal.signal(s, handler)
    assert exit_.value.code == status
    assert sorted(closed) == ["client", "cluster"]
    assert not (tmp_path / "out").exists()


def test_recursive_takes_an_unreadable_subfolder_as_one_failed_input_and_names_the_links_it_leaves(
    tmp_path, monkeypatch
):
    import argparse
    import errno

    from zelk_srm_tools.commands.batch.discovery import expand
    from zelk_srm_tools.commands.batch.run import plan

    monkeypatch.chdir(tmp_path)
    for folder in ("in/locked", "other"):
        (tmp_path / folder).mkdir(parents=True)
    for name in ("in/a.png", "in/locked/b.png", "other/c.png"):
        write_image(tmp_path / name, noisy((10, 12), np.uint8))
    (tmp_path / "in" / "link").symlink_to(tmp_path / "other")
    scandir = os.scandir

    def locked_out(path="."):  # as root, permissions would not keep this process out
        if os.fspath(path).endswith("locked"):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
        return scandir(path)

    monkeypatch.setattr(os, "scandir", locked_out)
    inputs, links, *_ = expand(["in"], tmp_path / "out", True)
    assert [(item.shown, item.unreadable) for item in inputs] == [
        ("in/a.png", ""),
        ("in/locked", "in/locked: cannot be read (permission denied)"),
    ]
    assert links == [Path("in/link")]
    args = argparse.Namespace(out=Path("out"), levels="auto", grey=False, labels=False, table=False)
    tasks, rows, *_ = plan(inputs, tmp_path / "out", [32.0], args)
    assert [task.shown for task in tasks] == ["in/a.png"]
    assert [(r["file"], r["status"]) for r in rows] == [
        ("in/locked", "failed: in/locked: cannot be read (permission denied)")
    ]


@pytest.mark.parametrize("levels, said", [("auto", True), (4096, False)])
def test_the_levels_note_only_when_the_values_chose_the_levels(capsys, levels, said):
    from zelk_srm_tools.commands.batch.main import notes

    notes([], [], levels, [{"levelled": True, "status": "ok"}])
    assert ("segmented on the levels their values use" in capsys.readouterr().out) is said


def test_a_killed_scheduler_is_named_and_what_workers_finished_is_not_failed(tmp_path):
    (tmp_path / "in").mkdir()
    for k in range(12):
        write_image(tmp_path / "in" / f"n{k:02d}.tif", noisy((40, 160, 160), np.uint16, k))
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    scheduler = subprocess.Popen(
        [command("dask"), "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"],
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    worker = subprocess.Popen(
        [
            command("dask"),
            "worker",
            address,
            "--nworkers",
            "2",
            "--nthreads",
            "1",
            "--host",
            "127.0.0.1",
            "--no-dashboard",
        ],
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        batch = subprocess.Popen(
            [command("zelk-srm-batch"), "in", "--out", "out", "--scheduler", address, "--timeout", "60"],
            cwd=tmp_path,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        deadline = time.monotonic() + 120
        while not list(tmp_path.glob("out/*_srm.tif")) and time.monotonic() < deadline:
            time.sleep(0.05)
        os.killpg(scheduler.pid, signal.SIGKILL)
        stdout, stderr = batch.communicate(timeout=180)
    finally:
        for process in (scheduler, worker):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=60)
    assert batch.returncode == 1, stderr
    assert "Traceback" not in stderr and "NoneType" not in stderr
    rows = summary(tmp_path / "out")
    assert len(rows) == 12
    for name, row in rows.items():
        written = (tmp_path / "out" / name.replace(".tif", "_srm.tif")).exists()
        assert row["status"] == "ok" or "the scheduler went away" in row["status"]
        if row["status"] == "ok":
            assert written
    # What the workers finished, before or after the scheduler went, is up to date for the next run
    finished = len(list((tmp_path / "out").glob("*_srm.tif")))
    again = run("in", "--out", "out", "--workers", "2", cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert f"{12 - finished} segmented, {finished} up to date, 0 failed" in again.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ctrl_c_as_the_first_local_worker_starts_ends_the_run(tmp_path):
    import psutil

    (tmp_path / "in").mkdir()
    for k in range(6):
        write_image(tmp_path / "in" / f"a{k}.png", noisy((200, 200), np.uint8, k))
    batch = start_command("zelk-srm-batch", "in", "--out", "out", "--workers", "2", cwd=tmp_path)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and batch.poll() is None:
        with contextlib.suppress(psutil.Error):
            if any(
                "spawn_main" in " ".join(child.cmdline())
                for child in psutil.Process(batch.pid).children(recursive=True)
            ):
                break
        time.sleep(0.01)
    os.killpg(batch.pid, signal.SIGINT)  # as a terminal's Ctrl-C: to the batch and its workers
    stdout, stderr = batch.communicate(timeout=120)
    assert batch.returncode == 130, stderr
    assert "Traceback" not in stderr and stderr.count("\n") == 1 and "interrupted" in stderr


def test_a_scheduler_still_starting_is_waited_for_and_an_empty_port_refused(monkeypatch):
    """The cluster recipe starts the scheduler in the background and the batch at
    once: a port that starts listening a moment later is no refusal; one where
    nothing comes is refused as such, not waited for until --timeout."""
    from zelk_srm_tools.commands.batch import cluster

    monkeypatch.setattr(cluster, "SCHEDULER_START_SECONDS", 3)
    port = free_port()
    late = socket.socket()

    def listen_later():
        time.sleep(1)
        late.bind(("127.0.0.1", port))
        late.listen()

    threading.Thread(target=listen_later).start()
    try:
        cluster.refuse_at_once(f"tcp://127.0.0.1:{port}", timeout=30)
    finally:
        late.close()
    with pytest.raises(ConnectionRefusedError):
        cluster.refuse_at_once(f"tcp://127.0.0.1:{free_port()}", timeout=30)


@pytest.mark.parametrize("how", [["in"], ["in/*"]], ids=["folder", "pattern"])
def test_a_folder_or_pattern_takes_every_format_the_readers_read_and_names_the_files_it_leaves(
    tmp_path, here, how
):
    from PIL import Image

    (tmp_path / "in").mkdir()
    image = noisy((12, 14), np.uint8)
    for name in ("a.gif", "b.jpg", "c.pgm", "d.jpeg", "h.bmp", "i.webp", "D.PNG", "E.TIF", "f.tiff"):
        Image.fromarray(image).save(
            tmp_path / "in" / name, format={".tif": "TIFF", ".tiff": "TIFF"}.get(Path(name).suffix.lower())
        )
    for name in ("notes.txt", "table.csv", "raw.dat", "z.xml"):
        (tmp_path / "in" / name).write_text("x")
    done = here(*how, "--out", "out", "--grey")  # Pillow writes WebP as colour
    assert (done.returncode, done.stdout.splitlines()[-1]) == (
        0,
        "9 segmented, 0 up to date, 0 failed -> out/summary.csv (this run alone)",
    )
    notes = [line for line in done.stderr.splitlines() if "other file(s)" in line]
    assert notes == [
        "zelk-srm-batch: note: 4 other file(s) were left out, not named like an image this "
        "program reads (such as in/notes.txt, in/raw.dat, in/table.csv); name one as an "
        "INPUT to try it"
    ]


@pytest.mark.parametrize(
    "args, hidden",
    [
        (
            ["in", "--recursive"],
            "2 hidden file(s) or folder(s) were left out (such as in/.hidden, in/.dot.png)",
        ),
        (["in"], "1 hidden file(s) or folder(s) were left out (such as in/.dot.png)"),
        (["in", "--out", "in"], "1 hidden file(s) or folder(s) were left out (such as in/.dot.png)"),
        (["in/.dot.png", "in/a.png"], None),
        (["in/.*", "in/a.png"], None),  # a pattern that names hidden files takes them
    ],
    ids=["recursive", "folder", "out-inside", "named", "pattern"],
)
def test_hidden_files_and_folders_are_left_out_with_a_note(tmp_path, here, args, hidden):
    for name in ("in/a.png", "in/.dot.png", "in/.hidden/b.png"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        write_image(tmp_path / name, noisy((10, 12), np.uint8))
    (tmp_path / "in" / ".DS_Store").write_bytes(b"a file manager's, no image")
    done = here(*args, *(["--out", "out"] if "--out" not in args else []))
    assert done.returncode == 0, done.stderr
    taken = 1 if hidden else 2
    assert done.stdout.splitlines()[-1].startswith(f"{taken} segmented, 0 up to date, 0 failed")
    notes = [line for line in done.stderr.splitlines() if "hidden" in line]
    assert notes == ([f"zelk-srm-batch: note: {hidden}; name one as an INPUT to take it"] if hidden else [])


def test_volumes_whose_pages_name_no_axis_get_one_note(tmp_path, here):
    (tmp_path / "in").mkdir()
    for name, metadata in [("a.tif", None), ("b.tif", {"axes": "QYX"}), ("z.tif", {"axes": "ZYX"})]:
        tifffile.imwrite(
            tmp_path / "in" / name, noisy((3, 20, 30), np.uint8), photometric="minisblack", metadata=metadata
        )
    done = here("in", "--out", "out")
    assert done.returncode == 0, done.stderr
    assert [line for line in done.stderr.splitlines() if "name no axis" in line] == [
        "zelk-srm-batch: note: in/a.tif: its 3 pages name no axis: segmented as a volume of 3 slices "
        "(also in/b.tif)"
    ]


def test_a_scheduler_that_ends_before_any_worker_joins_is_named_at_once():
    import argparse

    from zelk_srm_tools.commands.batch import cluster

    idle = distributed.LocalCluster(
        n_workers=0, host="127.0.0.1", dashboard_address=":0", silence_logs=logging.CRITICAL
    )
    scheduler = idle.scheduler

    def close_once_the_batch_waits():
        deadline = time.monotonic() + 60
        while len(scheduler.clients) < 2 and time.monotonic() < deadline:  # the cluster's own, the batch's
            time.sleep(0.05)
        idle.close()

    closer = threading.Thread(target=close_once_the_batch_waits)
    closer.start()
    try:
        with pytest.raises(cluster.ClusterFailure) as refusal:
            cluster.connect(argparse.Namespace(scheduler=idle.scheduler_address, timeout=40))
    finally:
        closer.join()
    assert "the scheduler went away" in str(refusal.value) and idle.scheduler_address in str(refusal.value)
