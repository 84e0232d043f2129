"""
The napari plugin
=================

The plugin segments a layer of the viewer as you move Q's slider, in a process of
its own, so that the viewer stays responsive. This opens the package's sample
volume of cells at its pixel size (2 x 0.5 x 0.5 µm) with the plugin's widget
docked; then in the widget:

- move **Q** (its slider is logarithmic) or type a value, and press **Segment**:
  an Image layer of the region means, ``cells SRM Q=32``, appears where the input
  is;
- tick *labels of connected areas* for a Labels layer of the connected areas of
  equal mean, ``cells SRM areas Q=32``, with a table of their sizes and
  intensities (the layer's features); a result layer you paint, rename, move or
  recolour is yours, and later runs add new layers beside it;
- **Sweep Q** segments at Q = 1, 2, 4, ... 65536 in the background and draws where
  the result is stable; a click on the curve sets Q;
- *File → Save Selected Layers* writes a Labels layer as a label image with its
  table, which the commands and the plugin open again.

It needs the napari extra (``pip install ".[napari]"``). It is not run when this
site is built, as it opens a window; the screenshot is the plugin segmenting a
series of 12 such volumes in the background (``docs/napari_screenshot.py``):

.. image:: /napari.png
   :alt: napari with the plugin's dock: a series of cell volumes, its means and labels side by side
"""

# sphinx_gallery_thumbnail_path = "napari.png"

import napari

from zelk_srm_tools import data

viewer = napari.Viewer()
viewer.add_image(data.cells(), name="cells", scale=data.CELLS_PIXEL_SIZE, contrast_limits=(0, 4095))
viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
napari.run()
