# The package's private compiled passes (extension/module.cpp), as type checkers see them.
from typing import Any

def block_pass(
    block: Any, module_q: float, core: Any, origin: Any, whole_shape: Any, log_pixels: int | None = None
) -> dict[str, Any]: ...
def csv_rows(columns: Any, start: int, stop: int) -> bytes: ...
def label_areas(result: Any) -> tuple[Any, int]: ...
def measure_areas(image: Any, labels: Any, count: int) -> dict[str, Any]: ...
def reduce_seams(
    count: Any,
    sum: Any,
    first: Any,
    difference: Any,
    slot: Any,
    a: Any,
    b: Any,
    levels: int,
    module_q: float,
    pixel_count: int,
) -> dict[str, Any]: ...
