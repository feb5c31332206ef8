"""The reference's examples: every page's `>>>` examples run as shown (in a
fresh directory, on one event loop per page), and every public name of the
package has an entry on its page and appears in one of that page's examples."""

import importlib.util
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _uring
import palvek_uring
import palvek_uring.os
import palvek_uring.shutil
import palvek_uring.tempfile

HERE = Path(__file__).resolve().parent
DOCS = HERE.parents[2] / "docs"
PAGES = sorted(DOCS.glob("*.rst"))
# What an example that reads the standard input gets.
STDIN = "a line from the keyboard\n"

# Where each module's names are documented: the package's names over a page per
# entry point.
MODULE_PAGES = {
    palvek_uring: ["files", "path", "streams", "driver"],
    palvek_uring.os: ["os"],
    palvek_uring.os.path: ["ospath"],
    palvek_uring.shutil: ["shutil"],
    palvek_uring.tempfile: ["tempfile"],
}
# An entry, with the further names of a directive that describes several at once.
ENTRY = re.compile(r"^\.\. (?:auto)?(?:function|class|exception|data):: (\w+(?:\n +\w+$)*)",
                   re.M)


def examples_of(page):
    import doctest

    return [example.source for example in
            doctest.DocTestParser().get_examples(page.read_text(encoding="utf-8"))]


def test_there_are_pages_with_examples():
    assert {page.stem for page in PAGES if examples_of(page)} >= {
        stem for stems in MODULE_PAGES.values() for stem in stems}


@pytest.mark.parametrize("page", [page for page in PAGES if examples_of(page)],
                         ids=lambda page: page.stem)
def test_examples_run_as_shown(page, tmp_path):
    package = importlib.util.find_spec("palvek_uring").origin
    path = [os.path.dirname(_uring.__file__), os.path.dirname(os.path.dirname(package))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, str(HERE / "doc_examples.py"), str(page)],
                          cwd=tmp_path, env=env, input=STDIN, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr or done.stdout
    assert done.stderr == ""


def own_names(module):
    """The public names `module` defines (not those it passes on from the standard library)."""
    for name in module.__all__:
        value = getattr(module, name)
        owner = getattr(value, "__module__", None) or getattr(type(value), "__module__", "")
        if not inspect.ismodule(value) and owner.startswith("palvek_uring"):
            yield name


def driver_methods():
    return [name for name, _ in inspect.getmembers(palvek_uring.UringDriver)
            if not name.startswith("_")]


@pytest.mark.parametrize("module", MODULE_PAGES, ids=lambda module: module.__name__)
def test_every_public_name_has_an_entry_and_an_example(module):
    pages = [DOCS / f"{stem}.rst" for stem in MODULE_PAGES[module]]
    entries = {name for page in pages
               for names in ENTRY.findall(page.read_text(encoding="utf-8"))
               for name in names.split()}
    code = "\n".join(source for page in pages for source in examples_of(page))
    names = list(own_names(module))
    if module is palvek_uring:
        names += driver_methods()
        entries |= set(driver_methods())  # documented as the class's members
    assert names
    assert not [name for name in names if name not in entries], "no entry"
    assert not [name for name in names if not re.search(rf"\b{name}\b", code)], "no example"
