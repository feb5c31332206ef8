"""The driver of last resort: blocking `os` calls on the loop's default executor.

`open_driver()` hands it out where the kernel refuses io_uring, and `UringDriver`
sends it the paths that a ring cannot carry (bytes that are not UTF-8, strings
with surrogate escapes). Its methods, results and errors are those of
`UringDriver`.
"""

from __future__ import annotations

import asyncio
import errno
import os
import threading
from collections.abc import AsyncIterator, Callable, Iterable
from types import TracebackType
from typing import Self

from ._errors import FORK_EPOCH, DriverClosedError, PathArg, misuse
from ._statx import Statx

__all__ = ["ThreadPoolDriver"]

READ_FLAGS = os.O_RDONLY | os.O_CLOEXEC
WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
WRITE_MODE = 0o644
# Whole-file reads start with this much and double up to MAX_READ, as the
# ring's chains do.
FIRST_READ = 64 * 1024
MAX_READ = 4 * 1024 * 1024

type Buffer = bytes | bytearray | memoryview


def _with_filename(exc: OSError, path: PathArg) -> OSError:
    if exc.filename is None:
        exc.filename = os.fspath(path)
    return exc


def blocking_read_file(path: PathArg) -> bytes:
    fd = os.open(path, READ_FLAGS)
    try:
        chunks = []
        size = FIRST_READ
        while True:
            try:
                chunk = os.read(fd, size)
            except OSError as exc:
                raise _with_filename(exc, path) from None
            chunks.append(chunk)
            if len(chunk) < size:
                break
            size = min(2 * size, MAX_READ)
    finally:
        os.close(fd)
    return chunks[0] if len(chunks) == 1 else b"".join(chunks)


def blocking_read_file_or_error(path: PathArg) -> tuple[PathArg, bytes | OSError]:
    try:
        return path, blocking_read_file(path)
    except OSError as exc:
        return path, exc


def blocking_write_file(path: PathArg, data: Buffer) -> None:
    fd = os.open(path, WRITE_FLAGS, WRITE_MODE)
    try:
        view = memoryview(data).cast("B")
        while view:
            try:
                written = os.write(fd, view)
            except OSError as exc:
                raise _with_filename(exc, path) from None
            if written == 0:
                raise OSError(errno.EIO, os.strerror(errno.EIO), os.fspath(path))
            view = view[written:]
    except BaseException:
        os.close(fd)
        raise
    try:
        os.close(fd)
    except OSError as exc:
        raise _with_filename(exc, path) from None


def blocking_read(fd: int, offset: int, n: int) -> bytes:
    return os.read(fd, n) if offset == -1 else os.pread(fd, n, offset)


def blocking_write(fd: int, offset: int, data: Buffer) -> int:
    return os.write(fd, data) if offset == -1 else os.pwrite(fd, data, offset)


def blocking_fsync(fd: int, datasync: bool) -> None:
    (os.fdatasync if datasync else os.fsync)(fd)


def blocking_statx(path: PathArg, follow: bool) -> Statx:
    return Statx.from_stat(os.stat(path, follow_symlinks=follow))


def blocking_link(src: PathArg, dst: PathArg) -> None:
    # linkat(2) without AT_SYMLINK_FOLLOW, as the ring's link does.
    os.link(src, dst, follow_symlinks=False)


class _OpenHandoff:
    """Hands the descriptor of a thread's open to its caller, or closes it when
    the caller was cancelled before it arrived: the future that would carry it
    drops results of cancelled callers."""

    __slots__ = ("_lock", "_abandoned")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._abandoned = False

    def open(self, path: PathArg, flags: int, mode: int) -> int:
        fd = os.open(path, flags, mode)
        with self._lock:
            if not self._abandoned:
                return fd
        os.close(fd)
        return -1

    def abandon(self) -> None:
        with self._lock:
            self._abandoned = True


class LoopBound:
    """What every driver shares: it belongs to the loop running when it was made."""

    kind: str

    def __init__(self) -> None:
        self._loop = asyncio.get_running_loop()
        self._epoch = FORK_EPOCH[0]
        self._thread = threading.get_ident()

    @property
    def loop(self) -> asyncio.AbstractEventLoop:
        """The event loop this driver belongs to."""
        return self._loop

    def _misuse(self) -> RuntimeError:
        return misuse(self._loop, self._epoch, self.kind)

    def _check_owner(self) -> None:
        if asyncio._get_running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]:
            raise self._misuse()

    def _check_sync_owner(self) -> None:
        """For `close()`, which may also run after the loop has stopped."""
        running = asyncio._get_running_loop()
        if (
            self._epoch != FORK_EPOCH[0]
            or threading.get_ident() != self._thread
            or (running is not None and running is not self._loop)
        ):
            raise self._misuse()

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        raise NotImplementedError


