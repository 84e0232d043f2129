"""The README's and the guide's commands and snippets run as written, page by page in
a fresh folder, on the files the text says how to get, and print what their
comments say (`print(...)  # what: VALUE`). A block the text marks
`<!-- not run here: why -->` is left out (installs, the suite itself)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).parents[1]
pytestmark = pytest.mark.docs
if not (ROOT / "docs" / "guide").is_dir():  # the tests as the sdist holds them: no site
    pytest.skip("the documentation is not here", allow_module_level=True)
BLOCK = re.compile(r"(?:<!-- (not run here: [^>]*) -->\n)?```(sh|python)\n(.*?)```", re.S)
PROMISE = re.compile(r"^print\(.*\)\s+# [^:]*: (.*)$", re.M)


def blocks(page):
    """(kind, code) of each block of `page` that runs, in order."""
    return [(kind, code) for skipped, kind, code in BLOCK.findall((ROOT / page).read_text()) if not skipped]


# what a user reads: the README, getting started, the guide and the command reference
PAGES = [
    page
    for page in [
        "README.md",
        "docs/getting-started.md",
        *sorted(
            str(p.relative_to(ROOT))
            for folder in ("guide", "commands")
            for p in (ROOT / "docs" / folder).glob("*.md")
        ),
    ]
    if blocks(page)
]


def environment():
    """This interpreter's scripts first on PATH, as after the README's set-up."""
    scripts = str(Path(sys.executable).parent)
    return {**os.environ, "PATH": f"{scripts}{os.pathsep}{os.environ['PATH']}", "MPLBACKEND": "Agg"}


def can_show_napari():
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        return False
    return shutil.which("napari", path=environment()["PATH"]) is not None


@pytest.mark.parametrize("page", PAGES)
def test_a_pages_commands_and_snippets_run_as_written(page, tmp_path):
    for kind, code in blocks(page):
        if kind == "python" and "import napari" in code and not can_show_napari():
            continue
        if kind == "sh":
            command = ["bash", "-e", "-c", code]
        else:
            command = [sys.executable, "-c", code]
        run = subprocess.run(
            command, cwd=tmp_path, env=environment(), capture_output=True, text=True, timeout=600
        )
        assert run.returncode == 0, f"{page}:\n{code}\n{run.stdout}\n{run.stderr}"
        if kind == "python" and (promised := PROMISE.findall(code)):
            assert run.stdout.splitlines() == promised, f"{page}:\n{code}"


def test_every_option_has_an_example_that_runs_as_written(tmp_path):
    """The command reference's examples, each command's in order after the samples:
    one for every option (those of a running scheduler aside, which the recipe
    above runs)."""
    from zelk_srm_tools.commands import single
    from zelk_srm_tools.commands.batch import main

    for module in (single, main):
        parser = module.build_parser()
        options = {
            max(action.option_strings, key=len)
            if action.option_strings
            else action.metavar or action.dest.upper()
            for action in parser._actions
            if action.dest != "help"
        }
        assert options == set(module.EXAMPLES), parser.prog
    commands = [command for command, _ in [*single.EXAMPLES.values(), *main.EXAMPLES.values()]]
    runnable = [command for command in commands if "--scheduler" not in command]
    script = "\n".join(runnable)
    run = subprocess.run(
        ["bash", "-e", "-x", "-c", script],
        cwd=tmp_path,
        env=environment(),
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert run.returncode == 0, run.stderr[-3000:]
