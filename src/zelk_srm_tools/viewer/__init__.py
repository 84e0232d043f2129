"""The napari plugin: a dock widget that segments Image layers, and sample data.
napari and Qt are imported only here, and only when napari loads the plugin."""
