"""zelk-srm-batch: many images or volumes, on this machine's cores or a Dask cluster.

`discovery` finds the inputs; each input kind (`files`, `stores`, `blocks` with
its `block_steps`: the `protocol` they share; `frames` says what a store's frame
is against a run) plans its tasks and writes its results; `run` holds the one
loop that plans every input and the one that runs a task on a worker; `cluster`
runs the tasks on Dask and `inline` in this process; `folder` holds --out (its
lock, summary and run-wide table); `main` is the program.
"""

PROGRAM = "zelk-srm-batch"
TEMPORARY = ".zelk-srm-batch-tmp."  # the prefix of this program's temporary files
