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


def probe(ring):
    """One successful submission that touches no slot and no file; returns its user_data
    once it completed. Nothing else may complete meanwhile."""
    user_data = ring.submit_statx("/dev/null/x")
    assert wait_for(ring, 1) == {user_data: (-errno.ENOTDIR, None)}
    return user_data


def io_uring_fds():
    """This process's io_uring descriptors."""
    return {fd for fd, link in fd_links().items() if link == "anon_inode:[io_uring]"}


def make_ring(*args, **kwargs):
    """A new Ring and the number of its io_uring descriptor."""
    before = io_uring_fds()
    ring = _uring.Ring(*args, **kwargs)
    (ring_fd,) = io_uring_fds() - before
    return ring, ring_fd


@pytest.fixture
def file_contents():
    """What `file_fd` holds at the start; a test module overrides it to suit its tests."""
    return b""


@pytest.fixture
def file_fd(tmp_path, file_contents):
    """A read-write descriptor of a file holding `file_contents`, positioned at its end.
    A test may close it itself."""
    fd = os.open(tmp_path / "data.bin", os.O_RDWR | os.O_CREAT, 0o644)
    os.write(fd, file_contents)
    yield fd
    try:
        os.close(fd)
    except OSError:
        pass
