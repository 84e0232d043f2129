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
    "2D": ("a 2-D image", "(height, width)"),
    "3D": ("a 3-D volume", "(depth, height, width)"),
}

# The words for each member, once for all six classes, as field lists (which the
# theme draws as the Parameters, Returns and Raises sections of the functions).
# A member of the stubs without words here fails the build rather than go unexplained.
MEMBERS = {
    "__init__": [
        "Take the image, cast to ``{dtype}`` and made C-contiguous (an array that already is",
        "both is used without a copy), and ``Q``. See :ref:`construction`.",
        "",
        ":param image: The pixels, anything NumPy turns into an array of shape ``{shape}``,",
        "   converted to ``{dtype}`` with NumPy's unsafe cast (convert deliberately first).",
        ":type image: array_like",
        ":param Q: The complexity: the larger, the more and smaller the regions. Any real number;",
        "   0, negative values, +∞ and NaN are the special cases of :doc:`../guide/choosing-q`.",
        ":type Q: float",
        ":raises TypeError: ``image`` or ``Q`` cannot be converted, or the arguments are wrong.",
        ":raises IndexError: ``image`` has fewer dimensions than {ndim}.",
        ":raises RuntimeError: ``image`` has more dimensions than {ndim}, more than 357,913,941",
        "   pixels or an extent over 2³¹ − 1 (with a line on stderr); or ``__init__`` is called",
        "   again on a built object.",
        ":raises MemoryError: the region table does not fit in memory.",
    ],
    "segment": [
        "Run the segmentation. Calling it again gives the same result. See :ref:`segmenting`.",
        "",
        ":raises KeyboardInterrupt: or any exception a Python signal handler raises while it",
        "   runs, which ends the run (see :meth:`get_result`).",
        ":raises RuntimeError: called by a signal handler on the object that is running.",
        ":raises MemoryError: the pairs of neighbours do not fit in memory.",
    ],
    "get_result": [
        "Each pixel's region mean, truncated; all zeros before :meth:`segment`. See :ref:`results`.",
        "",
        ":returns: A new C-contiguous array of the input's shape, ``{shape}``.",
        ":rtype: ndarray of ``{dtype}``",
        ":raises RuntimeError: after a :meth:`segment` that a signal handler ended, until a",
        "   later :meth:`segment` runs to the end; or called by a signal handler on the object",
        "   that is running.",
    ],
}


def signature(function):
    """``(image: npt.ArrayLike, Q: float) -> None`` from a stub's def, without self."""
    args = [f"{a.arg}: {ast.unparse(a.annotation)}" for a in function.args.args[1:]]
    return f"({', '.join(args)}) -> {ast.unparse(function.returns)}"


def words(member, indent, **values):
    return [f"{indent}{line.format(**values)}" if line else "" for line in MEMBERS[member]]


def class_lines(node):
    """reST for one stub class: its constructor's signature and its methods'."""
    dims, suffix = node.name[3:].split("_")
    dtype = {"u8": "uint8", "u16": "uint16", "u32": "uint32"}[suffix]
    kind, shape = SHAPES[dims]
    values = {"dtype": dtype, "shape": shape, "ndim": 2 if dims == "2D" else 3}
    init = next(f for f in node.body if f.name == "__init__")
    init_args = signature(init).split(" -> ")[0]
    lines = [
        f".. py:class:: {node.name}{init_args}",
        "",
        f"   Statistical Region Merging of {kind}, shape ``{shape}``, pixels of ``{dtype}``.",
        *words("__init__", "   ", **values),
        "",
    ]
    for function in node.body:
        if function.name == "__init__":
            continue
        lines += [
            f"   .. py:method:: {function.name}{signature(function)}",
            "",
            *words(function.name, "      ", **values),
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
