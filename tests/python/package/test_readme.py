"""The README's snippets run as written: the Python ones each in a fresh
interpreter, the install steps in a fresh home directory, and the wheel and
the make targets it names are the ones the project makes."""

import importlib
import importlib.util
import inspect
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest

import _uring

REPO = Path(__file__).resolve().parents[3]
README = REPO / "README.md"
SNIPPET = re.compile(r"^```(python|sh)\n(.*?)^```$", re.S | re.M)
# What each Python snippet prints, keyed by a line that only that snippet has.
EXPECTED = {
    "import _uring": re.compile(r"True 11 b'hello, ring'\n"),
    "async with palvek_uring.open(path, encoding=\"utf-8\") as f:": re.compile(
        r"True first line\nsecond line\nb'line' 10\nI/O operation on closed file\.\n"),
    "from palvek_uring import os as aos": re.compile(
        r"9 \['today.txt'\] 9\nTrue True True\nrefused: Is a directory\n"),
    "from palvek_uring import Path": re.compile(
        r"monday.txt .txt True\nrain\nmonday.bak True False\n"
        r"\['archive/monday.txt', 'monday.bak'\]\nTrue False\n"),
    "from palvek_uring import os as aos, tempfile as atempfile": re.compile(
        r"\{\"version\": 2\} \['settings.json'\]\nFalse\nb'scratch'\n"),
    "from palvek_uring import os as aos, shutil as ashutil": re.compile(
        r"index.bak\nbackup/site\n\['backup/site/css/main.css', 'backup/site/index.html'\]\n"
        r"published\n\['backup', 'index.bak', 'published'\]\n"),
    # The streams' snippet reads a line from the standard input (STDIN).
    "import gzip": re.compile(
        r"Your name\? hello, Ada\ncompressed line\nObjectFile b'in memory'\n"
        r"BinaryFile: \d+ bytes\n"),
    "async with palvek_uring.open_driver() as driver:": re.compile(
        r"(uring|threads) b'file 0\\n' 7\n0.txt b'file 0\\n'\n1.txt b'file 1\\n'\n"
        r"2.txt b'file 2\\n'\ngone FileNotFoundError\n"),
    "import palvek_uring.os": re.compile(r"True False 10\nTrue\n10\n"),
    "import anyio": re.compile(r"hello\n\[\]\n"),
}
# What a snippet that reads the standard input gets there.
STDIN = "Ada\n"
# A README list of a module's names ("**In `palvek_uring.os`:** `access`, ...") and
# the names it holds: all of the module's, or all of its coroutine functions.
NAME_LIST = re.compile(r"^\*\*(In|Awaited in) `(palvek_uring[\w.]*)`:\*\* (.*?)\n\n", re.M | re.S)


def snippets(language):
    return [code for lang, code in SNIPPET.findall(README.read_text(encoding="utf-8"))
            if lang == language]


def python_snippets():
    found = {}
    for code in snippets("python"):
        keys = [key for key in EXPECTED if re.search(rf"^ *{re.escape(key)}( |$)", code, re.M)]
        assert len(keys) == 1, f"a snippet that no test (or more than one) expects:\n{code}"
        found[keys[0]] = code
    assert found.keys() == EXPECTED.keys(), "every snippet of the README is tested"
    return found


