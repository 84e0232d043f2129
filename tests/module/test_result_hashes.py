"""Results on the benchmark's inputs, pinned by hash.

The engine's internals (table layout, sort, root walks) are free to change for
speed, but every result must stay the same to the last bit. These hashes were
taken from the engine before any such change; the inputs' own hashes are pinned
too, so a platform whose image makers give other pixels skips instead of failing.
"""

import hashlib

import numpy as np
import pytest
import zelk_srm
from helpers import segmented

pytest.importorskip("skimage")
from images import photograph, smooth_noisy

SIZE = 2048


def make(kind, bits):
    if kind in ("camera", "coins", "moon"):
        return photograph(kind, SIZE, bits)
    if kind == "smooth+noise":
        return smooth_noisy((SIZE, SIZE), bits)
    return smooth_noisy((128, 128, 128) if bits < 32 else (64, 96, 80), bits)  # a volume


def digest(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()[:16]


# (kind, bits): (input hash, result hash at Q = 32)
PINNED = {
    ("camera", 8): ("f2aeb15f9c3a9b6d", "dde4dccfd3479465"),
    ("camera", 16): ("f1bdf3ec4262f041", "b4c5870b3fc8275c"),
    ("camera", 32): ("e10dd45bfc4e3e37", "39049b07eee1783a"),
    ("coins", 8): ("ff49a01d5fd6f65c", "0421fc562cd661f0"),
    ("coins", 16): ("ee9cd998ac051e72", "38bf62c04591c081"),
    ("coins", 32): ("a5ec3fd6ddf7b4ef", "5c8ef1a7c5506683"),
    ("moon", 8): ("0fbd5f222be5bb1d", "021dc8c1eeb25250"),
    ("moon", 16): ("0aec5c44efb97e69", "637d3e628ce12eb2"),
    ("moon", 32): ("5f52d9a73d1c0ba3", "d437d56822285860"),
    ("smooth+noise", 8): ("4db2767ecb095070", "6fcb2db477accda3"),
    ("smooth+noise", 16): ("2702760e58a0bf22", "6bd59549652901fa"),
    ("smooth+noise", 32): ("27376f629212f7c5", "282ef5c5d6b3e818"),
    ("volume", 8): ("e127c2147a044188", "07570d6a9fa0b384"),
    ("volume", 16): ("210e08472388ee79", "5a96ee9c8e6a0840"),
    ("volume", 32): ("960b487257cfb15b", "d119ac2330bc3c41"),
}


@pytest.mark.parametrize("kind, bits", list(PINNED), ids=[f"{k}-u{b}" for k, b in PINNED])
def test_results_match_the_pinned_hashes(kind, bits):
    image = make(kind, bits)
    image_hash, result_hash = PINNED[kind, bits]
    if digest(image) != image_hash:
        pytest.skip("the image makers give other pixels on this platform")
    cls = getattr(zelk_srm, f"SRM{image.ndim}D_u{bits}")
    assert digest(segmented(cls, image, 32)) == result_hash
