"""The module's namespace, import behaviour, signatures and argument errors."""

import importlib
import re
import subprocess
import sys

import numpy as np
import pytest

import zelk_srm
from conftest import CLASS_NAMES, class_info


def test_namespace_holds_the_six_classes_in_registration_order():
    names = [k for k in vars(zelk_srm) if not (k.startswith("__") and k.endswith("__"))]
    assert names == CLASS_NAMES
    assert zelk_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"


def test_classes_are_unrelated_and_expose_only_their_methods():
    classes = [getattr(zelk_srm, name) for name in CLASS_NAMES]
    for cls in classes:
        assert cls.__bases__[0].__name__ == "pybind11_object"
        assert len(cls.__bases__) == 1
        assert [c for c in classes if c is not cls and issubclass(cls, c)] == []
        members = {k for k in vars(cls) if not (k.startswith("__") and k.endswith("__"))}
        assert members == {"segment", "get_result", "_pybind11_conduit_v1_"}
        assert "__init__" in vars(cls)
        assert cls.__doc__ is None


def test_import_does_not_import_numpy():
    code = "import sys, zelk_srm; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_reimport_yields_the_cached_module_and_classes():
    before = [getattr(zelk_srm, name) for name in CLASS_NAMES]
    del sys.modules["zelk_srm"]
    try:
        again = importlib.import_module("zelk_srm")
    finally:
        sys.modules["zelk_srm"] = zelk_srm
    assert again is zelk_srm
    assert [getattr(again, name) for name in CLASS_NAMES] == before


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_generated_signatures(name):
    cls, dtype, _ = class_info(name)
    np_type = f"numpy.{np.dtype(dtype).name}"
    init = cls.__init__.__doc__.strip()
    assert init.startswith(
        f"__init__(self: zelk_srm.{name}, "
        f"image: typing.Annotated[numpy.typing.ArrayLike, {np_type}], Q: typing.SupportsFloat"
    )
    assert re.fullmatch(r".*Q: typing\.SupportsFloat( \| typing\.SupportsIndex)?\) -> None", init)
    assert cls.segment.__doc__.strip() == f"segment(self: zelk_srm.{name}) -> None"
    assert (
        cls.get_result.__doc__.strip()
        == f"get_result(self: zelk_srm.{name}) -> numpy.typing.NDArray[{np_type}]"
    )


IMAGE = np.zeros((3, 4), np.uint8)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((IMAGE,), {}),  # Q missing
        ((IMAGE, "32"), {}),  # a string, even one that spells a number
        ((IMAGE,), {"q": 32}),  # keyword in the wrong case
        ((None, 32), {}),
        ((IMAGE, 32, 1), {}),
        ((), {"image": IMAGE, "Q": 32, "extra": 1}),
        ((IMAGE, None), {}),
        ((IMAGE, [32]), {}),
        ((IMAGE, 1j), {}),
        ((object(), 32), {}),
    ],
    ids=["no-Q", "str-Q", "lower-q", "None-image", "three-args", "extra-kw", "None-Q", "list-Q",
         "complex-Q", "object-image"],
)
def test_unconvertible_constructor_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        zelk_srm.SRM2D_u8(*args, **kwargs)


@pytest.mark.parametrize("method", ["segment", "get_result"])
def test_methods_take_no_arguments(method):
    engine = zelk_srm.SRM2D_u8(IMAGE, 32)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(engine, method)(1)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_instances_without_an_engine_refuse_methods(name):
    cls, dtype, ndim = class_info(name)
    bare = cls.__new__(cls)
    failed = cls.__new__(cls)
    with pytest.raises(IndexError):
        failed.__init__(np.zeros(3, dtype), 32)
    for instance in (bare, failed):
        for method in (instance.segment, instance.get_result):
            with pytest.raises(RuntimeError, match=f"^{name} object has no engine"):
                method()
    other = "SRM2D_u8" if name != "SRM2D_u8" else "SRM3D_u8"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        cls.segment(getattr(zelk_srm, other)(np.zeros((2,) * int(other[3])), 1))


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_a_second_init_is_refused_and_the_first_engine_kept(name):
    cls, dtype, ndim = class_info(name)
    first = np.arange(12, dtype=dtype).reshape((1, 3, 4)[3 - ndim:])
    other = np.full((2, 5, 6)[3 - ndim:], 9, dtype)
    engine = cls(first, -1)
    with pytest.raises(RuntimeError, match=f"^{name} object is already initialised"):
        engine.__init__(other, 32)
    with pytest.raises(RuntimeError, match="already initialised"):
        engine.__init__(other)  # refused before the arguments are looked at
    engine.segment()
    np.testing.assert_array_equal(engine.get_result(), first)

    class TwiceInitialised(cls):
        def __init__(self, a, b):
            super().__init__(a, -1)
            super().__init__(b, -1)

    with pytest.raises(RuntimeError, match="already initialised"):
        TwiceInitialised(first, other)


def test_init_after_a_failed_init_builds_the_engine():
    engine = zelk_srm.SRM2D_u8.__new__(zelk_srm.SRM2D_u8)
    with pytest.raises(IndexError):
        engine.__init__(np.zeros(3, np.uint8), 32)
    engine.__init__(np.full((2, 3), 4, np.uint8), 32)
    engine.segment()
    np.testing.assert_array_equal(engine.get_result(), np.full((2, 3), 4))
