"""The driver of last resort: blocking `os` calls on the loop's default executor.

`open_driver()` hands it out where the kernel refuses io_uring, and `UringDriver`
sends it the paths that a ring cannot carry (bytes that are not UTF-8, strings
with surrogate escapes). Its methods, results and errors are those of
`UringDriver`.
"""

from __future__ import annotations

import errno
import os
import select
import stat
import threading
from collections.abc import AsyncGenerator, AsyncIterable, AsyncIterator, Callable, Iterable, Iterator
from typing import Any

from ._base import (
    READ_FLAGS,
    WRITE_FLAGS,
    WRITE_MODE,
    Buffer,
    LoopBound,
    PathArg,
    ReadFiles,
    as_bytes,
    path_source,
    read_length,
)
from ._dispatch import read_whole
from ._errors import DriverClosedError
from ._limits import FIRST_READ, MAX_RW, READ_NOW_MAX, known_rest, next_read_size
from ._loops import cancelled, wait_first
from ._paths import file_mode
from ._statx import Statx
from ._threads import through_the_end

__all__ = ["ThreadPoolDriver"]

def _with_filename(exc: OSError, path: PathArg) -> OSError:
    if exc.filename is None:
        exc.filename = os.fspath(path)
    return exc


def blocking_read_file(path: PathArg) -> bytes:
    fd = os.open(path, READ_FLAGS)
    try:
        chunks: list[bytes] = []
        size = FIRST_READ
        try:
            info = os.fstat(fd)
            rest = known_rest(stat.S_ISREG(info.st_mode), info.st_size)
            if rest:
                # A size to go by: the file in one object of its size, not held
                # twice over, in its pieces and then joined.
                return read_whole(fd, rest)
            while chunk := os.read(fd, size):  # only an empty read ends a file (see /proc)
                chunks.append(chunk)
                size = next_read_size(size, len(chunk))
        except OSError as exc:
            raise _with_filename(exc, path) from None
    finally:
        os.close(fd)
    return chunks[0] if len(chunks) == 1 else b"".join(chunks)  # b"" for none


def blocking_read_file_or_error(path: PathArg) -> tuple[PathArg, bytes | OSError]:
    try:
        return path, blocking_read_file(path)
    except OSError as exc:
        return path, exc


def blocking_write_file(path: PathArg, data: memoryview, mode: int = WRITE_MODE) -> None:
    fd = os.open(path, WRITE_FLAGS, mode)
    try:
        view = data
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




def _moved(work: Any) -> bool:
    # A called-off transfer that moved nothing has no result to hand over.
    return not work.cancelled() and work.exception() is None and bool(work.result())


