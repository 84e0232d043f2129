"""The napari plugin, in a real viewer (under Xvfb in CI): the manifest, results
equal to direct segment() calls on both paths, live Q, a viewer that keeps
drawing during a long run, Cancel, frame-by-frame series, inputs the module
does not take, and a user's session: edited results kept, a stale result said,
pixels changed during a run, the warm child, selection, queue and progress."""

import copy
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import zelk_srm
from helpers import noisy, segmented

if os.environ.get("ZELK_VIEWER_TESTS") == "required":  # CI: skipping them would hide a fault
    import napari
    import pytestqt  # noqa: F401

    assert os.environ.get("DISPLAY"), "the viewer's tests need a display: run them under xvfb-run"
napari = pytest.importorskip("napari")
pytest.importorskip("pytestqt")
if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
    pytest.skip("the viewer needs a display (run under xvfb-run)", allow_module_level=True)

from zelk_srm_tools.compute import areas, levels  # noqa: E402
from zelk_srm_tools.viewer import control, runs  # noqa: E402

PLUGIN, WIDGET = "zelk_srm", "Statistical Region Merging"


@pytest.fixture
def in_child(monkeypatch):
    """Every run goes to a child process, however short."""
    monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)


def segment_and_wait(qtbot, widget, timeout=60_000):
    widget.segment()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=timeout)


def shared_blocks():
    return {name for name in os.listdir("/dev/shm") if name.startswith("psm_")}


def choose_q(widget, Q):
    widget.q_field.setText(str(Q))
    widget.q_field.editingFinished.emit()


def test_the_manifest_is_valid_and_offers_the_widget_and_samples(viewer_and_widget):
    from npe2 import PluginManager

    manifest = PluginManager.instance().get_manifest(PLUGIN)
    assert [w.display_name for w in manifest.contributions.widgets] == [WIDGET]
    assert {s.key for s in manifest.contributions.sample_data} == {"camera", "cells"}
    viewer, widget = viewer_and_widget
    viewer.open_sample(PLUGIN, "cells")
    assert viewer.layers[-1].data.dtype == np.uint16 and viewer.layers[-1].ndim == 3
    assert widget.layer() is viewer.layers[-1]


@pytest.mark.parametrize("path", ["inline", "child"])
@pytest.mark.parametrize("shape, dtype", [((60, 80), np.uint8), ((6, 30, 40), np.uint16)], ids=["2d", "3d"])
def test_results_equal_a_direct_segment(qtbot, viewer_and_widget, monkeypatch, path, shape, dtype):
    if path == "child":
        monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)
    viewer, widget = viewer_and_widget
    image = noisy(shape, dtype)
    layer = viewer.add_image(
        image, name="in", scale=[2.0] * len(shape), translate=[5.0] * len(shape), contrast_limits=(10, 200)
    )
    widget.levels_box.setChecked(False)  # the module's own levels: compare with a plain call
    widget.labels_box.setChecked(True)
    choose_q(widget, 16)
    segment_and_wait(qtbot, widget)
    result = viewer.layers["in SRM Q=16"]
    expected = segmented(getattr(zelk_srm, f"SRM{len(shape)}D_u{8 * image.itemsize}"), image, 16.0)
    np.testing.assert_array_equal(result.data, expected)
    assert result.data.dtype == dtype
    assert list(result.scale) == list(layer.scale) and list(result.translate) == list(layer.translate)
    assert tuple(result.contrast_limits) == (10, 200)
    labels = viewer.layers["in SRM areas Q=16"].data
    assert labels.max() == areas.count_areas(expected) and labels.min() == 1
    assert str(areas.count_areas(expected)) in widget.status.text()


def test_a_second_run_replaces_its_own_layers(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((40, 50), np.uint8), name="in")
    for Q in (8, 64):
        choose_q(widget, Q)
        segment_and_wait(qtbot, widget)
    assert [layer.name for layer in viewer.layers] == ["in", "in SRM Q=64"]
    assert widget.layer().name == "in"  # its own results are not offered as input


