"""The README's examples run and print what their comments say."""

import re
from pathlib import Path

import pytest


def test_readme_example(capsys):
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    exec(compile(code, "README.md", "exec"), {})
    promised = re.search(r"# one mean per half: (.*)", code).group(1)
    assert capsys.readouterr().out.strip() == promised


def test_readme_labels_example(capsys, tmp_path, monkeypatch):
    """The labels section's example, which also draws the README's size distribution."""
    pytest.importorskip("pandas")
    pytest.importorskip("matplotlib")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    code = re.findall(r"```python\n(.*?)```", readme, re.S)[1]
    exec(compile(code, "README.md", "exec"), {})
    promised = re.search(r"# bright regions over 100 µm²: (.*)", code).group(1)
    assert capsys.readouterr().out.strip() == promised
    assert (tmp_path / "coins_sizes.png").stat().st_size > 0
