"""scripts/check_imports.py against small packages that break the order one way each."""

import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_imports.py"
sys.path.insert(0, str(SCRIPT.parent))
import check_imports  # noqa: E402


def check(package: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(SCRIPT), str(package)], capture_output=True,
                          text=True, check=False)


@pytest.fixture
def package(tmp_path: pathlib.Path) -> pathlib.Path:
    """A package with every module of the order, each importing nothing."""
    root = tmp_path / "palvek_uring"
    for row in check_imports.ROWS:
        for name in row:
            path = root.joinpath(*name.split(".")).with_suffix(".py")
            if name == "__init__":
                path = root / "__init__.py"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text('"""A module."""\n')
    return root


def test_the_package_keeps_the_order():
    done = check(ROOT / "palvek_uring")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "import order: kept\n"


def test_an_empty_package_of_the_order_passes(package):
    assert check(package).returncode == 0


FLOOR, TOP = check_imports.ROWS[0][0], check_imports.ROWS[-2][0]


@pytest.mark.parametrize("importer, statement, message", [
    (FLOOR, f"from .{TOP} import x", f"{FLOOR} may not import {TOP} (a row above)"),
    (FLOOR, f"from . import {TOP}", f"{FLOOR} may not import {TOP} (a row above)"),
    (FLOOR, f"import palvek_uring.{TOP}", f"{FLOOR} may not import {TOP} (a row above)"),
    (FLOOR, f"from palvek_uring.{TOP} import x", f"{FLOOR} may not import {TOP} (a row above)"),
    # Inside a function or under TYPE_CHECKING it ties the modules all the same.
    (FLOOR, f"def f():\n    from .{TOP} import x\n", f"{FLOOR} may not import {TOP} (a row above)"),
    (FLOOR, f"from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .{TOP} import x\n",
     f"{FLOOR} may not import {TOP} (a row above)"),
    (FLOOR, "from .nowhere import x", "imports nowhere, which is in no row"),
])
def test_imports_against_the_order_are_caught(package, importer, statement, message):
    (package / f"{importer}.py").write_text(statement + "\n")
    done = check(package)
    assert done.returncode == 1
    assert message in done.stderr, done.stderr


def test_a_module_of_the_same_row_is_refused(package):
    row = next(r for r in check_imports.ROWS if len(r) > 1)
    (package / f"{row[0]}.py").write_text(f"from .{row[1]} import x\n")
    done = check(package)
    assert done.returncode == 1 and "(its own row)" in done.stderr


def test_unknown_and_missing_modules_are_reported(package):
    (package / "_stray.py").write_text("")
    (package / f"{FLOOR}.py").unlink()
    done = check(package)
    assert done.returncode == 1
    assert "the module _stray is in no row of the order" in done.stderr
    assert f"the order names {FLOOR}, which the package does not have" in done.stderr


def test_outside_imports_pass(package):
    (package / f"{FLOOR}.py").write_text("import asyncio\nimport _uring\nfrom os import path\n")
    assert check(package).returncode == 0
