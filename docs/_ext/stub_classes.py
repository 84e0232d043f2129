"""The directive ``zelk-srm-classes``: the module's six classes, documented from
the type stubs (src/zelk_srm-stubs/__init__.pyi), the one place their signatures are
written out. The compiled module carries no docstrings of its own, so the words
for each member live here, once for all six classes."""

import ast
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

STUBS = Path(__file__).parents[2] / "src" / "zelk_srm-stubs" / "__init__.pyi"

SHAPES = {
    "2D": "a 2-D image, shape ``(height, width)``",
    "3D": "a 3-D volume, shape ``(depth, height, width)``",
}

MEMBERS = {
    "__init__": "Take the image, cast to ``{dtype}`` and made C-contiguous (an array "
    "that already is both is used without a copy), and ``Q``. "
    "See :ref:`construction`.",
    "segment": "Run the segmentation. Calling it again gives the same result. See :ref:`segmenting`.",
    "get_result": "A new C-contiguous ``{dtype}`` array of the input's shape holding "
    "each pixel's region mean, truncated; all zeros before "
    ":meth:`segment`. See :ref:`results`.",
}


def signature(function):
    """``(image: npt.ArrayLike, Q: float) -> None`` from a stub's def, without self."""
    args = [f"{a.arg}: {ast.unparse(a.annotation)}" for a in function.args.args[1:]]
    return f"({', '.join(args)}) -> {ast.unparse(function.returns)}"


def class_lines(node):
    """reST for one stub class: its constructor's signature and its methods'.
    A method without words in MEMBERS fails the build rather than go unexplained."""
    dims, suffix = node.name[3:].split("_")
    dtype = {"u8": "uint8", "u16": "uint16", "u32": "uint32"}[suffix]
    init = next(f for f in node.body if f.name == "__init__")
    init_args = signature(init).split(" -> ")[0]
    lines = [
        f".. py:class:: {node.name}{init_args}",
        "",
        f"   Statistical Region Merging of {SHAPES[dims]}, pixels of ``{dtype}``. "
        + MEMBERS["__init__"].format(dtype=dtype),
        "",
    ]
    for function in node.body:
        if function.name == "__init__":
            continue
        lines += [
            f"   .. py:method:: {function.name}{signature(function)}",
            "",
            "      " + MEMBERS[function.name].format(dtype=dtype),
            "",
        ]
    return lines


class StubClasses(SphinxDirective):
    """Every class of the stubs, in the order 2-D then 3-D, 8 to 32 bits."""

    def run(self):
        self.env.note_dependency(str(STUBS))
        tree = ast.parse(STUBS.read_text())
        classes = sorted(
            (n for n in tree.body if isinstance(n, ast.ClassDef)),
            key=lambda n: (n.name[3:5], int(n.name.split("_u")[1])),
        )
        lines = [line for node in classes for line in class_lines(node)]
        holder = nodes.section()
        holder.document = self.state.document
        nested_parse_with_titles(self.state, StringList(lines, source=str(STUBS)), holder)
        return holder.children


def setup(app):
    app.add_directive("zelk-srm-classes", StubClasses)
    return {"parallel_read_safe": True, "version": "1"}
