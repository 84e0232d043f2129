"""What a release ships besides the module's behaviour: type stubs that match the
module and that mypy reads, one version, and the cibuildwheel build list."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest
import zelk_srm

ROOT = Path(__file__).parents[1]


def installed(name):
    """The file `name` of the package as installed (from the source tree when the
    install is editable)."""
    files = [f for f in metadata.files("zelk_srm") or [] if f.as_posix() == name]
    if not files and '"editable": true' in (
        metadata.distribution("zelk_srm").read_text("direct_url.json") or ""
    ):
        return ROOT / "src" / name
    assert files, f"{name} is not installed with zelk_srm"
    return Path(files[0].locate())


def installed_stub():
    """The stub package's __init__.pyi as installed with the module."""
    return installed("zelk_srm-stubs/__init__.pyi")


def test_the_tools_declare_their_types():
    """py.typed: type checkers read the functions' annotations."""
    assert installed("zelk_srm_tools/py.typed").is_file()


def split_top_level(text):
    """`text` split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        depth += (char == "[") - (char == "]")
        if char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    return parts + [text[start:].strip()] if text.strip() else parts


def module_signatures():
    """{class: {method: (parameters, return)}} from pybind11's docstrings, in the
    stubs' spelling: the one place where the two are allowed to differ."""
    signatures = {}
    for name, cls in vars(zelk_srm).items():
        if not isinstance(cls, type):
            continue
        dtype = name.split("_")[1].replace("u", "uint")
        spelling = {
            f"typing.Annotated[numpy.typing.ArrayLike, numpy.{dtype}]": "npt.ArrayLike",
            "typing.SupportsFloat | typing.SupportsIndex": "float",
            f"numpy.typing.NDArray[numpy.{dtype}]": f"npt.NDArray[np.{dtype}]",
        }
        methods = {}
        for method, function in vars(cls).items():
            if method.startswith("_") and method != "__init__" or not callable(function):
                continue
            match = re.fullmatch(r"(\w+)\((.*)\) -> (.+)", function.__doc__.splitlines()[0])
            assert match and match[1] == method, function.__doc__
            self, *parameters = split_top_level(match[2])
            assert self == f"self: zelk_srm.{name}"
            parameters = tuple(
                (p.split(": ", 1)[0], spelling.get(p.split(": ", 1)[1], p.split(": ", 1)[1]))
                for p in parameters
            )
            methods[method] = (parameters, spelling.get(match[3], match[3]))
        signatures[name] = methods
    return signatures


def stub_signatures(path):
    signatures = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.ClassDef):
            signatures[node.name] = {
                f.name: (
                    tuple((a.arg, ast.unparse(a.annotation)) for a in f.args.args[1:]),
                    ast.unparse(f.returns),
                )
                for f in node.body
                if isinstance(f, ast.FunctionDef)
            }
    return signatures


def test_stubs_match_the_module():
    signatures = module_signatures()
    assert len(signatures) == 6
    assert stub_signatures(installed_stub()) == signatures


CALLS = {
    "good": (
        """
        import numpy as np
        import numpy.typing as npt
        import zelk_srm

        engine = zelk_srm.SRM2D_u8(np.zeros((4, 4), np.uint8), 32)
        engine.segment()
        result: npt.NDArray[np.uint8] = engine.get_result()
        volume = zelk_srm.SRM3D_u16([[[1, 2], [3, 4]]], Q=0.5)
        wide: npt.NDArray[np.uint16] = volume.get_result()
        """,
        [],
    ),
    "bad": (
        """
        import numpy as np
        import numpy.typing as npt
        import zelk_srm

        zelk_srm.SRM2D_u8(np.zeros((4, 4), np.uint8), "32")
        zelk_srm.SRM3D_u8(np.zeros((2, 2, 2), np.uint8))
        narrow: npt.NDArray[np.uint8] = zelk_srm.SRM2D_u16([[1]], 1.0).get_result()
        zelk_srm.SRM2D_u32([[1]], 1.0).segment(2)
        """,
        [(6, "arg-type"), (7, "call-arg"), (8, "assignment"), (9, "call-arg")],
    ),
    "functions": (
        """
        import numpy as np
        import numpy.typing as npt
        import zelk_srm_tools

        image = np.zeros((4, 4), np.uint8)
        labels: npt.NDArray[np.uint32] = zelk_srm_tools.label(image, 32.0, levels="auto")
        area: npt.NDArray[np.float64] = zelk_srm_tools.measure(image, labels, spacing=(0.5, 0.5))["area"]
        zelk_srm_tools.segment(image, levels="full")
        zelk_srm_tools.label(image, q="32")
        zelk_srm_tools.measure(image)
        """,
        [(9, "call-overload"), (10, "call-overload"), (11, "call-arg")],
    ),
}


