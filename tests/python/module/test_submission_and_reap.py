import contextlib
import errno
import json
import os
import select
import subprocess
import sys
import textwrap
import time

import pytest

import _uring
from ring_support import complete_one, make_ring, wait_for


def readable(fd, timeout=0.0):
    return bool(select.select([fd], [], [], timeout)[0])


def reap_posted(ring, count, timeout=5.0):
    """Collect `count` completions without ever calling submit(): {user_data: (result, payload)}."""
    done = {}
    deadline = time.monotonic() + timeout
    while len(done) < count:
        assert time.monotonic() < deadline, f"only {len(done)} of {count} completions posted"
        readable(ring.eventfd, 0.05)
        ring.drain_eventfd()
        for user_data, result, payload in ring.reap():
            done[user_data] = (result, payload)
    return done


@contextlib.contextmanager
def descriptor_replaced(fd, stand_in):
    """Let `fd` name the file of `stand_in` for a while, then restore it."""
    saved = os.dup(fd)
    os.dup2(stand_in, fd)
    try:
        yield
    finally:
        os.dup2(saved, fd)
        os.close(saved)


@pytest.fixture
def file_contents():
    return b"." * 8


def test_user_data_starts_at_one_and_counts_up(file_fd):
    ring = _uring.Ring(16)
    issued = [
        ring.submit_read(file_fd, 0, 4),
        ring.submit_write(file_fd, 0, b"w"),
        ring.submit_writev(file_fd, 1, [b"v"]),
        ring.submit_fsync(file_fd),
        ring.submit_ftruncate(file_fd, 8),
        ring.submit_close(-1),
        ring.submit_cancel(12345),
    ]
    assert issued == [1, 2, 3, 4, 5, 6, 7]
    assert ring.inflight == 7

    # Argument errors are raised before a value is taken.
    with pytest.raises(TypeError):
        ring.submit_write(file_fd, 0, bytearray(b"x"))
    with pytest.raises(OverflowError):
        ring.submit_read(file_fd, 0, -1)
    assert ring.submit_close(-1) == 8
    assert sorted(wait_for(ring, 8)) == list(range(1, 9))
    assert ring.inflight == 0

    # Each ring counts on its own.
    other = _uring.Ring(4)
    assert other.submit_close(-1) == 1
    assert complete_one(other, 1) == (-errno.EBADF, None)


@pytest.mark.parametrize("stand_in", ["another-ring", "not-a-ring"])
def test_failed_push_consumes_its_value_and_keeps_the_queue(file_fd, stand_in):
    ring, ring_fd = make_ring(4)
    queued = [ring.submit_write(file_fd, i, b"ABCD"[i : i + 1]) for i in range(4)]
    assert queued == [1, 2, 3, 4]
    data = os.urandom(8)
    refs = sys.getrefcount(data)

    # The ring is full, so the next push flushes once. Another ring's descriptor accepts
    # the call but takes nothing from this ring; a non-ring descriptor refuses the call.
    with contextlib.ExitStack() as stack:
        if stand_in == "another-ring":
            other, other_fd = make_ring(4)
        else:
            other_fd = stack.enter_context(open(os.devnull, "rb")).fileno()
        stack.enter_context(descriptor_replaced(ring_fd, other_fd))
        with pytest.raises(OSError) as exc:
            ring.submit_write(file_fd, 6, data)
        if stand_in == "another-ring":
            assert exc.value.errno is None
            assert str(exc.value) == "submission queue full"
        else:
            assert exc.value.errno == errno.EOPNOTSUPP
            with pytest.raises(OSError) as submit_exc:
                ring.submit()
            assert submit_exc.value.errno == errno.EOPNOTSUPP
        assert ring.inflight == 4
        assert sys.getrefcount(data) == refs

    # Value 5 is gone for good; the four queued writes were never lost.
    after = ring.submit_close(-1)
    assert after == 6
    done = wait_for(ring, 5)
    assert done == {**{ud: (1, None) for ud in queued}, after: (-errno.EBADF, None)}
    assert os.pread(file_fd, 16, 0) == b"ABCD...."


def test_a_full_ring_flushes_itself_on_the_next_push(file_fd):
    ring = _uring.Ring(4)
    queued = [ring.submit_write(file_fd, i, b"abcd"[i : i + 1]) for i in range(4)]
    # Queued entries wait for submit(): the kernel has not seen them.
    assert ring.reap() == []
    assert os.pread(file_fd, 8, 0) == b"........"

    fifth = ring.submit_write(file_fd, 4, b"e")
    assert reap_posted(ring, 4) == {ud: (1, None) for ud in queued}
    assert os.pread(file_fd, 8, 0) == b"abcd...."
    assert ring.inflight == 1

    assert complete_one(ring, fifth) == (1, None)
    assert os.pread(file_fd, 8, 0) == b"abcde..."


