"""The Dask cluster of zelk-srm-batch: a running one named by --scheduler, or a
local one of worker processes; running the tasks on it and saying why any of
them never returned."""

import contextlib
import functools
import importlib
import logging
import os
import signal
import socket
import subprocess
import sys
import time

from ...io import Refusal, first_line
from ..parser import Terminated, signals_ignored

# A scheduler started in the same breath as the batch (`dask scheduler ... &`, as in
# the README's recipe) listens within a second or two; a port where nothing listens
# after this long is refused rather than waited for.
SCHEDULER_START_SECONDS = 5


class ClusterFailure(Exception):
    """No cluster to run on: a scheduler that cannot be reached, or a local cluster
    that cannot start. The run fails (exit 1), every task that was to run a row of
    it; the text is the one-line reason."""


def on_cluster(args):
    """The executor of a run's tasks on the cluster that --scheduler names, or on a
    new local one; connected now, so that a refusal or a signal comes before any work."""
    client, cluster = connect(args)
    return functools.partial(run_all, client, cluster, timeout=args.timeout)


def connect(args):
    """A client of the cluster named by --scheduler, or of a new local one."""
    quiet_dask()
    return connect_scheduler(args) if args.scheduler else start_local(args)


def quiet_dask():
    """Dask's own logs (and those of the network library under it) stay out of the
    terminal: what fails goes to the rows."""
    importlib.import_module("distributed")  # which sets up its loggers on import
    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] in ("distributed", "tornado", "bokeh"):
            logging.getLogger(name).setLevel(logging.CRITICAL)


def connect_scheduler(args):
    from distributed import Client

    check_address(args.scheduler)
    try:
        probe(args.scheduler, args.timeout)
        client = Client(args.scheduler, timeout=args.timeout)
    except Exception as error:
        reason = (
            "no answer"
            if isinstance(error, TimeoutError)
            else "connection refused"
            if isinstance(error, ConnectionRefusedError)
            else first_line(error)
        )
        raise ClusterFailure(f"cannot reach the Dask scheduler at {args.scheduler} ({reason})") from None
    try:
        wait_for_worker(client, args.scheduler, args.timeout)
    except ClusterFailure:
        client.close()
        raise
    return client, None


def check_address(address):
    """Refuses a --scheduler that is no address at all (a usage error, exit 2, as
    any bad option): a TCP or TLS one needs a host and a port."""
    from distributed.comm.addressing import parse_address, parse_host_port

    try:
        scheme, location = parse_address(address)
        if scheme in ("tcp", "tls") and not 0 < parse_host_port(location)[1] < 65536:
            raise ValueError(f"port out of range in address {location!r}")
    except ValueError as error:
        raise Refusal(
            f"--scheduler {address}: is no scheduler's address ({first_line(error)}); name tcp://HOST:PORT"
        ) from None


def wait_for_worker(client, address, timeout):
    """Waits up to `timeout` seconds for a worker to join, looking every second
    whether the scheduler is still there: one that went away says so at once."""
    deadline = time.monotonic() + timeout
    while True:
        step = min(1.0, max(deadline - time.monotonic(), 0.01))
        with contextlib.suppress(Exception):
            # Each call bounded: a client whose scheduler went away waits in its calls
            # for as long as it tries to reconnect, the whole --timeout.
            client.sync(client._wait_for_workers, 1, timeout=step, callback_timeout=step + 1)
            return
        if scheduler_gone(client, address):
            raise ClusterFailure(
                f"the scheduler went away: the Dask scheduler at {address} ended before any worker joined"
            )
        if time.monotonic() >= deadline:
            raise ClusterFailure(f"no worker joined the Dask scheduler at {address} within {timeout:g} s")


def scheduler_gone(client, address):
    if client.status != "running":
        return True
    try:
        refuse_at_once(address, 1)
    except OSError:
        return True
    return False


def probe(address, timeout):
    """Connects and shakes hands within `timeout`: a port that accepts and then says
    nothing (not a scheduler) would hold the client for ever."""
    import asyncio

    from distributed.comm import connect as open_comm

    refuse_at_once(address, timeout)

    async def shake():
        comm = await asyncio.wait_for(open_comm(address, timeout=timeout), timeout)
        await comm.close()

    asyncio.run(shake())


def refuse_at_once(address, timeout):
    """Raises ConnectionRefusedError when nothing listens at a TCP address after a
    scheduler's start-up time: Dask's client would try again until its timeout,
    where the answer is known within seconds."""
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(address)
    if scheme not in ("tcp", "tls"):
        return
    deadline = time.monotonic() + min(timeout, SCHEDULER_START_SECONDS)
    while True:
        try:
            socket.create_connection(parse_host_port(location), timeout=timeout).close()
            return
        except ConnectionRefusedError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


def start_local(args):
    import dask
    from distributed import Client, LocalCluster

    # A task that kills its worker (memory) is tried once more, not three times.
    dask.config.set({"distributed.scheduler.allowed-failures": 1})
    noted, parts = [], []
    try:
        with signals_held(noted):
            parts.append(
                LocalCluster(
                    n_workers=args.workers or os.cpu_count(),
                    threads_per_worker=1,
                    processes=True,
                    host="127.0.0.1",
                    dashboard_address=":0",
                    silence_logs=logging.CRITICAL,
                    preload=[__name__],
                )
            )
            parts.append(Client(parts[0]))
    except Exception as error:
        if not noted:  # else it failed as its workers were interrupted: the signal says why
            close_all(parts)
            raise ClusterFailure(
                f"the local cluster could not start: {start_failure(error)}; run again"
            ) from None
    if noted:
        close_all(parts)
        raise Terminated() if signal.SIGTERM in noted else KeyboardInterrupt()
    return parts[1], parts[0]


