import os
import sys
from pathlib import Path

import numpy as np
import pytest

import zelk_srm

# The benchmark's image makers and memory reader serve the tests too.
BENCHMARKS = Path(__file__).parents[1] / "benchmarks"
sys.path.insert(0, str(BENCHMARKS))

CLASS_NAMES = ["SRM3D_u8", "SRM3D_u16", "SRM3D_u32", "SRM2D_u8", "SRM2D_u16", "SRM2D_u32"]
DTYPES = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}


def class_info(name):
    """(class, dtype, ndim) of a class name such as 'SRM3D_u16'."""
    prefix, suffix = name.split("_")
    return getattr(zelk_srm, name), DTYPES[suffix], int(prefix[3])


def segmented(cls, image, Q=32):
    engine = cls(image, Q)
    engine.segment()
    return engine.get_result()


@pytest.fixture(params=CLASS_NAMES)
def srm_class(request):
    return class_info(request.param)


# Child-process prelude for the out-of-memory tests. qemu-user accepts an
# address-space limit without applying it, so the limit is tried first with an
# allocation that must fail; where it succeeds, the child prints "unenforced".
LIMIT_ADDRESS_SPACE = """
import resource, sys
import numpy as np

def limit_address_space(limit):
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        np.empty(limit, np.uint8)
    except MemoryError:
        return
    print("unenforced")
    sys.exit(0)
"""


def skip_if_unenforced(stdout):
    if stdout.split() == ["unenforced"]:
        pytest.skip("this machine accepts an address-space limit without applying it")


# AddressSanitizer reserves terabytes of address space, so address-space limits
# cannot be tested under it, and its allocator makes resident sizes meaningless.
not_sanitized = pytest.mark.skipif(bool(os.environ.get("ZELK_SANITIZED")),
                                   reason="address-space limits and RSS do not apply under ASan")
