import errno
import os
import select
import time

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


@pytest.fixture
def ring():
    r = _uring.Ring(64)
    yield r
    del r


def wait_for(ring, count, timeout=5.0):
    """Submit, then reap until `count` completions arrived; returns {user_data: (result, payload)}."""
    done = {}
    deadline = time.monotonic() + timeout
    ring.submit()
    while len(done) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"only {len(done)} of {count} completions after {timeout}s")
        select.select([ring.eventfd], [], [], left)
        ring.drain_eventfd()
        for user_data, result, payload in ring.reap():
            assert user_data not in done, f"user_data {user_data} reported twice"
            done[user_data] = (result, payload)
        if len(done) < count and ring.inflight:
            ring.submit()
    return done


def complete_one(ring, user_data, timeout=5.0):
    """Submit and wait for the single completion of `user_data`: (result, payload)."""
    return wait_for(ring, 1, timeout)[user_data]


def fd_links():
    """{descriptor: link target} of this process's open descriptors."""
    links = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            links[int(name)] = os.readlink(f"/proc/self/fd/{name}")
        except FileNotFoundError:  # the listing's own descriptor, closed by now
            pass
    return links
