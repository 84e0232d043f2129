"""The command-line example: real files in, segmented files and a figure out."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zelk_srm

iio = pytest.importorskip("imageio.v3")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("matplotlib")
pytest.importorskip("skimage")

SCRIPT = Path(__file__).parents[1] / "examples" / "segment.py"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module", autouse=True)
def matplotlib_config(tmp_path_factory):
    """A config folder of the tests' own, its font cache built once up front: a
    first run that builds it says so on stderr, which the tests read."""
    folder = tmp_path_factory.mktemp("matplotlib")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MPLCONFIGDIR", str(folder))
        subprocess.run([sys.executable, "-c", "import matplotlib.font_manager"],
                       capture_output=True, check=True, timeout=600)
        yield


def run(*args, cwd):
    return subprocess.run([sys.executable, str(SCRIPT), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=300)


def expected(image, Q):
    engine = getattr(zelk_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}")(image, Q)
    engine.segment()
    return engine.get_result()


def blobs(shape, dtype):
    rng = np.random.default_rng(1)
    top = np.iinfo(dtype).max
    ramp = sum(np.indices(shape)) / sum(shape)
    return np.clip(ramp * top * 0.8 + rng.normal(0, top * 0.02, shape), 0, top).astype(dtype)


def read(path):
    return tifffile.imread(path) if path.suffix == ".tif" else iio.imread(path)


@pytest.mark.parametrize(
    "name, image, out",
    [
        ("grey8.png", blobs((40, 60), np.uint8), "out.png"),
        ("grey16.png", blobs((30, 50), np.uint16), "out.png"),
        ("grey32.tif", blobs((30, 50), np.uint32), "out.tif"),
        ("stack.tif", blobs((5, 20, 30), np.uint16), "out.tif"),
    ],
)
def test_segments_files_in_their_own_bit_depth(tmp_path, name, image, out):
    source = tmp_path / name
    (tifffile.imwrite(source, image) if name.endswith(".tif") else iio.imwrite(source, image))
    done = run(source, "--q", "16", "--out", tmp_path / out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""  # no progress line when stderr is not a terminal
    result = read(tmp_path / out)
    assert result.dtype == image.dtype and result.shape == image.shape
    np.testing.assert_array_equal(result, expected(image, 16.0))
    figure = tmp_path / (Path(out).stem + "_figure.png")
    assert figure.read_bytes()[:8] == PNG_SIGNATURE
    assert "connected areas of equal value" in done.stdout


def test_several_q_values_write_one_file_each(tmp_path):
    image = blobs((40, 40), np.uint8)
    iio.imwrite(tmp_path / "in.png", image)
    done = run(tmp_path / "in.png", "--q", "4", "--q", "256", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    for Q in (4, 256):
        np.testing.assert_array_equal(iio.imread(tmp_path / f"in_srm_q{Q}.png"), expected(image, Q))
    assert (tmp_path / "in_srm_q4_figure.png").read_bytes()[:8] == PNG_SIGNATURE


def test_no_argument_segments_the_camera_photograph(tmp_path):
    from skimage import data

    done = run(cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(iio.imread(tmp_path / "camera_srm.png"),
                                  expected(data.camera(), 32.0))
    assert (tmp_path / "camera_srm_figure.png").read_bytes()[:8] == PNG_SIGNATURE


def test_grey_option_takes_the_luminance(tmp_path):
    rgb = np.dstack([blobs((20, 30), np.uint8)] * 3)
    iio.imwrite(tmp_path / "rgb.png", rgb)
    done = run(tmp_path / "rgb.png", "--grey", "--out", tmp_path / "out.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(iio.imread(tmp_path / "out.png"), expected(rgb[..., 0], 32.0))


BAD_INPUTS = {
    "missing.png": (None, "missing.png: no such file"),
    "broken.png": (b"not an image", "broken.png: is not an image this program can read"),
    "rgb.png": (np.arange(192, dtype=np.uint8).reshape(8, 8, 3), "has colour channels (shape (8, 8, 3)); convert it to grey first, or pass --grey"),
    "float.tif": (np.zeros((8, 8), np.float32), "holds float32 pixels; SRM takes unsigned integers: scale"),
    "signed.tif": (np.zeros((8, 8), np.int16), "holds signed int16 pixels"),
    "line.tif": (np.zeros(8, np.uint8), "holds 1-D uint8 pixels"),
}


@pytest.mark.parametrize("name", BAD_INPUTS)
def test_bad_inputs_give_one_line_and_exit_2(tmp_path, name):
    content, message = BAD_INPUTS[name]
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        (tifffile.imwrite(path, content) if name.endswith(".tif") else iio.imwrite(path, content))
    before = set(tmp_path.iterdir())
    done = run(path, "--out", tmp_path / "out.png", cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("segment.py: error: ")
    assert set(tmp_path.iterdir()) == before  # nothing written, not even in part


@pytest.mark.parametrize("q", ["abc", "3x", ""])
def test_q_that_is_not_a_number(tmp_path, q):
    done = run("--q", q, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr == f"segment.py: error: argument --q: Q must be a number, not {q!r}\n"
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
        (["--q", "4", "--q", "8", "--out", "r.png", "--figure", "r_q8.png"],
         "figure r_q8.png would replace the result for Q = 8 r_q8.png"),
    ],
    ids=["out-is-input", "figure-is-input", "same-resolved", "hard-link", "symbolic-link",
         "figure-is-result", "figure-is-one-of-several"],
)
def test_outputs_never_replace_the_input_or_each_other(tmp_path, args, message):
    source = tmp_path / "in.png"
    iio.imwrite(source, blobs((20, 30), np.uint8))
    (tmp_path / "sub").mkdir()
    os.link(source, tmp_path / "hard.png")
    (tmp_path / "soft.png").symlink_to(source)
    original = source.read_bytes()
    before = set(tmp_path.iterdir())
    done = run("in.png", *[a.format(input="in.png") for a in args], cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("segment.py: error: ")
    assert message.format(input="in.png") in done.stderr and done.stderr.count("\n") == 1
    assert source.read_bytes() == original
    assert set(tmp_path.iterdir()) == before


@pytest.mark.parametrize(
    "qs, names",
    [
        (["0.1", "0.1000001"], ["in_srm_q0.1.png", "in_srm_q0.1000001.png"]),
        (["1000000", "1000001"], ["in_srm_q1000000.png", "in_srm_q1000001.png"]),
        (["0", "-0"], ["in_srm_q0.png", "in_srm_q-0.png"]),
        (["nan", "nan"], ["in_srm.png"]),  # one value given twice: one run
    ],
)
def test_distinct_q_values_get_distinct_files(tmp_path, qs, names):
    image = blobs((20, 30), np.uint8)
    iio.imwrite(tmp_path / "in.png", image)
    done = run("in.png", *[arg for Q in qs for arg in ("--q", Q)], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    written = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("in_srm") and "figure" not in p.name)
    assert written == sorted(names)
    for name, Q in zip(names, dict.fromkeys(qs)):
        np.testing.assert_array_equal(iio.imread(tmp_path / name), expected(image, float(Q)))


def write(path, image):
    if path.suffix == ".tif":
        tifffile.imwrite(path, image, photometric="minisblack")
    else:
        iio.imwrite(path, image)


BAD_OUTPUTS = [
    ("grey32.tif", ["--out", "x.png"], "PNG holds at most 16 bits per pixel and this result has 32; name a .tif file"),
    ("grey8.png", ["--out", "result"], "cannot write a file without a suffix; name a .png, .tif or .jpg file"),
    ("grey8.png", ["--out", "r.txt"], "cannot write .txt files"),
    ("grey8.png", ["--out", "folder"], "folder: is a folder; name the file to write"),
    ("grey8.png", ["--out", "/proc/x.png"], "/proc/x.png: cannot be written there"),
    ("grey8.png", ["--figure", "/proc/x.png"], "/proc/x.png: cannot be written there"),
    ("grey8.png", ["--figure", "fig.jpg"], "figures are PNG images; name a .png file"),
    ("stack.tif", ["--out", "v.png"], "a volume is written as a multi-page TIFF; name a .tif file"),
    ("grey16.png", ["--out", "x.jpg"], "JPG holds at most 8 bits per pixel"),
]


@pytest.mark.parametrize("name, args, message", BAD_OUTPUTS, ids=[m.split(";")[0][:40] for _, _, m in BAD_OUTPUTS])
def test_outputs_it_cannot_write_are_refused_before_any_work(tmp_path, name, args, message):
    images = {"grey32.tif": blobs((10, 12), np.uint32), "grey8.png": blobs((10, 12), np.uint8),
              "grey16.png": blobs((10, 12), np.uint16), "stack.tif": blobs((3, 10, 12), np.uint8)}
    write(tmp_path / name, images[name])
    (tmp_path / "folder").mkdir()
    before = {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    done = run(name, *args, cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("segment.py: error: ") and done.stderr.count("\n") == 1
    assert message in done.stderr
    assert {p: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


@pytest.mark.parametrize(
    "image, options, expect",
    [
        (np.dstack([blobs((10, 12), np.uint8), np.full((10, 12), 200, np.uint8)]), {}, "grey"),
        (np.dstack([blobs((10, 12), np.uint8)] * 3), {}, "grey"),
        (blobs((10, 12), np.uint8) // 16 * 16, {"mode": "P"}, "grey"),
    ],
    ids=["grey-and-alpha", "equal-rgb", "grey-palette"],
)
def test_grey_held_in_channels_is_read_as_grey(tmp_path, image, options, expect):
    if options.get("mode") == "P":
        from PIL import Image

        Image.fromarray(image).convert("P").save(tmp_path / "in.png")
        grey = image
    else:
        iio.imwrite(tmp_path / "in.png", image)
        grey = image[..., 0]
    done = run("in.png", "--out", "out.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(iio.imread(tmp_path / "out.png"), expected(grey, 32.0))


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: p.mkdir(), "in.png: is a folder, not an image file"),
        (lambda p: p.write_bytes(b""), "in.png: is empty"),
        (lambda p: p.write_text("hello\n"), "in.png: is not an image this program can read"),
    ],
    ids=["folder", "empty", "text"],
)
def test_inputs_that_are_no_image_say_what_they_are(tmp_path, make, message):
    make(tmp_path / "in.png")
    done = run("in.png", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("segment.py: error: ") and message in done.stderr
    assert "``" not in done.stderr and done.stderr.count("\n") == 1


def test_warnings_for_a_lossy_output_and_a_file_of_several_series(tmp_path):
    with tifffile.TiffWriter(tmp_path / "two.tif") as tif:
        tif.write(blobs((10, 12), np.uint8))
        tif.write(np.zeros((5, 6), np.uint8))
    done = run("two.tif", "--out", "r.jpg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "two.tif holds 2 image series; segmenting the first" in done.stderr
    assert "JPEG is lossy" in done.stderr
    assert iio.imread(tmp_path / "r.jpg").shape == (10, 12)


def test_q_values_off_the_log_axis_are_named_not_lost(tmp_path):
    image = blobs((30, 40), np.uint8)
    iio.imwrite(tmp_path / "in.png", image)
    done = run("in.png", "--q", "0", "--q", "4", "--q", "5", "--q", "nan", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "in_srm_q0_figure.png").read_bytes()[:8] == PNG_SIGNATURE
    for name, Q in [("0", 0.0), ("4", 4.0), ("5", 5.0), ("nan", float("nan"))]:
        np.testing.assert_array_equal(iio.imread(tmp_path / f"in_srm_q{name}.png"), expected(image, Q))


def test_an_image_over_the_size_limit_gives_the_modules_message_without_traceback(tmp_path):
    # A sparse file: its pixels are never written, so it costs no disk.
    tifffile.memmap(tmp_path / "huge.tif", shape=(20000, 17900), dtype=np.uint8,
                    photometric="minisblack")
    done = run("huge.tif", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.endswith("segment.py: error: huge.tif: Error: Image exceeds 357913941 pixels\n")
    assert "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["huge.tif"]