def test_live_q_follows_the_slider_and_the_newest_q_wins(qtbot, viewer_and_widget, monkeypatch):
    viewer, widget = viewer_and_widget
    image = noisy((64, 64), np.uint8)
    viewer.add_image(image, name="in")
    started = []
    real = runs.InlineRun
    monkeypatch.setattr(
        runs,
        "InlineRun",
        lambda prepared, setting, labels: started.append(setting.Q) or real(prepared, setting, labels),
    )
    for position in (100, 150, 200, 250):  # a drag: 10, 31.6, 100, 316
        widget.q_slider.setValue(position)
    qtbot.wait(500)
    assert started == [316.0]  # one run, after the slider rested, at its last Q as the field shows it
    widget.q_slider.setValue(100)
    widget.q_slider.sliderReleased.emit()
    assert started[-1] == pytest.approx(10.0)
    np.testing.assert_array_equal(viewer.layers[-1].data, segmented(zelk_srm.SRM2D_u8, image, 10.0))


def test_the_viewer_keeps_drawing_during_a_long_run(qtbot, viewer_and_widget):
    from qtpy.QtCore import QTimer

    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((256, 256, 256), np.uint16), name="volume")
    ticks = []
    timer = QTimer(interval=20)
    timer.timeout.connect(lambda: ticks.append(time.perf_counter()))
    timer.start()
    start = time.perf_counter()
    segment_and_wait(qtbot, widget)
    seconds = time.perf_counter() - start
    timer.stop()
    assert seconds >= 2, "the run should be long enough to show the viewer kept drawing"
    gaps = np.diff([start, *ticks])
    assert len(ticks) / seconds >= 10 and gaps.max() < 0.5


def test_cancel_ends_the_child_and_leaves_nothing_behind(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((160, 256, 256), np.uint16), name="volume")
    before = shared_blocks()
    widget.segment()
    assert widget.controller.job is not None and widget.cancel_button.isEnabled()
    child = widget.controller.worker.process
    qtbot.wait(500)
    assert shared_blocks() - before  # the pixels went through shared memory
    start = time.perf_counter()
    widget.cancel()
    assert child.wait(timeout=1) is not None and time.perf_counter() - start < 1
    assert [layer.name for layer in viewer.layers] == ["volume"]
    assert shared_blocks() == before
    assert widget.segment_button.isEnabled() and "cancelled" in widget.status.text()


@pytest.mark.parametrize("axes, frame_shape", [(1, (4, 20, 30)), (0, (20, 30))], ids=["volumes", "images"])
def test_a_series_is_segmented_frame_by_frame(qtbot, viewer_and_widget, in_child, axes, frame_shape):
    viewer, widget = viewer_and_widget
    series = noisy((3, 4, 20, 30), np.uint8)
    viewer.add_image(series, name="series")
    widget.axes_box.setCurrentIndex(axes)
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    result = viewer.layers["series SRM Q=32"].data
    setting = levels.choose(series, 32.0)
    frames = series.reshape(-1, *frame_shape)
    expected = np.stack([areas.segment(frame, setting) for frame in frames]).reshape(series.shape)
    np.testing.assert_array_equal(result, expected)
    labels = viewer.layers["series SRM areas Q=32"].data
    assert labels.max() == sum(areas.count_areas(r) for r in expected.reshape(-1, *frame_shape))


def test_a_channel_axis_is_not_taken_for_depth(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((3, 2, 20, 30), np.uint16), name="zcyx", axis_labels=("z", "c", "y", "x"))
    assert widget.axes_box.currentIndex() == 0  # images, channel by channel
    segment_and_wait(qtbot, widget)
    assert viewer.layers[-1].data.shape == (3, 2, 20, 30)
    widget.axes_box.setCurrentIndex(1)
    widget.segment()
    assert "holds channels, not depth" in widget.status.text()


def rgb_layer(viewer):
    return viewer.add_image(np.dstack([noisy((20, 30), np.uint8, s) for s in (1, 2, 3)]), name="in", rgb=True)


