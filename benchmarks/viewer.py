"""The napari plugin's live Q: from letting go of the slider to the new result drawn.

    xvfb-run -a python benchmarks/viewer.py

Opens a viewer with the plugin's widget on an 8-bit camera photograph with noise
at 512², 1024² and 2048², and on a 16-bit one at 2048²; for each, lets go of the
slider at several Q values and times, in the median of those, the segmentation
inline (segment() and the area count) and the whole way to the canvas's next
draw. Also prints what a run of each kind of layer is expected to take, which
decides between a run inline and one in a child process.
Needs the `napari` extra: pip install ".[napari]".
"""

import statistics
import time

import numpy as np

from images import photograph

POSITIONS = [150, 200, 250, 300, 350]  # Q = 10^1.5 .. 10^3.5


def noisy(size, bits):
    base = photograph("camera", size, bits)
    rng = np.random.default_rng(0)
    top = np.iinfo(base.dtype).max
    noise = rng.integers(-8, 9, base.shape) * (top // 255)
    return np.clip(base.astype(np.int64) + noise, 0, top).astype(base.dtype)


def release_to_draw(viewer, widget, app, position):
    """Seconds from the slider's release to the canvas drawn anew, and to the end of
    the segmentation alone."""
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
    segmented = time.perf_counter()
    while not drawn and time.perf_counter() - start < 5:
        app.processEvents()
    canvas.events.draw.disconnect(record)
    return drawn[0] - start, segmented - start


def main():
    import napari
    from qtpy.QtWidgets import QApplication

    from zelk_srm_tools.viewer import data, runs

    viewer = napari.Viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    app = QApplication.instance()
    print("| image | expected run (s) | live | release to drawn (s) | of which segmenting |")
    print("|---|---:|---|---:|---:|")
    for size, bits in [(512, 8), (1024, 8), (2048, 8), (2048, 16)]:
        layer = viewer.add_image(noisy(size, bits), name=f"camera {size}² u{bits}")
        widget.refresh_layers()
        widget.layer_box.setCurrentIndex(widget.layer_box.findText(layer.name))
        expected = runs.expected_seconds(data.prepare(layer, 2))
        live = widget.is_live()
        timings = [release_to_draw(viewer, widget, app, p) for p in POSITIONS] if live else []
        total = f"{statistics.median(t for t, _ in timings):.3f}" if timings else ""
        inline = f"{statistics.median(s for _, s in timings):.3f}" if timings else ""
        print(f"| {layer.name} | {expected:.2f} | {'yes' if live else 'no'} | {total} | {inline} |")
        viewer.layers.clear()
    viewer.close()


if __name__ == "__main__":
    main()