class ThreadPoolDriver(LoopBound):
    """Runs each operation as a blocking `os` call on the loop's default executor.

    A cancelled call returns at once; its thread finishes the system call on
    its own (a descriptor that a cancelled `open` returns is closed), so a
    cancelled read from a pipe may still consume what arrives.
    """

    kind = "threads"

    def __init__(self) -> None:
        super().__init__()
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    def close(self) -> None:
        """Refuse further calls; calls already running finish on their own."""
        self._check_sync_owner()
        self._closed = True

    async def aclose(self) -> None:
        self.close()

    async def _run[**P, R](self, func: Callable[P, R], *args: P.args, **kwargs: P.kwargs) -> R:
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        return await self._loop.run_in_executor(None, lambda: func(*args, **kwargs))

    async def read_file(self, path: PathArg) -> bytes:
        """The content of the file at `path`."""
        return await self._run(blocking_read_file, path)

    async def write_file(self, path: PathArg, data: Buffer) -> None:
        """Replace the file at `path` (created with mode 0o644) by `data`."""
        return await self._run(blocking_write_file, path, data)

    async def read_files(
        self, paths: Iterable[PathArg], *, in_flight: int = 64
    ) -> AsyncIterator[tuple[PathArg, bytes | OSError]]:
        """Yield `(path, content or OSError)` in completion order, `in_flight` at a time."""
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        if in_flight < 1:
            raise ValueError("in_flight must be at least 1")
        loop = self._loop
        queue = iter(paths)
        running: set[asyncio.Future[tuple[PathArg, bytes | OSError]]] = set()
        try:
            while True:
                for path in queue:
                    running.add(loop.run_in_executor(None, blocking_read_file_or_error, path))
                    if len(running) >= in_flight:
                        break
                if not running:
                    return
                done, running = await asyncio.wait(running, return_when=asyncio.FIRST_COMPLETED)
                for future in done:
                    yield future.result()
        finally:
            for future in running:
                future.cancel()

    async def open(self, path: PathArg, flags: int = READ_FLAGS, mode: int = 0o644) -> int:
        """Open `path`; returns the new descriptor."""
        handoff = _OpenHandoff()
        try:
            return await self._run(handoff.open, path, flags, mode)
        except asyncio.CancelledError:
            handoff.abandon()
            raise

    async def close_fd(self, fd: int) -> None:
        return await self._run(os.close, fd)

    async def read(self, fd: int, offset: int, n: int) -> bytes:
        """Up to `n` bytes at `offset` (-1: at the file position, advancing it)."""
        return await self._run(blocking_read, fd, offset, n)

    async def write(self, fd: int, offset: int, data: Buffer) -> int:
        """Write `data` at `offset` (-1: at the file position); returns the count written."""
        return await self._run(blocking_write, fd, offset, data)

    async def fsync(self, fd: int, datasync: bool = False) -> None:
        return await self._run(blocking_fsync, fd, datasync)

    async def ftruncate(self, fd: int, length: int) -> None:
        return await self._run(os.ftruncate, fd, length)

    async def statx(self, path: PathArg, follow: bool = True) -> Statx:
        return await self._run(blocking_statx, path, follow)

    async def fstatx(self, fd: int) -> Statx:
        return Statx.from_stat(await self._run(os.fstat, fd))

    async def mkdir(self, path: PathArg, mode: int = 0o777) -> None:
        return await self._run(os.mkdir, path, mode)

    async def unlink(self, path: PathArg) -> None:
        return await self._run(os.unlink, path)

    async def rmdir(self, path: PathArg) -> None:
        return await self._run(os.rmdir, path)

    async def rename(self, src: PathArg, dst: PathArg) -> None:
        return await self._run(os.rename, src, dst)

    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        return await self._run(os.symlink, target, linkpath)

    async def link(self, src: PathArg, dst: PathArg) -> None:
        return await self._run(blocking_link, src, dst)