@pytest.mark.parametrize(
    "add, tick, message, check",
    [
        (
            lambda v: v.add_image(np.arange(24).reshape(4, 6) % 2 == 0, name="in"),
            None,
            None,
            lambda r: r.dtype == np.bool_,
        ),
        (
            lambda v: v.add_image(noisy((20, 30), np.int16) - 100, name="in"),
            None,
            "holds int16 values; SRM takes unsigned integers",
            None,
        ),
        (
            lambda v: v.add_image(noisy((20, 30), np.int16) - 100, name="in"),
            "map_box",
            None,
            lambda r: r.dtype == np.int16,
        ),
        (
            lambda v: v.add_image((noisy((20, 30), np.uint16) / 7).astype(np.float32), name="in"),
            "map_box",
            None,
            lambda r: r.dtype == np.float32,
        ),
        (rgb_layer, None, "is an RGB layer: tick 'luminance of colour'", None),
        (rgb_layer, "colour_box", None, lambda r: r.shape == (20, 30)),
        (
            lambda v: v.add_image(np.full((1, 1), 7, np.uint8), name="in"),
            None,
            None,
            lambda r: r.tolist() == [[7]],
        ),
        (
            lambda v: v.add_image(
                [noisy((40, 60), np.uint16), noisy((20, 30), np.uint16)], multiscale=True, name="in"
            ),
            None,
            None,
            lambda r: r.shape == (40, 60),
        ),
        (
            lambda v: v.add_image(
                np.dstack([noisy((20, 30), np.uint8, s) for s in (1, 2, 3)]) / np.float32(255),
                name="in",
                rgb=True,
            ),
            ("colour_box", "map_box"),
            None,
            lambda r: r.dtype == np.float32 and len(np.unique(r)) > 2,
        ),  # not rounded to 0.0 and 1.0
    ],
    ids=[
        "bool",
        "signed",
        "signed-mapped",
        "float-mapped",
        "rgb",
        "rgb-luminance",
        "one-pixel",
        "multiscale",
        "float-rgb-luminance",
    ],
)
def test_inputs_the_module_does_not_take(qtbot, viewer_and_widget, add, tick, message, check):
    viewer, widget = viewer_and_widget
    add(viewer)
    widget.refresh_layers()
    for box in [tick] if isinstance(tick, str) else tick or []:
        getattr(widget, box).setChecked(True)
    segment_and_wait(qtbot, widget)
    assert widget.segment_button.isEnabled()
    if message:
        assert message in widget.status.text() and len(viewer.layers) == 1
    else:
        assert len(viewer.layers) == 2, widget.status.text()
        assert check(np.asarray(viewer.layers[-1].data))


def test_a_layer_removed_during_its_run_gets_no_result(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((8, 64, 64), np.uint16), name="gone")
    before = shared_blocks()
    widget.segment()
    viewer.layers.remove("gone")
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert len(viewer.layers) == 0
    assert "removed or changed while it was segmented" in widget.status.text()
    assert shared_blocks() == before


def test_closing_the_viewer_mid_run_leaves_no_child_and_no_shared_memory(qtbot, make_napari_viewer):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    viewer.add_image(noisy((160, 256, 256), np.uint16), name="volume")
    before = shared_blocks()
    widget.segment()
    child = widget.controller.worker.process
    viewer.close()
    qtbot.wait(200)
    assert child.wait(timeout=1) is not None and shared_blocks() == before


