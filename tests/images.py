"""Inputs shared by the tests and the benchmark: photographs resized to a square,
smooth images and volumes with sensor-like noise, and the /proc reader that
measures a process's memory."""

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
