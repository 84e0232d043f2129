"""The directive ``command-reference``: one command's options, read from its
argument parser when the site is built, so that an option added to a command is
listed without an edit here. Each option shows its value, its default, its help
and the example that the command's module gives for it (`EXAMPLES`, which the
documentation's tests also run).

    ```{eval-rst}
    .. command-reference:: zelk_srm_tools.commands.single
    ```
"""

import argparse
import importlib
import re

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

# "(default 32)" or "(default: the CPU count)" in a help text
DEFAULT_IN_HELP = re.compile(r"\s*\(default:? ([^)]*)\)")


# an option named in a help text, --sweep or --labels-format: shown as code (and so
# kept from becoming an en dash)
OPTION_IN_HELP = re.compile(r"(?<![\w`-])(--[a-z][a-z-]*)")


def escaped(text):
    """Text as reST: its own `*` and backslashes are literal, and the options it
    names are code."""
    text = text.replace("\\", "\\\\").replace("*", "\\*")
    return OPTION_IN_HELP.sub(r"``\1``", text)


def default_of(action):
    """The default as the reference shows it, or None: from the help text where it
    says it (the parser's own default of an option that appends is None), else
    the parser's."""
    if (found := DEFAULT_IN_HELP.search(action.help or "")) is not None:
        return found.group(1)
    if action.default in (None, False, argparse.SUPPRESS) or action.option_strings == ["--version"]:
        return None
    return str(action.default)


def option_lines(action, examples):
    if action.option_strings:
        value = "" if action.nargs == 0 else f" {action.metavar or action.dest.upper()}"
        name = ", ".join(f"{flag}{value}" for flag in sorted(action.option_strings, key=len, reverse=True))
        key = max(action.option_strings, key=len)
    else:
        name = key = action.metavar or action.dest.upper()
    help_text = DEFAULT_IN_HELP.sub("", action.help or "").strip()
    help_text = help_text[:1].upper() + help_text[1:]  # a sentence
    lines = [f".. option:: {name}", "", f"   {escaped(help_text)}."]
    if action.choices and not action.metavar:
        lines += ["", "   One of " + ", ".join(f"``{c}``" for c in action.choices) + "."]
    if (default := default_of(action)) is not None:
        lines += ["", f"   Default: {escaped(default)}."]
    if action.required:
        lines += ["", "   Required."]
    if key in examples:
        command, what = examples[key]
        lines += [
            "",
            f"   For example ({escaped(what)}):",
            "",
            "   .. code-block:: sh",
            "",
            f"      {command}",
        ]
    return [*lines, ""]


class CommandReference(SphinxDirective):
    required_arguments = 1

    def run(self):
        module = importlib.import_module(self.arguments[0])
        parser = module.build_parser()
        examples = getattr(module, "EXAMPLES", {})
        program = parser.prog
        # narrow enough for a phone's screen, where the block scrolls rather than wraps
        formatter = parser.formatter_class(prog=program, width=60)
        formatter.add_usage(parser.usage, parser._actions, parser._mutually_exclusive_groups, prefix="")
        usage = formatter.format_help().strip()
        lines = [
            f".. program:: {program}",
            "",
            ".. code-block:: text",
            "   :class: usage",
            "",
            *(f"   {line}" for line in usage.splitlines()),
            "",
        ]
        for action in parser._actions:
            if isinstance(action, argparse._HelpAction):
                continue
            lines += option_lines(action, examples)
        node = nodes.section()
        node.document = self.state.document
        nested_parse_with_titles(self.state, StringList(lines, source="command-reference"), node)
        return node.children


def setup(app):
    app.add_directive("command-reference", CommandReference)
    return {"parallel_read_safe": True}
