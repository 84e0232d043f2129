"""The tasks run in this process, one after another: the same planning, resuming
and refusing as on a cluster, and the same rows, without starting one."""


def in_process(args):
    """An executor that needs no cluster (see `cluster.on_cluster`)."""
    return run_here


def run_here(run, unfinished, phases, rows, progress):
    """Adds the rows of `run(task)` for each task of each phase to `rows`; every task
    returns here."""
    for tasks in phases:
        for task in tasks:
            rows += run(task)
            progress(rows)
