"""Bit-for-bit comparison of two builds of zelk_srm, for example x86-64 and AArch64.

    python .ci/same_results.py make INPUTS.npz         # the fixed inputs (needs scikit-image)
    python .ci/same_results.py run INPUTS.npz OUT.npz   # every input at every Q, with this build
    python .ci/same_results.py compare A.npz B.npz      # prints the counts; exit 1 on any mismatch

The inputs are made once and given to both builds, so only the builds can differ.
Inputs named "blocks_..." go to the package's private extension instead: each is
cut into blocks whose passes, and the reduction over their seams, are kept whole.
The extension is zelk_srm_tools._regions, installed or on the path (a cross
build beside zelk_srm).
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


def blocks_inputs(rng):
    """Images for the block-wise passes, in all three types and both dimensions."""
    for dtype in DTYPES:
        top = np.iinfo(dtype).max
        for shape in ((90, 70), (18, 20, 22)):
            ramp = sum(np.indices(shape)) * (top // (3 * sum(shape)))
            image = np.clip(ramp + rng.integers(0, top // 6, shape), 0, top).astype(dtype)
            yield f"blocks_{len(shape)}d_{np.dtype(dtype).name}", image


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
    inputs.update(blocks_inputs(rng))
    np.savez_compressed(path, **inputs)


def regions_module():
    from zelk_srm_tools import _regions

    return _regions


def blockwise(regions, image, Q, size=32, halo=4):
    """Every block's pass and the reduction over their seams: each field of all
    blocks' results in one flat array, by name."""
    size = min(size, 8) if image.ndim == 3 else size
    shape, passes, offset = image.shape, {}, {}
    for index in np.ndindex(*[-(-n // size) for n in shape]):
        lo = [max(0, k * size - halo) for k in index]
        hi = [min(n, (k + 1) * size + halo) for k, n in zip(index, shape)]
        core = [(k * size - a, min(n, (k + 1) * size) - a) for k, a, n in zip(index, lo, shape)]
        block = np.ascontiguousarray(image[tuple(map(slice, lo, hi))])
        offset[index] = sum(len(p["count"]) for p in passes.values())
        passes[index] = regions.block_pass(block, Q, core, lo, shape, log_pixels=image.size)
    fields = {
        key: [np.zeros(0, np.uint64)] for key in ("fragments", "count", "sum", "first", "a", "b", "slot")
    }
    fields["difference"] = [np.zeros(0, np.uint32)]
    for index, result in passes.items():
        fields["fragments"].append(result["fragments"].ravel())
        for key in ("count", "sum", "first"):
            fields[key].append(result[key])
        for axis, seam in enumerate(result["seams"]):
            if seam is not None:
                after = tuple(k + (a == axis) for a, k in enumerate(index))
                fields["difference"].append(seam["difference"])
                fields["slot"].append(seam["slot"])
                fields["a"].append(seam["fragment"] + np.uint64(offset[index]))
                first_plane = np.take(passes[after]["fragments"], 0, axis).ravel()
                fields["b"].append(first_plane + np.uint64(offset[after]))
    out = {key: np.concatenate(value) for key, value in fields.items()}
    inputs = {key: out[key] for key in ("count", "sum", "first", "difference", "slot", "a", "b")}
    reduced = regions.reduce_seams(
        **inputs, levels=2 ** (8 * image.itemsize), module_q=Q, pixel_count=image.size
    )
    out["label"], out["mean"] = reduced["label"], reduced["mean"]
    return out


def run(inputs_path, out_path):
    import zelk_srm

    results = {}
    with np.load(inputs_path) as inputs:
        for key in inputs.files:
            image = inputs[key]
            if key.startswith("blocks_"):
                regions = regions_module()
                for index, Q in enumerate(QS):
                    for name, array in blockwise(regions, image, Q).items():
                        results[f"{key}@{index}/{name}"] = array
                continue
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
