"""The package's private extension: compiled, inside the package, and leaving the
module of six classes as it is."""

import importlib.machinery

import zelk_srm


def test_the_private_extension_is_compiled_and_the_module_keeps_its_six_classes():
    from zelk_srm_tools import _regions

    assert _regions.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert _regions.__name__ == "zelk_srm_tools._regions"
    assert sorted(name for name in dir(zelk_srm) if not name.startswith("_")) == [
        "SRM2D_u16",
        "SRM2D_u32",
        "SRM2D_u8",
        "SRM3D_u16",
        "SRM3D_u32",
        "SRM3D_u8",
    ]
