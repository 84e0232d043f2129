"""The levels rule and segmentation helpers under the name they were first
documented by: they live in `compute.levels` and `compute.areas` now, and are
the same objects here, for scripts that import them from this module."""

from ._shared.rules import bool_as_grey, parse_levels
from .compute.areas import count_areas, label_areas, segment
from .compute.levels import Setting, choose, describe, q_scale

__all__ = [
    "Setting",
    "bool_as_grey",
    "choose",
    "count_areas",
    "describe",
    "label_areas",
    "parse_levels",
    "q_scale",
    "segment",
]
