"""What the peers' suites share: their coroutine tests run through anyio's pytest
plugin (upstream, anyio's runs in its auto mode and aiofiles' under
pytest-asyncio's), and the one table of their tests that are expected to fail
here, each with its reason.

An entry is a test's id below tests/peers, without its parameters (all of them)
or with them (that case only). Each is marked xfail(strict=True), so an entry
that starts passing fails the run and is taken out.
"""

import os
from pathlib import Path

import pytest

HERE = Path(__file__).parent

# Each is the peer's own convention, a deliberate difference of palvek_uring, or a
# test of the peer's internals (a name its users are not given).
_INTERNALS = "reads aiofiles' internals (%s), which palvek_uring's objects do not have"
_DETACH = ("aiofiles' detach() is synchronous and gives the built-in's raw file; palvek_uring's "
           "is awaited (it flushes through the driver) and gives an async file")
_STDIO = ("capsys swaps sys.stdout and sys.stderr; palvek_uring's standard streams write to "
          "descriptors 1 and 2 (documented), where capfd would see them")
EXPECTED_FAILURES: dict[str, str] = {
    "anyio/test_fileio.py::TestAsyncFile::test_wrap_file":
        "anyio's wrap_file() is synchronous; palvek_uring.wrap() is awaited (or entered with "
        "async with), as open() is",
    "anyio/test_fileio.py::TestPath::test_expanduser":
        "anyio awaits expanduser(); palvek_uring.Path.expanduser() is pathlib's own, synchronous",
    "aiofiles/tests/test_stdio.py::test_stdio": _STDIO,
    "aiofiles/tests/test_stdio.py::test_stdio_bytes": _STDIO,
    "aiofiles/tests/test_tempfile.py::test_spooled_temporary_file[rb+]": _INTERNALS % "f._file._file",
    "aiofiles/tests/test_tempfile.py::test_spooled_temporary_file[wb+]": _INTERNALS % "f._file._file",
    "aiofiles/tests/threadpool/test_binary.py::test_simple_close_ctx_mgr": _INTERNALS % "file._file",
    "aiofiles/tests/threadpool/test_binary.py::test_simple_close_ctx_mgr_iter":
        _INTERNALS % "file._file",
    "aiofiles/tests/threadpool/test_text.py::test_simple_close": _INTERNALS % "file._file",
    "aiofiles/tests/threadpool/test_open.py::test_filetask_async_context_aexit":
        _INTERNALS % "the _obj of open()'s context manager",
    "aiofiles/tests/threadpool/test_concurrency.py::test_slow_file":
        _INTERNALS % "it patches aiofiles.threadpool.sync_open",
    "aiofiles/tests/threadpool/test_binary.py::test_simple_detach": _DETACH,
    "aiofiles/tests/threadpool/test_text.py::test_simple_detach": _DETACH,
}
if os.geteuid() == 0:
    # Root passes every permission check but X_OK on a file without any x bit.
    EXPECTED_FAILURES["aiofiles/tests/test_os.py::test_access"] = (
        "running as root, whom access() grants what the modes deny"
    )


@pytest.hookimpl(wrapper=True)
def pytest_pycollect_makemodule(module_path, parent):
    module = yield
    module.add_marker(pytest.mark.anyio)
    return module


def _entry(item: pytest.Item) -> str | None:
    if not item.path.is_relative_to(HERE):
        return None  # the hook sees the whole session's tests
    here = f"{item.path.relative_to(HERE).as_posix()}::{item.nodeid.partition('::')[2]}"
    if here in EXPECTED_FAILURES:
        return here
    bare = here.partition("[")[0]
    return bare if bare in EXPECTED_FAILURES else None


def pytest_collection_modifyitems(config, items):
    for item in items:
        if (entry := _entry(item)) is not None:
            item.add_marker(pytest.mark.xfail(reason=EXPECTED_FAILURES[entry], strict=True))