@pytest.mark.parametrize("calls", CALLS)
def test_mypy_reads_the_stubs(calls, tmp_path_factory):
    pytest.importorskip("mypy")
    source, expected = CALLS[calls]
    folder = tmp_path_factory.mktemp("mypy")
    (folder / "calls.py").write_text(source.replace("\n        ", "\n"))
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--python-executable",
            sys.executable,
            "--cache-dir",
            str(tmp_path_factory.getbasetemp() / "mypy_cache"),
            "calls.py",
        ],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=600,
    )
    errors = [
        (int(line), code)
        for line, code in re.findall(r"^calls\.py:(\d+): error: .*\[([\w-]+)\]$", run.stdout, re.M)
    ]
    assert (run.returncode, errors) == (1 if expected else 0, expected), run.stdout + run.stderr


def test_one_version():
    """pyproject.toml sets the version; the metadata carries it, and the changelog's
    newest entry is that release."""
    version = metadata.version("zelk_srm")
    declared = re.search(r'^version = "(.+)"$', (ROOT / "pyproject.toml").read_text(), re.M)[1]
    newest = re.search(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(), re.M)[1]
    cited = re.search(r"^version: (\S+)$", (ROOT / "CITATION.cff").read_text(), re.M)[1]
    assert version == declared == newest == cited
    assert metadata.metadata("zelk_srm")["License-Expression"] == "BSD-3-Clause"


def test_one_address():
    """The addresses in pyproject.toml are those the README and CITATION.cff give, and
    the README links the published site's pages, not the sources on the forge."""
    urls = dict(
        re.findall(
            r'^(\w+) = "(.+)"$', (ROOT / "pyproject.toml").read_text().split("[project.urls]")[1], re.M
        )
    )
    site, source = urls["Documentation"], urls["Source"]
    citation = (ROOT / "CITATION.cff").read_text()
    assert f"url: {site}\n" in citation and f"repository-code: {source}\n" in citation
    readme = (ROOT / "README.md").read_text()
    assert f"<{site}>" in readme
    links = re.findall(r"\]\((https?://[^)]+)\)", readme)
    assert all(link.startswith(site) or "doi.org" in link for link in links), links


def test_cibuildwheel_builds():
    """cibuildwheel's list of Linux builds: needs no containers to print."""
    if importlib.util.find_spec("cibuildwheel") is None:
        pytest.skip("cibuildwheel is not installed")
    env = {k: v for k, v in os.environ.items() if not k.startswith("CIBW_")}
    run = subprocess.run(
        [sys.executable, "-m", "cibuildwheel", "--print-build-identifiers", "--platform", "linux"],
        cwd=ROOT,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert run.returncode == 0, run.stderr
    assert sorted(run.stdout.split()) == sorted(
        f"{python}-{libc}_{arch}"
        for python in ["cp310", "cp311", "cp312", "cp313", "cp314", "cp314t"]
        for libc in ["manylinux", "musllinux"]
        for arch in ["x86_64", "aarch64"]
    )
