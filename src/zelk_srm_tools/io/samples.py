"""Writing images as other programs write them, without the programs' marks:
the package's samples are the user's files, read as inputs."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .errors import Refusal


def plain_png(image: np.ndarray):
    """How Pillow writes a PNG (grey, or RGB): a writer of a temporary path."""

    def write(tmp):
        from PIL import Image

        Image.fromarray(image).save(tmp, format="PNG")

    return write


def imagej_tiff(image: np.ndarray, pixel_size: tuple[float, ...], frames: bool = False):
    """How ImageJ writes an 8- or 16-bit image, volume or (with `frames`, a first
    axis of time points a minute apart) series, in µm: Fiji opens it to scale."""

    def write(tmp):
        import tifffile

        spatial = "YX" if image.ndim - frames == 2 else "ZYX"
        metadata = {"axes": "T" * frames + spatial, "unit": "micron"}
        if spatial == "ZYX":
            metadata["spacing"] = pixel_size[0]
        if frames:
            metadata["finterval"] = 60.0
        resolution = (1 / pixel_size[-1], 1 / pixel_size[-2])
        tifffile.imwrite(tmp, image, imagej=True, resolution=resolution, metadata=metadata)

    return write


def write_ome_zarr(path: Path, image: np.ndarray, axes: str, scale: list[float], name: str) -> None:
    """An OME-Zarr image of one level (NGFF 0.5) at `path`, one chunk per time point,
    its metadata written by ome-zarr; space in µm, time in seconds."""
    try:
        import zarr
        from ome_zarr.format import FormatV05
        from ome_zarr.writer import write_multiscales_metadata
    except ImportError:
        raise Refusal(
            f"{name}: OME-Zarr needs the packages zarr (3 or newer) and ome-zarr, on Python 3.11 or "
            "newer: pip install 'zarr>=3' ome-zarr"
        ) from None
    group = zarr.open_group(str(path), mode="w", zarr_format=3)
    chunks = tuple(1 if axis == "t" else n for axis, n in zip(axes, image.shape))
    array = group.create_array(
        "0", shape=image.shape, chunks=chunks, dtype=image.dtype, dimension_names=list(axes)
    )
    array[...] = image
    datasets = [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": scale}]}]
    kinds = [
        {"name": a, "type": "time", "unit": "second"}
        if a == "t"
        else {"name": a, "type": "space", "unit": "micrometer"}
        for a in axes
    ]
    write_multiscales_metadata(group, datasets, fmt=FormatV05(), axes=kinds, name=name)
