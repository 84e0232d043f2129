"""The napari plugin's speed: from letting go of the slider to the new result
drawn, and runs in the background child from Segment to the result added.

    xvfb-run -a python benchmarks/viewer.py

Opens a viewer with the plugin's widget on an 8-bit camera photograph with noise
at 512², 1024² and 2048², and on a 16-bit one at 2048²; for each, lets go of the
slider at several Q values and times, in the median of those, the segmentation
inline (segment() and the area count) and the whole way to the canvas's next
draw. Also prints what a run of each kind of layer is expected to take, which
decides between a run inline and one in the child. Then times runs in the child
(a 16-bit volume and a series of small frames): the first, which starts the
child, and the median of three more in the warm child, with the segmenting
time the child reports.
Needs the `napari` extra: pip install ".[napari]".
"""

import statistics
import sys
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).parents[1] / "tests"  # the image makers shared with the tests
sys.path.insert(0, str(TESTS))

from images import photograph

POSITIONS = [150, 200, 250, 300, 350]  # Q = 10^1.5 .. 10^3.5


def noisy(size, bits):
    base = photograph("camera", size, bits)
    rng = np.random.default_rng(0)
    top = np.iinfo(base.dtype).max
    noise = rng.integers(-8, 9, base.shape) * (top // 255)
    return np.clip(base.astype(np.int64) + noise, 0, top).astype(base.dtype)


def release_to_draw(viewer, widget, app, position):
    """Seconds from the slider's release to the canvas drawn anew, and of the
    segmenting alone (which the estimate of the layer's next run is)."""
    canvas = viewer.window._qt_viewer.canvas._scene_canvas  # vispy's, which draws
    drawn = []
    record = canvas.events.draw.connect(lambda event: drawn.append(time.perf_counter()))
    widget.q_slider.blockSignals(True)
    widget.q_slider.setValue(position)
    widget.q_slider.blockSignals(False)
    widget.slider_moved(position)
    widget.live_timer.stop()
    start = time.perf_counter()
    widget.q_slider.sliderReleased.emit()
    while not drawn and time.perf_counter() - start < 5:
        app.processEvents()
    canvas.events.draw.disconnect(record)
    layer = widget.layer()
    return drawn[0] - start, widget.controller.estimator.seconds(layer, widget.controller.size(layer))


def child_run(widget, app):
    """Seconds from Segment to the result added."""
    start = time.perf_counter()
    widget.segment()
    while widget.controller.job is not None:
        app.processEvents()
        time.sleep(0.005)
    return time.perf_counter() - start


def child_runs(viewer, widget, app):
    print()
    print("| layer in the child | first run (s) | warm runs (s) | of which segmenting (s) |")
    print("|---|---:|---:|---:|")
    volume = np.random.default_rng(1).integers(0, 4096, (64, 256, 256), dtype=np.uint16)
    frames = np.random.default_rng(2).integers(0, 256, (10_000, 8, 8), dtype=np.uint8)
    for name, array, volumes in [
        ("volume 64x256x256 u16", volume, True),
        ("series of 10000 frames of 8x8 u8", frames, False),
    ]:
        widget.controller.worker.stop()  # the first run starts a child
        layer = viewer.add_image(array, name=name)
        widget.axes_box.setCurrentIndex(1 if volumes else 0)
        size = widget.controller.size(layer)
        times = []
        for _ in range(4):
            total = child_run(widget, app)
            times.append((total, widget.controller.estimator.seconds(layer, size)))  # the run's own
        warm = times[1:]
        print(
            f"| {name} | {times[0][0]:.2f} | {statistics.median(t for t, _ in warm):.2f} | "
            f"{statistics.median(s for _, s in warm):.2f} |"
        )
        viewer.layers.clear()


def main():
    import napari
    from qtpy.QtWidgets import QApplication

    viewer = napari.Viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    app = QApplication.instance()
    print("| image | expected run (s) | live | release to drawn (s) | of which segmenting |")
    print("|---|---:|---|---:|---:|")
    for size, bits in [(512, 8), (1024, 8), (2048, 8), (2048, 16)]:
        layer = viewer.add_image(noisy(size, bits), name=f"camera {size}² u{bits}")
        widget.refresh_layers()
        widget.layer_box.setCurrentIndex(widget.layer_box.findText(layer.name))
        expected = widget.controller.estimator.seconds(layer, widget.controller.size(layer))
        live = widget.controller.follows_slider(layer)
        timings = [release_to_draw(viewer, widget, app, p) for p in POSITIONS] if live else []
        total = f"{statistics.median(t for t, _ in timings):.3f}" if timings else ""
        inline = f"{statistics.median(s for _, s in timings):.3f}" if timings else ""
        print(f"| {layer.name} | {expected:.2f} | {'yes' if live else 'no'} | {total} | {inline} |")
        viewer.layers.clear()
    child_runs(viewer, widget, app)
    viewer.close()


if __name__ == "__main__":
    main()
