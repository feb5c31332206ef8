"""The installed distribution: its version, license, type stubs and metadata.

These checks need the package installed from its wheel (`make testinstalled` runs them
so); against the build directory they are skipped.
"""

import importlib.metadata
import os
import sys
import tomllib
from pathlib import Path

import pytest

import _uring

PYPROJECT = Path(__file__).resolve().parents[3] / "pyproject.toml"
INSTALLED = os.environ.get("PALVEK_TEST_INSTALLED") == "1"


@pytest.fixture(scope="module")
def distribution():
    try:
        return importlib.metadata.distribution("palvek-uring")
    except importlib.metadata.PackageNotFoundError:
        if INSTALLED:
            raise
        pytest.skip("palvek-uring is not installed (running against the build directory)")


@pytest.fixture(scope="module")
def project():
    with PYPROJECT.open("rb") as f:
        return tomllib.load(f)["project"]


def test_the_module_comes_from_the_installed_distribution(distribution):
    origin = Path(_uring.__file__).resolve()
    assert origin == Path(distribution.locate_file(origin.name)).resolve()
    if INSTALLED:
        assert origin.is_relative_to(Path(sys.prefix).resolve()), origin


def test_version_is_the_one_stated_in_pyproject(distribution, project):
    assert importlib.metadata.version("palvek-uring") == project["version"]
    assert distribution.version == project["version"]


def test_metadata_carries_license_authors_and_classifiers(distribution, project):
    meta = distribution.metadata
    assert meta["Metadata-Version"] == "2.4"
    assert meta["License-Expression"] == "MIT"
    assert meta.get_all("License-File") == ["LICENSE"]
    assert meta["Author"] == "The palvek-uring authors"
    classifiers = meta.get_all("Classifier")
    for wanted in ["Framework :: AsyncIO", "Typing :: Typed", "Development Status :: 4 - Beta"]:
        assert wanted in classifiers
    assert meta["Requires-Python"] == project["requires-python"]
    license_text = distribution.read_text("licenses/LICENSE")
    assert license_text.startswith("MIT License") and "the palvek-uring authors" in license_text


def test_description_is_the_user_readme(distribution):
    description = distribution.metadata.get_payload()
    assert description.startswith("# palvek-uring")
    assert "## Install" in description
    # The README names the two set-up commands; the contributors' guide stays out.
    assert "## Make targets" not in description


def test_type_stubs_are_installed_beside_the_module(distribution):
    files = {str(f) for f in distribution.files}
    assert {"_uring.pyi", "_uring-stubs/__init__.pyi"} <= files
    stub = Path(distribution.locate_file("_uring.pyi")).read_text()
    assert Path(distribution.locate_file("_uring-stubs/__init__.pyi")).read_text() == stub
    assert "class Ring" in stub
