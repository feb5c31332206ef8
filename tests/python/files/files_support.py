"""What the tests of files/ share beside their fixtures (conftest.py): trees
to compare calls on (a small one, and one with every kind of file a copy must
tell apart, with its state), and a driver that stops its transfers at a gate."""

import asyncio
import os
import pathlib
import shutil
import socket
import stat

import anyio
import pytest

from palvek_uring._base import cancel_again
from palvek_uring._loops import cancelled
from driver_support import content, start


def build(root):
    if root.exists():
        shutil.rmtree(root)
    (root / "d").mkdir(parents=True)
    (root / "d" / "inner").write_bytes(b"inner")
    (root / "empty").mkdir()
    (root / "f").write_bytes(b"file content")
    (root / "g").write_bytes(b"other")
    (root / "ln").symlink_to("f")
    (root / "dangling").symlink_to("nowhere")
    (root / "nest" / "a" / "b").mkdir(parents=True)


def tree(root):
    """Everything about the tree that a call may change, times aside."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = [os.path.relpath(path, root), st.st_mode, st.st_nlink]
            if os.path.islink(path):
                entry.append(os.readlink(path))
            elif os.path.isfile(path):
                entry.append(pathlib.Path(path).read_bytes())
            out.append(tuple(entry))
    return sorted(out)


def key(exc):
    if isinstance(exc, OSError):
        return (type(exc).__name__, exc.errno, exc.filename, exc.filename2)
    return (type(exc).__name__,)


class Gated:
    """A driver whose reads and writes stop at a gate, before the kernel
    runs them or after it did, so a test can cancel a caller right there.

    Cancelled after the kernel's transfer, it keeps the drivers' promise:
    the caller gets the result, and the cancellation lands at its next
    suspension point."""

    def __init__(self, driver, where):
        self._driver = driver
        self.where = where
        self.armed = False
        self.reached = anyio.Event()
        self.gate = anyio.Event()

    def __getattr__(self, name):
        return getattr(self._driver, name)

    async def _gated(self, call):
        if not self.armed:
            return await call()
        self.armed = False
        if self.where == "before":
            self.reached.set()
            await self.gate.wait()
            return await call()
        result = await call()
        self.reached.set()
        try:
            await self.gate.wait()
        except cancelled() as cancel:
            cancel_again(self._driver.loop, cancel)
        return result

    async def read(self, fd, offset, n):
        return await self._gated(lambda: self._driver.read(fd, offset, n))

    async def write(self, fd, offset, data):
        return await self._gated(lambda: self._driver.write(fd, offset, data))


async def cancel_at_gate(gated, coro):
    """Start `coro`, cancel it once it waits at the gate. Before the kernel
    ran it, it must raise CancelledError; after, it may also end with what
    the kernel did. Returns None when cancelled, else ("done", result)."""
    gated.armed = True
    gated.reached = anyio.Event()
    gated.gate = anyio.Event()
    task = start(coro)
    await gated.reached.wait()
    task.cancel()
    gated.gate.set()
    if gated.where == "before":
        with pytest.raises(asyncio.CancelledError):
            await task
        return None
    try:
        return ("done", await task)
    except asyncio.CancelledError:
        return None


PAST = (1_000_000_000_123_456_789, 1_100_000_000_987_654_321)


def special_tree(root):
    """A source tree with what a copy must tell apart: sizes, modes, times,
    links (to a file, a directory, nowhere), special files, a read-only
    directory."""
    root.mkdir(parents=True)
    for name, size, mode in (("small", 5000, 0o644), ("big", 300_000, 0o640),
                             ("empty", 0, 0o600), ("exec", 100, 0o755), ("a.x", 10, 0o666)):
        (root / name).write_bytes(content(size))
        os.chmod(root / name, mode)
    (root / "sub" / "deep").mkdir(parents=True)
    (root / "sub" / "inner").write_bytes(b"inner")
    (root / "sub" / "deep" / "leaf").write_bytes(content(70_000))
    os.chmod(root / "sub" / "deep", 0o700)
    (root / "ro").mkdir()
    (root / "ro" / "x").write_bytes(b"x")
    os.chmod(root / "ro" / "x", 0o444)
    (root / "link").symlink_to("small")
    (root / "dirlink").symlink_to("sub")
    (root / "dangling").symlink_to("nowhere")
    (root / "abs_dangling").symlink_to("/nonexistent/x")
    os.mkfifo(root / "fifo")
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(root / "sock"))
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for name in filenames + dirnames + [""]:
            os.utime(os.path.join(dirpath, name), ns=PAST, follow_symlinks=False)
    os.chmod(root / "ro", 0o555)


def tree_state(root, times=False):
    """Everything about the tree a copy decides: kinds, modes, contents, link
    targets, and the modification times where they are copied."""
    if not os.path.lexists(root):
        return None
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in sorted(dirnames + filenames) + ([""] if dirpath == str(root) else []):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = [os.path.relpath(path, root), st.st_mode]
            if stat.S_ISLNK(st.st_mode):
                entry.append(os.readlink(path))
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    entry.append(f.read())
            if times:
                # Whether the source's time came along (the trees are built
                # apart, so a time set by the copy differs between them).
                entry.append(st.st_mtime_ns == PAST[1])
            out.append(tuple(entry))
    return sorted(out)


def other_device(tmp_path):
    place = "/dev/shm"
    if not os.path.isdir(place) or os.stat(place).st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system to move across")
    return place
