"""The ring under hostile surroundings: many threads, forks with work in flight, a signal
every millisecond, a completion ring that keeps overflowing."""

import errno
import json
import os
import random
import select
import signal
import sys
import threading
import time

import pytest

from _uring import Ring
from stress_support import Completions, budget, open_fds


def mixed_round(ring, fd, rng, done, size=4096):
    """Writes random blocks to `fd`, reads them back and checks them; also a few
    operations that fail in the kernel. Returns the number of operations."""
    blocks = {i: rng.randbytes(rng.randrange(1, size)) for i in range(rng.randrange(1, 12))}
    for i, data in blocks.items():
        done.expect(ring.submit_write(fd, i * size, data), ("write", len(data)))
    done.expect(ring.submit_close(-1), ("close", -errno.EBADF))
    for note, result, payload in done.drain(ring):
        assert result == note[1], note
    for i, data in blocks.items():
        done.expect(ring.submit_read(fd, i * size, len(data)), ("read", data))
    done.expect(ring.submit_fstatx(fd), ("fstatx", None))
    for note, result, payload in done.drain(ring):
        if note[0] == "read":
            assert result == len(note[1]) and payload == note[1]
        else:
            assert result == 0 and len(payload) == 13
    return 2 * len(blocks) + 2


def test_threads_each_with_its_own_ring(tmp_path):
    seconds = budget(2, 20)
    counts, errors = [0] * 16, []

    def worker(index):
        try:
            rng = random.Random(index)
            ring = Ring(rng.choice([4, 16, 64]))
            done = Completions()
            fd = os.open(tmp_path / f"t{index}", os.O_RDWR | os.O_CREAT, 0o600)
            try:
                end = time.monotonic() + seconds
                while time.monotonic() < end:
                    counts[index] += mixed_round(ring, fd, rng, done)
            finally:
                os.close(fd)
            del ring
        except BaseException as exc:
            errors.append((index, exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert all(counts), counts
    print(f"threads: 16 rings, {sum(counts)} operations verified in {seconds}s")


# The kernel's io_uring workers count as threads; they hold nothing the child needs.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_fork_with_work_in_flight(tmp_path):
    forks = budget(10, 100)
    ring = Ring(32)
    done = Completions()
    fd = os.open(tmp_path / "f", os.O_RDWR | os.O_CREAT, 0o600)
    r, w = os.pipe()
    try:
        for round_ in range(forks):
            payload = os.urandom(3000)
            done.expect(ring.submit_write(fd, 0, payload), "write")
            done.expect(ring.submit_read(r, 0, 100), "pipe")  # stays in flight over the fork
            done.expect(ring.submit_close(-1), "close")
            if round_ % 2:
                ring.submit()
            pid = os.fork()
            if pid == 0:
                # The child must be refused everything and must not take the parent's
                # completions when it drops its copy of the ring.
                outcome = []
                try:
                    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # the refusals' reports
                    for use in (ring.reap, ring.submit, lambda: ring.submit_close(-1)):
                        try:
                            use()
                            outcome.append("returned")
                        except BaseException as exc:
                            outcome.append(type(exc).__name__)
                    sys.unraisablehook = lambda u: outcome.append(type(u.exc_value).__name__)
                    del ring
                finally:
                    expected = ["PanicException"] * 3 + ["RuntimeError"]
                    os._exit(0 if outcome == expected else 1)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, "the child could use the ring"
            os.write(w, b"x" * 100)
            got = {note: (result, data) for note, result, data in done.drain(ring)}
            assert got["write"] == (3000, None)
            assert got["pipe"] == (100, b"x" * 100)
            assert got["close"] == (-errno.EBADF, None)
            assert os.pread(fd, 3000, 0) == payload
    finally:
        os.close(fd)
        os.close(r)
        os.close(w)
    print(f"fork: {forks} children refused, the parent's results intact")


@pytest.fixture
def alarm_every_millisecond():
    """SIGALRM every millisecond, handled in Python; yields the list of arrivals."""
    arrivals = []
    previous = signal.signal(signal.SIGALRM, lambda signum, frame: arrivals.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
    try:
        yield arrivals
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_submit_and_reap_under_a_signal_every_millisecond(tmp_path, alarm_every_millisecond):
    seconds = budget(2, 20)
    rng = random.Random(7)
    ring, done = Ring(16), Completions()
    fd = os.open(tmp_path / "f", os.O_RDWR | os.O_CREAT, 0o600)
    operations = 0
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            operations += mixed_round(ring, fd, rng, done)
    finally:
        os.close(fd)
    assert len(alarm_every_millisecond) > seconds * 100
    print(f"signals: {operations} operations verified under "
          f"{len(alarm_every_millisecond)} signals")


def test_teardown_under_a_signal_every_millisecond(tmp_path, alarm_every_millisecond):
    rounds = budget(200, 2000)
    fd = os.open(tmp_path / "f", os.O_RDWR | os.O_CREAT, 0o600)
    fds = open_fds()
    try:
        for round_ in range(rounds):
            ring = Ring(8)
            data = [os.urandom(512) for _ in range(12)]
            for i, block in enumerate(data):  # some handed to the kernel, some still queued
                ring.submit_write(fd, i * 512, block)
            ring.submit_open(str(tmp_path / "f"), os.O_RDONLY, 0)
            del ring
            assert os.pread(fd, 12 * 512, 0) == b"".join(data), round_
            assert open_fds() == fds
    finally:
        os.close(fd)
    print(f"teardown: {rounds} rings dropped with work in flight under signals")


def test_teardown_of_a_stuck_operation_under_a_signal_every_millisecond(alarm_every_millisecond):
    r, w = os.pipe()
    try:
        for _ in range(budget(1, 3)):
            ring = Ring(8)
            ring.submit_read(r, 0, 100)
            ring.submit_write(w, 0, b"")
            ring.submit()
            start = time.monotonic()
            del ring
            took = time.monotonic() - start
            # A quiet second, then the cancel.
            assert 0.9 < took < 2.5, took
    finally:
        os.close(r)
        os.close(w)


def test_repeated_completion_ring_overflow():
    rounds, per_round = budget(20, 200), 3000
    ring, done = Ring(4), Completions()  # room for 8 completions; the rest overflow
    for _ in range(rounds):
        for _ in range(per_round):
            done.expect(ring.submit_close(-1))
        assert ring.inflight == per_round
        results = {result for _, result, _ in done.drain(ring)}
        assert results == {-errno.EBADF}
    assert done.seen == rounds * per_round
    print(f"overflow: {done.seen} completions, each reported once")
