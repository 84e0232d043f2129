"""The single-image command: real files in, segmented files and a figure out, and
nothing of the user's replaced."""

import errno
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
from helpers import command as command_path
from helpers import direct, noisy, read_image, run_command, write_cut_volume, write_image
from PIL import Image

from zelk_srm_tools import io as files

tifffile = pytest.importorskip("tifffile")
pytest.importorskip("matplotlib")
pytest.importorskip("skimage")

pytestmark = pytest.mark.usefixtures("matplotlib_config")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd):
    return run_command("zelk-srm", *args, cwd=cwd)


def is_png(path):
    return path.read_bytes()[:8] == PNG_SIGNATURE


@pytest.mark.parametrize(
    "name, image, out",
    [
        ("grey8.png", noisy((40, 60), np.uint8), "out.png"),
        ("grey16.png", noisy((30, 50), np.uint16), "out.png"),
        ("grey32.tif", noisy((30, 50), np.uint32), "out.tif"),
        ("stack.tif", noisy((5, 20, 30), np.uint16), "out.tif"),
    ],
)
def test_segments_files_in_their_own_bit_depth(tmp_path, name, image, out):
    write_image(tmp_path / name, image)
    done = run(name, "--q", "16", "--out", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress line when stderr is not a terminal
    result = read_image(tmp_path / out)
    assert result.dtype == image.dtype and result.shape == image.shape
    np.testing.assert_array_equal(result, direct(image, 16.0))
    assert is_png(tmp_path / (Path(out).stem + "_figure.png"))
    assert "connected areas of equal value" in done.stdout


def test_several_q_values_write_one_file_each(tmp_path):
    image = noisy((40, 40), np.uint8)
    write_image(tmp_path / "in.png", image)
    done = run("in.png", "--q", "4", "--q", "256", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for Q in (4, 256):
        np.testing.assert_array_equal(read_image(tmp_path / f"in_srm_q{Q}.png"), direct(image, Q))
    assert is_png(tmp_path / "in_srm_q4_figure.png")


def test_no_argument_segments_the_camera_photograph_and_a_second_run_replaces_its_own_files(tmp_path):
    from skimage import data

    for _ in range(2):
        done = run(cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(read_image(tmp_path / "camera_srm.png"), direct(data.camera()))
    assert is_png(tmp_path / "camera_srm_figure.png")


def test_grey_option_takes_the_luminance(tmp_path):
    rgb = np.dstack([noisy((20, 30), np.uint8, seed) for seed in (1, 2, 3)])
    write_image(tmp_path / "rgb.png", rgb)
    done = run("rgb.png", "--grey", "--out", "out.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    grey = np.round(rgb @ np.array([0.2125, 0.7154, 0.0721])).astype(np.uint8)
    np.testing.assert_array_equal(read_image(tmp_path / "out.png"), direct(grey))


def write_planar_rgb(path):
    tifffile.imwrite(
        path,
        np.stack([noisy((40, 60), np.uint8, seed) for seed in (1, 2, 3)]),
        photometric="rgb",
        planarconfig="separate",
    )


BAD_INPUTS = {
    "missing.png": (None, "missing.png: no such file"),
    "broken.png": (b"not an image", "broken.png: is not an image this program can read"),
    "empty.png": (b"", "empty.png: is empty"),
    "rgb.png": (
        np.arange(192, dtype=np.uint8).reshape(8, 8, 3),
        "has colour channels; convert it to grey first, or pass --grey",
    ),
    "planar.tif": (write_planar_rgb, "has colour channels"),
    "zcyx.tif": (
        lambda p: tifffile.imwrite(
            p, np.zeros((3, 2, 8, 8), np.uint16), imagej=True, metadata={"axes": "ZCYX"}
        ),
        "has 2 channels (axes ZCYX)",
    ),
    "movie.tif": (
        lambda p: tifffile.imwrite(
            p, np.zeros((3, 4, 8, 8), np.uint8), photometric="minisblack", metadata={"axes": "TZYX"}
        ),
        "is a time series of 3 time points; zelk-srm-batch segments it one time point at a time",
    ),
    "float.tif": (np.zeros((8, 8), np.float32), "holds float32 pixels; SRM takes unsigned integers: scale"),
    "signed.tif": (np.zeros((8, 8), np.int16), "holds signed int16 pixels"),
    "line.tif": (
        lambda p: tifffile.imwrite(p, np.zeros(8, np.uint8)),
        "line.tif: has axes X; SRM takes YX images",
    ),
    "huge.tif": (
        lambda p: tifffile.memmap(p, shape=(20000, 17900), dtype=np.uint8, photometric="minisblack"),
        "holds 358,000,000 pixels (20000 x 17900); zelk_srm takes at most 357,913,941 in one image",
    ),
    "loop.png": (lambda p: p.symlink_to(p.name), "loop.png: too many levels of symbolic links"),
    "fifo.png": (lambda p: os.mkfifo(p), "fifo.png: is not a regular file"),
    "folder.png": (lambda p: p.mkdir(), "folder.png: is a folder, not an image file"),
    "two.tif": (
        lambda p: tifffile.imwrite(
            p, noisy((8, 8, 2), np.uint8), photometric="minisblack", extrasamples=["unspecified"]
        ),
        "two.tif: has 2 channels (samples per pixel",
    ),
    "cut.tif": (write_cut_volume, "cut.tif: is a damaged or incomplete TIFF ("),
    "a_srm.png": (
        lambda p: files.write_image(p, noisy((8, 8), np.uint8), {"program": "zelk-srm"}, ".t."),
        "a_srm.png: is an output of zelk-srm (a result or a figure); segment the image it was made from",
    ),
}


@pytest.mark.parametrize("name", BAD_INPUTS)
def test_bad_inputs_give_one_line_and_exit_2(tmp_path, name):
    content, message = BAD_INPUTS[name]
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif callable(content):
        content(path)
    elif content is not None:
        write_image(path, content)
    before = set(tmp_path.iterdir())
    done = run(name, "--out", "out.png", cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr, done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("zelk-srm: error: ")
    assert "``" not in done.stderr
    assert set(tmp_path.iterdir()) == before  # nothing written, not even in part


@pytest.mark.parametrize("q", ["abc", "3x", ""])
def test_q_that_is_not_a_number(tmp_path, q):
    done = run("--q", q, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr == f"zelk-srm: error: argument --q: Q must be a number, not {q!r}\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "args, message",
    [
        (["--out", "{input}"], "result {input} would replace the input {input}"),
        (["--figure", "{input}"], "figure {input} would replace the input {input}"),
        (["--out", "sub/../in.png"], "would replace the input"),
        (["--out", "hard.png"], "would replace the input"),
        (["--out", "soft.png"], "would replace the input"),
        (["--out", "r.png", "--figure", "r.png"], "figure r.png would replace the result r.png"),
        (
            ["--q", "4", "--q", "8", "--out", "r.png", "--figure", "r_q8.png"],
            "figure r_q8.png would replace the result for Q = 8 r_q8.png",
        ),
        (["--out", "mine.png"], "mine.png: exists and was not written by zelk-srm; move it away"),
        ([], "in_srm.png: exists and was not written by zelk-srm"),
        (["--out", "r.png", "--figure", "mine.png"], "mine.png: exists and was not written by zelk-srm"),
    ],
    ids=[
        "out-is-input",
        "figure-is-input",
        "same-resolved",
        "hard-link",
        "symbolic-link",
        "figure-is-result",
        "figure-is-one-of-several",
        "users-file",
        "users-file-by-default-name",
        "users-file-as-figure",
    ],
)
def test_outputs_never_replace_the_input_each_other_or_a_users_file(tmp_path, args, message):
    source = tmp_path / "in.png"
    write_image(source, noisy((20, 30), np.uint8))
    (tmp_path / "sub").mkdir()
    os.link(source, tmp_path / "hard.png")
    (tmp_path / "soft.png").symlink_to(source)
    write_image(tmp_path / "mine.png", np.zeros((4, 4), np.uint8))
    (tmp_path / "in_srm.png").write_bytes((tmp_path / "mine.png").read_bytes())
    before = {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    done = run("in.png", *[a.format(input="in.png") for a in args], cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("zelk-srm: error: ")
    assert message.format(input="in.png") in done.stderr and done.stderr.count("\n") == 1
    assert {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


@pytest.mark.parametrize(
    "qs, names",
    [
        (["0.1", "0.1000001"], ["in_srm_q0.1.png", "in_srm_q0.1000001.png"]),
        (["1000000", "1000001"], ["in_srm_q1000000.png", "in_srm_q1000001.png"]),
        (["0", "-0"], ["in_srm_q0.png", "in_srm_q-0.png"]),
        (["nan", "nan"], ["in_srm.png"]),  # one value given twice: one run
        (["-inf", "-1e3"], ["in_srm_q-inf.png", "in_srm_q-1000.png"]),  # negative values are values
    ],
)
def test_distinct_q_values_get_distinct_files(tmp_path, qs, names):
    image = noisy((20, 30), np.uint8)
    write_image(tmp_path / "in.png", image)
    done = run("in.png", *[arg for Q in qs for arg in ("--q", Q)], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = sorted(
        p.name for p in tmp_path.iterdir() if p.name.startswith("in_srm") and "figure" not in p.name
    )
    assert written == sorted(names)
    for name, Q in zip(names, dict.fromkeys(qs)):
        np.testing.assert_array_equal(read_image(tmp_path / name), direct(image, float(Q)))


BAD_OUTPUTS = [
    (
        "grey32.tif",
        ["--out", "x.png"],
        "PNG holds at most 16 bits per pixel and this result has 32; name a .tif file",
    ),
    (
        "grey8.png",
        ["--out", "result"],
        "cannot write a file without a suffix; name a .png, .tif or .jpg file",
    ),
    ("grey8.png", ["--out", "r.txt"], "cannot write .txt files"),
    ("grey8.png", ["--out", "folder"], "folder: is a folder; name the file to write"),
    ("grey8.png", ["--out", "/proc/x.png"], "/proc: cannot be written"),
    ("grey8.png", ["--figure", "/proc/x.png"], "/proc: cannot be written"),
    ("grey8.png", ["--out", "nowhere/x.png"], "nowhere: no such folder"),
    ("grey8.png", ["--figure", "fig.jpg"], "figures are PNG images; name a .png file"),
    ("stack.tif", ["--out", "v.png"], "a volume is written as a multi-page TIFF; name a .tif file"),
    ("grey16.png", ["--out", "x.jpg"], "JPG holds at most 8 bits per pixel"),
    ("grey8.png", ["--out", ""], "argument --out: is empty (an unset variable?)"),
    ("grey8.png", ["--figure", ""], "argument --figure: is empty (an unset variable?)"),
]


@pytest.mark.parametrize(
    "name, args, message", BAD_OUTPUTS, ids=[m.split(";")[0][:40] for _, _, m in BAD_OUTPUTS]
)
def test_outputs_it_cannot_write_are_refused_before_any_work(tmp_path, name, args, message):
    images = {
        "grey32.tif": noisy((10, 12), np.uint32),
        "grey8.png": noisy((10, 12), np.uint8),
        "grey16.png": noisy((10, 12), np.uint16),
        "stack.tif": noisy((3, 10, 12), np.uint8),
    }
    write_image(tmp_path / name, images[name])
    (tmp_path / "folder").mkdir()
    before = {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    done = run(name, *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("zelk-srm: error: ") and done.stderr.count("\n") == 1
    assert message in done.stderr
    assert {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


def png16(path, image, **options):
    import png

    height, width = image.shape[:2]
    png.Writer(width, height, bitdepth=16, **options).write(
        path.open("wb"), image.reshape(height, -1).tolist()
    )


@pytest.mark.parametrize(
    "name, make, dtype",
    [
        ("in.png", lambda p, g: write_image(p, np.dstack([g, np.full_like(g, 200)])), np.uint8),
        ("in.png", lambda p, g: write_image(p, np.dstack([g] * 3)), np.uint8),
        ("in.png", lambda p, g: Image.fromarray(g).convert("P").save(p), np.uint8),
        ("in.png", lambda p, g: png16(p, np.dstack([g] * 3), greyscale=False), np.uint16),
        ("in.png", lambda p, g: png16(p, np.dstack([g, g // 2]), greyscale=True, alpha=True), np.uint16),
        (
            "in.tif",
            lambda p, g: tifffile.imwrite(
                p, np.dstack([g, g // 2]), photometric="minisblack", extrasamples=["unassalpha"]
            ),
            np.uint16,
        ),
    ],
    ids=["grey-and-alpha", "equal-rgb", "grey-palette", "rgb48-png", "grey-alpha-16-png", "grey-alpha-tiff"],
)
def test_grey_held_in_channels_is_read_as_grey_in_its_own_depth(tmp_path, name, make, dtype):
    image = noisy((10, 12), dtype) // 16 * 16  # few enough values for a palette
    make(tmp_path / name, image)
    done = run(name, "--out", "out.tif", "--levels", "type", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    result = read_image(tmp_path / "out.tif")
    assert result.dtype == image.dtype  # 16-bit colour layouts are not read as 8 bits
    np.testing.assert_array_equal(result, direct(image))


def test_planar_rgb_with_grey_option_is_the_luminance_of_the_whole_image(tmp_path):
    write_planar_rgb(tmp_path / "planar.tif")
    done = run("planar.tif", "--grey", "--out", "out.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert read_image(tmp_path / "out.png").shape == (40, 60)


def test_warnings_for_a_lossy_output_and_a_file_of_several_series(tmp_path):
    with tifffile.TiffWriter(tmp_path / "two.tif") as tif:
        tif.write(noisy((10, 12), np.uint8), photometric="minisblack")
        tif.write(np.zeros((5, 6), np.uint8), photometric="minisblack")
    done = run("two.tif", "--out", "r.jpg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "two.tif: segmented the first image of 2 in the file" in done.stderr
    assert "JPEG is lossy" in done.stderr
    assert read_image(tmp_path / "r.jpg").shape == (10, 12)


def test_q_values_off_the_log_axis_are_named_not_lost(tmp_path):
    image = noisy((30, 40), np.uint8)
    write_image(tmp_path / "in.png", image)
    done = run("in.png", "--q", "0", "--q", "4", "--q", "5", "--q", "nan", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert is_png(tmp_path / "in_srm_q0_figure.png")
    for name, Q in [("0", 0.0), ("4", 4.0), ("5", 5.0), ("nan", float("nan"))]:
        np.testing.assert_array_equal(read_image(tmp_path / f"in_srm_q{name}.png"), direct(image, Q))


@pytest.mark.parametrize("shape", [(1, 5000), (9, 1, 5000), (3000, 2)], ids=["row", "thin-volume", "column"])
def test_thin_images_get_their_figure(tmp_path, shape):
    image = noisy(shape, np.uint8)
    write_image(tmp_path / "thin.tif", image)
    done = run("thin.tif", "--q", "0", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "1 connected area of equal value" in done.stdout
    assert is_png(tmp_path / "thin_srm_figure.png")


def test_values_that_use_part_of_their_type_are_segmented_on_their_own_levels(tmp_path):
    from skimage import data

    twelve_bit = data.camera().astype(np.uint16) * 16
    write_image(tmp_path / "camera12.png", twelve_bit)
    done = run("camera12.png", "--no-figure", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (
        "camera12.png: values 0..4080 of a 16-bit image: segmented on 4096 levels "
        "(SRM2D_u16, Q = 8192); --levels type for the pixel type's own levels"
    ) in done.stdout
    np.testing.assert_array_equal(read_image(tmp_path / "camera12_srm.png"), direct(twelve_bit, 8192.0))
    assert not (tmp_path / "camera12_srm_figure.png").exists()
    plain = run("camera12.png", "--levels", "type", "--out", "plain.png", "--no-figure", cwd=tmp_path)
    assert "levels" not in plain.stdout and "1 connected area of" in plain.stdout


@pytest.mark.parametrize(
    "qs, said",
    [
        (["32"], "(SRM2D_u16, Q = 8192)"),
        (["4", "32", "256"], "(SRM2D_u16, Q = 1024, 8192, 65536)"),
        (["0.5", "3"], "(SRM2D_u16, Q = 128, 768)"),
    ],
)
def test_the_levels_line_gives_the_modules_q_for_each_q(tmp_path, monkeypatch, capfd, qs, said):
    from zelk_srm_tools.commands import single as segment

    image = noisy((20, 30), np.uint16, top=4000)
    image[0, :2] = 0, 4080
    write_image(tmp_path / "ramp12.png", image)
    monkeypatch.chdir(tmp_path)
    capfd.readouterr()
    assert segment.main(["ramp12.png", "--no-figure", *(f"--q={Q}" for Q in qs)]) == 0
    lines = [line for line in capfd.readouterr().out.splitlines() if "levels (" in line]
    assert lines == [
        f"ramp12.png: values 0..4080 of a 16-bit image: segmented on 4096 levels {said}; --levels type for the pixel type's own levels"
    ]


def in_process(monkeypatch, capfd, args):
    """main() in this process (for faults that cannot be made in a real one);
    returns (exit status, stderr)."""
    from zelk_srm_tools.commands import single as segment

    with pytest.raises(SystemExit) as exit_:
        segment.main(args)
    return exit_.value.code, capfd.readouterr().err


@pytest.mark.parametrize(
    "fault, message",
    [
        ("memory", "zelk-srm: error: in.png: not enough memory to segment its 20 x 30 uint8 pixels"),
        ("disk", "zelk-srm: error: cannot write out.png (no space left on device)"),
        ("short write", "zelk-srm: error: cannot write out.png (no space left on device)"),
    ],
)
def test_memory_and_disk_failures_are_one_line_and_exit_1(tmp_path, monkeypatch, capfd, fault, message):
    from zelk_srm_tools.compute import areas
    from zelk_srm_tools.io import writers

    write_image(tmp_path / "in.png", noisy((20, 30), np.uint8))
    monkeypatch.chdir(tmp_path)
    if fault == "memory":

        def no_memory(*args):
            raise MemoryError()

        monkeypatch.setattr(areas, "segment", no_memory)
    else:

        def full(tmp):  # a short write is how NumPy's tofile, and so tifffile, meets a full disk
            raise (
                OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                if fault == "disk"
                else OSError("6400000 requested and 30400 written")
            )

        original = writers.write_atomically
        monkeypatch.setattr(
            writers, "write_atomically", lambda path, write, prefix: original(path, full, prefix)
        )
    status, err = in_process(monkeypatch, capfd, ["in.png", "--out", "out.png"])
    assert status == 1
    assert err.startswith(message) and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.png"]  # no temporary file left


def test_a_killed_runs_temporary_files_of_the_same_outputs_are_removed(tmp_path):
    write_image(tmp_path / "in.png", noisy((20, 30), np.uint8))
    stale = tmp_path / ".zelk-srm-tmp.in_srm.png.k2j4x9.png"  # left by a run killed while writing
    other = tmp_path / ".zelk-srm-tmp.b_srm.png.k2j4x9.png"  # another output's, perhaps being written now
    for path in (stale, other):
        path.write_bytes(b"half a file")
    done = run("in.png", "--no-figure", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert not stale.exists() and other.exists()


def test_a_bilevel_image_is_read_alike_from_png_and_tiff(tmp_path):
    mask = np.zeros((64, 64), bool)
    mask[16:48, 16:48] = True
    for name in ("m.png", "m.tif"):
        Image.fromarray(mask).save(tmp_path / name)
        done = run(name, "--no-figure", "--out", f"{name}.png", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        np.testing.assert_array_equal(read_image(tmp_path / f"{name}.png"), mask * np.uint8(255))


def test_a_result_of_another_input_is_not_replaced(tmp_path):
    write_image(tmp_path / "m.png", noisy((20, 30), np.uint8))
    write_image(tmp_path / "m.tif", noisy((20, 30), np.uint8, 2))
    assert run("m.png", cwd=tmp_path).returncode == 0
    before = (tmp_path / "m_srm.png").read_bytes()
    done = run("m.tif", cwd=tmp_path)
    assert done.returncode == 2
    assert "m_srm.png: holds an output made from another input, m.png" in done.stderr
    assert (tmp_path / "m_srm.png").read_bytes() == before


def test_a_reader_that_goes_away_costs_no_results(tmp_path):
    write_image(tmp_path / "a.png", noisy((20, 30), np.uint8))
    command = subprocess.Popen(
        [command_path("zelk-srm"), "a.png", "--q", "4", "--q", "8", "--q", "16"],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    command.stdout.close()  # as `| head -0` does
    stderr = command.stderr.read().decode()
    assert command.wait(timeout=120) == 0, stderr
    assert "Traceback" not in stderr
    assert {"a_srm_q4.png", "a_srm_q8.png", "a_srm_q16.png", "a_srm_q4_figure.png"} <= {
        p.name for p in tmp_path.iterdir()
    }


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_results_get_the_users_permissions(tmp_path, umask):
    """Written through a private temporary file, a result still ends with the mode
    the user's umask gives new files."""
    old = os.umask(umask)
    try:
        files.write_image(tmp_path / "a_srm.png", np.zeros((2, 3), np.uint8), {}, prefix=".tmp.")
        assert os.umask(umask) == umask
    finally:
        os.umask(old)
    assert (tmp_path / "a_srm.png").stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize(
    "qs",
    [
        [np.inf, 0.0],
        [np.inf, -1.0],
        [np.inf, -np.inf],
        [np.inf, np.nan],
        [4.0, np.inf, 16.0],
        [4.0, 1e308, 1.7976931348623157e308],
    ],
    ids=["inf-0", "inf-minus-1", "inf-minus-inf", "inf-nan", "inf-among-others", "largest"],
)
@pytest.mark.filterwarnings("error")  # of overflow, too
def test_every_q_the_command_accepts_gets_its_figure(tmp_path, qs):
    from zelk_srm_tools.commands import figure
    from zelk_srm_tools.compute import areas, levels

    image = noisy((30, 40), np.uint8)
    results = []
    for Q in qs:
        result = areas.segment(image, levels.choose(image, Q))
        results.append((f"Q = {Q:g}", Q, result, areas.count_areas(result)))
    figure.figure(image, results, tmp_path / "f.png", {"program": "zelk-srm"}, ".tmp.")
    assert is_png(tmp_path / "f.png")


@pytest.mark.parametrize("depth, empty", [(2, 0), (3, 1), (4, 0), (5, 1), (7, 2), (9, 0), (40, 0)])
def test_a_volumes_montage_draws_its_empty_tiles_as_background(depth, empty):
    from zelk_srm_tools.commands import figure

    volume = noisy((depth, 6, 8), np.uint8) | np.uint8(1)  # no zero in the data
    montage = figure.slices(volume)
    mask = np.ma.getmaskarray(montage)
    shown = len(figure.slice_indices(volume))
    assert mask.sum() == empty * 6 * 8 and (np.ma.getdata(montage)[~mask] > 0).all()
    assert montage.size == (shown + empty) * 6 * 8  # no more empty tiles than the grid needs


@pytest.mark.parametrize("metadata, said", [({"axes": "QYX"}, True), (None, True), ({"axes": "ZYX"}, False)])
def test_a_volume_whose_pages_name_no_axis_is_segmented_with_a_note(
    tmp_path, monkeypatch, capfd, metadata, said
):
    import tifffile

    from zelk_srm_tools.commands import single as segment

    tifffile.imwrite(
        tmp_path / "pages.tif", noisy((4, 20, 30), np.uint8), photometric="minisblack", metadata=metadata
    )
    monkeypatch.chdir(tmp_path)
    capfd.readouterr()
    assert segment.main(["pages.tif", "--no-figure"]) == 0
    note = "pages.tif: its 4 pages name no axis: segmented as a volume of 4 slices"
    assert (note in capfd.readouterr().out.splitlines()) is said


@pytest.mark.parametrize(
    "args, message",
    [
        (
            ["-dash.png"],
            "zelk-srm: error: unrecognized arguments: -dash.png (a file: use -- -dash.png or ./-dash.png)",
        ),
        (["-nothing.png"], "zelk-srm: error: unrecognized arguments: -nothing.png"),
        (["in.png", "--colour"], "zelk-srm: error: unrecognized arguments: --colour"),
    ],
)
def test_a_file_named_like_an_option_gets_a_hint(tmp_path, monkeypatch, capfd, args, message):
    write_image(tmp_path / "-dash.png", noisy((10, 12), np.uint8))
    write_image(tmp_path / "in.png", noisy((10, 12), np.uint8))
    monkeypatch.chdir(tmp_path)
    assert in_process(monkeypatch, capfd, args) == (2, message + "\n")
