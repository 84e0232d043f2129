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
from zelk_srm_tools.viewer import control, sweep_widget, sweeping  # noqa: E402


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


def test_closing_the_dock_ends_the_sweep_and_the_segmentation_running(qtbot, viewer_and_widget, monkeypatch):
    monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)
    viewer, widget = viewer_and_widget
    before = shared_blocks()
    viewer.add_image(objects_in_noise((1024, 1024), seed=2), name="big")
    widget.segment()
    widget.sweep_panel.sweep()
    children = [widget.controller.worker.process, widget.sweep_panel.sweeper.worker.process]
    viewer.window.remove_dock_widget(widget)  # what the dock's close button does
    assert all(child.wait(timeout=1) is not None for child in children)
    assert shared_blocks() == before
    qtbot.wait(300)
    assert [layer.name for layer in viewer.layers] == ["big"]


def test_a_layer_of_several_images_is_refused_in_one_line(viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(np.zeros((3, 20, 20), np.uint8), name="movie")
    widget.axes_box.setCurrentIndex(0)
    widget.sweep_panel.sweep()
    assert widget.status.text().startswith("movie holds 3 images: a sweep takes one")


def test_the_nearest_q_is_taken_on_the_log_scale():
    assert sweep_widget.nearest_q([1.0, 10.0, 100.0], 4.0) == 10.0
    assert sweep_widget.nearest_q([1.0, 10.0, 100.0], 3.0) == 1.0


def change(viewer, layer, how):
    if how == "removed":
        viewer.layers.remove(layer)
    elif how == "new data":
        layer.data = layer.data.copy()
    else:  # in place: napari says nothing of it
        layer.data[:4] = 0


@pytest.mark.parametrize("how", ["removed", "in place"])
def test_a_sweep_of_a_layer_removed_or_changed_while_it_runs_is_dropped(qtbot, viewer_and_widget, how):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(objects_in_noise((48, 64), count=5, seed=6), name="cells")
    panel = widget.sweep_panel
    panel.sweep()
    change(viewer, layer, how)
    qtbot.waitUntil(lambda: panel.sweeper.job is None, timeout=120_000)
    assert [other.name for other in viewer.layers] == ([] if how == "removed" else ["cells"])
    assert panel.found is None and widget.controller.options.Q == 32.0
    assert ("sweep was cancelled" if how == "removed" else "the sweep was dropped") in widget.status.text()


@pytest.mark.parametrize("how", ["removed", "new data", "in place"])
def test_the_curve_of_a_layer_removed_or_changed_since_is_dropped(qtbot, viewer_and_widget, how):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(objects_in_noise((48, 64), count=5, seed=6), name="cells")
    panel = widget.sweep_panel
    panel.sweep()
    qtbot.waitUntil(lambda: panel.sweeper.job is None, timeout=120_000)
    suggested = panel.found.suggested
    change(viewer, layer, how)
    panel.clicked(SimpleNamespace(xdata=3000.0))
    assert widget.controller.options.Q == suggested and panel.found is None
    assert panel.canvas.isHidden()


@pytest.mark.parametrize("meanwhile", ["Q typed", "another layer chosen"])
def test_a_suggestion_never_replaces_a_q_set_or_goes_to_another_layer(qtbot, viewer_and_widget, meanwhile):
    viewer, widget = viewer_and_widget
    viewer.add_image(objects_in_noise((48, 64), count=5, seed=6), name="cells")
    panel = widget.sweep_panel
    panel.sweep()
    if meanwhile == "Q typed":
        widget.q_field.setText("77")
        widget.q_field.editingFinished.emit()
    else:
        viewer.add_image(np.zeros((20, 20), np.uint8), name="other")
    qtbot.waitUntil(lambda: panel.sweeper.job is None, timeout=120_000)
    Q = 77.0 if meanwhile == "Q typed" else 32.0
    assert widget.controller.options.Q == Q and widget.q_field.text() == f"{Q:g}"
    assert "suggested Q = " in widget.status.text() and panel.found is not None
    assert panel.canvas.isHidden() == (meanwhile != "Q typed")  # the curve is of the layer swept
    widget.layer_box.setCurrentIndex(widget.layer_box.findText("cells"))
    assert not panel.canvas.isHidden()
