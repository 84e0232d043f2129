"""OME-Zarr images in local folders, NGFF 0.4 (Zarr v2) and 0.5 (Zarr v3): `reading`
an input store, `writing` an output store, and the `records` of the frames
written into one."""
