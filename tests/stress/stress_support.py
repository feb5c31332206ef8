"""What the stress runs share: their time budget, waiting for completions, and the
process figures (resident memory, open descriptors) that must stay flat."""

import os
import select
import time

# "short" inside `make check`, "full" for `make stress`.
SCALE = os.environ.get("URING_STRESS", "short")
FULL = SCALE == "full"


def budget(short, full):
    """Seconds (or counts) for this run's scale."""
    return full if FULL else short


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def open_fds():
    return len(os.listdir("/proc/self/fd")) - 1  # the listing's own descriptor


class Completions:
    """Every user_data a ring handed out, checked off exactly once."""

    def __init__(self):
        self.waiting = {}  # user_data -> what the caller wants to remember about it
        self.seen = 0

    def expect(self, user_data, note=None):
        assert user_data not in self.waiting, f"user_data {user_data} issued twice"
        self.waiting[user_data] = note

    def take(self, ring):
        """Reaps once; returns [(note, result, payload)] of what arrived."""
        got = []
        for user_data, result, payload in ring.reap():
            assert user_data in self.waiting, f"user_data {user_data} unknown or reported twice"
            got.append((self.waiting.pop(user_data), result, payload))
        self.seen += len(got)
        return got

    def drain(self, ring, timeout=10.0):
        """Submits and reaps until nothing is waiting; returns what arrived."""
        got = []
        deadline = time.monotonic() + timeout
        ring.submit()
        while self.waiting:
            left = deadline - time.monotonic()
            assert left > 0, f"{len(self.waiting)} completions missing after {timeout}s"
            select.select([ring.eventfd], [], [], min(left, 0.05))
            ring.drain_eventfd()
            got += self.take(ring)
            if self.waiting:
                ring.submit()
        assert ring.inflight == 0
        return got
