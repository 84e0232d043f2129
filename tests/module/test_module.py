"""The module's namespace, import behaviour, signatures and argument errors."""

import importlib
import re
import subprocess
import sys
import sysconfig

import numpy as np
import pytest
import zelk_srm
from helpers import CLASS_NAMES, class_info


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
    ids=[
        "no-Q",
        "str-Q",
        "lower-q",
        "None-image",
        "three-args",
        "extra-kw",
        "None-Q",
        "list-Q",
        "complex-Q",
        "object-image",
    ],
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
    first = np.arange(12, dtype=dtype).reshape((1, 3, 4)[3 - ndim :])
    other = np.full((2, 5, 6)[3 - ndim :], 9, dtype)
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


SLOTS = """
import ctypes, importlib.util, pathlib, re, sysconfig

include = pathlib.Path(sysconfig.get_paths()["include"])
headers = "".join(path.read_text() for path in include.rglob("moduleobject.h"))
ids = {int(value): name for name, value in re.findall(r"#\\s*define\\s+Py_mod_(\\w+)\\s+(\\d+)\\b", headers)}

class Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

class ModuleDef(ctypes.Structure):  # PyModuleDef of a build with the GIL
    _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t), ("m_copy", ctypes.c_void_p),
                ("m_name", ctypes.c_char_p), ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot))]

library = ctypes.PyDLL(importlib.util.find_spec("zelk_srm").origin)
library.PyInit_zelk_srm.restype = ctypes.POINTER(ModuleDef)
definition = library.PyInit_zelk_srm().contents
print("name", definition.m_name.decode(), "size", definition.m_size, "methods", definition.m_methods)
print("declared", *sorted(ids.values()))
k = 0
while definition.m_slots[k].slot != 0:
    slot = definition.m_slots[k]
    print("slot", ids.get(slot.slot, slot.slot), slot.value or 0)
    k += 1
"""


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the module definition's header has another layout on free-threaded builds",
)
def test_module_definition_declares_no_gil_free_use_and_no_subinterpreters():
    """What a free-threaded 3.14 reads on import: without a Py_mod_gil slot it
    turns its global lock back on, so the engine is never entered twice at once."""
    out = subprocess.run([sys.executable, "-c", SLOTS], capture_output=True, text=True, check=True)
    lines = [line.split() for line in out.stdout.splitlines()]
    assert lines[0] == ["name", "zelk_srm", "size", "0", "methods", "None"]
    declared = set(lines[1][1:])
    assert {"create", "exec"} <= declared
    slots = [line[1:] for line in lines[2:]]
    assert [name for name, _ in slots][:2] == ["create", "exec"]
    assert all(value != "0" for _, value in slots[:2])
    if "multiple_interpreters" in declared:  # 3.12 and later
        assert slots[2:] == [["multiple_interpreters", "0"]]  # Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED
    else:
        assert slots[2:] == []
    assert "gil" not in [name for name, _ in slots]
