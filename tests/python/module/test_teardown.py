import hashlib
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import pytest

import _uring
from descriptors import fd_links
from ring_support import complete_one, wait_for

STUCK_READ_LEN = 1 << 19


def on_own_thread(scenario, timeout=10.0):
    """Run scenario() on a new thread, which owns the rings it makes and drops them there.

    Fails when the thread has not returned after `timeout` seconds, so a teardown that
    hangs fails the test instead of the suite."""
    outcome = {}

    def body():
        try:
            outcome["value"] = scenario()
        except BaseException as exc:
            outcome["error"] = exc

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"ring teardown still waiting after {timeout}s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


def fill_pipe(w):
    """Write into the pipe until it is full; returns the number of bytes written."""
    os.set_blocking(w, False)
    written = 0
    try:
        while True:
            written += os.write(w, bytes(4096))
    except BlockingIOError:
        pass
    os.set_blocking(w, True)
    return written


def refcounts(objects):
    return [sys.getrefcount(o) for o in objects]


def read_exactly(fd, count):
    chunks = []
    while count:
        chunk = os.read(fd, count)
        assert chunk, "pipe closed early"
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


@pytest.fixture
def pipes():
    made = []

    def make():
        made.append(os.pipe())
        return made[-1]

    yield make
    for r, w in made:
        os.close(r)
        os.close(w)


def test_dropping_a_ring_performs_the_writes_it_still_held(file_fd):
    chunks = [os.urandom(100) for _ in range(6)]

    def scenario():
        ring = _uring.Ring(4)
        # The fifth push hands the first four to the kernel; the last two stay queued.
        for i, chunk in enumerate(chunks[:4]):
            ring.submit_write(file_fd, i * 100, chunk)
        ring.submit_write(file_fd, 400, chunks[4])
        ring.submit_writev(file_fd, 500, [chunks[5][:40], chunks[5][40:]])
        del ring

    on_own_thread(scenario)
    assert os.pread(file_fd, 1000, 0) == b"".join(chunks)


@pytest.mark.parametrize("ending", ["reap", "drop"])
def test_written_objects_return_to_their_reference_count(file_fd, ending):
    single, first, second = (os.urandom(64) for _ in range(3))
    objects = [single, first, second]
    before = refcounts(objects)

    def scenario():
        ring = _uring.Ring(8)
        ring.submit_write(file_fd, 0, single)
        ring.submit_write(-1, 0, single)
        ring.submit_writev(file_fd, 64, [first, second, first])
        held = [now - then for now, then in zip(refcounts(objects), before)]
        if ending == "reap":
            wait_for(ring, 3)
            assert refcounts(objects) == before
        del ring
        return held

    assert on_own_thread(scenario) == [2, 2, 1]
    assert refcounts(objects) == before


def test_written_bytes_outlive_the_callers_reference(ring, pipes):
    r, w = pipes()
    filled = fill_pipe(w)
    data = os.urandom(4096)
    digest = hashlib.sha256(data).digest()
    user_data = ring.submit_write(w, 0, data)
    ring.submit()

    # The write waits for room in the pipe; meanwhile its bytes lose every other owner
    # and fresh objects of the same size are made that could take over freed memory.
    del data
    churn = [os.urandom(4096) for _ in range(64)]
    read_exactly(r, filled)
    assert complete_one(ring, user_data) == (4096, None)
    assert hashlib.sha256(read_exactly(r, 4096)).digest() == digest
    del churn


def test_dropping_a_ring_with_operations_that_never_complete(pipes):
    never_written, _ = pipes()
    full_reader, full_end = pipes()
    fill_pipe(full_end)
    data = os.urandom(4096)
    refs = sys.getrefcount(data)

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        baseline = tracemalloc.get_traced_memory()[0]

        def scenario():
            ring = _uring.Ring(8)
            ring.submit_read(never_written, 0, STUCK_READ_LEN)
            ring.submit_write(full_end, 0, data)
            ring.submit()
            held = tracemalloc.get_traced_memory()[0] - baseline, sys.getrefcount(data) - refs
            del ring
            return held

        held_memory, held_refs = on_own_thread(scenario)
        left_memory = tracemalloc.get_traced_memory()[0] - baseline
    finally:
        if started:
            tracemalloc.stop()

    assert held_memory >= STUCK_READ_LEN and held_refs == 1
    assert left_memory < STUCK_READ_LEN // 4
    assert sys.getrefcount(data) == refs


def test_dropping_a_ring_with_unreaped_completions(pipes):
    r, w = pipes()
    data = os.urandom(256)
    refs = sys.getrefcount(data)

    def scenario():
        ring = _uring.Ring(8)
        ring.submit_write(w, 0, data)
        ring.submit_write(w, 0, data)
        ring.submit_close(-1)
        ring.submit()
        assert select.select([ring.eventfd], [], [], 5)[0]
        del ring

    on_own_thread(scenario)
    assert sys.getrefcount(data) == refs
    assert read_exactly(r, 512) == data * 2


@pytest.mark.parametrize("state", ["completed", "queued"])
def test_dropping_a_ring_closes_descriptors_of_unreaped_opens(tmp_path, state):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    before = fd_links()

    def scenario():
        for _ in range(20):
            ring = _uring.Ring(8)
            ring.submit_open(str(path), os.O_RDONLY, 0)
            ring.submit_open(str(tmp_path / "missing"), os.O_RDONLY, 0)
            # A slot open completes with 0, which is not a descriptor of this process.
            ring.submit_open_read(str(path), os.O_RDONLY, 0, 1, 0)
            if state == "completed":
                ring.submit()
                assert select.select([ring.eventfd], [], [], 5)[0]
            del ring

    on_own_thread(scenario)
    assert fd_links() == before


# Runs in a child, so that a teardown that never ends fails the test by its timeout.
PERIODIC_SIGNALS_DURING_A_STUCK_TEARDOWN = textwrap.dedent("""
    import os, signal, sys, threading, time
    import _uring

    interval = float(sys.argv[1])
    r, w = os.pipe()
    ring = _uring.Ring(8)
    ring.submit_read(r, 0, 64)
    ring.submit()
    alarms = 0

    def on_alarm(signum, frame):
        global alarms
        alarms += 1

    signal.signal(signal.SIGALRM, on_alarm)
    # Started from a background job, the interpreter inherits SIGINT ignored
    # and installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    signal.setitimer(signal.ITIMER_REAL, interval, interval)
    start = time.monotonic()
    try:
        del ring
        while True:
            pass
    except KeyboardInterrupt:
        took = time.monotonic() - start
    signal.setitimer(signal.ITIMER_REAL, 0)
    print(took, alarms)
""")


@pytest.mark.parametrize("interval", [0.001, 0.5])
def test_teardown_of_a_stuck_operation_is_bounded_under_periodic_signals(interval):
    child = subprocess.run(
        [sys.executable, "-c", PERIODIC_SIGNALS_DURING_A_STUCK_TEARDOWN, str(interval)],
        capture_output=True, text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    took, alarms = child.stdout.split()
    # The quiet second is waited out whatever arrives, then the read is cancelled; the
    # interrupt is raised once the ring is gone.
    assert 0.9 <= float(took) < 5
    assert int(alarms) >= 1
