"""What the API reference is made from: every public name of palvek_uring has
a docstring, and a star import brings what `__all__` promises."""

import inspect
import subprocess
import sys

import pytest

import palvek_uring
import palvek_uring.os
import palvek_uring.shutil
import palvek_uring.tempfile

# Names that have no docstring yet, each to be documented in its own file; the
# list only shrinks. A name on it that gets a docstring fails the test, so that
# it leaves the list.
UNDOCUMENTED = {
}


def own(value):
    """Whether `value` is the package's own, not a name it passes on from elsewhere."""
    module = getattr(value, "__module__", None) or ""
    return module == "palvek_uring" or module.startswith("palvek_uring.")


def class_members(cls):
    """(name, the object whose docstring documents it) for the public members of `cls`
    that the package defines, inherited ones included."""
    for name in dir(cls):
        if name.startswith("_"):
            continue
        owner = next(base for base in cls.__mro__ if name in vars(base))
        if not own(owner):
            continue  # tuple's count, an exception's add_note: not ours to document
        value = vars(owner)[name]
        if isinstance(value, (classmethod, staticmethod)):
            value = value.__func__
        if isinstance(value, property):
            value = value.fget
        if callable(value) or inspect.isdatadescriptor(value):
            yield name, value
        else:
            # A plain value (a constant such as `kind`) has no docstring of its
            # own: the class's docstring must name it.
            yield name, owner if f"`{name}`" in (owner.__doc__ or "") else None


def public_names():
    """Every public name of the package, qualified, with what documents it."""
    for module in (palvek_uring, palvek_uring.os, palvek_uring.os.path, palvek_uring.shutil,
                   palvek_uring.tempfile):
        for name in module.__all__:
            value = getattr(module, name)
            if not own(value):
                continue  # os.stat_result, which os documents
            qualified = f"{module.__name__}.{name}"
            yield qualified, value
            if inspect.isclass(value):
                for member, documented in class_members(value):
                    yield f"{qualified}.{member}", documented


def documented(value):
    return value is not None and bool((getattr(value, "__doc__", None) or "").strip())


def test_every_public_name_has_a_docstring():
    missing = sorted(name for name, value in public_names()
                     if not documented(value) and name not in UNDOCUMENTED)
    assert not missing, f"public names without a docstring: {missing}"


def test_the_list_of_undocumented_names_only_shrinks():
    names = dict(public_names())
    gone = sorted(name for name in UNDOCUMENTED if name not in names)
    done = sorted(name for name in UNDOCUMENTED if name in names and documented(names[name]))
    assert not gone, f"names on UNDOCUMENTED that are not public (any more): {gone}"
    assert not done, f"documented now, to be taken off UNDOCUMENTED: {done}"


def test_star_import_brings_open_and_leaves_the_os_module_alone():
    code = (
        "import os\n"
        "plain_os = os\n"
        "from palvek_uring import *\n"
        "import palvek_uring\n"
        "assert open is palvek_uring.open\n"
        "assert os is plain_os, os\n"
        "assert sorted(n for n in palvek_uring.__all__ if n not in globals()) == []\n"
        # The built-in open, used by habit after the star import, fails at once.
        "try:\n"
        "    with open('x'):\n"
        "        pass\n"
        "except TypeError as error:\n"
        "    print('refused:', error)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "refused:" in done.stdout and "context manager" in done.stdout


@pytest.mark.parametrize("name", ["open", "UringDriver", "default_driver"])
def test_help_shows_the_main_names(name):
    import pydoc

    assert name in pydoc.render_doc(palvek_uring, renderer=pydoc.plaintext)
