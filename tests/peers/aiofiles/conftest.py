"""aiofiles' suite is written for asyncio alone (pytest-asyncio upstream), and
run from aiofiles' repository root, whose tests/ folder is this folder's."""

import shutil
from pathlib import Path

import pytest

RESOURCES = Path(__file__).parent / "tests" / "resources"


@pytest.fixture
def anyio_backend():
    return "asyncio"


@pytest.fixture(autouse=True)
def _in_the_repository_root(monkeypatch):
    # test_abspath names its resource relative to the working directory.
    monkeypatch.chdir(Path(__file__).parent)


@pytest.fixture
def unused_tcp_port(free_tcp_port):
    """pytest-asyncio's name for a free port, which the suite's servers bind."""
    return free_tcp_port


@pytest.fixture(autouse=True)
def _no_access_leftovers(request):
    # test_access makes these beside the resources and removes them only when it passes;
    # as root it fails, and the checkout would keep them.
    yield
    if request.node.name == "test_access":
        (RESOURCES / "os_access_temp.txt").unlink(missing_ok=True)
        shutil.rmtree(RESOURCES / "os_access_temp", ignore_errors=True)
