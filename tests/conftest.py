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


# AddressSanitizer reserves terabytes of address space, so address-space limits
# cannot be tested under it, and its allocator makes resident sizes meaningless.
not_sanitized = pytest.mark.skipif(bool(os.environ.get("ZELK_SANITIZED")),
                                   reason="address-space limits and RSS do not apply under ASan")
