"""The README's opening example runs and prints what its comment says."""

import re
from pathlib import Path


def test_readme_example(capsys):
    readme = (Path(__file__).parents[1] / "README.md").read_text()
    code = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    exec(compile(code, "README.md", "exec"), {})
    promised = re.search(r"# one mean per half: (.*)", code).group(1)
    assert capsys.readouterr().out.strip() == promised
