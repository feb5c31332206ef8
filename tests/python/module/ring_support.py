"""Driving a bare ring by hand: submit, wait for completions, find its descriptor."""

import errno
import select
import time

import _uring
from descriptors import io_uring_fds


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


def probe(ring):
    """One successful submission that touches no slot and no file; returns its user_data
    once it completed. Nothing else may complete meanwhile."""
    user_data = ring.submit_statx("/dev/null/x")
    assert wait_for(ring, 1) == {user_data: (-errno.ENOTDIR, None)}
    return user_data


def make_ring(*args, **kwargs):
    """A new Ring and the number of its io_uring descriptor."""
    before = io_uring_fds()
    ring = _uring.Ring(*args, **kwargs)
    (ring_fd,) = io_uring_fds() - before
    return ring, ring_fd
