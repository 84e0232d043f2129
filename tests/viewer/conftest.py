"""The plugin's tests' fixtures (napari's own, such as make_napari_viewer, come
with napari: the modules that use these skip without it)."""

import pytest


@pytest.fixture
def viewer_and_widget(make_napari_viewer):
    """A viewer, and the plugin's dock widget in it."""
    viewer = make_napari_viewer()
    _, widget = viewer.window.add_plugin_dock_widget("zelk_srm", "Statistical Region Merging")
    return viewer, widget
