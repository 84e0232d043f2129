"""What a user of the commands waits for, around segment(): zelk-srm-batch on many
1024² PNG images, on 1 and 2 local workers, and zelk-srm on one 8000² image; each
with the time of every stage (read, levels, segment, count, write, figure), and
each again with --labels --table."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

TESTS = Path(__file__).parents[1] / "tests"  # the image makers shared with the tests
sys.path.insert(0, str(TESTS))

from images import photograph
from PIL import Image

Q = 32.0
LABELS = ["--labels", "--table"]


def noisy_camera(size, count, seed=0):
    """`count` 8-bit variants of camera at size², each with its own noise."""
    base = photograph("camera", size).astype(np.int16)
    rng = np.random.default_rng(seed)
    for _ in range(count):
        yield np.clip(base + rng.integers(-8, 9, base.shape), 0, 255).astype(np.uint8)


def stages(path, out, repeats, figure=False):
    """Median seconds of each stage that a command runs for one input."""
    from zelk_srm_tools import io as files
    from zelk_srm_tools.commands import figure as drawing
    from zelk_srm_tools.compute import areas, levels

    times = {}

    def timed(name, work):
        start = time.perf_counter()
        value = work()
        times.setdefault(name, []).append(time.perf_counter() - start)
        return value

    for _ in range(repeats):
        layout = timed("read", lambda: files.inspect(path))
        image = timed("read", lambda: files.read_image(path, layout))
        setting = timed("levels", lambda: levels.choose(image, Q))
        result = timed("segment", lambda: areas.segment(image, setting))
        count = timed("count", lambda: areas.count_areas(result))
        timed("write", lambda: files.write_image(out, result, {"program": "zelk-srm"}, ".bench."))
        if figure:
            timed(
                "figure",
                lambda: drawing.figure(
                    image, [("Q = 32", Q, result, count)], out.with_name("figure.png"), {}, ".bench."
                ),
            )
    medians = {}
    for name, values in times.items():  # "read" was timed in two parts per repeat
        per_repeat = np.reshape(values, (repeats, -1)).sum(axis=1)
        medians[name] = float(statistics.median(per_repeat))
    return medians


def run_command(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, capture_output=True)
    return time.perf_counter() - start


def batch(count=200, few=20, size=1024, options=()):
    """Images per second through zelk-srm-batch: overall (cluster start included)
    and steady, from the difference between a run of `count` and one of `few`."""
    command = str(Path(sys.executable).with_name("zelk-srm-batch"))
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        sets = {n: folder / f"in{n}" for n in (few, count)}
        for path in sets.values():
            path.mkdir()
        for k, image in enumerate(noisy_camera(size, count)):
            Image.fromarray(image).save(sets[count] / f"camera{k:03d}.png")
            if k < few:
                os.link(sets[count] / f"camera{k:03d}.png", sets[few] / f"camera{k:03d}.png")
        rates = {}
        for workers in (1, 2):
            seconds = {
                n: run_command(
                    [
                        command,
                        str(path),
                        "--out",
                        str(folder / f"out{workers}_{n}"),
                        "--workers",
                        str(workers),
                        *options,
                    ]
                )
                for n, path in sets.items()
            }
            rates[workers] = {
                "overall": count / seconds[count],
                "steady": (count - few) / (seconds[count] - seconds[few]),
            }
        per_image = stages(sets[count] / "camera000.png", folder / "stage.png", repeats=7)
    return rates, per_image


def timed_command(args):
    """(seconds, stage seconds) of a zelk-srm run whose stderr is a terminal, where it
    says how long each stage took ("segmenting 8000 x 8000 at Q = 32 ... 6.1 s")."""
    import pty
    import re

    parent, child = pty.openpty()
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=child)
    seconds = time.perf_counter() - start
    os.close(child)
    said = b""
    while True:
        try:
            chunk = os.read(parent, 65536)
        except OSError:  # the terminal's other end is closed: all is read
            break
        if not chunk:
            break
        said += chunk
    os.close(parent)
    stages = {}
    for m in re.finditer(r"(\w+)[^\n]*? \.\.\. ([\d.]+) s", said.decode()):
        name = "writing labels" if m[0].startswith("writing") and "_labels" in m[0] else m[1]
        stages[name] = stages.get(name, 0.0) + float(m[2])
    return seconds, stages


def single(size=8000, repeats=3):
    """zelk-srm on one size² 8-bit PNG without its figure: its time, and the time of
    its stages as it reports them, medians of `repeats` runs; the same with
    --labels --table (the stages that these add: writing the labels, measuring the
    areas, writing the table); and the stages of one process with the figure."""
    command = str(Path(sys.executable).with_name("zelk-srm"))
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "big.png"
        Image.fromarray(next(noisy_camera(size, 1))).save(path)

        def medians(options):
            runs = [
                timed_command(
                    [command, str(path), "--out", str(Path(folder) / f"out{k}.png"), "--no-figure", *options]
                )
                for k in range(repeats)
            ]
            names = set().union(*(said for _, said in runs))
            said = {name: statistics.median(said.get(name, 0.0) for _, said in runs) for name in names}
            return statistics.median(seconds for seconds, _ in runs), said

        plain, labelled = medians(()), medians(LABELS)
        parts = stages(path, Path(folder) / "stage.png", repeats=1, figure=True)
    return plain, labelled, parts


def stage_row(label, parts):
    names = ["read", "levels", "segment", "count", "write", "figure"]
    cells = [f"{parts[n] * 1e3:.1f}" if n in parts else "" for n in names]
    return f"| {label} | " + " | ".join(cells) + f" | {parts['count'] / parts['segment']:.2f} |"


def report(info, rates, labelled_rates, per_image, plain, labelled, parts, count=200, size=1024):
    segment_only = 1 / per_image["segment"]
    wall, said = plain
    segmenting = said["segmenting"]
    labelled_wall, labelled_said = labelled
    added = labelled_said.get("measuring", 0.0) + labelled_said.get("writing labels", 0.0)
    return "\n".join(
        [
            f"Machine: {info['cpu']}, {info['cores']} cores, {info['machine']}, Python {info['python']}",
            "",
            f"## zelk-srm-batch: {count} PNG images of {size}² (8-bit camera with noise), Q = {Q:g}",
            "",
            "Each task reads, segments, counts the connected areas and writes its result. "
            "Overall: cluster start and planning included; steady: from the difference between "
            f"this run and one of 20 images. segment() alone allows {segment_only:.1f} images per second.",
            "",
            "| workers | images per second, overall | steady | steady speed-up |",
            "|---:|---:|---:|---:|",
            *[
                f"| {w} | {r['overall']:.2f} | {r['steady']:.2f} | {r['steady'] / rates[1]['steady']:.2f}x |"
                for w, r in rates.items()
            ],
            "",
            "With --labels --table (a label image and a table beside each result, and "
            "regions.csv over the run):",
            "",
            "| workers | images per second, overall | steady | steady / without |",
            "|---:|---:|---:|---:|",
            *[
                f"| {w} | {r['overall']:.2f} | {r['steady']:.2f} | {r['steady'] / rates[w]['steady']:.2f}x |"
                for w, r in labelled_rates.items()
            ],
            "",
            "## Stages, ms (median of one process; count/segment last)",
            "",
            "| input | read | levels | segment | count | write | figure | count / segment |",
            "|---|---:|---:|---:|---:|---:|---:|---:|",
            stage_row(f"{size}² u8 PNG, one batch task", per_image),
            stage_row("8000² u8 PNG, zelk-srm", parts),
            "",
            f"## zelk-srm on one 8000² PNG, without its figure: {wall:.1f} s, "
            f"{wall / segmenting:.2f}x its own segmenting stage of {segmenting:.1f} s",
            "",
            "Medians of 3 runs; the time includes the interpreter's start and the imports, and the "
            "segmenting stage, as the command reports it, builds the module's object (its tables' "
            "first touch), segments and takes the result.",
            "",
            f"With --labels --table: {labelled_wall:.1f} s. The stages these add (writing the "
            f"labels, measuring the areas; the table's writing is part of measuring) took "
            f"{added:.1f} s, and the segmenting stage {labelled_said['segmenting']:.1f} s: "
            f"segmenting with labels and table is {1 + added / labelled_said['segmenting']:.2f}x "
            "segmenting alone.",
        ]
    )
