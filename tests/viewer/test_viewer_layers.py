"""The dock widget and the layers it is given, in a real viewer: a time series
taken as frames, the layer list and status lines kept true as layers change."""

import os

import numpy as np
import pytest
from helpers import noisy

if os.environ.get("ZELK_VIEWER_TESTS") == "required":
    import napari
napari = pytest.importorskip("napari")
pytest.importorskip("pytestqt")
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    pytest.skip("the viewer needs a display (run under xvfb-run)", allow_module_level=True)


@pytest.mark.parametrize(
    "placed, frames",
    [
        ({"axis_labels": ("t", "y", "x")}, True),
        ({"units": ("s", "um", "um")}, True),
        ({"units": ("um", "um", "um")}, False),
    ],
)
def test_a_time_series_is_segmented_as_frames(qtbot, viewer_and_widget, placed, frames):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((4, 20, 30), np.uint8), name="movie", **placed)
    assert widget.axes_box.currentIndex() == (0 if frames else 1)
    widget.segment()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert ("in 4 frames" in widget.status.text()) is frames


@pytest.mark.parametrize("dtype", [np.float32, np.int16, np.bool_])
def test_a_result_in_the_child_comes_back_in_the_layers_type_mapped_there(
    qtbot, viewer_and_widget, monkeypatch, dtype
):
    from zelk_srm_tools.viewer import control, data

    viewer, widget = viewer_and_widget
    values = np.random.default_rng(3).normal(0, 900, (3, 40, 50))
    image = values > 0 if dtype is np.bool_ else values.astype(dtype)
    viewer.add_image(image, name="values")
    widget.map_box.setChecked(True)
    widget.segment()  # inline: mapped back here
    inline = viewer.layers["values SRM Q=32"].data.copy()
    monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)
    monkeypatch.setattr(data.Prepared, "back", lambda self, result: pytest.fail("mapped in the viewer"))
    widget.segment()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    result = viewer.layers["values SRM Q=32"].data
    assert result.dtype == dtype, widget.status.text()
    np.testing.assert_array_equal(result, inline)


def test_the_layer_box_lists_names_as_they_are_now(viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((20, 30), np.uint8), name="a")
    other = viewer.add_image(noisy((20, 30), np.uint8), name="b")
    widget.layer_box.setCurrentIndex(widget.layer_box.findText("a"))
    other.name = "b renamed"  # not the layer chosen
    assert [widget.layer_box.itemText(k) for k in range(widget.layer_box.count())] == ["a", "b renamed"]
    assert widget.layer_box.currentText() == "a"


def test_the_cells_sample_opens_at_its_pixel_size(viewer_and_widget):
    from zelk_srm_tools.data import CELLS_PIXEL_SIZE

    viewer, _ = viewer_and_widget
    (layer,) = viewer.open_sample("zelk_srm", "cells")
    assert tuple(layer.scale) == CELLS_PIXEL_SIZE
