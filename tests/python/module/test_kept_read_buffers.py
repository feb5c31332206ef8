"""A ring reuses the buffers of short and failed reads; none of that may be visible.

Every payload must still be the bytes the kernel wrote for that read, and an object once
handed to Python must never be written again."""
import contextlib
import os
import random
import sys
import tracemalloc

import pytest

import _uring
from ring_support import wait_for

KEPT_BYTES = 16 << 20  # a ring keeps at most this much
KEPT_COUNT = 256  # in at most this many buffers
KEPT_LENGTH = 1 << 20  # and only buffers of at most this length
SLACK = 256 << 10  # the interpreter's own allocations while a test runs


@contextlib.contextmanager
def traced():
    """Yields a function giving the bytes traced since entry, and the peak since entry."""
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    tracemalloc.reset_peak()
    baseline = tracemalloc.get_traced_memory()[0]
    try:
        yield lambda: tuple(n - baseline for n in tracemalloc.get_traced_memory())
    finally:
        if started:
            tracemalloc.stop()


@pytest.fixture
def data_file(tmp_path):
    """(fd, contents) of a file of 3 MiB of random bytes."""
    contents = os.urandom(3 << 20)
    path = tmp_path / "data.bin"
    path.write_bytes(contents)
    fd = os.open(path, os.O_RDONLY)
    yield fd, contents
    os.close(fd)


def read_all(ring, requests):
    """Submits reads (fd, offset, len) in one batch; returns their (result, payload) in order."""
    ids = [ring.submit_read(fd, offset, length) for fd, offset, length in requests]
    done = wait_for(ring, len(ids))
    return [done[i] for i in ids]


# Each length class, read where the file ends inside it (short), where it does not (full),
# at the end (empty) and on a closed descriptor (failed), in an order that makes later
# reads reuse the buffers of earlier ones.
LENGTHS = [1, 7, 4096, 65536, KEPT_LENGTH - 1, KEPT_LENGTH, KEPT_LENGTH + 1, 2 * KEPT_LENGTH]


@pytest.mark.parametrize("length", LENGTHS)
def test_payloads_are_the_bytes_of_their_own_read(ring, data_file, length):
    fd, contents = data_file
    size = len(contents)
    bad_fd = os.open(os.devnull, os.O_RDONLY)
    os.close(bad_fd)
    requests = []
    for round_ in range(3):
        requests += [
            (fd, size - length // 2 - round_, length),  # short
            (fd, round_ * 13, length),  # full
            (fd, size, length),  # empty
            (bad_fd, 0, length),  # failed
        ]
    seen = []
    for request in requests:  # one at a time: each may take the buffer the last one left
        [(result, payload)] = read_all(ring, [request])
        _, offset, _ = request
        if request[0] == bad_fd:
            assert (result, payload) == (-9, None)
            continue
        expected = contents[offset:offset + length]
        assert result == len(expected) and payload == expected
        assert type(payload) is bytes
        if len(payload) > 1:  # shorter ones are the interpreter's shared objects
            assert sys.getrefcount(payload) == 2
            assert all(payload is not earlier for earlier, _ in seen)
        seen.append((payload, expected))
    # Nothing handed out earlier was written by a later read.
    assert all(payload == expected for payload, expected in seen)


def test_a_full_read_into_a_kept_buffer_hands_out_that_buffer_alone(ring, data_file):
    fd, contents = data_file
    size = len(contents)
    # A batch of short reads leaves buffers behind; a batch of full reads takes them.
    short = read_all(ring, [(fd, size - 100, 4096)] * 64)
    assert all(payload == contents[-100:] for _, payload in short)
    full = read_all(ring, [(fd, i * 4096, 4096) for i in range(64)])
    plain = [(0, bytes(i) + b"x" * 4096) for i in range(2)]  # held the same way, for comparison
    for _, control in plain:
        held_like_a_payload = sys.getrefcount(control)
    for i, (result, payload) in enumerate(full):
        assert result == 4096 and payload == contents[i * 4096:(i + 1) * 4096]
        assert sys.getrefcount(payload) == held_like_a_payload
    assert len({id(payload) for _, payload in full}) == 64
    del short
    assert all(payload == contents[i * 4096:(i + 1) * 4096] for i, (_, payload) in enumerate(full))


def test_kept_memory_stays_bounded_over_many_short_reads(ring, data_file):
    fd, contents = data_file
    size = len(contents)
    rng = random.Random(8)
    lengths = [rng.randrange(1, 16 << 10) for _ in range(300)] + [4096, 65536] * 50
    arriving = {n: min(n // 3, 512) for n in lengths}  # always less than asked for
    with traced() as memory:
        for _ in range(100_000 // 64):
            batch = [rng.choice(lengths) for _ in range(64)]
            results = read_all(ring, [(fd, size - arriving[n], n) for n in batch])
            assert [r for r, _ in results] == [arriving[n] for n in batch]
            del results
        current, peak = memory()
    in_flight = 64 * 65536
    assert current <= KEPT_BYTES + SLACK
    assert peak <= KEPT_BYTES + 2 * in_flight + SLACK


@pytest.mark.parametrize("length, kept", [
    (4096, True),
    (KEPT_LENGTH, True),
    (KEPT_LENGTH + 1, False),  # too long to keep
])
def test_what_a_ring_keeps_goes_with_it(data_file, length, kept):
    fd, contents = data_file
    with traced() as memory:
        ring = _uring.Ring(64)
        count = min(64, KEPT_BYTES // length)
        results = read_all(ring, [(fd, len(contents) - 1, length)] * count)
        assert all(payload == contents[-1:] for _, payload in results)
        del results
        held = memory()[0]
        del ring
        left = memory()[0]
    assert (held >= count * length) == kept
    assert held <= KEPT_BYTES + SLACK
    assert left < SLACK


def test_the_count_of_kept_buffers_is_bounded(ring, data_file):
    fd, contents = data_file
    with traced() as memory:
        # 600 lengths, each read once: far below the byte bound, above the count bound.
        results = read_all(ring, [(fd, len(contents) - 1, 4000 + i) for i in range(600)])
        del results
        held = memory()[0]
    assert KEPT_COUNT * 4000 <= held <= KEPT_COUNT * 4600 + SLACK


def test_a_ring_torn_down_with_kept_buffers_and_reads_in_flight(data_file):
    fd, contents = data_file
    r, w = os.pipe()
    try:
        with traced() as memory:
            ring = _uring.Ring(64)
            read_all(ring, [(fd, len(contents) - 1, 65536)] * 32)  # kept
            stuck = [ring.submit_read(r, 0, 65536) for _ in range(8)]  # never answered
            ring.submit()
            assert ring.inflight == len(stuck)
            del ring  # waits, cancels the reads, releases both kinds of buffer
            left = memory()[0]
        assert left < SLACK
    finally:
        os.close(r)
        os.close(w)
