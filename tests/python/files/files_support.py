"""What the tests of files/ share beside their fixtures (conftest.py): a
tree to compare calls on, and a driver that stops its transfers at a gate."""

import asyncio
import os
import pathlib
import shutil

import anyio
import pytest

from palvek_uring._base import cancel_again
from palvek_uring._loops import cancelled
from driver_support import start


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
