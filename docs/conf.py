"""Sphinx configuration of the zelk_srm documentation.

Build from the repository root, with the package installed:

    pip install ".[docs]" && sphinx-build -W -b html docs docs/_build/html

The build needs no network: intersphinx is not used (it would fetch other
projects' inventories at build time), so names of NumPy, scikit-image or Dask
are written as plain text or links, and every gallery example makes its data
locally or takes what scikit-image bundles.
"""

import ast
import inspect
import re
import sys
from importlib.metadata import version as installed_version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))
ROOT = Path(__file__).parents[1]
# The project's addresses, from their one place (a table of plain strings, read
# without a TOML library, which Python 3.10 lacks)
URLS = dict(
    re.findall(
        r'^(\w+) = "(.+)"$',
        (ROOT / "pyproject.toml").read_text().split("[project.urls]")[1].split("\n[")[0],
        re.M,
    )
)

project = "zelk_srm"
author = "The zelk_srm developers"
copyright = "The zelk_srm developers"
release = installed_version("zelk_srm")
version = release

extensions = [
    "myst_parser",
    "numpydoc",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.linkcode",
    "sphinx_gallery.gen_gallery",
    "stub_classes",
    "command_reference",
    "link_texts",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "examples"]
myst_enable_extensions = ["deflist"]
myst_heading_anchors = 3

autosummary_generate = False
autodoc_typehints = "none"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False

sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "gallery",
    "filename_pattern": "/plot_",
    "download_all_examples": False,
    "within_subsection_order": "FileNameSortKey",
}

html_theme = "pydata_sphinx_theme"
html_title = f"zelk_srm {release}"
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_favicon = "_static/favicon.svg"
html_baseurl = URLS["Documentation"]
html_theme_options = {
    "navbar_align": "left",
    "icon_links": [
        {"name": "Source", "url": URLS["Source"], "icon": "fa-brands fa-github", "type": "fontawesome"},
    ],
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
# Pages without sub-pages need no section navigation.
html_sidebars = {
    page: []
    for page in ("index", "getting-started", "troubleshooting", "benchmarks", "contributing", "changelog")
}

# NumPy's types in the stubs' signatures: shown as written, linked nowhere (there is
# no intersphinx inventory at build time to link them to).
nitpick_ignore_regex = [("py:class", r"npt?\..*")]


def linkcode_resolve(domain, info):
    """The [source] link of an API entry: the lines that define it on the forge, as
    they are on main (the site is built from main). The compiled classes link to
    their type stubs, where their signatures are written."""
    if domain != "py" or not info["module"]:
        return None
    if info["module"] == "zelk_srm":
        stubs = ROOT / "src" / "zelk_srm-stubs" / "__init__.pyi"
        name = info["fullname"].split(".")[0]
        found = [n for n in ast.parse(stubs.read_text()).body if getattr(n, "name", None) == name]
        if not found:
            return None
        return f"{URLS['Source']}/blob/main/src/zelk_srm-stubs/__init__.pyi#L{found[0].lineno}-L{found[0].end_lineno}"
    obj = sys.modules.get(info["module"])
    for part in info["fullname"].split("."):
        obj = getattr(obj, part, None)
    obj = inspect.unwrap(obj) if callable(obj) else obj
    if isinstance(obj, property):
        obj = obj.fget
    try:
        parts = Path(inspect.getsourcefile(obj)).parts
        lines, start = inspect.getsourcelines(obj)
    except (TypeError, OSError):
        return None
    if "zelk_srm_tools" not in parts:
        return None
    # installed or not, the package's file is src/zelk_srm_tools/... in the repository
    relative = "/".join(("src", *parts[len(parts) - 1 - parts[::-1].index("zelk_srm_tools") :]))
    return f"{URLS['Source']}/blob/main/{relative}#L{start}-L{start + len(lines) - 1}"
