"""The programs around zelk_srm: `zelk-srm` segments one image or volume and draws
it, `zelk-srm-batch` segments many on a Dask cluster. Their reading, writing,
class choice and levels rule live in the modules `files` and `srm`."""
