"""Ring construction and release: kernel resources acquired, sized and given back."""

import errno
import fcntl
import json
import os
import select
import subprocess
import sys
import textwrap
import threading

import pytest

from descriptors import fd_links, io_uring_fds
from ring_support import complete_one, make_ring
from _uring import Ring

DROPPED_ELSEWHERE = "_uring::Ring is unsendable, but is being dropped on another thread"


def io_uring_mappings():
    with open("/proc/self/maps") as maps:
        return [line for line in maps if "io_uring" in line]


def fdinfo(fd):
    with open(f"/proc/self/fdinfo/{fd}") as info:
        return dict(line.rstrip("\n").split(":\t", 1) for line in info if ":\t" in line)


def assert_closed(fd):
    with pytest.raises(OSError) as info:
        os.fstat(fd)
    assert info.value.errno == errno.EBADF


@pytest.mark.parametrize("args, kwargs, sq_entries", [
    ((), {}, 256),
    ((100,), {}, 128),
    ((512,), {}, 512),
    ((), {"entries": 512}, 512),
    ((1,), {}, 1),
])
def test_kernel_sizes_the_ring_from_entries(args, kwargs, sq_entries):
    ring, ring_fd = make_ring(*args, **kwargs)
    info = fdinfo(ring_fd)
    assert int(info["SqMask"], 16) == sq_entries - 1
    assert int(info["CqMask"], 16) == 2 * sq_entries - 1
    assert info["UserFiles"] == "512"
    assert ring.fixed_slots == 512
    assert ring.inflight == 0


@pytest.mark.parametrize("entries", [0, 32769])
def test_entries_refused_by_the_kernel(entries):
    with pytest.raises(OSError) as info:
        Ring(entries)
    error = info.value
    assert type(error) is OSError
    assert error.errno == errno.EINVAL
    assert error.strerror == f"{os.strerror(22)} (os error 22)"
    assert str(error) == "[Errno 22] Invalid argument (os error 22)"
    assert not hasattr(error, "__notes__")


@pytest.mark.parametrize("args, kwargs, exc_type", [
    ((0,), {}, OSError),
    ((32769,), {}, OSError),
    ((-1,), {}, OverflowError),
    ((4294967296,), {}, OverflowError),
    ((1, 2), {}, TypeError),
    ((), {"entries": 1, "size": 2}, TypeError),
])
def test_failed_construction_leaves_nothing_behind(args, kwargs, exc_type):
    descriptors, mappings = fd_links(), io_uring_mappings()
    with pytest.raises(exc_type):
        Ring(*args, **kwargs)
    assert fd_links() == descriptors
    assert io_uring_mappings() == mappings


def test_eventfd_is_nonblocking_cloexec_and_quiet(ring):
    fd = ring.eventfd
    assert os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
    assert fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_NONBLOCK
    assert fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC
    assert select.select([fd], [], [], 0)[0] == []
    with pytest.raises(BlockingIOError):
        os.read(fd, 8)


def test_eventfd_is_registered_with_the_ring(ring):
    ring.submit_close(-1)
    ring.submit()
    assert select.select([ring.eventfd], [], [], 5)[0] == [ring.eventfd]
    assert complete_one(ring, 1)[0] == -errno.EBADF


def test_two_rings_are_independent():
    mappings = io_uring_mappings()
    first, first_fd = make_ring(8)
    second, second_fd = make_ring(8)
    assert first_fd != second_fd
    assert first.eventfd != second.eventfd
    assert len(io_uring_mappings()) >= len(mappings) + 4  # at least two mappings each
    assert first.submit_close(-1) == 1
    assert second.submit_close(-1) == 1
    assert complete_one(first, 1)[0] == -errno.EBADF
    assert second.inflight == 1
    assert complete_one(second, 1)[0] == -errno.EBADF


def test_dropped_ring_releases_descriptors_and_mappings():
    mappings = io_uring_mappings()
    ring, ring_fd = make_ring(8)
    eventfd = ring.eventfd
    assert len(io_uring_mappings()) > len(mappings)
    del ring
    assert_closed(eventfd)
    assert_closed(ring_fd)
    assert io_uring_mappings() == mappings


def drop_on_another_thread(ring_holder):
    worker = threading.Thread(target=ring_holder.clear)
    worker.start()
    worker.join()


def test_ring_dropped_on_another_thread_is_left_in_place(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    ring, ring_fd = make_ring(8)
    eventfd = ring.eventfd
    mappings = io_uring_mappings()
    holder = [ring]
    del ring
    drop_on_another_thread(holder)

    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in unraisable] == [
        (RuntimeError, DROPPED_ELSEWHERE, None)]
    links = fd_links()
    assert links[eventfd] == "anon_inode:[eventfd]"
    assert "io_uring" in links[ring_fd]
    assert io_uring_mappings() == mappings
    os.close(eventfd)
    os.close(ring_fd)


def test_ring_dropped_on_another_thread_keeps_its_pending_objects(monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda u: None)
    ring, ring_fd = make_ring(8)
    eventfd = ring.eventfd
    data = os.urandom(64)
    null = os.open("/dev/null", os.O_WRONLY)
    try:
        refs = sys.getrefcount(data)
        ring.submit_write(null, 0, data)  # queued, never handed to the kernel
        assert sys.getrefcount(data) == refs + 1
        holder = [ring]
        del ring
        drop_on_another_thread(holder)
        assert sys.getrefcount(data) == refs + 1
    finally:
        os.close(null)
    # Closing the ring descriptor discards the never-submitted entry.
    os.close(eventfd)
    os.close(ring_fd)


EVENTFD_FAILURE = textwrap.dedent("""
    import ctypes, json, os, resource
    import _uring

    def io_uring_links():
        found = []
        for name in os.listdir("/proc/self/fd"):
            try:
                link = os.readlink(f"/proc/self/fd/{name}")
            except FileNotFoundError:
                continue
            if "io_uring" in link:
                found.append(link)
        return found

    libc = ctypes.CDLL(None, use_errno=True)
    lowest_free = os.dup(0)
    os.close(lowest_free)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # Exactly one descriptor can be allocated: enough for io_uring_setup, none for the eventfd.
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest_free + 1, hard))
    try:
        probe = libc.syscall(425, 8, ctypes.create_string_buffer(120))
        os.close(probe)
        try:
            _uring.Ring(8)
            outcome = None
        except OSError as e:
            outcome = [type(e).__name__, e.errno, e.strerror]
        try:
            os.fstat(lowest_free)
            still_open = True
        except OSError:
            still_open = False
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    with open("/proc/self/maps") as maps:
        mapped = [line for line in maps if "io_uring" in line]
    print(json.dumps({"probe": probe, "outcome": outcome, "still_open": still_open,
                      "links": io_uring_links(), "mapped": mapped}))
""")


def test_eventfd_failure_releases_the_ring():
    done = subprocess.run([sys.executable, "-c", EVENTFD_FAILURE],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["probe"] >= 0  # io_uring_setup itself fits under the limit
    assert report["outcome"] == ["OSError", errno.EMFILE, f"{os.strerror(errno.EMFILE)} (os error 24)"]
    assert report["still_open"] is False
    assert report["links"] == []
    assert report["mapped"] == []


def test_ring_alive_at_interpreter_exit_is_released_quietly():
    script = "import _uring\nring = _uring.Ring(8)\nring.submit_close(-1)\n"
    done = subprocess.run([sys.executable, "-c", script],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "unsendable" not in done.stderr
    assert "Exception ignored" not in done.stderr
