"""What every Python test shares: a machine without io_uring skips them all,
with the reason, instead of failing each one; a `pipe`; and a test marked
`asyncio_only` (its body uses asyncio itself) or taking an asyncio
`loop_factory` is not run in its trio cases."""

import errno
import os

import pytest

import _uring


def _io_uring_refusal():
    """Why this machine gives no io_uring (seccomp, io_uring_disabled, an old kernel), or None."""
    try:
        _uring.Ring(1)
    except PermissionError as exc:
        return f"io_uring is refused on this machine: {exc}"
    except OSError as exc:
        if exc.errno != errno.ENOSYS:
            raise
        return f"this kernel has no io_uring: {exc}"
    return None


IO_URING_REFUSAL = _io_uring_refusal()


@pytest.fixture
def pipe():
    """A pipe's (read end, write end), closed after the test."""
    r, w = os.pipe()
    yield r, w
    os.close(r)
    os.close(w)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "asyncio_only: the test body uses asyncio itself; not run on trio"
    )


def _on_trio(item):
    params = getattr(item, "callspec", None)
    return params is not None and any(
        value == "trio" or (isinstance(value, str) and value.endswith("-trio"))
        for value in params.params.values()
    )


def pytest_collection_modifyitems(config, items):
    kept, dropped = [], []
    for item in items:
        asyncio_only = item.get_closest_marker("asyncio_only") or "loop_factory" in item.fixturenames
        (dropped if asyncio_only and _on_trio(item) else kept).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept
    if IO_URING_REFUSAL:
        skip = pytest.mark.skip(reason=IO_URING_REFUSAL)
        for item in items:
            item.add_marker(skip)
