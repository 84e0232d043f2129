"""The single-image command's figure: drawn without Matplotlib's complaints, and a
volume's montage showing each slice's own region boundaries."""

import warnings

import numpy as np
import pytest
from helpers import noisy, run_command, write_image

pytest.importorskip("matplotlib")
tifffile = pytest.importorskip("tifffile")

pytestmark = pytest.mark.usefixtures("matplotlib_config")


def drawn_arrays(monkeypatch, path, image, result):
    """The arrays a one-Q figure of `result` hands to imshow, in drawing order:
    original, segmented, boundaries overlay."""
    from matplotlib.axes import Axes

    from zelk_srm_tools.commands import figure

    drawn = []
    imshow = Axes.imshow

    def recording(self, data, *args, **kwargs):
        drawn.append(data)
        return imshow(self, data, *args, **kwargs)

    monkeypatch.setattr(Axes, "imshow", recording)
    figure.figure(image, [("Q = 32", 32.0, result, 1)], path, {"program": "zelk-srm"}, ".tmp.")
    return drawn


@pytest.mark.parametrize(
    "image",
    [
        noisy((3, 20, 20), np.uint8) | np.uint8(1),  # no zero: the montage's empty tile lies below the data
        np.full((3, 20, 20), 7, np.uint8),
        np.full((20, 20), 7, np.uint16),
        noisy((5, 12, 16), np.uint32, top=2**32 - 1) | np.uint32(2**31),
        np.full((3, 8, 8), 2**32 - 1, np.uint32),
    ],
    ids=["volume-no-zero", "constant-volume", "constant-image", "wide-uint32-volume", "top-uint32-volume"],
)
def test_figures_are_drawn_without_warnings(monkeypatch, tmp_path, image):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        drawn = drawn_arrays(monkeypatch, tmp_path / "f.png", image, image)
    overlay = drawn[2]
    assert overlay.min() >= 0 and overlay.max() <= 1


def test_the_command_prints_nothing_of_matplotlibs_for_a_volume(tmp_path):
    write_image(tmp_path / "vol3.tif", np.full((3, 20, 20), 7, np.uint8))
    done = run_command("zelk-srm", "vol3.tif", "--out", "x.tif", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert (tmp_path / "x_figure.png").is_file()


def red(overlay):
    """Where an overlay is drawn as a boundary: its backdrop is grey (R = G = B)."""
    return overlay[..., 0] != overlay[..., 1]


def test_each_tile_of_a_volume_shows_the_boundaries_of_its_own_slice(monkeypatch, tmp_path):
    from zelk_srm_tools.commands import figure

    pattern = np.add.outer(np.arange(12) // 4 * 3, np.arange(16) // 4).astype(np.uint8)
    volume = np.stack([pattern, pattern // 2, pattern // 3])
    tiles = []
    for plane in volume:
        tiles.append(red(drawn_arrays(monkeypatch, tmp_path / "f.png", plane, plane)[2]))
        monkeypatch.undo()
    shown = red(drawn_arrays(monkeypatch, tmp_path / "f.png", volume, volume)[2])
    expected = np.ma.getdata(figure.slices(np.stack(tiles)))
    assert tiles[0].any() and not (tiles[0] == tiles[2]).all()  # the slices differ in their boundaries
    np.testing.assert_array_equal(shown, expected)
