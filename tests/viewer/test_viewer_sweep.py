"""The dock widget's sweep over Q, in a real viewer: in its own child, the curve,
the boundary share as a layer the widget never offers as input, Q set exactly
to the Q clicked, and Cancel."""

import os
from types import SimpleNamespace

import numpy as np
import pytest
from images import objects_in_noise

if os.environ.get("ZELK_VIEWER_TESTS") == "required":
    import napari
napari = pytest.importorskip("napari")
pytest.importorskip("pytestqt")
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    pytest.skip("the viewer needs a display (run under xvfb-run)", allow_module_level=True)

from zelk_srm_tools import sweep  # noqa: E402
from zelk_srm_tools.viewer import sweep_widget, sweeping  # noqa: E402


@pytest.fixture
def viewer_and_widget(make_napari_viewer):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    return viewer, widget


def shared_blocks():
    return {name for name in os.listdir("/dev/shm") if name.startswith("psm_")}


def test_a_sweep_draws_its_curve_adds_the_boundary_share_and_sets_q_exactly(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    image = objects_in_noise((48, 64), count=5, seed=6)
    viewer.add_image(image, name="cells")
    panel = widget.sweep_panel
    panel.sweep_button.click()
    assert panel.sweeper.job is not None and not panel.running.isHidden()
    qtbot.waitUntil(lambda: panel.sweeper.job is None, timeout=120_000)
    expected = sweep(image, workers=1)
    assert panel.found is not None, widget.status.text()
    assert panel.found.suggested == expected.suggested
    for key in expected.table:
        np.testing.assert_array_equal(panel.found.table[key], expected.table[key])
    share = viewer.layers[sweeping.share_name("cells")]
    np.testing.assert_array_equal(share.data, expected.boundary_frequency)
    assert [widget.layer_box.itemText(k) for k in range(widget.layer_box.count())] == ["cells"]
    assert widget.controller.options.Q == expected.suggested
    assert widget.q_field.text() == f"{expected.suggested:g}"
    assert "suggested Q = " in widget.status.text()
    # a click on the curve: the nearest swept Q, exactly, in the field and the options
    panel.clicked(SimpleNamespace(xdata=3000.0))
    assert widget.controller.options.Q == 4096.0 and widget.q_field.text() == "4096"
    assert panel.marker.get_xdata()[0] == 4096.0


def test_cancel_ends_the_sweep_and_leaves_nothing(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    before = shared_blocks()
    viewer.add_image(objects_in_noise((256, 256), seed=2), name="big")
    panel = widget.sweep_panel
    panel.sweep()
    assert panel.sweeper.job is not None and not panel.running.isHidden()
    panel.cancel()
    assert panel.sweeper.job is None and not panel.sweeper.worker.alive()
    assert shared_blocks() == before and len(viewer.layers) == 1
    assert widget.status.text() == "sweep cancelled; nothing was added"


def test_a_layer_of_several_images_is_refused_in_one_line(viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(np.zeros((3, 20, 20), np.uint8), name="movie")
    widget.axes_box.setCurrentIndex(0)
    widget.sweep_panel.sweep()
    assert widget.status.text().startswith("movie holds 3 images: a sweep takes one")


def test_the_nearest_q_is_taken_on_the_log_scale():
    assert sweep_widget.nearest_q([1.0, 10.0, 100.0], 4.0) == 10.0
    assert sweep_widget.nearest_q([1.0, 10.0, 100.0], 3.0) == 1.0
