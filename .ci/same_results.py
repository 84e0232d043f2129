"""Bit-for-bit comparison of two builds of zelk_srm, for example x86-64 and AArch64.

    python .ci/same_results.py make INPUTS.npz         # the fixed inputs (needs scikit-image)
    python .ci/same_results.py run INPUTS.npz OUT.npz   # every input at every Q, with this build
    python .ci/same_results.py compare A.npz B.npz      # prints the counts; exit 1 on any mismatch

The inputs are made once and given to both builds, so only the builds can differ.
"""

import sys
from pathlib import Path

import numpy as np

QS = [1.0, 8.0, 32.0, 256.0, 1e6]
DTYPES = [np.uint8, np.uint16, np.uint32]


def random_image(rng, dtype, ndim):
    """A small image of random extents and character: noise, ramps, few levels, extremes."""
    top = np.iinfo(dtype).max
    shape = tuple(int(n) for n in rng.integers(1, 9 if ndim == 3 else 24, ndim))
    kind = rng.integers(4)
    if kind == 0:
        image = rng.integers(0, top, shape, endpoint=True)
    elif kind == 1:
        step = int(rng.integers(1, max(2, top // 64)))
        image = np.clip(sum(np.indices(shape)) * step + rng.integers(0, 3 * step + 1, shape), 0, top)
    elif kind == 2:
        image = rng.choice(rng.integers(0, top, 3, endpoint=True), shape)
    else:
        image = rng.choice([0, top, top // 2, 1], shape)
    return image.astype(dtype)


def make(path):
    sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))
    from images import photograph

    rng = np.random.default_rng(2026)
    inputs = {}
    for dtype in DTYPES:
        for ndim in (2, 3):
            for k in range(50):
                inputs[f"random{ndim}d_{np.dtype(dtype).name}_{k}"] = random_image(rng, dtype, ndim)
    for bits in (8, 16, 32):
        camera = photograph("camera", 512, bits)
        inputs[f"camera_u{bits}"] = camera
        # 12 shifted windows of the photograph, stacked into a volume
        inputs[f"stack_u{bits}"] = np.stack([camera[24 * i : 24 * i + 128, 160:288] for i in range(12)])
    np.savez_compressed(path, **inputs)


def run(inputs_path, out_path):
    import zelk_srm

    results = {}
    with np.load(inputs_path) as inputs:
        for key in inputs.files:
            image = inputs[key]
            cls = getattr(zelk_srm, f"SRM{image.ndim}D_u{8 * image.itemsize}")
            for index, Q in enumerate(QS):
                engine = cls(image, Q)
                engine.segment()
                results[f"{key}@{index}"] = engine.get_result()
    np.savez_compressed(out_path, **results)


def compare(a_path, b_path):
    with np.load(a_path) as a, np.load(b_path) as b:
        keys = sorted(set(a.files) | set(b.files))
        mismatches = [
            k
            for k in keys
            if k not in a.files
            or k not in b.files
            or a[k].dtype != b[k].dtype
            or not np.array_equal(a[k], b[k])
        ]
    print(
        f"{len(keys)} results compared, {len(mismatches)} mismatches"
        + (f" (first: {mismatches[0]})" if mismatches else "")
    )
    return 1 if mismatches or not keys else 0


if __name__ == "__main__":
    command, *paths = sys.argv[1:]
    sys.exit({"make": make, "run": run, "compare": compare}[command](*paths))
