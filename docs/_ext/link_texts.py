"""A warning (an error under -W) for a link whose text is a command line: a reader
copies a command from the text, and a link's text cannot be copied without
following it. Link the page by its title instead."""

import re

from docutils import nodes
from sphinx.util import logging

logger = logging.getLogger(__name__)
COMMAND = re.compile(
    r"^(zelk-srm(-batch)?|pip|python3?|napari|dask|bash|sphinx-build|xvfb-run)\s+(-|install\b|[\w./-]*\.\w)"
)


def check(app, doctree, docname):
    for reference in doctree.findall(nodes.reference):
        text = reference.astext().strip()
        if COMMAND.match(text):
            logger.warning(f"a link whose text is a command line: {text!r}", location=reference)


def setup(app):
    app.connect("doctree-resolved", check)
    return {"parallel_read_safe": True}