@pytest.mark.parametrize("key", EXPECTED)
def test_snippet_runs_as_written(key, tmp_path):
    code = python_snippets()[key]
    # The snippet's interpreter finds the modules where this one found them, and
    # nothing from the working directory.
    path = [os.path.dirname(_uring.__file__)]
    if "import anyio" in code and importlib.util.find_spec("anyio") is None:
        pytest.skip("anyio is not installed here")
    if "palvek_uring" in code:
        found = importlib.util.find_spec("palvek_uring")
        if found is None:
            pytest.skip("the palvek_uring package is not importable here")
        path.append(os.path.dirname(os.path.dirname(found.origin)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, input=STDIN,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    # What a snippet writes to the standard error is part of what it shows.
    assert EXPECTED[key].fullmatch(done.stdout + done.stderr), done.stdout + done.stderr


def test_the_names_listed_are_the_modules():
    # A name added to a module or gone from it shows here, so that the README
    # never again lists as missing what ships, or misses what a user finds by dir().
    if importlib.util.find_spec("palvek_uring") is None:
        pytest.skip("the palvek_uring package is not importable here")
    lists = NAME_LIST.findall(README.read_text(encoding="utf-8"))
    assert {name for _, name, _ in lists} == {
        "palvek_uring.os", "palvek_uring.os.path", "palvek_uring.shutil",
        "palvek_uring.tempfile"}
    for kind, name, text in lists:
        module = importlib.import_module(name)
        names = set(module.__all__)
        if kind == "Awaited in":
            names = {n for n in names if inspect.iscoroutinefunction(getattr(module, n))}
        assert set(re.findall(r"`(\w+)`", text)) == names, name


def wheel_name():
    """The wheel this interpreter builds from the tree, as auditwheel names it
    when it repairs it to the Makefile's manylinux tag."""
    with open(REPO / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    manylinux = re.search(r"^MANYLINUX := (\S+)$", (REPO / "Makefile").read_text(), re.M)[1]
    platform = f"{manylinux}_{sysconfig.get_platform().split('-', 1)[1]}"
    return f"{project['name'].replace('-', '_')}-{project['version']}-{tag}-{abi}-{platform}.whl"


def test_the_wheel_named_is_the_one_the_build_makes():
    text = README.read_text(encoding="utf-8")
    named = set(re.findall(r"palvek_uring-\S+?\.whl", text))
    assert named == {wheel_name()}


def test_the_make_targets_named_exist():
    makefile = (REPO / "Makefile").read_text(encoding="utf-8")
    targets = set(re.findall(r"^([\w-]+(?: [\w-]+)*):", makefile, re.M))
    defined = {name for line in targets for name in line.split()}
    named = set(re.findall(r"`make ([\w-]+)", README.read_text(encoding="utf-8")))
    assert named and named <= defined, named - defined


def install_steps():
    """The install snippets, each a list of its command lines."""
    steps = [code.strip().splitlines() for code in snippets("sh") if " -m venv " in code]
    assert len(steps) == 2, "the wheel and the source-tree recipes"
    return steps


def run_step(line, home, cwd):
    env = {"HOME": str(home), "PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
    return subprocess.run(["bash", "-c", line], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


@pytest.mark.parametrize("recipe", ["wheel", "source tree"])
def test_install_venv_is_made_as_written(recipe, tmp_path):
    # Both work where python3.14-venv (ensurepip) is missing, and the source-tree
    # one leaves a venv that sees the system's packages, for the build backend.
    step = install_steps()[["wheel", "source tree"].index(recipe)]
    make_venv = step[0]
    assert make_venv.startswith(f"python{sys.version_info.major}.{sys.version_info.minor} -m venv")
    done = run_step(make_venv, tmp_path, tmp_path)
    assert done.returncode == 0, done.stderr
    config = (tmp_path / ".venvs" / "palvek" / "pyvenv.cfg").read_text(encoding="utf-8")
    wanted = "true" if recipe == "source tree" else "false"
    assert f"include-system-site-packages = {wanted}" in config


def test_wheel_installs_as_written(tmp_path):
    wheel = REPO / "build" / "wheel-out" / wheel_name()
    if not wheel.exists():
        pytest.skip(f"no wheel to install: {wheel} is made by make wheel-check")
    if importlib.util.find_spec("pip") is None:
        pytest.skip("this interpreter has no pip")
    shutil.copy(wheel, tmp_path)
    output = ""
    for line in install_steps()[0]:
        done = run_step(line, tmp_path, tmp_path)
        assert done.returncode == 0, f"{line}\n{done.stderr}"
        output = done.stdout
    with open(REPO / "pyproject.toml", "rb") as f:
        assert output == tomllib.load(f)["project"]["version"] + "\n"