def start_failure(error):
    """Why a local cluster did not start, in a few words: Dask says that a worker's
    nanny "failed to start" when the worker process died as it started (killed,
    or out of memory)."""
    text = first_line(error)
    if "failed to start" in text:
        return f"a worker died as it started ({text.rstrip('.')})"
    return f"{type(error).__name__}: {text}"


def close_all(parts):
    with signals_ignored():
        for part in reversed(parts):
            with contextlib.suppress(Exception):
                part.close()


# A process that only waits for Ctrl-C; it ends when one comes.
WATCH_FOR_CTRL_C = "import signal; signal.pause()"


@contextlib.contextmanager
def signals_held(noted):
    """While local workers start, Ctrl-C and SIGTERM are noted in `noted`, to be
    acted on once the cluster stands, as one half started cannot be closed. The
    workers inherit an ignored Ctrl-C (a terminal sends it to the whole process
    group; only the batch should answer it, by stopping them), so the batch ignores
    it meanwhile too, and a small process of the group watches for it instead."""
    watcher = subprocess.Popen(
        [sys.executable, "-I", "-S", "-c", WATCH_FOR_CTRL_C],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    previous = signal.signal(signal.SIGTERM, lambda signum, frame: noted.append(signum))
    interrupt = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, interrupt)
        signal.signal(signal.SIGTERM, previous)
        if watcher.poll() is not None:  # it ended: Ctrl-C came
            noted.append(signal.SIGINT)
        watcher.kill()
        watcher.wait()


def dask_setup(worker):
    """Run by each local worker as it starts, restarted ones included (see signals_held)."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def lost_reason(error, client):
    from concurrent.futures import CancelledError

    from distributed import KilledWorker

    if isinstance(error, KilledWorker):
        return "the worker running it died each time it was tried (killed, or over its memory limit)"
    if client.status != "running":
        return "the scheduler went away (a result written meanwhile is kept: run again)"
    if (
        error is None
        or isinstance(error, (CancelledError, OSError))
        or type(error).__name__ == "CommClosedError"
    ):
        return "the scheduler lost it (a result written meanwhile is kept: run again)"
    return f"{type(error).__name__}: {first_line(error)}"


def run_all(client, cluster, run, unfinished, phases, rows, progress, timeout):
    """Runs `run(task)` for each task, phase after phase, adding the rows it returns
    to `rows` as it finishes, and `unfinished(task, reason)` for those that never
    return (their worker or the scheduler was lost, or the cluster has had no
    worker for `timeout` seconds; the tasks of later phases then never start);
    closes the client and the cluster, also when interrupted."""
    futures = {}
    try:
        reason = None
        for tasks in phases:
            if reason is None and client.status != "running":
                reason = lost_reason(None, client)
            if reason is not None:
                rows += [r for task in tasks for r in unfinished(task, reason)]
                continue
            futures = {client.submit(run, task, pure=False): task for task in tasks}
            reason = run_phase(client, futures, unfinished, rows, progress, timeout)
    finally:
        with signals_ignored():  # closed whole, also after Ctrl-C: not left to Dask's exit
            # A client whose scheduler went away has closed itself and refuses to cancel.
            with contextlib.suppress(Exception):
                if futures:
                    client.cancel(list(futures))
            with contextlib.suppress(Exception):
                client.close()
            if cluster is not None:
                cluster.close()


def run_phase(client, futures, unfinished, rows, progress, timeout):
    """Waits for the tasks of one phase (`futures`), adding their rows; the reason
    why the cluster can run no more, or None."""
    from distributed import as_completed

    # Results are fetched in the background: a fetch waited for here would wait for
    # ever on a worker that died holding it.
    finished = as_completed(futures, with_results=True, raise_errors=False)
    alone = Alone(client, timeout)
    settled = set()
    reason = None
    while not finished.is_empty() and reason is None:
        if not finished.has_ready():
            time.sleep(0.05)
            reason = alone.reason() if alone.too_long() else None
            continue
        for future, outcome in finished.next_batch(block=False):
            rows += (
                outcome if future.status == "finished" else unfinished(futures[future], lost(client, future))
            )
            settled.add(future)
            progress(rows)
    # Tasks left when the cluster emptied, or whose results were lost with the scheduler
    left = [task for future, task in futures.items() if future not in settled]
    if left:
        reason = reason or lost_reason(None, client)
        rows += [r for task in left for r in unfinished(task, reason)]
    return reason


def lost(client, future):
    """Why a task never returned: its worker or the scheduler was lost."""
    error = None
    if future.status != "cancelled":  # a cancelled task's exception() is None
        try:
            error = future.exception(timeout=5)
        except Exception as raised:
            error = raised
    return lost_reason(error, client)


class Alone:
    """Whether the cluster has had no worker for longer than `timeout` seconds."""

    def __init__(self, client, timeout):
        self.client, self.timeout = client, timeout
        self.checked = self.since = None

    def too_long(self):
        now = time.monotonic()
        if self.checked is not None and now - self.checked < 1:
            return False
        self.checked = now
        try:
            workers = len(self.client.scheduler_info()["workers"])
        except Exception:
            workers = 0
        self.since = None if workers else (self.since or now)
        return self.since is not None and now - self.since > self.timeout

    def reason(self):
        return f"the cluster had no worker left for {self.timeout:g} s"
