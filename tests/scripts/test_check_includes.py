"""scripts/check_includes.py against small source trees that break the order one way each."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_includes.py"

# A tree with one file in each folder of the order, every one including nothing.
FOLDERS = ("native", "python", "kernel/ring", "seam", "kernel/submission", "dispatch",
           "kernel/paths", "kernel/slots", "records", "ring", "submission", "paths", "slots",
           "completion", "module")


def check(src: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True,
                          text=True, check=False)


@pytest.fixture
def tree(tmp_path: pathlib.Path) -> pathlib.Path:
    for folder in FOLDERS:
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
        (tmp_path / folder / "a.h").write_text("#pragma once\n")
    return tmp_path


def test_the_sources_keep_the_order():
    done = check(ROOT / "src")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "include order: kept\n"


@pytest.mark.parametrize("folder, target", [
    ("records", "ring/a.h"),
    ("ring", "submission/a.h"),
    ("ring", "completion/a.h"),
    ("submission", "slots/a.h"),
    ("slots", "paths/a.h"),
    ("completion", "slots/a.h"),
    ("python", "kernel/ring/a.h"),
    ("kernel/ring", "kernel/submission/a.h"),
    ("kernel/paths", "kernel/slots/a.h"),
    ("native", "python/a.h"),
    ("kernel/submission", "python/a.h"),
    ("kernel/slots", "python/a.h"),
    # The driver's module sees the ring only through the seam's table.
    ("dispatch", "ring/a.h"),
    ("dispatch", "records/a.h"),
    ("dispatch", "module/a.h"),
    ("seam", "python/a.h"),
])
def test_an_include_against_the_order_fails(tree, folder, target):
    (tree / folder / "b.cpp").write_text(f'#include "{folder}/a.h"\n\n#include "{target}"\n')
    done = check(tree)
    assert done.returncode == 1
    assert done.stderr == (f"src/{folder}/b.cpp:3: {folder}/ may not include {target} "
                           "(against the order)\ninclude order: 1 violation(s)\n")


@pytest.mark.parametrize("folder, target", [
    ("module", "completion/a.h"),
    ("slots", "submission/a.h"),
    ("slots", "kernel/slots/a.h"),
    ("kernel/slots", "kernel/paths/a.h"),
    ("ring", "records/a.h"),
    ("records", "python/a.h"),
    ("kernel/ring", "native/a.h"),
    ("paths", "paths/a.h"),
    ("dispatch", "seam/a.h"),
    ("dispatch", "python/a.h"),
    ("module", "seam/a.h"),
    ("completion", "seam/a.h"),
])
def test_an_include_along_the_order_passes(tree, folder, target):
    (tree / folder / "b.cpp").write_text(f'#include "{target}"\n')
    done = check(tree)
    assert done.returncode == 0, done.stderr


def test_two_folders_that_include_each_other_fail(tmp_path):
    # Each include keeps the rows (a room of kernel/ sits below ring/), yet at the top
    # of src/ the two folders stand below each other.
    (tmp_path / "ring").mkdir()
    (tmp_path / "ring" / "a.h").write_text('#include "kernel/ring/b.h"\n')
    (tmp_path / "kernel" / "ring").mkdir(parents=True)
    (tmp_path / "kernel" / "ring" / "b.h").write_text("#pragma once\n")
    (tmp_path / "kernel" / "ring" / "c.h").write_text('#include "ring/a.h"\n')
    done = check(tmp_path)
    assert done.returncode == 1
    assert "kernel/ and ring/ include each other" in done.stderr.splitlines()


@pytest.mark.parametrize("folder", ["native", "kernel/ring", "kernel/slots"])
def test_python_h_in_a_python_free_folder_fails(tree, folder):
    (tree / folder / "b.h").write_text("#pragma once\n#include <Python.h>\n")
    done = check(tree)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == (
        f"src/{folder}/b.h:2: <Python.h> in the Python-free folder {folder}/")


@pytest.mark.parametrize("name, content, message", [
    ("unplaced/a.h", "", "unplaced/a.h: folder unplaced/ has no place in the order"),
    ("ring/b.h", '#include "ring/missing.h"\n',
     "src/ring/b.h:1: includes ring/missing.h, which is not under src/"),
])
def test_what_the_order_cannot_place_fails(tree, name, content, message):
    (tree / name).parent.mkdir(parents=True, exist_ok=True)
    (tree / name).write_text(content)
    done = check(tree)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == message
