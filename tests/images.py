"""Inputs shared by the tests and the benchmark: photographs resized to a square,
smooth images and volumes with sensor-like noise, objects in noise and cells in a
volume; how far two partitions agree; and the /proc reader that measures a
process's memory."""

import numpy as np

SCALE = {8: 1, 16: 257, 32: 16843009}  # maps 0..255 onto the full range of each type
DTYPE = {8: np.uint8, 16: np.uint16, 32: np.uint32}


def photograph(name, size, bits=8):
    """scikit-image's photograph `name`, resized to size x size, spread over `bits` bits."""
    from skimage import data, transform

    image = getattr(data, name)()
    resized = transform.resize(image, (size, size), order=1, preserve_range=True, anti_aliasing=False)
    return np.round(resized).astype(np.uint8).astype(DTYPE[bits]) * DTYPE[bits](SCALE[bits])


def smooth_noisy(shape, bits, seed=0):
    """Broad smooth blobs over the middle of the range, plus sensor-like Gaussian noise."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(DTYPE[bits]).max
    axes = np.meshgrid(*[np.linspace(0, 1, n, dtype=np.float32) for n in shape], indexing="ij", sparse=True)
    field = np.zeros(shape, np.float32)
    for _ in range(12):
        centre = rng.random(len(shape))
        width = 0.05 + 0.2 * rng.random()
        distance = sum((axis - c) ** 2 for axis, c in zip(axes, centre))
        field += np.float32(rng.uniform(-1, 1)) * np.exp(-distance / np.float32(2 * width**2))
    field = (field - field.min()) / (field.max() - field.min())
    noisy = (0.1 + 0.8 * field) * top + rng.normal(0, 0.004 * top, shape).astype(np.float32)
    return np.clip(noisy, 0, top).astype(DTYPE[bits])


def balls_in_noise(shape, bits, count, seed=0):
    """Balls of random sizes and grey values on a flat background, plus Gaussian noise,
    in uint8 (8 bits) or uint16 (more)."""
    rng = np.random.default_rng(seed)
    top = 2**bits - 1
    field = np.full(shape, 0.4 * top, np.float32)
    axes = np.ogrid[tuple(slice(0, n) for n in shape)]
    for _ in range(count):
        centre = rng.random(len(shape)) * np.array(shape)
        radius = rng.uniform(0.01, 0.07) * min(shape) + 4
        inside = sum((axis - c) ** 2 for axis, c in zip(axes, centre)) < radius**2
        field[inside] = top * rng.choice([rng.uniform(0.05, 0.3), rng.uniform(0.5, 0.95)])
    noisy = field + rng.normal(0, 0.05 * top, shape).astype(np.float32)
    return np.clip(noisy, 0, top).astype(np.uint8 if bits <= 8 else np.uint16)


def cells(shape, count, seed=0):
    """A microscopy-like 12-bit volume in uint16: cells (ellipsoids with a bright rim,
    a textured inside and a brighter nucleus) on a dark background that brightens
    slowly across the volume, with shot and read noise."""
    from scipy.ndimage import gaussian_filter

    rng = np.random.default_rng(seed)
    ramp = np.float32(200) + np.float32(150) * np.arange(shape[-1], dtype=np.float32) / np.float32(shape[-1])
    field = np.broadcast_to(ramp, shape).astype(np.float32)
    texture = gaussian_filter(rng.normal(0, 1, shape).astype(np.float32), 1.5)
    texture /= texture.std()
    for _ in range(count):
        centre = rng.random(len(shape)) * np.array(shape)
        radii = rng.uniform(0.04, 0.1, len(shape)) * np.array(shape) + 3
        box = tuple(
            slice(max(int(c - r) - 1, 0), min(int(c + r) + 2, n)) for c, r, n in zip(centre, radii, shape)
        )
        places = np.ogrid[box]
        distance = np.sqrt(sum(((axis - c) / r) ** 2 for axis, c, r in zip(places, centre, radii)))
        brightness = np.float32(rng.uniform(900, 2400))
        region, inside = field[box], distance < 1
        region[inside] = brightness * (0.75 + 0.08 * texture[box][inside])
        region[inside & (distance > 0.85)] = brightness * 1.25
        region[distance < 0.35] = brightness * 1.6
    photons = rng.poisson(field / 4).astype(np.float32) * 4
    return np.clip(photons + rng.normal(0, 20, shape).astype(np.float32), 0, 4095).astype(np.uint16)


def agreement(reference, other, min_size=1000, min_iou=0.5):
    """(adjusted Rand index, F1 of matched objects, objects in `reference`) of two
    labellings: objects are labels of `min_size`+ pixels in either, matched where
    their intersection over union is at least `min_iou` (at most one match each)."""
    x = np.unique(reference.ravel(), return_inverse=True)[1].astype(np.int64)
    y = np.unique(other.ravel(), return_inverse=True)[1].astype(np.int64)
    width = int(y.max()) + 1
    keys, n = np.unique(x * width + y, return_counts=True)
    i, j = keys // width, keys % width
    a, b = np.bincount(x), np.bincount(y)

    def pairs(counts):
        counts = counts.astype(np.float64)
        return float((counts * (counts - 1) / 2).sum())

    total = reference.size * (reference.size - 1) / 2
    expected = pairs(a) * pairs(b) / total
    spread = (pairs(a) + pairs(b)) / 2 - expected
    ari = (pairs(n) - expected) / spread if spread else 1.0
    iou = n / (a[i] + b[j] - n)
    matched = np.count_nonzero((iou >= min_iou) & (a[i] >= min_size) & (b[j] >= min_size))
    objects = np.count_nonzero(a >= min_size) + np.count_nonzero(b >= min_size)
    return ari, (2 * matched / objects if objects else 1.0), int(np.count_nonzero(a >= min_size))


def status_bytes(key, pid="self"):
    """A memory figure of /proc/PID/status, such as "VmRSS" or "VmHWM", in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def objects_in_noise(shape, count=40, seed=0, noise=20.0):
    """Discs (2-D) or balls (3-D) of several brightnesses on a dim background, in
    Gaussian noise: uint8, as a fluorescence image in 8 bits looks."""
    rng = np.random.default_rng(seed)
    image = np.full(shape, 60.0, np.float32)
    axes = np.ogrid[tuple(slice(0, n) for n in shape)]
    side = min(shape)
    for _ in range(count):
        centre = rng.uniform(0, 1, len(shape)) * np.array(shape)
        radius = rng.uniform(0.01, 0.06) * side + 2
        inside = sum((axis - c) ** 2 for axis, c in zip(axes, centre)) < radius**2
        image[inside] = rng.uniform(100, 220)
    image += rng.normal(0, noise, shape).astype(np.float32)
    return np.clip(image, 0, 255).astype(np.uint8)