class _Transfer:
    """One read or write on a pool thread that its caller can call off.

    A positional transfer, or one of a regular file or block device, ends
    soon by itself: a cancelled caller waits for it and gets its result. One
    at the position of a pipe, socket or terminal may wait for ever, so the
    thread waits for readiness in poll(2) beside an eventfd that the caller's
    cancellation writes, and transfers only without blocking (RWF_NOWAIT):
    what it transferred is returned, nothing else is consumed.
    """

    __slots__ = ("_fd", "_offset", "_arg", "_write", "_lock", "_called_off", "_wake")

    def __init__(self, fd: int, offset: int, arg: int | memoryview, write: bool) -> None:
        self._fd = fd
        self._offset = offset
        self._arg = arg
        self._write = write
        self._lock = threading.Lock()
        self._called_off = False
        self._wake: int | None = None

    def run(self) -> bytes | int | None:
        fd, offset, arg = self._fd, self._offset, self._arg
        if self._write:
            if offset != -1:
                return os.pwrite(fd, arg, offset)  # type: ignore[arg-type]
        elif offset != -1:
            return os.pread(fd, arg, offset)  # type: ignore[arg-type]
        if stat.S_IFMT(os.fstat(fd).st_mode) in (stat.S_IFREG, stat.S_IFBLK):
            return os.write(fd, arg) if self._write else os.read(fd, arg)  # type: ignore[arg-type]
        with self._lock:
            if self._called_off:
                return None
            self._wake = wake = os.eventfd(0, os.EFD_CLOEXEC)
        try:
            return self._when_ready(fd, arg, wake)
        finally:
            with self._lock:
                self._wake = None
            os.close(wake)

    def now(self) -> bytes | None:
        """A read at the position of a stream, done on the caller's thread if
        the stream has data (or its end) right now; None when it has not, or
        when it is not a stream, or when this cannot be known without
        blocking: then the thread does it. A cancelled caller's thread may
        never see the end of a stream its storm keeps calling off: this one
        reads it before the caller can be cancelled at all."""
        fd, n = self._fd, self._arg
        if self._write or self._offset != -1 or n > READ_NOW_MAX:  # type: ignore[operator]
            return None
        try:
            if stat.S_IFMT(os.fstat(fd).st_mode) in (stat.S_IFREG, stat.S_IFBLK):
                return None
            buffer = bytearray(n)
            count = os.preadv(fd, [buffer], -1, os.RWF_NOWAIT)
        except OSError:
            return None  # not ready, or no RWF_NOWAIT: the thread decides, and raises
        return bytes(memoryview(buffer)[:count])

    def _when_ready(self, fd: int, arg: int | memoryview, wake: int) -> bytes | int | None:
        poller = select.poll()
        poller.register(fd, select.POLLOUT if self._write else select.POLLIN)
        poller.register(wake, select.POLLIN)
        buffer = None if self._write else bytearray(arg)
        while True:
            ready = dict(poller.poll())
            if wake in ready:
                return None
            try:
                if self._write:
                    return os.pwritev(fd, [arg], -1, os.RWF_NOWAIT)  # type: ignore[list-item]
                count = os.preadv(fd, [buffer], -1, os.RWF_NOWAIT)  # type: ignore[list-item]
                return bytes(memoryview(buffer)[:count])  # type: ignore[arg-type]
            except BlockingIOError:
                continue  # another reader or writer was first
            except OSError as exc:
                if exc.errno != errno.EOPNOTSUPP:
                    raise
                # No RWF_NOWAIT here (some terminals): poll said ready.
                return os.write(fd, arg) if self._write else os.read(fd, arg)  # type: ignore[arg-type]

    def call_off(self) -> None:
        with self._lock:
            self._called_off = True
            if self._wake is not None:
                os.eventfd_write(self._wake, 1)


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
    drops results of cancelled callers, also when the open had finished."""

    __slots__ = ("_lock", "_abandoned", "_fd")

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._abandoned = False
        self._fd: int | None = None

    def open(self, path: PathArg, flags: int, mode: int) -> int:
        fd = os.open(path, flags, mode)
        with self._lock:
            if not self._abandoned:
                self._fd = fd
                return fd
        os.close(fd)
        return -1

    def abandon(self) -> None:
        """The caller was cancelled and never sees the descriptor."""
        with self._lock:
            self._abandoned = True
            fd, self._fd = self._fd, None
        if fd is not None:
            os.close(fd)


class ThreadPoolDriver(LoopBound):
    """Runs each operation as a blocking `os` call on the loop's default executor.

    `kind` is ``"threads"``. A cancelled call returns at once and its thread
    finishes the system call on its own (a descriptor that a cancelled `open`
    returns is closed), except `read` and `write`, which hand over what their
    thread transferred all the same (see `read`).
    """

    kind = "threads"

    def __init__(self) -> None:
        super().__init__()
        self._closed = False

    @property
    def closed(self) -> bool:
        """Whether `close()` or `aclose()` has run."""
        return self._closed

    def close(self) -> None:
        """Refuse further calls; calls already running finish on their own."""
        self._check_sync_owner()
        self._closed = True

    async def aclose(self) -> None:
        """As `close()`: the pool is the loop's, and calls running there finish
        on their own."""
        self.close()

    async def _run[**P, R](self, func: Callable[P, R], *args: P.args, **kwargs: P.kwargs) -> R:
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        return await self._loop.run_in_executor(None, lambda: func(*args, **kwargs))

    async def _change[**P, R](self, func: Callable[P, R], *args: P.args, **kwargs: P.kwargs) -> R:
        """`_run` for a call that changes files: a thread cannot be called off,
        so a cancelled caller returns once it is done, and nothing it started
        changes a file afterwards (a read or an open, which may wait for a
        writer for ever, is left to run on its own)."""
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        return await through_the_end(self, lambda: func(*args, **kwargs))

    async def read_file(self, path: PathArg) -> bytes:
        """The content of the file at `path`."""
        return await self._run(blocking_read_file, path)

    async def write_file(self, path: PathArg, data: Buffer, mode: int = WRITE_MODE) -> None:
        """Replace the file at `path` by `data`; a file it creates gets `mode`
        less the umask, as `os.open` makes it."""
        # Checked before the open truncates anything.
        view = memoryview(as_bytes(data) if data.__class__ is not bytearray else data)
        mode = file_mode(mode)
        return await self._change(blocking_write_file, path, view, mode)

    def read_files(
        self, paths: Iterable[PathArg] | AsyncIterable[PathArg], *, in_flight: int = 64
    ) -> ReadFiles:
        """`(path, content or OSError)` for each of `paths` (any iterable or async
        iterable of paths), in completion order, `in_flight` at a time: ``async
        for path, data in driver.read_files(paths)``, or a list per wake-up with
        ``async for batch in driver.read_files(paths).batches()``. A single path
        (a str, bytes or path-like) raises TypeError."""
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        plain, pulled = path_source(paths, in_flight)
        return ReadFiles(self._read_batches(plain, pulled, in_flight))

    async def _read_batches(
        self, paths: Iterator[PathArg] | None, pulled: AsyncIterator[PathArg] | None,
        in_flight: int,
    ) -> AsyncGenerator[list[tuple[PathArg, bytes | OSError]], None]:
        loop = self._loop
        running: set[Any] = set()
        try:
            while True:
                while len(running) < in_flight:
                    if paths is not None:
                        path = next(paths, _END)
                    else:
                        assert pulled is not None
                        path = await anext(pulled, _END)
                    if path is _END:
                        break
                    running.add(loop.run_in_executor(None, blocking_read_file_or_error, path))
                if not running:
                    return
                done, running = await wait_first(loop, running)
                yield [future.result() for future in done]
        finally:
            for future in running:
                future.cancel()

    async def open(self, path: PathArg, flags: int = READ_FLAGS, mode: int = 0o644) -> int:
        """Open `path`; returns the new descriptor."""
        handoff = _OpenHandoff()
        try:
            return await self._run(handoff.open, path, flags, mode)
        except cancelled():
            handoff.abandon()
            raise

    async def close_fd(self, fd: int) -> None:
        """`os.close(fd)` on a pool thread."""
        return await self._change(os.close, fd)

    async def _transfer(self, transfer: _Transfer) -> bytes | int:
        # Nothing the thread transferred is dropped for a cancelled caller:
        # it waits for the thread (which stops soon once called off) and is
        # handed what it moved.
        result = await through_the_end(self, transfer.run, stop=transfer.call_off, keep=_moved)
        assert result is not None  # only a called-off transfer has none
        return result

    async def read(self, fd: int, offset: int, n: int) -> bytes:
        """Up to `n` bytes at `offset` (-1: at the file position, advancing it).
        Cancelled, it returns what its thread had read all the same, as
        `UringDriver.read` does."""
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        transfer = _Transfer(fd, offset, read_length(n), False)
        ready = transfer.now()
        if ready is not None:
            return ready
        return await self._transfer(transfer)  # type: ignore[return-value]

    async def write(self, fd: int, offset: int, data: Buffer) -> int:
        """Write `data` at `offset` (-1: at the file position); returns the count
        written. Cancelled, it returns the count its thread wrote all the same,
        as `UringDriver.write` does."""
        self._check_owner()
        if self._closed:
            raise DriverClosedError()
        view = memoryview(as_bytes(data) if data.__class__ is not bytearray else data)
        return await self._transfer(_Transfer(fd, offset, view, True))  # type: ignore[return-value]

    async def fsync(self, fd: int, datasync: bool = False) -> None:
        """`os.fsync(fd)`, or `os.fdatasync(fd)` when `datasync`."""
        return await self._change(blocking_fsync, fd, datasync)

    async def ftruncate(self, fd: int, length: int) -> None:
        """`os.ftruncate(fd, length)`."""
        return await self._change(os.ftruncate, fd, length)

    async def statx(self, path: PathArg, follow: bool = True) -> Statx:
        """The `Statx` of `path` (of a symlink itself when not `follow`)."""
        return await self._run(blocking_statx, path, follow)

    async def fstatx(self, fd: int) -> Statx:
        """The `Statx` of an open descriptor."""
        return Statx.from_stat(await self._run(os.fstat, fd))

    async def mkdir(self, path: PathArg, mode: int = 0o777) -> None:
        """`os.mkdir(path, mode)`."""
        return await self._change(os.mkdir, path, mode)

    async def unlink(self, path: PathArg) -> None:
        """`os.unlink(path)`."""
        return await self._change(os.unlink, path)

    async def rmdir(self, path: PathArg) -> None:
        """`os.rmdir(path)`."""
        return await self._change(os.rmdir, path)

    async def rename(self, src: PathArg, dst: PathArg) -> None:
        """`os.rename(src, dst)`."""
        return await self._change(os.rename, src, dst)

    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """`os.symlink(target, linkpath)`: a link at `linkpath` to `target`."""
        return await self._change(os.symlink, target, linkpath)

    async def link(self, src: PathArg, dst: PathArg) -> None:
        """A hard link `dst` to `src`, without following a symlink `src`, as
        `UringDriver.link` does."""
        return await self._change(blocking_link, src, dst)


_END: Any = object()
