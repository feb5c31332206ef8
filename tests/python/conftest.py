"""What every Python test shares: a machine without io_uring skips them all,
with the reason, instead of failing each one."""

import errno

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


def pytest_collection_modifyitems(config, items):
    if IO_URING_REFUSAL:
        skip = pytest.mark.skip(reason=IO_URING_REFUSAL)
        for item in items:
            item.add_marker(skip)
