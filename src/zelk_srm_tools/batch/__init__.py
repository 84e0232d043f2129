"""zelk-srm-batch: many images or volumes, on this machine's cores or a Dask cluster.

`discovery` finds the inputs, `planning` settles what each result needs (made,
skipped as up to date, or refused), `task` reads, segments and writes one input on
a worker, `cluster` runs the tasks on Dask and `inline` in this process, `folder`
holds --out (its lock and summary), and `command` is the program.
"""

PROGRAM = "zelk-srm-batch"
TEMPORARY = ".zelk-srm-batch-tmp."  # the prefix of this program's temporary files
