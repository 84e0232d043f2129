"""The programs around zelk_srm: `zelk-srm` segments one image or volume and draws
it, `zelk-srm-batch` segments many on a Dask cluster, and the napari plugin in
`viewer` segments layers. Their levels rule lives in `srm`, their steps from pixels
to a marked result in `pipeline`, and their reading and writing in `io`.

`segment`, `label` and `measure` (from the module `functions`) are the same
segmentation as functions. They are imported on first use, so that the commands,
which import this package first, start without NumPy or scikit-image."""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .functions import label, measure, segment

__all__ = ["segment", "label", "measure"]


def __getattr__(name: str) -> Any:
    if name in __all__:
        from . import functions

        return getattr(functions, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *__all__])
