"""Sphinx configuration of the zelk_srm documentation.

Build from the repository root, with the package installed:

    pip install ".[docs]" && sphinx-build -W -b html docs docs/_build/html

The build needs no network: intersphinx is not used (it would fetch other
projects' inventories at build time), so names of NumPy, scikit-image or Dask
are written as plain text or links, and every gallery example makes its data
locally or takes what scikit-image bundles.
"""

import sys
from importlib.metadata import version as installed_version
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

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
    "sphinx_gallery.gen_gallery",
    "stub_classes",
    "command_reference",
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
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
# Pages without sub-pages need no section navigation.
html_sidebars = {page: [] for page in ("index", "getting-started", "benchmarks", "contributing", "changelog")}

# NumPy's types in the stubs' signatures: shown as written, linked nowhere (there is
# no intersphinx inventory at build time to link them to).
nitpick_ignore_regex = [("py:class", r"npt?\..*")]
