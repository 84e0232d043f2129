"""The programs around zelk_srm: `zelk-srm` segments one image or volume and draws
it, `zelk-srm-batch` segments many on a Dask cluster, and the napari plugin in
`viewer` segments layers.

The package is laid out in layers, each importing only those below it:
`_shared` (the rules every layer shares), `compute` (segmenting and measuring,
no files) beside `io` (files, nothing compiled), `outputs` (names, provenance,
what is ours to replace, writing an outcome), and on top `commands` and `viewer`.

`segment`, `label` and `measure` are the same segmentation as functions, and
`sweep` segments one image at many Q to show where the result is stable. They
are imported on first use, so that the commands, which import this package
first, start without NumPy or scikit-image."""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .compute.functions import label, segment
    from .compute.measure import measure
    from .compute.sweep import sweep

__all__ = ["segment", "label", "measure", "sweep"]
_HOMES = {"segment": "functions", "label": "functions", "measure": "measure", "sweep": "sweep"}


def __getattr__(name: str) -> Any:
    if name == "data":
        from importlib import import_module

        return import_module(f".{name}", __name__)
    if name in __all__:
        from importlib import import_module

        return getattr(import_module(f".compute.{_HOMES[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
