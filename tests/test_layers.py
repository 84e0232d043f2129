"""The package's layers, read from its source: every import (also one inside a
function) points down, never in a circle, files never reach the compiled
module, and the plugin's manifest claims the names the programs give."""

import ast
import fnmatch
from pathlib import Path

import pytest

import zelk_srm_tools

PACKAGE = "zelk_srm_tools"
# Lower layers first; a module may import its own layer's and lower ones'.
LAYERS = [
    {"_shared"},
    {"compute", "io", "data", "_regions"},
    {"outputs"},
    {"commands", "viewer", "srm"},
]
COMPILED = {"zelk_srm", f"{PACKAGE}._regions"}
ROOT = Path(zelk_srm_tools.__file__).parent  # the package as it is imported


def sources():
    root = ROOT
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        yield name, path, parts[-1] == "__init__"


def imports(name, path, package):
    """The modules that `name` imports, anywhere in it, as absolute names."""
    here = name if package else name.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                up = here.split(".")
                up = up[: len(up) - node.level + 1]
                base = ".".join(up + ([node.module] if node.module else []))
            for alias in node.names:
                yield f"{base}.{alias.name}" if not node.module or node.level else base
                yield base


def graph():
    modules = {name: (path, package) for name, path, package in sources()}
    edges = {}
    for name, (path, package) in modules.items():
        found = set()
        for target in imports(name, path, package):
            # the longest name of a module of ours that the import names
            parts = target.split(".")
            while parts and ".".join(parts) not in modules and ".".join(parts) not in COMPILED:
                parts.pop()
            if parts and ".".join(parts) != name:
                found.add(".".join(parts))
        edges[name] = found
    return edges


def layer(name):
    top = name.split(".")[1] if "." in name else ""
    return next((k for k, layer in enumerate(LAYERS) if top in layer), None)


def test_imports_point_down_and_files_import_nothing_compiled():
    edges = graph()
    upward = [
        (a, b)
        for a, targets in edges.items()
        for b in targets
        if b.startswith(PACKAGE + ".")
        and layer(a) is not None
        and layer(b) is not None
        and layer(b) > layer(a)
    ]
    assert upward == []
    beside = [  # computing has no files, and files compute nothing
        (a, b)
        for a, targets in edges.items()
        for b in targets
        if {a.split(".")[1:2][0] if "." in a else "", b.split(".")[1:2][0] if "." in b else ""}
        == {"compute", "io"}
    ]
    assert beside == []
    reaches = {}

    def reach(name):
        if name not in reaches:
            reaches[name] = set()
            for target in edges.get(name, ()):
                reaches[name] |= {target} | reach(target)
        return reaches[name]

    assert [name for name in edges if name.startswith(f"{PACKAGE}.io") and reach(name) & COMPILED] == []
    assert [name for name in edges if name.startswith(f"{PACKAGE}._shared") and reach(name) & COMPILED] == []


def test_no_module_imports_itself_through_others():
    edges = graph()
    circles = []
    state = {}

    def visit(name, path):
        state[name] = "open"
        for target in sorted(edges.get(name, ())):
            if state.get(target) == "open":
                circles.append(path[path.index(target) :] + [target] if target in path else [name, target])
            elif target not in state:
                visit(target, path + [target])
        state[name] = "done"

    for name in sorted(edges):
        if name not in state:
            visit(name, [name])
    # A package's __init__ importing its own submodules is no circle of modules.
    circles = [c for c in circles if not all(m == c[0] or m.startswith(c[0] + ".") for m in c)]
    assert circles == []


@pytest.mark.parametrize(
    "kind, name",
    [
        ("result", "in_srm.png"),
        ("result", "in_srm_q4.png"),
        ("result", "vol_srm.tif"),
        ("result", "mov_t0003_srm_q0.5.tif"),
        ("labels", "in_labels.tif"),
        ("labels", "mov_t0003_labels_q64.tif"),
        ("labels", "mine_labels_q8.tiff"),  # as napari's saver of this family may name it
        ("other", "mov_srm_figure.png"),
        ("other", "mine.tif"),
        ("other", "mine_labels.png"),
    ],
)
def test_the_manifest_claims_the_names_the_programs_give(kind, name):
    """The reader's filename patterns and the naming rules, which must agree: the
    results' and label images' names, and no other (nor any folder, which npe2
    would offer whatever its name)."""
    import yaml

    from zelk_srm_tools.outputs import naming

    manifest = yaml.safe_load((ROOT / "napari.yaml").read_text())
    (reader,) = manifest["contributions"]["readers"]
    patterns = reader["filename_patterns"]
    path = Path("/data") / name
    if kind == "result":
        assert naming.is_output_stem(path.stem)
    elif kind == "labels":
        assert naming.table_of_labels(path).name.endswith(
            naming.REGIONS + path.stem.partition(naming.LABELS)[2] + ".csv"
        )
    assert naming.is_labels_name(path) is (kind == "labels")
    claimed = any(fnmatch.fnmatch(name, pattern) for pattern in patterns)
    assert claimed is (kind != "other"), (name, patterns)
    assert not reader["accepts_directories"]
