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


@pytest.fixture
def viewer_and_widget(make_napari_viewer):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    return viewer, widget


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
