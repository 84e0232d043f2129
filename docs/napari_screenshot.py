"""The README's screenshot: the plugin segmenting a 4-D series in the background.

    xvfb-run -a -s "-screen 0 1600x1000x24" python docs/napari_screenshot.py docs/napari.png

A series of 12 volumes made from the cells sample, segmented once at Q = 32 with
labels (shown side by side with it), then again at Q = 256 in the child, taken
while the widget shows frame 3 of 12.
"""

import sys
import time

import napari
import numpy as np
from qtpy.QtWidgets import QApplication
from skimage.io import imsave

from zelk_srm_tools import data


def main(path):
    volume = data.cells()[:48].astype(np.float32)
    rng = np.random.default_rng(3)
    series = np.stack([np.roll(volume, 3 * t, axis=2) + rng.normal(0, 40, volume.shape) for t in range(12)])
    series = np.clip(series, 0, 4095).astype(np.uint16)

    viewer = napari.Viewer(title="napari")
    viewer.window.resize(1600, 760)
    layer = viewer.add_image(
        series, name="cells over time", contrast_limits=(0, 4095), axis_labels=("t", "z", "y", "x")
    )
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    app = QApplication.instance()
    widget.labels_box.setChecked(True)
    widget.segment()
    while widget.controller.job is not None:
        app.processEvents()
        time.sleep(0.01)
    viewer.grid.enabled = True
    viewer.grid.shape = (1, 3)
    viewer.reset_view()
    viewer.layers.selection.active = layer
    widget.q_field.setText("256")
    widget.q_field.editingFinished.emit()
    widget.segment()
    while widget.controller.job is not None and widget.controller.job.run.done < 2:
        app.processEvents()
        time.sleep(0.01)
    for _ in range(5):
        app.processEvents()
        time.sleep(0.02)
    print(widget.status.text())
    shot = viewer.screenshot(canvas_only=False, flash=False)
    imsave(path, shot, check_contrast=False)
    widget.cancel()
    viewer.close()


if __name__ == "__main__":
    main(sys.argv[1])
