"""Sphinx configuration of the API reference: `make docs` builds it into build/docs."""

import importlib.metadata
import inspect
import os
import sys

from docutils import nodes
from docutils.parsers.rst import Directive
from docutils.statemachine import StringList

# The package from the tree, the module from the release build (make docs puts
# both on PYTHONPATH; this covers a direct sphinx-build from the repository).
sys.path.insert(0, os.path.abspath(".."))

project = "palvek-uring"
author = "The palvek-uring authors"
copyright = "The palvek-uring authors, MIT license"
try:
    release = importlib.metadata.version("palvek-uring")
except importlib.metadata.PackageNotFoundError:
    import tomllib

    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml"), "rb") as f:
        release = tomllib.load(f)["project"]["version"]
version = release

extensions = ["sphinx.ext.autodoc"]
# `name` in a docstring links to that name where the reference has it.
default_role = "py:obj"
autodoc_default_options = {"members": True, "member-order": "groupwise"}
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
add_module_names = False
python_display_short_literal_types = True

html_theme = "alabaster"
html_title = f"palvek-uring {release}"
html_static_path = []
exclude_patterns = ["_build"]


def _literal_examples(app, what, name, obj, options, lines):
    """Show a docstring's indented example as code, as help() shows it.

    The docstrings are written for help() first, where an indented block after a
    paragraph is an example; reStructuredText wants a ``::`` before it, and
    without one joins the example into a quoted paragraph.
    """
    out = []
    for index, line in enumerate(lines):
        previous = out[-1] if out else ""
        before = out[-2] if len(out) > 1 else ""
        starts_block = (
            line.startswith("    ")
            and previous == ""
            and before.strip()
            and not before.startswith((" ", "-", "*", ":", ".."))
            and not before.rstrip().endswith("::")
        )
        if starts_block:
            out[-1:] = ["", "::", ""]
        out.append(line)
    lines[:] = out


class ModuleText(Directive):
    """``.. module-text:: palvek_uring._path``: the docstring of a module that the
    reference does not document as a module of its own (a private one whose text
    is the best account of a public name), shown where the reader looks for it."""

    required_arguments = 1

    def run(self):
        import importlib

        text = importlib.import_module(self.arguments[0]).__doc__ or ""
        lines = inspect.cleandoc(text).splitlines()
        _literal_examples(None, "module", self.arguments[0], None, None, lines)
        node = nodes.container()
        self.state.nested_parse(StringList(lines, self.arguments[0]), self.content_offset, node)
        return node.children


def setup(app):
    app.connect("autodoc-process-docstring", _literal_examples)
    app.add_directive("module-text", ModuleText)
