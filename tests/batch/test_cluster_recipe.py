"""The README's cluster recipe, as written, with the scheduler and the workers in
processes of their own on 127.0.0.1 (other free ports)."""

import os
import re
import shlex
import signal
import socket
import subprocess
from pathlib import Path

import numpy as np
import pytest
from helpers import command, direct, noisy, read_image, write_image

pytest.importorskip("distributed")

README = Path(__file__).parents[2] / "README.md"


def recipe():
    """The commands of the README's shell block that starts a scheduler, but for its
    last, `kill %1 %2`, which the test does itself (the shell's jobs are its own)."""
    blocks = re.findall(r"```sh\n(.*?)```", README.read_text(), re.S)
    lines = next(block for block in blocks if "dask scheduler" in block).strip().splitlines()
    assert lines[-1] == "kill %1 %2"
    return lines[:-1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_the_cluster_recipe_works_as_written(tmp_path):
    (tmp_path / "slides").mkdir()
    images = {f"s{k}.png": noisy((40, 50), np.uint8, k) for k in range(4)}
    images["v.tif"] = noisy((3, 20, 30), np.uint16)
    for name, image in images.items():
        write_image(tmp_path / "slides" / name, image)
    ports = {"8786": str(free_port()), "8787": str(free_port())}
    background, batch = [], None
    try:
        for line in recipe():
            args = shlex.split(re.sub(r"\b(8786|8787)\b", lambda m: ports[m.group()], line.rstrip(" &")))
            args[0] = command(args[0])
            if line.endswith("&"):
                background.append(
                    subprocess.Popen(
                        args,
                        cwd=tmp_path,
                        stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL,
                        start_new_session=True,
                    )
                )
            else:
                batch = subprocess.run(args, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    finally:
        for process in background:
            os.killpg(process.pid, signal.SIGTERM)
        for process in background:
            process.wait(timeout=60)
    assert [Path(p.args[0]).name for p in background] == ["dask", "dask"]
    assert batch is not None and batch.returncode == 0, batch.stderr
    assert "5 segmented" in batch.stdout
    for name, image in images.items():
        suffix = ".tif" if image.ndim == 3 else ".png"
        np.testing.assert_array_equal(
            read_image(tmp_path / "results" / f"{Path(name).stem}_srm{suffix}"), direct(image)
        )
