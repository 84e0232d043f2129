"""One task, on a worker: read one input or time point, segment it at each Q,
write the results and return their rows for the summary. Nothing here knows of
Dask: tasks and rows are plain data."""

import re
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

from .. import pipeline
from ..io import Refusal, check_input, first_line, inspect, os_reason, read_image
from ..naming import q_name
from ..provenance import Identity, Settings
from . import PROGRAM, TEMPORARY


class Wanted(NamedTuple):
    """A result a task is to make."""

    Q: float
    path: str  # absolute
    shown: str  # as named below --out
    relative: str  # relative to --out
    key: str  # the key its mark will hold
    labels: str | None = None  # the label image to write beside it (absolute), if any
    table: str | None = None  # the table to write beside it (absolute), if any

    @property
    def table_relative(self):
        """The table relative to --out (beside the result), or None."""
        return None if self.table is None else str(Path(self.relative).parent / Path(self.table).name)


@dataclass
class Task:
    """One read of one input or time point, and the results still to make from it."""

    source: str
    shown: str
    time_point: int | None
    levels: object
    grey: bool
    results: list = field(default_factory=list)  # of Wanted

    def settings(self, Q):
        return Settings(Q, self.levels, self.grey, self.time_point)

    @property
    def label(self):
        return self.shown if self.time_point is None else f"{self.shown}[t={self.time_point}]"


def label_parts(label):
    """A task's label as (the input as shown, the time point or "")."""
    match = re.fullmatch(r"(.*)\[t=(\d+)\]", label, re.DOTALL)
    return (label, "") if match is None else (match[1], int(match[2]))


def row(label, Q=None, **values):
    return {"file": label, "Q": "" if Q is None else q_name(Q), **values}


def failed_rows(label, qs, reason, **values):
    return [row(label, Q, status=f"failed: {reason}", **values) for Q in qs]


def run_task(task):
    """Reads, segments, counts and writes one input's results; returns their rows."""
    from .stores import StoreTask, run_store_task

    if isinstance(task, StoreTask):
        return run_store_task(task)
    start = time.perf_counter()
    path = Path(task.source)
    qs = [wanted.Q for wanted in task.results]
    try:
        identity = Identity.of(path, check_input(path))
        layout = inspect(path)
        image = read_image(path, layout, task.grey, task.time_point)
    except Refusal as refusal:
        return failed_rows(task.label, qs, str(refusal).replace(task.source, task.shown))
    except MemoryError:
        return failed_rows(task.label, qs, f"{task.shown}: not enough memory to read it")
    except OSError as error:
        return failed_rows(task.label, qs, f"{task.shown}: cannot be read ({os_reason(error)})")
    except Exception as error:  # a task returns its rows, whatever happened
        return failed_rows(task.label, qs, f"{task.shown}: {type(error).__name__}: {first_line(error)}")
    read_seconds = time.perf_counter() - start
    described = {"shape": " x ".join(map(str, image.shape)), "dtype": image.dtype.name}
    rows = []
    for wanted in task.results:
        Q, shown = wanted.Q, wanted.shown
        begin = time.perf_counter()
        values = dict(described, result=wanted.relative, table=wanted.table_relative)
        try:
            values.update(make_result(task, identity, image, wanted, layout.pixel_size, read_seconds))
            values["status"] = f"ok; {layout.ignored}" if layout.ignored else "ok"
        except MemoryError:
            values["status"] = f"failed: {task.label}: not enough memory to segment it"
        except OSError as error:
            values["status"] = f"failed: {task.label}: cannot write {shown} ({os_reason(error)})"
        except Exception as error:  # the module's refusal, or anything else about this one file
            values["status"] = f"failed: {task.label}: {type(error).__name__}: {first_line(error)}"
        values.setdefault("seconds", round(read_seconds + time.perf_counter() - begin, 3))
        rows.append(row(task.label, Q, **values))
    return rows


def make_result(task, identity, image, wanted, pixel_size, read_seconds):
    """Segments, counts and writes one result, and its label image and table when
    wanted; its summary values, which its mark holds too (seconds: reading,
    segmenting and counting)."""
    labelled = wanted.labels is not None or wanted.table is not None
    outcome = pipeline.segment(image, wanted.Q, task.levels, labelled=labelled).later(read_seconds)
    to = pipeline.Writing(
        Path(wanted.path),
        PROGRAM,
        identity,
        task.settings(wanted.Q),
        TEMPORARY,
        wanted.labels and Path(wanted.labels),
        wanted.table and Path(wanted.table),
        pixel_size,
        {"time point": task.time_point},
    )
    pipeline.write_outcome(outcome, image, to)
    return outcome.values()