def test_inflight_rises_per_submission_and_falls_per_reaped_completion(ring):
    r, w = os.pipe()
    try:
        assert ring.inflight == 0
        stuck = ring.submit_read(r, 0, 8)
        quick = [ring.submit_close(-1) for _ in range(3)]
        assert ring.inflight == 4
        assert set(wait_for(ring, 3)) == set(quick)
        assert ring.inflight == 1
        ring.submit_cancel(stuck)
        assert ring.inflight == 2
        wait_for(ring, 2)
        assert ring.inflight == 0
    finally:
        os.close(r)
        os.close(w)


def test_completions_beyond_the_completion_ring_are_not_lost(tmp_path):
    content = os.urandom(64 * 16)
    path = tmp_path / "chunks.bin"
    path.write_bytes(content)
    fd = os.open(path, os.O_RDONLY)
    try:
        ring = _uring.Ring(4)  # 4 submission entries, 8 completion entries
        chunks = [content[i : i + 16] for i in range(0, len(content), 16)]
        expected = {ring.submit_read(fd, i * 16, 16): (16, chunk) for i, chunk in enumerate(chunks)}
        assert ring.inflight == 64

        done = {}
        deadline = time.monotonic() + 10
        while len(done) < 64:
            assert time.monotonic() < deadline, f"only {len(done)} of 64 completions came back"
            ring.submit()
            batch = ring.reap()
            for user_data, result, payload in batch:
                assert user_data not in done
                done[user_data] = (result, payload)
            if not batch:
                readable(ring.eventfd, 0.05)
                ring.drain_eventfd()
        assert done == expected
        assert ring.inflight == 0
    finally:
        os.close(fd)


def test_reap_on_an_empty_ring_returns_a_new_empty_list(ring):
    first = ring.reap()
    assert type(first) is list and first == []
    first.append("kept by the caller")
    assert ring.reap() == []

    complete_one(ring, ring.submit_close(-1))
    again, more = ring.reap(), ring.reap()
    assert again == more == [] and again is not more


def test_eventfd_is_readable_after_completions_until_drained(ring):
    assert not readable(ring.eventfd)
    user_data = ring.submit_close(-1)
    assert not readable(ring.eventfd)

    ring.submit()
    assert readable(ring.eventfd, timeout=5)
    ring.drain_eventfd()
    assert not readable(ring.eventfd)
    # Draining clears the signal only; the completion waits for reap().
    assert ring.reap() == [(user_data, -errno.EBADF, None)]


def test_drain_eventfd_on_a_fresh_ring_is_harmless():
    ring = _uring.Ring(4)
    assert ring.drain_eventfd() is None
    assert ring.drain_eventfd() is None
    assert not readable(ring.eventfd)
    assert complete_one(ring, ring.submit_close(-1)) == (-errno.EBADF, None)


# Every allocation reap() makes is failed in turn: allocations from the `start`-th on fail
# until the hooks are removed, for start = 0, 1, 2, ... until a reap gets through.
FAILED_REAP = textwrap.dedent(
    """
    import json, os, sys
    import _testcapi, _uring

    def reap_failing_from(ring, start):
        _testcapi.set_nomemory(start)
        try:
            ring.reap()
        except BaseException:
            failed = True
        else:
            failed = False
        _testcapi.remove_mem_hooks()
        return failed

    pipes = [os.pipe() for _ in range(4)]
    data = os.urandom(32)
    refs = sys.getrefcount(data)
    report = {"failed": 0, "left_behind": []}
    for start in range(64):
        ring = _uring.Ring(8)
        # Short pipe reads complete during submit(); each needs a new bytes object in reap().
        for r, w in pipes[:3]:
            os.write(w, b"hello")
            ring.submit_read(r, 0, 64)
        ring.submit_write(pipes[3][1], 0, data)
        ring.submit()
        assert sys.getrefcount(data) == refs + 1
        failed = reap_failing_from(ring, start)
        state = (ring.inflight, ring.reap(), sys.getrefcount(data) - refs)
        if state != (0, [], 0):
            report["left_behind"].append([start, repr(state)])
        del ring
        os.read(pipes[3][0], 64)
        if not failed:
            break
        report["failed"] += 1
    report["reaped_at"] = start
    print(json.dumps(report))
    """
)


def test_a_failed_reap_releases_every_record_it_consumed():
    pytest.importorskip("_testcapi")
    proc = subprocess.run(
        [sys.executable, "-c", FAILED_REAP], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout.splitlines()[-1])
    # Some starts failed the call part-way, the last one let it through, and no failure
    # left a record in the table, a reference held or a completion to be reported again.
    assert report["failed"] > 0 and report["reaped_at"] < 63
    assert report["left_behind"] == []