def test_the_axes_choice_stays_for_the_next_run(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    stack = noisy((5, 48, 64), np.uint8)
    viewer.add_image(stack, name="series")
    widget.axes_box.setCurrentIndex(0)
    widget.levels_box.setChecked(False)
    segment_and_wait(qtbot, widget)
    choose_q(widget, 8)
    segment_and_wait(qtbot, widget)
    assert widget.axes_box.currentIndex() == 0
    np.testing.assert_array_equal(
        viewer.layers["series SRM Q=8"].data,
        np.stack([segmented(zelk_srm.SRM2D_u8, frame, 8.0) for frame in stack]),
    )


@pytest.mark.parametrize(
    "values, dtype",
    [
        ([0, 2**63 - 1], np.int64),
        ([-(2**63), 2**63 - 1], np.int64),
        ([0, 2**64 - 1], np.uint64),
        ([-1e308, 1e308], np.float64),
        ([3.7, 3.7], np.float64),
    ],
)
def test_mapped_values_come_back_within_their_type(qtbot, viewer_and_widget, values, dtype):
    viewer, widget = viewer_and_widget
    image = np.array([values, values], dtype)
    viewer.add_image(image, name="x", contrast_limits=(-1, 1))
    widget.map_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    result = viewer.layers[-1].data
    assert result.dtype == dtype and np.isfinite(result.astype(np.float64)).all()
    np.testing.assert_allclose(result.astype(np.float64), image.astype(np.float64), rtol=1e-15)


@pytest.mark.parametrize("text, Q", [("23.19548", 23.19548), ("inf", float("inf")), ("-0", -0.0)])
def test_q_is_taken_as_typed(qtbot, viewer_and_widget, text, Q):
    viewer, widget = viewer_and_widget
    image = np.array([[0, 40]], np.uint8)
    viewer.add_image(image, name="two")
    widget.levels_box.setChecked(False)
    widget.q_field.setText(text)
    widget.q_field.editingFinished.emit()  # a live run, on so small an image
    assert widget.q_field.text() == text
    np.testing.assert_array_equal(viewer.layers[-1].data, segmented(zelk_srm.SRM2D_u8, image, Q))
    assert viewer.layers[-1].name == f"two SRM Q={text}"


def test_results_are_drawn_where_their_input_is(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(noisy((20, 30), np.uint8), name="a", rotate=30, scale=(2, 3))
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    layer.translate, layer.scale, layer.units = (50, 60), (4, 5), ("um", "um")
    segment_and_wait(qtbot, widget)
    for name in ("a SRM Q=32", "a SRM areas Q=32"):
        result = viewer.layers[name]
        np.testing.assert_allclose(result.affine.affine_matrix, layer.affine.affine_matrix)
        for key in ("scale", "translate", "rotate", "shear"):
            np.testing.assert_allclose(getattr(result, key), getattr(layer, key))
        assert result.units == layer.units
    assert "area_um2" in viewer.layers["a SRM areas Q=32"].features  # measured in the new units


def test_a_long_series_of_small_frames_goes_to_a_child(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((100_000, 2, 2), np.uint8), name="many")
    widget.axes_box.setCurrentIndex(0)
    widget.segment()
    assert widget.controller.job is not None
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert viewer.layers[-1].data.shape == (100_000, 2, 2)


def test_closing_the_dock_ends_its_run(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((160, 256, 256), np.uint16), name="volume")
    before = shared_blocks()
    widget.segment()
    child = widget.controller.worker.process
    viewer.window.remove_dock_widget(widget)  # what the dock's close button does
    assert child.wait(timeout=1) is not None and shared_blocks() == before
    qtbot.wait(300)
    assert [layer.name for layer in viewer.layers] == ["volume"]


def test_the_widget_follows_its_layer(viewer_and_widget):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(noisy((20, 30), np.uint8), name="cam")
    layer.name = "camera photo"
    assert widget.layer_box.currentText() == "camera photo"
    assert not widget.axes_box.isEnabled()
    layer.data = noisy((4, 20, 30), np.uint8)
    assert widget.axes_box.isEnabled() and widget.axes_box.currentIndex() == 1


SCRIPT_WITHOUT_MAIN_GUARD = """
    import numpy as np, napari
    from qtpy.QtWidgets import QApplication
    print("started", flush=True)
    viewer = napari.Viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    viewer.add_image(np.random.default_rng(0).integers(0, 4000, (160, 160, 160), dtype=np.uint16), name="v")
    widget.segment()
    while widget.controller.job is not None:
        QApplication.instance().processEvents()
    print(widget.status.text(), flush=True)
    viewer.close()
"""


def test_a_script_without_a_main_guard_runs_once(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent(SCRIPT_WITHOUT_MAIN_GUARD))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.stdout.count("started") == 1, done.stdout
    assert "connected area" in done.stdout, done.stdout + done.stderr


KILLED_VIEWER = """
    import numpy as np
    from zelk_srm_tools.compute import levels
    from zelk_srm_tools.viewer import data, runs
    volume = np.random.default_rng(0).integers(0, 60000, (128, 256, 256), dtype=np.uint16)
    prepared = data.Prepared(volume, 3, volume.dtype)
    run = runs.ChildRun(runs.Worker(), prepared, levels.choose(volume, 32.0), True)
    print(run.worker.process.pid, flush=True)
    run.worker.process.wait()
"""


def test_a_killed_viewer_leaves_no_child_and_no_shared_memory():
    before = shared_blocks()
    viewer = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(KILLED_VIEWER)],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    child = int(viewer.stdout.readline())
    viewer.send_signal(signal.SIGKILL)
    viewer.wait()
    deadline = time.monotonic() + 10
    while (running(child) or shared_blocks() != before) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not running(child) and shared_blocks() == before


def running(pid):
    """Whether the process runs (a zombie, ended but not yet reaped, does not)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            return "\nState:\tZ" not in status.read()
    except FileNotFoundError:
        return False


def names(viewer):
    return [layer.name for layer in viewer.layers]


def test_result_layers_the_user_edited_are_never_changed_or_removed(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((40, 50), np.uint8), name="in")
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    image, labels = viewer.layers["in SRM Q=32"], viewer.layers["in SRM areas Q=32"]
    labels.paint((3, 4), 999)
    image.name = "my result"
    painted, pixels = labels.data.copy(), image.data.copy()
    choose_q(widget, 8)  # the slider's live run
    segment_and_wait(qtbot, widget)
    widget.labels_box.setChecked(False)
    choose_q(widget, 64)
    assert names(viewer) == ["in", "my result", "in SRM areas Q=32", "in SRM Q=64"]
    assert viewer.layers["my result"] is image and viewer.layers["in SRM areas Q=32"] is labels
    np.testing.assert_array_equal(labels.data, painted)
    np.testing.assert_array_equal(image.data, pixels)


def test_the_status_says_when_the_result_is_not_at_the_q_in_the_field(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((64, 64), np.uint8), name="in")
    segment_and_wait(qtbot, widget)
    widget.q_slider.setValue(588)  # not followed: every run goes to the child
    widget.q_slider.sliderReleased.emit()
    assert widget.q_field.text() == "759000"
    assert "the result shown is at Q = 32: press Segment for Q = 759000" in widget.status.text()
    segment_and_wait(qtbot, widget)
    assert names(viewer) == ["in", "in SRM Q=759000"] and "press Segment" not in widget.status.text()


def test_pixels_changed_in_place_during_a_child_run_drop_its_result(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    layer = viewer.add_image(noisy((64, 64), np.uint16), name="in")
    widget.segment()
    layer.data[:] = 0
    layer.refresh()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert names(viewer) == ["in"]
    assert "in was removed or changed while it was segmented" in widget.status.text()


def test_a_long_series_of_tiny_frames_goes_to_the_child(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    series = noisy((10_000, 8, 8), np.uint8)
    viewer.add_image(series, name="many")
    widget.axes_box.setCurrentIndex(0)
    widget.segment()
    assert widget.controller.job is not None and widget.cancel_button.isEnabled()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    setting = levels.choose(series, 32.0)
    np.testing.assert_array_equal(
        viewer.layers[-1].data[-3:], [areas.segment(f, setting) for f in series[-3:]]
    )


def test_a_run_in_the_child_teaches_the_segmenting_time_not_the_child_start(
    qtbot, viewer_and_widget, monkeypatch
):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((64, 64), np.uint8), name="in")
    monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)
    segment_and_wait(qtbot, widget)  # in a child started for it
    monkeypatch.undo()
    widget.q_slider.setValue(200)
    widget.q_slider.sliderReleased.emit()
    assert names(viewer) == ["in", "in SRM Q=100"]  # the slider is followed again


def test_one_warm_child_serves_every_run_until_cancel_or_close(qtbot, make_napari_viewer, in_child):
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget(PLUGIN, WIDGET)
    viewer.add_image(noisy((4, 32, 32), np.uint8), name="in")
    segment_and_wait(qtbot, widget)
    first = widget.controller.worker.process
    choose_q(widget, 8)
    segment_and_wait(qtbot, widget)
    assert widget.controller.worker.process is first and first.poll() is None
    widget.segment()
    widget.cancel()
    assert first.wait(timeout=1) is not None
    segment_and_wait(qtbot, widget)
    second = widget.controller.worker.process
    assert second is not first and second.poll() is None and names(viewer)[-1] == "in SRM Q=8"
    viewer.close()
    qtbot.wait(200)
    assert second.wait(timeout=2) is not None


def test_the_widget_follows_napari_selection_and_new_layers(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    a = viewer.add_image(noisy((20, 30), np.uint8), name="a")
    b = viewer.add_image(noisy((20, 30), np.uint8, 1), name="b")
    assert widget.layer() is b
    viewer.layers.selection.active = a
    assert widget.layer() is a
    segment_and_wait(qtbot, widget)  # its result, selected by napari, is no input
    assert widget.layer() is a and names(viewer)[-1] == "a SRM Q=32"


@pytest.mark.parametrize(
    "text, effect",
    [
        ("0", "one region per image"),
        ("-0", "every pixel is its own region"),
        ("-1", "every pixel is its own region"),
        ("nan", "every pixel is its own region"),
    ],
)
def test_the_status_says_what_a_q_off_the_scale_does(qtbot, viewer_and_widget, text, effect):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((20, 30), np.uint8), name="in")
    choose_q(widget, text)
    assert effect in widget.status.text() and names(viewer)[-1] == f"in SRM Q={text}"


def test_a_request_during_a_run_runs_next(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((8, 64, 64), np.uint16), name="in")
    widget.segment()
    choose_q(widget, 8)
    widget.segment()
    assert "; next: in at Q = 8" in widget.status.text()
    qtbot.waitUntil(
        lambda: widget.controller.job is None and names(viewer)[-1] == "in SRM Q=8", timeout=60_000
    )


def test_a_layer_that_does_not_follow_the_slider_says_press_segment(viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((64, 256, 256), np.uint16), name="cells")
    widget.q_slider.setValue(250)
    widget.q_slider.sliderReleased.emit()
    assert "press Segment to segment cells at Q = 316" in widget.status.text() and names(viewer) == ["cells"]


def test_an_rgb_movie_is_taken_as_frames_of_images(viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(np.zeros((5, 20, 30, 3), np.uint8), name="movie", rgb=True)
    assert widget.axes_box.currentIndex() == 0


def test_a_run_in_the_background_shows_its_progress_in_the_widget(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((12, 64, 64), np.uint8), name="series")
    widget.axes_box.setCurrentIndex(0)
    widget.segment()
    assert not widget.progress_bar.isHidden() and widget.progress_bar.maximum() == 12
    assert widget.status.text() == "segmenting series at Q = 32 in the background: frame 1 of 12"
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert widget.progress_bar.isHidden() and "connected areas" in widget.status.text()


@pytest.mark.parametrize("kind", ["image", "labels"])
def test_a_result_changed_in_place_is_the_users_and_offered_as_input(qtbot, viewer_and_widget, kind):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((60, 60), np.uint8), name="in")
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    assert [widget.layer_box.itemText(i) for i in range(widget.layer_box.count())] == ["in"]
    mine = viewer.layers["in SRM Q=32" if kind == "image" else "in SRM areas Q=32"]
    mine.data[:50, :50] = 7
    mine.refresh()
    pixels = mine.data.copy()
    choose_q(widget, 8)  # the slider's live run
    assert mine.name.endswith("Q=32") and mine in viewer.layers
    np.testing.assert_array_equal(mine.data, pixels)
    assert {"in SRM Q=8", "in SRM areas Q=8"} <= set(names(viewer)) and len(viewer.layers) == 4
    widget.refresh_layers()
    offered = [widget.layer_box.itemText(i) for i in range(widget.layer_box.count())]
    assert offered == (["in", "in SRM Q=32"] if kind == "image" else ["in"])


def test_an_option_changed_after_a_run_remakes_a_live_result(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    image = noisy((60, 80), np.uint8)
    viewer.add_image(image, name="in")
    choose_q(widget, 16)
    assert names(viewer) == ["in", "in SRM Q=16"]
    widget.labels_box.setChecked(True)
    assert names(viewer) == ["in", "in SRM Q=16", "in SRM areas Q=16"]
    widget.levels_box.setChecked(False)  # the module's own levels: a plain call
    np.testing.assert_array_equal(
        viewer.layers["in SRM Q=16"].data, segmented(zelk_srm.SRM2D_u8, image, 16.0)
    )
    assert "press Segment" not in widget.status.text()


def test_an_option_changed_after_a_run_in_the_child_says_press_segment(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((6, 30, 40), np.uint16), name="in")
    segment_and_wait(qtbot, widget)
    widget.axes_box.setCurrentIndex(0)
    assert "the result shown was made with other settings: press Segment" in widget.status.text()
    assert names(viewer) == ["in", "in SRM Q=32"]
    widget.axes_box.setCurrentIndex(1)  # back to what made it
    assert "press Segment" not in widget.status.text() and widget.controller.current(widget.layer())
    widget.levels_box.setChecked(False)
    segment_and_wait(qtbot, widget)
    assert "press Segment" not in widget.status.text()


def test_every_rerun_keeps_the_contrast_limits_the_user_set(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((40, 50), np.uint8), name="in", contrast_limits=(0, 255))
    segment_and_wait(qtbot, widget)
    result = viewer.layers["in SRM Q=32"]
    result.contrast_limits = (50, 60)
    for position in (100, 200, 150):  # the slider, let go three times: each a live run
        widget.q_slider.setValue(position)
        widget.q_slider.sliderReleased.emit()
        assert names(viewer) == ["in", f"in SRM Q={widget.q_field.text()}"]
        assert tuple(result.contrast_limits) == (50, 60)


@pytest.mark.parametrize("text", ["abc", "", "1e"])
def test_a_q_that_is_no_number_is_refused_and_the_q_in_effect_shown(viewer_and_widget, text):
    viewer, widget = viewer_and_widget
    choose_q(widget, 8)
    choose_q(widget, text)
    assert "Q must be a number" in widget.status.text()
    assert widget.q_field.text() == "8" and widget.controller.options.Q == 8.0


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_nan_in_a_float_layer_is_refused_with_a_way_on_that_works(qtbot, viewer_and_widget, bad):
    viewer, widget = viewer_and_widget
    values = noisy((20, 20), np.uint16) / 7
    values[np.eye(20, dtype=bool)] = bad
    viewer.add_image(values, name="in")
    widget.map_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    said = widget.status.text()
    assert "in holds 20 NaN or infinite values" in said and "fill them with the minimum" in said
    assert names(viewer) == ["in"]
    exec(said.split("`")[1], {"viewer": viewer})  # the line, typed in napari's console
    segment_and_wait(qtbot, widget)
    assert names(viewer) == ["in", "in SRM Q=32"] and np.isfinite(viewer.layers[-1].data).all()


def annotate(layer):
    """A column of the user's own, added as napari's docs show."""
    table = layer.features.copy()
    table["class"] = "sky"
    layer.features = table


def annotate_in_place(layer):
    layer.features.loc[0, "label"] = 99


@pytest.mark.parametrize("edit", [annotate, annotate_in_place])
@pytest.mark.parametrize("then", ["slider", "Q typed", "option", "no labels"])
def test_a_labels_result_whose_table_the_user_changed_is_theirs(qtbot, viewer_and_widget, edit, then):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((40, 50), np.uint8), name="in")
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    labels = viewer.layers["in SRM areas Q=32"]
    edit(labels)
    table, pixels = labels.features.copy(), labels.data.copy()
    if then == "slider":
        widget.q_slider.setValue(100)
        widget.q_slider.sliderReleased.emit()
    elif then == "Q typed":
        choose_q(widget, 8)
    elif then == "option":
        widget.levels_box.setChecked(False)
    else:
        widget.labels_box.setChecked(False)  # a live run without labels
    assert labels in viewer.layers and labels.name == "in SRM areas Q=32"
    assert labels.features.equals(table)
    np.testing.assert_array_equal(labels.data, pixels)
    assert "kept in SRM areas Q=32: it is yours (its table changed)" in widget.status.text()
    areas = [layer for layer in viewer.layers if isinstance(layer, napari.layers.Labels)]
    assert len(areas) == (1 if then == "no labels" else 2)  # the new result beside it


@pytest.mark.parametrize("path", ["inline", "child"])
def test_removing_an_untouched_labels_result_is_said(qtbot, viewer_and_widget, monkeypatch, path):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((40, 50), np.uint8), name="in")
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    if path == "child":
        monkeypatch.setattr(control, "LIVE_SECONDS", 0.0)
    widget.labels_box.setChecked(False)  # inline: a live run; in the child: press Segment
    if path == "child":
        segment_and_wait(qtbot, widget)
    assert names(viewer) == ["in", "in SRM Q=32"]
    assert "removed in SRM areas Q=32, as labels were not asked for" in widget.status.text()


@pytest.mark.parametrize(
    "key, value",
    [("translate", (0.0, 60.0)), ("scale", (2.0, 2.0)), ("rotate", 30.0), ("colormap", "viridis")],
)
@pytest.mark.parametrize("kind", ["image", "labels"])
def test_a_result_the_user_moved_or_recoloured_stays_as_they_left_it(
    qtbot, viewer_and_widget, key, value, kind
):
    viewer, widget = viewer_and_widget
    source = viewer.add_image(noisy((40, 50), np.uint8), name="in")
    widget.labels_box.setChecked(True)
    segment_and_wait(qtbot, widget)
    mine = viewer.layers["in SRM Q=32" if kind == "image" else "in SRM areas Q=32"]
    if key == "colormap" and kind == "labels":
        mine.new_colormap()  # napari's shuffle of label colours
        value = mine.colormap
    else:
        setattr(mine, key, value)
    before, pixels = copy.deepcopy(getattr(mine, key)), mine.data.copy()
    choose_q(widget, 8)  # a live run
    assert mine in viewer.layers and mine.name.endswith("Q=32")
    np.testing.assert_array_equal(mine.data, pixels)
    assert (getattr(mine, key) == before) if key == "colormap" else np.allclose(getattr(mine, key), before)
    new = viewer.layers["in SRM Q=8" if kind == "image" else "in SRM areas Q=8"]
    np.testing.assert_allclose(new.affine.affine_matrix, source.affine.affine_matrix)  # where its input is
    assert "it is yours" in widget.status.text()


def test_a_result_of_another_widget_becomes_an_input_only_when_chosen_in_the_box(qtbot, viewer_and_widget):
    from zelk_srm_tools.viewer.widget import SegmentWidget

    viewer, first = viewer_and_widget
    second = SegmentWidget(viewer)
    viewer.window.add_dock_widget(second, name="a second SRM widget")
    a = viewer.add_image(noisy((40, 50), np.uint8), name="a")
    segment_and_wait(qtbot, second)  # its result inserted, and selected by napari
    theirs = viewer.layers["a SRM Q=32"]
    assert first.layer() is a and second.layer() is a
    viewer.layers.selection.active = theirs  # the user selects it in napari's list
    assert first.layer() is a
    first.q_slider.setValue(100)  # the first widget's live run: of a, not of a segmentation
    first.q_slider.sliderReleased.emit()
    assert names(viewer) == ["a", "a SRM Q=32", "a SRM Q=10"]
    viewer.layers.remove(a)  # nor when its input is gone
    assert first.layer() is None and first.layer_box.count() == 1
    first.layer_box.setCurrentIndex(first.layer_box.findText("a SRM Q=32"))  # chosen in its own box
    assert first.layer() is theirs


def test_the_status_speaks_of_the_chosen_layer(qtbot, viewer_and_widget):
    viewer, widget = viewer_and_widget
    a = viewer.add_image(noisy((40, 50), np.uint8), name="a")
    b = viewer.add_image(noisy((30, 20), np.uint8), name="b")
    viewer.layers.selection.active = a
    segment_and_wait(qtbot, widget)
    said_of_a = widget.status.text()
    assert said_of_a.startswith("a: ") and "2,000 pixels" in said_of_a
    viewer.layers.selection.active = b
    assert widget.status.text() == "press Segment to segment b at Q = 32"
    widget.layer_box.setCurrentIndex(widget.layer_box.findText("a"))
    assert widget.status.text() == said_of_a
    a.data = noisy((30, 30), np.uint8)  # the result shown is of the data before
    assert (
        widget.status.text()
        == "a has new data since its result was made; press Segment to segment a at Q = 32"
    )


def test_a_queued_run_of_a_layer_removed_meanwhile_is_dropped(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((8, 64, 64), np.uint16), name="a")
    b = viewer.add_image(noisy((30, 20), np.uint8), name="b")
    viewer.layers.selection.active = viewer.layers["a"]
    widget.segment()
    viewer.layers.selection.active = b
    widget.segment()  # queued
    viewer.layers.remove(b)
    dropped = "b was removed: its queued run at Q = 32 was dropped"
    assert dropped in widget.status.text()
    widget.poll()  # the run's progress, and still what became of the request
    assert dropped in widget.status.text()
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert names(viewer) == ["a", "a SRM Q=32"] and widget.status.text().startswith("a: ")
    assert widget.status.text().endswith(dropped)


def test_q_set_during_a_run_in_the_background_is_said(qtbot, viewer_and_widget, in_child):
    viewer, widget = viewer_and_widget
    viewer.add_image(noisy((8, 64, 64), np.uint16), name="in")
    widget.segment()
    widget.q_slider.setValue(200)
    assert widget.status.text().startswith("segmenting in at Q = 32 in the background")
    assert widget.status.text().endswith("; press Segment to segment in at Q = 100 next")
    qtbot.wait(200)  # polled meanwhile: still said
    if widget.controller.job is not None:
        assert widget.status.text().endswith("at Q = 100 next")
    qtbot.waitUntil(lambda: widget.controller.job is None, timeout=60_000)
    assert "the result shown is at Q = 32: press Segment for Q = 100" in widget.status.text()


def test_the_axes_chosen_for_a_layer_are_its_own_again_when_it_is_chosen_again(viewer_and_widget):
    viewer, widget = viewer_and_widget
    stack = viewer.add_image(noisy((4, 20, 30), np.uint8), name="stack")
    assert widget.axes_box.currentIndex() == 1  # a volume, by default
    widget.axes_box.setCurrentIndex(0)  # the user: frames of images
    other = viewer.add_image(noisy((5, 20, 30), np.uint8), name="other")
    assert widget.layer() is other and widget.axes_box.currentIndex() == 1  # its own default
    viewer.layers.selection.active = stack
    assert widget.axes_box.currentIndex() == 0
    stack.data = noisy((2, 4, 20, 30), np.uint8)  # other axes: the default again
    assert widget.axes_box.currentIndex() == 1
