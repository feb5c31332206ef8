"""File objects on a driver: the built-in `open()` with awaitable methods.

    async with palvek_uring.open("big.log") as f:
        async for line in f:
            ...

A file keeps its own position and moves it itself: every transfer is a
positional read or write at that position, so the kernel's file offset of the
descriptor is never shared state between two operations in flight. Append mode
is the kernel's: the descriptor carries O_APPEND and the kernel puts every
write at the end, whatever offset it was given.

Reads fill a read-ahead buffer of `buffering` bytes with one ring operation;
writes collect in a buffer of the same size and go out as one operation when
it is full, on flush, seek, a read, or close. So iterating a large file line
by line costs one operation per buffer, not one per line.

A file belongs to the event loop of its driver. Its methods may be called
from any task of that loop, also at the same time: an operation that has to
wait for the kernel holds the file's lock, and the others queue behind it.

The few `os.fstat` and `os.lseek` calls on the file's descriptor run on the
loop's thread, not through the driver: they read the open file's inode and
move its offset in memory, never wait for a device, and cost less than one
trip through the ring would. Transfers, syncs and truncation go through it.
"""

from __future__ import annotations

import asyncio
import codecs
import errno
import functools
import io
import locale
import operator
import os
import stat
import warnings
from collections import deque
from collections.abc import Awaitable, Callable, Generator, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Literal, Self, overload

from ._base import FORK_EPOCH, Driver, PathArg, misuse
from ._default import default_driver

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = ["BinaryFile", "TextFile", "open"]


_CLOSED_MESSAGE = "I/O operation on closed file."
# A whole-file read of a small regular file asks for one byte more than its
# size, so that one short read both delivers it and proves the end. Larger
# files are read at their size and confirmed by a second read, since a short
# read's payload is a copy of the requested buffer.
_SIZE_PROBE_LIMIT = 1 << 20
# One read or write never asks for more, far from the 32-bit length field of
# an entry.
_MAX_TRANSFER = 1 << 30
# What an off_t holds.
_MAX_OFFSET = (1 << 63) - 1
_MIN_OFFSET = -(1 << 63)


# What a file needs of its driver.
type _Driver = Driver


def _index(value: Any) -> int:
    """A size, offset or hint argument; None means -1, as in io."""
    return -1 if value is None else operator.index(value)


def _invalid_argument() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def _illegal_seek() -> OSError:
    return OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))


class _Lock:
    """Turns at a file, first come first served.

    `held` is one attribute, which the fast paths read per line. A free lock
    is taken without suspending; a released one is handed to the next live
    waiter directly, so `held` never drops between two holders.
    """

    __slots__ = ("_waiters", "held")

    def __init__(self) -> None:
        self.held = False
        self._waiters: deque[asyncio.Future[None]] = deque()

    async def __aenter__(self) -> None:
        if not self.held:
            self.held = True
            return
        waiter = asyncio.get_running_loop().create_future()
        self._waiters.append(waiter)
        try:
            await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                self._release()  # handed over, but too late: pass it on
            raise

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self._release()

    def _release(self) -> None:
        waiters = self._waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return
        self.held = False


class _Mode:
    """A mode string of the built-in `open()`, checked as it checks it."""

    __slots__ = ("appending", "binary", "creating", "flags", "raw_mode", "readable", "writable")

    def __init__(self, mode: str) -> None:
        if not isinstance(mode, str):
            raise TypeError(f"invalid mode: {mode!r}")
        chars = set(mode)
        if chars - set("axrwb+t") or len(mode) > len(chars):
            raise ValueError(f"invalid mode: {mode!r}")
        creating, reading = "x" in chars, "r" in chars
        writing, appending = "w" in chars, "a" in chars
        updating = "+" in chars
        if "t" in chars and "b" in chars:
            raise ValueError("can't have text and binary mode at once")
        if creating + reading + writing + appending > 1:
            raise ValueError("can't have read/write/append mode at once")
        if not (creating or reading or writing or appending):
            raise ValueError("must have exactly one of read/write/append mode")
        self.binary = "b" in chars
        self.creating = creating
        self.appending = appending
        self.readable = reading or updating
        self.writable = not reading or updating
        if creating:
            flags, raw = os.O_EXCL | os.O_CREAT, "xb"
        elif reading:
            flags, raw = 0, "rb"
        elif writing:
            flags, raw = os.O_CREAT | os.O_TRUNC, "wb"
        else:
            flags, raw = os.O_APPEND | os.O_CREAT, "ab"
        if updating:
            flags |= os.O_RDWR
            raw = "rb+" if writing else raw + "+"
        elif self.writable:
            flags |= os.O_WRONLY
        self.flags = flags | os.O_CLOEXEC
        self.raw_mode = raw


# Programs open files with a handful of mode strings, over and over.
_parse_mode = functools.lru_cache(maxsize=64)(_Mode)


class BinaryFile:
    """A buffered binary file on a driver, as `open(..., "rb")` and friends give.

    Created by `palvek_uring.open()`; not meant to be built directly. Every
    transfer is one operation of the driver: an io_uring read or write on a
    `UringDriver`, a blocking call in its thread pool on a
    `ThreadPoolDriver`; what the read-ahead or the write buffer can serve
    needs none. Errors are the built-in file's: ValueError on a closed file,
    io.UnsupportedOperation for what the mode does not allow, the errno's
    OSError subclass from the kernel.

    Cancellation: a cancelled read leaves the position and the read-ahead
    as they were, so the file reads on from there. A cancelled write or
    flush keeps in the buffer what the kernel has not taken; in append mode
    and on streams (pipes, FIFOs, sockets) the call waits for the kernel's
    count of the write in flight, so nothing is written twice or lost.
    """

    # Run once the descriptor is closed (a named temporary file's removal).
    _after_close: Callable[[], Awaitable[None]] | None = None

    def __init__(
        self, driver: _Driver, fd: int, name: object, mode: _Mode, buffer_size: int,
        regular: bool, seekable: bool = True, closefd: bool = True,
    ) -> None:
        self._driver = driver
        self._loop = driver.loop
        self._epoch = FORK_EPOCH[0]
        self._fd = fd
        self.name = name
        self.mode = mode.raw_mode
        self._readable = mode.readable
        self._writable = mode.writable
        self._appending = mode.appending
        self._buffer_size = buffer_size
        # On such a file a short read means the end of the file.
        self._regular = regular
        # A pipe, FIFO, socket or terminal: transfers go at the stream's own
        # position, and the file cannot seek.
        self._seekable = seekable
        self._closefd = closefd
        self._closed = False
        # What a call on a closed (or detached) file is told.
        self._gone = _CLOSED_MESSAGE
        self._lock = _Lock()
        # The logical position: where the next read starts, and where the
        # write buffer ends.
        # In memory: see the module's note on fstat and lseek.
        self._pos = os.lseek(fd, 0, os.SEEK_END) if mode.appending and seekable else 0
        # Read-ahead: `_rbuf[_rofs:]` are the file's bytes from `_pos` on.
        self._rbuf = b""
        self._rofs = 0
        # Bytes written but not yet handed to the kernel; they end at `_pos`.
        # At most one of the two buffers holds anything.
        self._wbuf = bytearray()

    def __repr__(self) -> str:
        return f"<palvek_uring.BinaryFile name={self.name!r} mode={self.mode!r}>"

    def __del__(self) -> None:
        # A file dropped without close() must not leak its descriptor.
        if not getattr(self, "_closed", True):
            self._closed = True
            warnings.warn(f"unclosed file {self!r}", ResourceWarning, stacklevel=2, source=self)
            if self._closefd:
                try:
                    os.close(self._fd)
                except OSError:
                    pass

    # -- state checks ------------------------------------------------------

    @property
    def closed(self) -> bool:
        """Whether the file is closed (or detached)."""
        return self._closed

    def fileno(self) -> int:
        """The descriptor. Raises ValueError once closed."""
        if self._closed:
            raise ValueError(self._gone)
        return self._fd

    def readable(self) -> bool:
        """Whether the mode allows reading. Raises ValueError once closed."""
        if self._closed:
            raise ValueError(self._gone)
        return self._readable

    def writable(self) -> bool:
        """Whether the mode allows writing. Raises ValueError once closed."""
        if self._closed:
            raise ValueError(self._gone)
        return self._writable

    def seekable(self) -> bool:
        """Whether `seek()` and `tell()` work: False for pipes, FIFOs, sockets
        and terminals, as lseek(2) tells."""
        if self._closed:
            raise ValueError(self._gone)
        return self._seekable

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal (isatty(3), no I/O wait)."""
        if self._closed:
            raise ValueError(self._gone)
        return os.isatty(self._fd)

    def _check_open(self) -> None:
        """A call must come from the driver's loop: the buffers are that
        loop's state, and another thread's call would race with it."""
        if self._closed:
            raise ValueError(self._gone)
        if asyncio._get_running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]:
            # The driver's own words: the file is its driver's.
            raise misuse(self._loop, self._epoch, self._driver.kind)

    def _check_readable(self) -> None:
        self._check_open()
        if not self._readable:
            raise io.UnsupportedOperation("read")

    def _check_writable(self, what: str = "write") -> None:
        self._check_open()
        if not self._writable:
            raise io.UnsupportedOperation(what)

    # -- raw transfers ---------------------------------------------------------
    # Each of them changes no state of the file until its operation has
    # completed, so a cancelled or failed one leaves position and buffers as
    # they were.

    async def _raw_read(self, offset: int, n: int) -> bytes:
        return await self._driver.read(
            self._fd, offset if self._seekable else -1, min(n, _MAX_TRANSFER)
        )

    def _ended(self, data: bytes, asked: int) -> bool:
        """Whether a read of `asked` bytes that gave `data` reached the end:
        a short read of a regular file does, but one capped at the largest
        transfer is not short."""
        return self._regular and len(data) < min(asked, _MAX_TRANSFER)

    async def _write_buffer(self) -> None:
        """Hand the write buffer to the kernel, shortening it by what each
        (possibly short) write took."""
        wbuf = self._wbuf
        while wbuf:
            start = self._pos - len(wbuf)
            chunk = bytes(wbuf[:_MAX_TRANSFER])
            if self._appending or not self._seekable:
                await self._counted_write(chunk)
            else:
                # Cancelled after the kernel wrote it, the buffer stays and is
                # written again to the same place: no harm done.
                self._wrote(await self._driver.write(self._fd, start, chunk))

    async def _write_through(self, data: bytes) -> None:
        """Write `data` at the position, past the (empty) write buffer."""
        if self._appending or not self._seekable:
            # What the kernel took cannot be written again, so the data goes
            # through the buffer, which counts every write.
            self._wbuf += data
            self._pos += len(data)
            try:
                await self._write_buffer()
            except BaseException:
                if len(self._wbuf) == len(data):
                    # The kernel took none of it: the call did nothing.
                    self._wbuf.clear()
                    self._pos -= len(data)
                # Else a prefix is in the file: the rest stays buffered and
                # follows it with the next flush, so the data stays whole.
                raise
            return
        done = 0
        view = memoryview(data)
        while done < len(data):
            chunk = data if done == 0 else bytes(view[done:done + _MAX_TRANSFER])
            n = await self._driver.write(self._fd, self._pos, chunk[:_MAX_TRANSFER])
            if n <= 0:
                raise OSError(errno.EIO, os.strerror(errno.EIO))
            done += n
            self._pos += n

    def _wrote(self, n: int) -> None:
        """The kernel took the first `n` bytes of the write buffer."""
        if n <= 0:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        del self._wbuf[:n]
        if self._appending and self._seekable:
            self._pos = self._append_end() + len(self._wbuf)

    async def _counted_write(self, chunk: bytes) -> None:
        """Write the start of the buffer where a second write of the same
        bytes would not land on the first (an append, a stream).

        The count is the kernel's own: a driver's write that its caller's
        cancellation reaches after the kernel wrote returns that count (and
        the cancellation lands at the next suspension), so what it took
        leaves the buffer. Taken from the file's growth instead, another
        writer's appends would be counted as this one's.
        """
        offset = self._pos - len(self._wbuf) if self._seekable else -1
        self._wrote(await self._driver.write(self._fd, offset, chunk))

    def _append_end(self) -> int:
        # Appends land where the kernel put them, at the end of the file as it
        # was then; the position follows it there, as it does for write(2).
        return os.lseek(self._fd, 0, os.SEEK_END)

    def _drop_read_ahead(self) -> None:
        self._rbuf = b""
        self._rofs = 0

    # -- reading ---------------------------------------------------------------

    async def read(self, size: int | None = -1) -> bytes:
        """Read up to `size` bytes; all up to the end for -1 or None.

        A buffered file refuses other negative sizes with ValueError (an
        unbuffered one reads everything, as the built-in raw file does).
        Served from the read-ahead when it holds enough, else by reads
        through the driver (the ring, or its pool). Cancelled or failed, the
        position and the read-ahead stay as they were."""
        self._check_readable()
        size = _index(size)
        if size < -1 and self._buffer_size:
            raise ValueError("read length must be non-negative or -1")
        if 0 <= size <= len(self._rbuf) - self._rofs and not self._lock.held:
            return self._take(size)
        async with self._lock:
            self._check_readable()
            return await self._read(size)

    async def readall(self) -> bytes:
        """Everything up to the end: `read()`, by the name an unbuffered
        built-in file also has."""
        return await self.read()

    async def peek(self, size: int = 0) -> bytes:
        """The bytes ahead of the position, without moving it: what the
        read-ahead holds, or, when it is empty, one read through the driver
        of a buffer's worth (which it then holds); b"" at the end. As the
        built-in, `size` is a hint and the result may be shorter or longer.
        Raises io.UnsupportedOperation on an unbuffered file. Cancelled, the
        file stays as it was."""
        self._check_readable()
        if not self._buffer_size:
            raise io.UnsupportedOperation("peek")
        _index(size)
        if self._rofs < len(self._rbuf) and not self._lock.held:
            return self._rbuf[self._rofs:]
        async with self._lock:
            self._check_readable()
            if self._rofs < len(self._rbuf):
                return self._rbuf[self._rofs:]
            if self._wbuf:
                await self._write_buffer()
            data = await self._raw_read(self._pos, self._buffer_size)
            self._rbuf, self._rofs = data, 0
            return data

    def _take(self, n: int) -> bytes:
        rofs = self._rofs
        data = self._rbuf[rofs:rofs + n]
        self._rofs = rofs + n
        self._pos += n
        return data

    async def _read(self, size: int) -> bytes:
        if self._wbuf:
            await self._write_buffer()
        rest = self._rbuf[self._rofs:]
        if 0 <= size <= len(rest):
            return self._take(size)
        chunks = [rest] if rest else []
        offset = self._pos + len(rest)
        keep = b""
        keep_from = 0
        try:
            if size < 0:
                offset = await self._read_to_end(offset, chunks)
            else:
                need = size - len(rest)
                direct = need >= self._buffer_size
                while need > 0:
                    data = await self._raw_read(offset, need if direct else self._buffer_size)
                    if not data:
                        break
                    if len(data) > need:
                        keep, keep_from = data, need
                        chunks.append(data[:need])
                        offset += need
                        break
                    chunks.append(data)
                    offset += len(data)
                    if self._ended(data, need if direct else self._buffer_size):
                        break
                    need -= len(data)
        except BaseException:
            self._keep_consumed(chunks)
            raise
        self._rbuf, self._rofs, self._pos = keep, keep_from, offset
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)

    def _keep_consumed(self, chunks: list[bytes]) -> None:
        """A read of a stream that fails or is cancelled half way: what its
        earlier reads took from the stream is gone from there, so it waits
        in the read-ahead for the next read (a regular file is read again
        from the position instead)."""
        if not self._seekable and chunks:
            self._rbuf, self._rofs = b"".join(chunks), 0

    async def _read_to_end(self, offset: int, chunks: list[bytes]) -> int:
        """Append everything from `offset` to the end to `chunks`; returns the end."""
        size = self._buffer_size or io.DEFAULT_BUFFER_SIZE
        if self._regular:
            # In memory: see the module's note on fstat and lseek.
            remaining = os.fstat(self._fd).st_size - offset
            if remaining > 0:
                size = remaining + 1 if remaining < _SIZE_PROBE_LIMIT else remaining
        while True:
            data = await self._raw_read(offset, size)
            if not data:
                return offset
            chunks.append(data)
            offset += len(data)
            if self._ended(data, size):
                return offset
            size = min(max(size, self._buffer_size, io.DEFAULT_BUFFER_SIZE), _MAX_TRANSFER)

    async def read1(self, size: int = -1) -> bytes:
        """Read up to `size` bytes with at most one operation."""
        self._check_readable()
        size = _index(size)
        avail = len(self._rbuf) - self._rofs
        if avail and not self._lock.held:
            return self._take(avail if size < 0 else min(size, avail))
        async with self._lock:
            self._check_readable()
            avail = len(self._rbuf) - self._rofs
            if avail:
                return self._take(avail if size < 0 else min(size, avail))
            if self._wbuf:
                await self._write_buffer()
            if size == 0:
                return b""
            # As io.BufferedReader: an empty buffer means one raw read of
            # the size asked for, which does not fill the buffer.
            want = (self._buffer_size or io.DEFAULT_BUFFER_SIZE) if size < 0 else size
            data = await self._raw_read(self._pos, want)
            self._pos += len(data)
            return data

    async def readinto(self, buffer: Buffer) -> int:
        """Read into the writable bytes-like `buffer`; returns the count."""
        with memoryview(buffer) as view, view.cast("B") as target:
            data = await self.read(len(target))
            target[:len(data)] = data
        return len(data)

    async def readinto1(self, buffer: Buffer) -> int:
        """Read into the writable bytes-like `buffer` with at most one operation; the count."""
        with memoryview(buffer) as view, view.cast("B") as target:
            data = await self.read1(len(target))
            target[:len(data)] = data
        return len(data)

    async def readline(self, size: int | None = -1) -> bytes:
        """Read one line, up to and including b"\\n" (at most `size` bytes)."""
        self._check_readable()
        size = _index(size)
        rbuf, rofs = self._rbuf, self._rofs
        end = rbuf.find(b"\n", rofs) + 1
        if end and (size < 0 or end - rofs <= size) and not self._lock.held:
            self._rofs = end
            self._pos += end - rofs
            return rbuf[rofs:end]
        async with self._lock:
            self._check_readable()
            return await self._readline(size)

    async def _readline(self, size: int) -> bytes:
        if self._wbuf:
            await self._write_buffer()
        rbuf, rofs = self._rbuf, self._rofs
        limit = len(rbuf) if size < 0 else min(len(rbuf), rofs + size)
        end = rbuf.find(b"\n", rofs, limit) + 1
        if end or limit < len(rbuf) or (size >= 0 and limit - rofs == size):
            return self._take((end or limit) - rofs)
        # No line end in the read-ahead: collect further buffers, and commit
        # only once the line is complete.
        chunks = [rbuf[rofs:]] if rofs < len(rbuf) else []
        length = len(rbuf) - rofs
        offset = self._pos + length
        keep, keep_from = b"", 0
        buffer_size = self._buffer_size or io.DEFAULT_BUFFER_SIZE
        try:
            while size < 0 or length < size:
                data = await self._raw_read(offset, buffer_size)
                if not data:
                    break
                limit = len(data) if size < 0 else min(len(data), size - length)
                end = data.find(b"\n", 0, limit) + 1
                take = end or limit
                if take < len(data) or end:
                    # Unbuffered, a regular file reads the rest again; what a
                    # stream gave past the line is kept all the same.
                    if take < len(data) and (self._buffer_size or not self._seekable):
                        keep, keep_from = data, take
                    chunks.append(data if take == len(data) else data[:take])
                    offset += take
                    length += take
                    break
                chunks.append(data)
                offset += len(data)
                length += len(data)
                if self._ended(data, buffer_size):
                    break
        except BaseException:
            self._keep_consumed(chunks)
            raise
        self._rbuf, self._rofs, self._pos = keep, keep_from, offset
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)

    async def readlines(self, hint: int | None = -1) -> list[bytes]:
        """The lines up to the end; with a positive `hint`, lines until their
        total length exceeds it (at least one line)."""
        hint = _index(hint)
        if hint <= 0:
            return io.BytesIO(await self.read()).readlines()
        lines: list[bytes] = []
        total = 0
        while total <= hint:
            line = await self.readline()
            if not line:
                break
            lines.append(line)
            total += len(line)
        return lines

    def __aiter__(self) -> Self:
        """The file iterates over its lines."""
        return self

    async def __anext__(self) -> bytes:
        """The next line, from the read-ahead when it holds one, else as `readline()`."""
        # Only reads fill the read-ahead, and closing empties it: a line found
        # there needs no check of mode or state but the loop's.
        rbuf, rofs = self._rbuf, self._rofs
        end = rbuf.find(b"\n", rofs) + 1
        if end and not self._lock.held and asyncio.get_running_loop() is self._loop:
            self._rofs = end
            self._pos += end - rofs
            return rbuf[rofs:end]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # -- writing ---------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Buffer `data` (any bytes-like object); returns its length."""
        self._check_writable()
        if type(data) is not bytes:
            with memoryview(data) as view:
                data = view.tobytes()
        assert isinstance(data, bytes)
        n = len(data)
        if self._appending and n and not self._wbuf and not self._lock.held:
            # The kernel puts these bytes at the end, so that is where the
            # position goes now, not only once they are flushed.
            self._pos = os.fstat(self._fd).st_size
            self._drop_read_ahead()
        if (
            not self._lock.held
            and not self._rbuf
            and len(self._wbuf) + n < self._buffer_size
        ):
            self._wbuf += data
            self._pos += n
            return n
        async with self._lock:
            self._check_writable()
            await self._write(data)
        return n

    async def _write(self, data: bytes) -> None:
        if self._rbuf:
            self._drop_read_ahead()
        if self._appending and data and not self._wbuf:
            self._pos = os.fstat(self._fd).st_size
        n = len(data)
        if len(self._wbuf) + n < self._buffer_size:
            self._wbuf += data
            self._pos += n
            return
        # The old buffer goes first; `data` joins the file's state only after
        # that, so a cancelled call has written nothing of it.
        if self._wbuf:
            await self._write_buffer()
        if n >= self._buffer_size:
            await self._write_through(data)
        else:
            self._wbuf += data
            self._pos += n

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """`write()` each of `lines`, in order (no line endings are added)."""
        self._check_open()
        for line in lines:
            await self.write(line)

    async def flush(self) -> None:
        """Hand buffered writes to the kernel."""
        self._check_open()
        if self._wbuf or self._lock.held:
            async with self._lock:
                await self._write_buffer()

    async def fsync(self) -> None:
        """Flush, then wait until the kernel has the data on storage."""
        await self.flush()
        await self._driver.fsync(self._fd)

    async def truncate(self, size: int | None = None) -> int:
        """Cut (or extend) the file to `size` bytes (default: the position).

        The position does not move.
        """
        self._check_writable("truncate")
        async with self._lock:
            self._check_writable("truncate")
            await self._write_buffer()
            length = self._pos if size is None else _index(size)
            if length < 0:
                raise _invalid_argument()
            await self._driver.ftruncate(self._fd, length)
            self._drop_read_ahead()
            return length

    # -- position ------------------------------------------------------------

    async def tell(self) -> int:
        """The position: where the next read starts or the next write goes.

        Raises OSError (ESPIPE) on a file that cannot seek."""
        self._check_open()
        if not self._seekable:
            raise _illegal_seek()
        return self._pos

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position as lseek(2) would; returns the new position.

        Writes buffered before it go to the kernel first (through the ring
        or the driver's pool, as the driver does writes). Raises OSError
        (EINVAL) for a position before the start or past the largest offset,
        ValueError for an offset no file offset can hold (OverflowError when
        unbuffered, as the built-in's raw file) and for an unknown `whence`,
        OSError (ESPIPE) on a file that cannot seek. Cancelled while the
        buffer is being written, the position stays where it was."""
        self._check_open()
        offset = _index(offset)
        if not _MIN_OFFSET <= offset <= _MAX_OFFSET:
            if not self._buffer_size:
                raise OverflowError("Python int too large to convert to C long")
            raise ValueError("cannot fit 'int' into an offset-sized integer")
        if not self._seekable:
            raise _illegal_seek()
        if whence not in (os.SEEK_SET, os.SEEK_CUR, os.SEEK_END, os.SEEK_DATA, os.SEEK_HOLE):
            if not self._buffer_size:
                raise _invalid_argument()  # as lseek(2) says it, unbuffered
            raise ValueError(f"whence value {whence} unsupported")
        if self._wbuf or self._lock.held:
            async with self._lock:
                await self._write_buffer()
                return self._seek(offset, whence)
        return self._seek(offset, whence)

    def _seek(self, offset: int, whence: int) -> int:
        if whence == os.SEEK_SET:
            target = offset
        elif whence == os.SEEK_CUR:
            target = self._pos + offset
        elif whence == os.SEEK_END:
            # In memory: see the module's note on fstat and lseek.
            target = os.fstat(self._fd).st_size + offset
        else:
            target = os.lseek(self._fd, offset, whence)
        if not 0 <= target <= _MAX_OFFSET:
            raise _invalid_argument()
        start = self._pos - self._rofs
        if start <= target <= start + len(self._rbuf):
            self._rofs = target - start
        else:
            self._drop_read_ahead()
        self._pos = target
        return target

    def _restore_position(self, pos: int) -> None:
        """Put the position back to `pos` after an interrupted text read."""
        self._seek(pos, os.SEEK_SET)

    # -- closing ---------------------------------------------------------------

    async def close(self) -> None:
        """Flush and close. Closing a closed file does nothing.

        The descriptor is closed even when the flush fails; then the flush's
        error is raised.
        """
        if self._closed:
            return
        self._check_open()
        try:
            async with self._lock:
                if self._closed:
                    return
                try:
                    await self._write_buffer()
                finally:
                    self._closed = True
                    self._drop_read_ahead()
                    self._close_fd()
        finally:
            after, self._after_close = self._after_close, None
            if after is not None and self._closed:
                await after()

    def _close_fd(self) -> None:
        # Here and not through the ring: close(2) of a file does no waiting
        # I/O, and a call that cannot be suspended cannot be cancelled half
        # way either, which would leave it unknown whether the number is
        # still ours. No operation of this file is in flight: the lock is
        # held, and a cancelled operation returns only once the kernel is
        # done with it.
        if self._closefd:
            os.close(self._fd)

    async def detach(self) -> BinaryFile:
        """Flush, then hand the descriptor to a new unbuffered file at the same
        position, which owns it from now on; this file can no longer be used
        (ValueError). Raises io.UnsupportedOperation on an unbuffered file,
        which has nothing to detach from, as the built-in's raw file."""
        self._check_open()
        if not self._buffer_size:
            raise io.UnsupportedOperation("detach")
        async with self._lock:
            self._check_open()
            await self._write_buffer()
            raw = BinaryFile.__new__(BinaryFile)
            raw.__dict__.update(self.__dict__)
            raw._buffer_size = 0
            raw._lock = _Lock()
            raw._rbuf, raw._rofs, raw._wbuf = b"", 0, bytearray()
            self._closed = True
            self._gone = "raw stream has been detached"
            self._drop_read_ahead()
            return raw

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()


class _Detached:
    """What a detached text file has in place of its binary file."""

    def __getattr__(self, name: str) -> Any:
        raise ValueError("underlying buffer has been detached")


_DETACHED = _Detached()


class TextFile:
    """A text file on a `BinaryFile`, as `open(..., "r")` and friends give.

    Decoding, encoding and newlines follow `io.TextIOWrapper`; so do `tell()`
    cookies, which are opaque numbers that only `seek()` understands. It
    uses its `BinaryFile` for every transfer (through the ring or the
    driver's pool as that does), and a cancelled or failed read puts the
    decoder, the decoded text and the position back to where the call
    started.
    """

    def __init__(
        self,
        buffer: BinaryFile,
        mode: str,
        encoding: str,
        errors: str,
        newline: str | None,
        line_buffering: bool,
    ) -> None:
        self._buffer = buffer
        self.mode = mode
        self._encoding = encoding
        self._errors = errors
        self._line_buffering = line_buffering
        self._readuniversal = not newline
        self._readtranslate = newline is None
        self._readnl = newline
        self._writetranslate = newline != ""
        self._writenl = newline or os.linesep
        self._encoder: codecs.IncrementalEncoder | None = None
        self._decoder: codecs.IncrementalDecoder | io.IncrementalNewlineDecoder | None = None
        self._decoded_chars = ""
        self._decoded_chars_used = 0
        # None, or (decoder flags, input bytes) at a point where the decoder
        # had nothing buffered; tell() replays from there.
        self._snapshot: tuple[int, bytes] | None = None
        self._b2cratio = 0.0
        self._read_since_seek = False
        # As io: a small buffer does not make decoding go in small pieces.
        self._chunk_size = max(buffer._buffer_size, 8192)
        # Decoder, decoded text and snapshot change across the awaits of one
        # call, so calls that wait take turns.
        self._lock = _Lock()
        if buffer._writable and buffer._pos != 0:
            # No byte-order mark in the middle of a file.
            self._get_encoder().setstate(0)

    def __repr__(self) -> str:
        if not isinstance(self._buffer, BinaryFile):  # detached
            return f"<palvek_uring.TextFile mode={self.mode!r} encoding={self._encoding!r}>"
        return (
            f"<palvek_uring.TextFile name={self.name!r} mode={self.mode!r}"
            f" encoding={self._encoding!r}>"
        )

    @property
    def buffer(self) -> BinaryFile:
        """The binary file underneath."""
        return self._buffer

    @property
    def name(self) -> object:
        """The name the file was opened with (or its descriptor)."""
        return self._buffer.name

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return self._buffer.closed

    @property
    def encoding(self) -> str:
        """The encoding the text is decoded and encoded with."""
        return self._encoding

    @property
    def errors(self) -> str:
        """The error handler of the encoding."""
        return self._errors

    @property
    def line_buffering(self) -> bool:
        """Whether a write with a line end flushes (a terminal, or buffering=1)."""
        return self._line_buffering

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line ends met so far in universal-newlines mode (None, a str or a tuple)."""
        decoder = self._decoder
        return decoder.newlines if isinstance(decoder, io.IncrementalNewlineDecoder) else None

    def fileno(self) -> int:
        """The descriptor. Raises ValueError once closed."""
        return self._buffer.fileno()

    def readable(self) -> bool:
        """Whether the mode allows reading."""
        return self._buffer.readable()

    def writable(self) -> bool:
        """Whether the mode allows writing."""
        return self._buffer.writable()

    def seekable(self) -> bool:
        """Whether `seek()` and `tell()` work (False for pipes, FIFOs, sockets, terminals)."""
        return self._buffer.seekable()

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return self._buffer.isatty()

    def _check_readable(self) -> None:
        self._buffer._check_open()
        if not self._buffer._readable:
            raise io.UnsupportedOperation("not readable")

    def _get_encoder(self) -> codecs.IncrementalEncoder:
        self._encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
        return self._encoder

    def _get_decoder(self) -> codecs.IncrementalDecoder | io.IncrementalNewlineDecoder:
        decoder: codecs.IncrementalDecoder | io.IncrementalNewlineDecoder
        decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        if self._readuniversal:
            decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
        self._decoder = decoder
        return decoder

    def _set_decoded_chars(self, chars: str) -> None:
        self._decoded_chars = chars
        self._decoded_chars_used = 0

    def _get_decoded_chars(self, n: int | None = None) -> str:
        used = self._decoded_chars_used
        chars = self._decoded_chars[used:] if n is None else self._decoded_chars[used:used + n]
        self._decoded_chars_used = used + len(chars)
        return chars

    # A read that waits for several chunks changes decoder, decoded text and
    # position as it goes; when it is cancelled or fails, they are put back
    # to what they were at its start, so the file reads on from there.

    def _save(self) -> tuple[Any, ...]:
        decoder = self._decoder
        return (
            self._decoded_chars, self._decoded_chars_used, self._snapshot, self._b2cratio,
            self._read_since_seek, decoder.getstate() if decoder is not None else None,
            self._buffer._pos,
        )

    def _restore(self, saved: tuple[Any, ...]) -> None:
        (self._decoded_chars, self._decoded_chars_used, self._snapshot, self._b2cratio,
         self._read_since_seek, state, pos) = saved
        if state is None:
            self._decoder = None
        elif self._decoder is not None:
            self._decoder.setstate(state)
        if not self._buffer.closed:
            self._buffer._restore_position(pos)

    async def _read_chunk(self) -> bool:
        """Decode the next chunk into the decoded text; False at the end."""
        decoder = self._decoder or self._get_decoder()
        self._read_since_seek = True
        dec_buffer, dec_flags = decoder.getstate()
        chunk = await self._buffer.read1(self._chunk_size)
        eof = not chunk
        chars = decoder.decode(chunk, eof)
        self._set_decoded_chars(chars)
        self._b2cratio = len(chunk) / len(chars) if chars else 0.0
        self._snapshot = (dec_flags, dec_buffer + chunk)
        return not eof

    async def read(self, size: int | None = -1) -> str:
        """Read up to `size` characters (all up to the end when negative)."""
        self._check_readable()
        size = _index(size)
        async with self._lock:
            self._check_readable()
            return await self._read(size)

    async def _read(self, size: int) -> str:
        decoder = self._decoder or self._get_decoder()
        if size < 0:
            data = await self._buffer.read()
            self._read_since_seek = True
            result = self._get_decoded_chars() + decoder.decode(data, final=True)
            self._set_decoded_chars("")
            self._snapshot = None
            return result
        saved = self._save()
        result = self._get_decoded_chars(size)
        try:
            more = True
            while len(result) < size and more:
                more = await self._read_chunk()
                result += self._get_decoded_chars(size - len(result))
        except BaseException:
            self._undo_read(saved, result)
            raise
        return result

    def _undo_read(self, saved: tuple[Any, ...], taken: str) -> None:
        """A read that fails or is cancelled half way: a seekable file goes
        back to where the read started; on a stream, whose bytes cannot be
        read again, the text the read had taken waits for the next read."""
        if self._buffer._seekable:
            self._restore(saved)
        else:
            self._set_decoded_chars(taken + self._decoded_chars[self._decoded_chars_used:])
            self._snapshot = None

    def _line_end(self, line: str, start: int) -> int:
        """The end of the first line of `line` (searching from `start`), or -1."""
        if self._readtranslate:
            pos = line.find("\n", start)
            return pos + 1 if pos >= 0 else -1
        if self._readuniversal:
            # The newline decoder never splits "\r\n" between two chunks.
            nl = line.find("\n", start)
            cr = line.find("\r", start)
            if cr == -1:
                return nl + 1 if nl >= 0 else -1
            if nl == -1 or nl > cr + 1:
                return cr + 1
            return nl + 1 if nl < cr else cr + 2
        assert self._readnl is not None
        pos = line.find(self._readnl, start)
        return pos + len(self._readnl) if pos >= 0 else -1

    async def readline(self, size: int | None = -1) -> str:
        """Read one line, with its line ending (at most `size` characters)."""
        self._check_readable()
        size = _index(size)
        if size < 0 and self._readtranslate and not self._lock.held:
            chars, used = self._decoded_chars, self._decoded_chars_used
            end = chars.find("\n", used) + 1
            if end:
                self._decoded_chars_used = end
                return chars[used:end]
        async with self._lock:
            self._check_readable()
            if self._decoder is None:
                self._get_decoder()
            saved = self._save()
            return await self._readline(size, saved)

    async def _readline(self, size: int, saved: tuple[Any, ...]) -> str:
        line = self._get_decoded_chars()
        start = 0
        try:
            while True:
                endpos = self._line_end(line, start)
                if endpos >= 0:
                    break
                start = max(len(line) - 1, 0) if self._readnl == "\r\n" else len(line)
                if 0 <= size <= len(line):
                    endpos = size
                    break
                while await self._read_chunk():
                    if self._decoded_chars:
                        break
                if not self._decoded_chars:
                    self._set_decoded_chars("")
                    self._snapshot = None
                    return line
                line += self._get_decoded_chars()
        except BaseException:
            self._undo_read(saved, line)
            raise
        if 0 <= size < endpos:
            endpos = size
        self._decoded_chars_used -= len(line) - endpos
        return line[:endpos]

    async def readlines(self, hint: int | None = -1) -> list[str]:
        """The lines up to the end; with a positive `hint`, lines until their
        total length exceeds it."""
        hint = _index(hint)
        lines: list[str] = []
        total = 0
        while hint <= 0 or total <= hint:
            line = await self.readline()
            if not line:
                break
            lines.append(line)
            total += len(line)
        return lines

    def __aiter__(self) -> Self:
        """The file iterates over its lines."""
        return self

    async def __anext__(self) -> str:
        """The next line, as `readline()` gives it."""
        # As in the binary file: only reads decode, and closing drops it all.
        chars, used = self._decoded_chars, self._decoded_chars_used
        end = chars.find("\n", used) + 1
        if (end and self._readtranslate and not self._lock.held
                and asyncio.get_running_loop() is self._buffer._loop):
            self._decoded_chars_used = end
            return chars[used:end]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def write(self, text: str) -> int:
        """Encode and buffer `text`; returns its length in characters."""
        self._buffer._check_open()
        if not self._buffer._writable:
            raise io.UnsupportedOperation("not writable")
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        async with self._lock:
            return await self._write(text)

    async def _write(self, text: str) -> int:
        if self._read_since_seek:
            # Read-ahead moved the binary position past the text that was
            # read, and the encoder does not know where it is; the write goes
            # where reading stopped, as after seek(tell()).
            await self._seek(self._tell(), os.SEEK_SET)
        length = len(text)
        haslf = (self._writetranslate or self._line_buffering) and "\n" in text
        if haslf and self._writetranslate and self._writenl != "\n":
            text = text.replace("\n", self._writenl)
        encoder = self._encoder or self._get_encoder()
        state = encoder.getstate()
        data = encoder.encode(text)
        try:
            await self._buffer.write(data)
            if self._line_buffering and (haslf or "\r" in text):
                await self._buffer.flush()
        except BaseException:
            encoder.setstate(state)
            raise
        self._read_since_seek = False
        if self._snapshot is not None:
            self._set_decoded_chars("")
            self._snapshot = None
        if self._decoder is not None:
            self._decoder.reset()
        return length

    async def writelines(self, lines: Iterable[str]) -> None:
        """`write()` each of `lines`, in order (no line endings are added)."""
        self._buffer._check_open()
        for line in lines:
            await self.write(line)

    async def flush(self) -> None:
        """Hand what is buffered to the kernel (see `BinaryFile.flush`)."""
        await self._buffer.flush()

    async def fsync(self) -> None:
        """Flush, then wait until the kernel has the data on storage (one fsync operation)."""
        await self._buffer.fsync()

    async def detach(self) -> BinaryFile:
        """Flush, then hand over the binary file underneath, which stays open;
        this text file can no longer be used (ValueError)."""
        buffer = self._buffer
        buffer._check_open()
        async with self._lock:
            await buffer.flush()
            self._buffer = _DETACHED  # type: ignore[assignment]
            self._set_decoded_chars("")
            self._snapshot = None
            return buffer

    async def close(self) -> None:
        """Flush and close the binary file underneath (see `BinaryFile.close`)."""
        async with self._lock:
            try:
                await self._buffer.close()
            finally:
                if self._buffer.closed:
                    self._set_decoded_chars("")
                    self._snapshot = None

    async def truncate(self, size: int | None = None) -> int:
        """Flush, then cut or extend the file to `size` bytes (default: the
        position); the new size."""
        self._buffer._check_open()
        async with self._lock:
            await self._buffer.flush()
            return await self._buffer.truncate(self._byte_position() if size is None else size)

    # -- positions as io.TextIOWrapper gives them ---------------------------------

    @staticmethod
    def _pack_cookie(
        position: int, dec_flags: int = 0, bytes_to_feed: int = 0,
        need_eof: bool = False, chars_to_skip: int = 0,
    ) -> int:
        # Seek to `position`, set the decoder flags, feed `bytes_to_feed`
        # bytes (with `need_eof`), then skip `chars_to_skip` characters.
        return (position | (dec_flags << 64) | (bytes_to_feed << 128)
                | (chars_to_skip << 192) | int(need_eof) << 256)

    @staticmethod
    def _unpack_cookie(cookie: int) -> tuple[int, int, int, bool, int]:
        rest, position = divmod(cookie, 1 << 64)
        rest, dec_flags = divmod(rest, 1 << 64)
        rest, bytes_to_feed = divmod(rest, 1 << 64)
        need_eof, chars_to_skip = divmod(rest, 1 << 64)
        return position, dec_flags, bytes_to_feed, bool(need_eof), chars_to_skip

    async def tell(self) -> int:
        """An opaque cookie for the position, for `seek()`.

        Raises io.UnsupportedOperation on a file that cannot seek."""
        self._buffer._check_open()
        if not self._buffer._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        if self._lock.held or self._buffer._lock.held:
            async with self._lock, self._buffer._lock:
                return self._tell()
        return self._tell()

    def _tell(self) -> int:
        position = self._buffer._pos
        decoder = self._decoder
        if decoder is None or self._snapshot is None:
            return position
        if self._decoded_chars_used == len(self._decoded_chars):
            # Everything decoded was used: when the decoder holds no input and
            # no "\r" it has yet to report, the binary position is the cookie.
            dec_buffer, flags = decoder.getstate()
            pending_cr = isinstance(decoder, io.IncrementalNewlineDecoder) and flags & 1
            if not dec_buffer and not pending_cr:
                return self._pack_cookie(position, flags)
        dec_flags, next_input = self._snapshot
        position -= len(next_input)
        chars_to_skip = self._decoded_chars_used
        if chars_to_skip == 0:
            return self._pack_cookie(position, dec_flags)
        saved_state = decoder.getstate()
        try:
            # Find a start point close to the position cheaply (one decode for
            # fixed-width codecs), then feed bytes one at a time from there.
            skip_bytes = int(self._b2cratio * chars_to_skip)
            skip_back = 1
            while skip_bytes > 0:
                decoder.setstate((b"", dec_flags))
                n = len(decoder.decode(next_input[:skip_bytes]))
                if n <= chars_to_skip:
                    b, d = decoder.getstate()
                    if not b:
                        dec_flags = d
                        chars_to_skip -= n
                        break
                    skip_bytes -= len(b)
                    skip_back = 1
                else:
                    skip_bytes -= skip_back
                    skip_back *= 2
            else:
                skip_bytes = 0
                decoder.setstate((b"", dec_flags))
            start_pos = position + skip_bytes
            start_flags = dec_flags
            if chars_to_skip == 0:
                return self._pack_cookie(start_pos, start_flags)
            bytes_fed = 0
            need_eof = False
            chars_decoded = 0
            for i in range(skip_bytes, len(next_input)):
                bytes_fed += 1
                chars_decoded += len(decoder.decode(next_input[i:i + 1]))
                dec_buffer, dec_flags = decoder.getstate()
                if not dec_buffer and chars_decoded <= chars_to_skip:
                    start_pos += bytes_fed
                    chars_to_skip -= chars_decoded
                    start_flags, bytes_fed, chars_decoded = dec_flags, 0, 0
                if chars_decoded >= chars_to_skip:
                    break
            else:
                chars_decoded += len(decoder.decode(b"", final=True))
                need_eof = True
                if chars_decoded < chars_to_skip:
                    raise OSError("can't reconstruct logical file position")
            return self._pack_cookie(start_pos, start_flags, bytes_fed, need_eof, chars_to_skip)
        finally:
            decoder.setstate(saved_state)

    def _byte_position(self) -> int:
        """The byte offset just past the text read so far."""
        start, _, bytes_to_feed, _, _ = self._unpack_cookie(self._tell())
        return start + bytes_to_feed

    def _reset_encoder(self, position: int) -> None:
        try:
            encoder = self._encoder or self._get_encoder()
        except LookupError:
            return
        if position != 0:
            encoder.setstate(0)
        else:
            encoder.reset()

    async def seek(self, cookie: int, whence: int = os.SEEK_SET) -> int:
        """Go to a `tell()` cookie, or to the end with ``seek(0, 2)``.

        Errors as `io.TextIOWrapper.seek`: io.UnsupportedOperation for a
        relative seek other than 0 and on a file that cannot seek,
        ValueError for a negative cookie, OSError (EINVAL) for a position no
        file offset holds. Buffered writes go out first; cancelled, the file
        reads on from where it was."""
        self._buffer._check_open()
        cookie = _index(cookie)
        if not self._buffer._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        async with self._lock:
            return await self._seek(cookie, whence)

    async def _seek(self, cookie: int, whence: int) -> int:
        self._read_since_seek = False
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            whence, cookie = os.SEEK_SET, self._tell()
        elif whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            position = await self._buffer.seek(0, os.SEEK_END)
            self._set_decoded_chars("")
            self._snapshot = None
            if self._decoder is not None:
                self._decoder.reset()
            self._reset_encoder(position)
            return position
        if whence != os.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip = self._unpack_cookie(cookie)
        if start_pos > _MAX_OFFSET:
            # The cookie's offset is an off_t: past its range it is negative.
            start_pos -= 1 << 64
        saved = self._save()
        try:
            await self._buffer.seek(start_pos)
            self._set_decoded_chars("")
            self._snapshot = None
            if self._buffer._readable:
                # Away from the start the decoder is mid-stream, whether or
                # not it has decoded anything yet: no byte-order mark to come.
                decoder = self._decoder or self._get_decoder()
                if start_pos == 0 and dec_flags == 0:
                    decoder.reset()
                else:
                    decoder.setstate((b"", dec_flags))
                    self._snapshot = (dec_flags, b"")
            if chars_to_skip:
                decoder = self._decoder or self._get_decoder()
                chunk = await self._buffer.read(bytes_to_feed)
                self._set_decoded_chars(decoder.decode(chunk, need_eof))
                self._snapshot = (dec_flags, chunk)
                if len(self._decoded_chars) < chars_to_skip:
                    raise OSError("can't restore logical file position")
                self._decoded_chars_used = chars_to_skip
        except BaseException:
            self._restore(saved)
            raise
        # By the byte offset, not the cookie: a cookie of offset 0 may carry
        # decoder flags, and the start of a file still gets its mark.
        self._reset_encoder(start_pos + bytes_to_feed if chars_to_skip else start_pos)
        return cookie

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()


def _text_encoding(encoding: str | None, errors: str | None) -> tuple[str, str]:
    """The encoding and error handler io.TextIOWrapper would use, checked."""
    encoding = io.text_encoding(encoding, 3)
    if encoding == "locale":
        encoding = locale.getencoding()
    if not codecs.lookup(encoding)._is_text_encoding:
        raise LookupError(
            f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs"
        )
    if errors is None:
        errors = "strict"
    else:
        codecs.lookup_error(errors)
    return encoding, errors


async def _open(
    file: PathArg | int,
    mode: str,
    buffering: int,
    encoding: str | None,
    errors: str | None,
    newline: str | None,
    closefd: bool,
    opener: Callable[[str | bytes, int], int] | None,
    driver: _Driver | None,
) -> BinaryFile | TextFile:
    if not isinstance(file, int):
        file = os.fspath(file)
    if not isinstance(file, (str, bytes, int)):
        raise TypeError(f"invalid file: {file!r}")
    if not isinstance(mode, str):
        raise TypeError(f"invalid mode: {mode!r}")
    parsed = _parse_mode(mode)
    if not isinstance(buffering, int):
        raise TypeError(f"invalid buffering: {buffering!r}")
    if encoding is not None and not isinstance(encoding, str):
        raise TypeError(f"invalid encoding: {encoding!r}")
    if errors is not None and not isinstance(errors, str):
        raise TypeError(f"invalid errors: {errors!r}")
    if newline is not None and not isinstance(newline, str):
        raise TypeError(f"illegal newline type: {type(newline)!r}")
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline!r}")
    if parsed.binary:
        for value, what in ((encoding, "an encoding"), (errors, "an errors"), (newline, "a newline")):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {what} argument")
        if buffering == 1:
            warnings.warn(
                "line buffering (buffering=1) isn't supported in binary mode, "
                "the default buffer size will be used", RuntimeWarning, 3,
            )
    elif buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    else:
        # Checked before the open, so that a bad encoding never leaves a
        # created or truncated file behind.
        encoding, errors = _text_encoding(encoding, errors)
    if isinstance(file, int):
        if file < 0:
            raise ValueError("negative file descriptor")
    elif not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    if driver is None:
        driver = default_driver()
    if isinstance(file, int):
        fd = file
    elif opener is not None:
        fd = opener(file, parsed.flags)
        if not isinstance(fd, int):
            raise TypeError("expected integer from opener")
        if fd < 0:
            raise ValueError(f"opener returned {fd}")
    else:
        fd = await driver.open(file, parsed.flags, 0o666)
    # A descriptor the caller handed over stays theirs when the open fails.
    owned = not isinstance(file, int)
    try:
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), file)
        line_buffering = False
        if buffering == 1 or (buffering < 0 and stat.S_ISCHR(st.st_mode) and os.isatty(fd)):
            buffering = -1
            line_buffering = True
        if buffering < 0:
            buffering = max(min(st.st_blksize, 8192 * 1024), io.DEFAULT_BUFFER_SIZE)
        # Files of /proc and /sys say they are regular and empty, and may read
        # short before their end: only a file with a size is trusted there.
        regular = stat.S_ISREG(st.st_mode) and st.st_size > 0
        binary = BinaryFile(
            driver, fd, file, parsed, buffering, regular, _can_seek(fd), closefd
        )
    except BaseException:
        if owned:
            os.close(fd)
        raise
    if parsed.binary:
        return binary
    assert encoding is not None and errors is not None
    return TextFile(binary, mode, encoding, errors, newline, line_buffering)


def _can_seek(fd: int) -> bool:
    # As the built-in decides it: lseek(2) refuses pipes, FIFOs and sockets.
    try:
        os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return False
    return True


class _Opening[F: BinaryFile | TextFile]:
    """What `open()` returns: await it for the file, or use it with
    ``async with``, which closes the file at the end of the block."""

    __slots__ = ("_coro", "_file")

    def __init__(self, coro: Awaitable[F]) -> None:
        self._coro = coro
        self._file: F | None = None

    def __await__(self) -> Generator[Any, None, F]:
        return self._coro.__await__()

    async def __aenter__(self) -> F:
        self._file = await self._coro
        return self._file

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._file is not None:
            await self._file.close()


type _TextMode = Literal["r", "w", "a", "x", "r+", "w+", "a+", "x+", "rt", "wt", "at", "xt",
                         "r+t", "w+t", "a+t", "x+t"]
type _BinaryMode = Literal["rb", "wb", "ab", "xb", "r+b", "w+b", "a+b", "x+b",
                           "rb+", "wb+", "ab+", "xb+"]


@overload
def open(
    file: PathArg | int, mode: _BinaryMode, buffering: int = -1, encoding: None = None,
    errors: None = None, newline: None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: _Driver | None = None,
) -> _Opening[BinaryFile]: ...
@overload
def open(
    file: PathArg | int, mode: _TextMode = "r", buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: _Driver | None = None,
) -> _Opening[TextFile]: ...
@overload
def open(
    file: PathArg | int, mode: str, buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: _Driver | None = None,
) -> _Opening[Any]: ...
def open(
    file: PathArg | int, mode: str = "r", buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: _Driver | None = None,
) -> _Opening[Any]:
    """Open `file` as the built-in `open()` does, with awaitable methods.

    ``f = await open(...)`` or ``async with open(...) as f``. The file is
    opened through `driver` (default: the running loop's own, see
    `default_driver()`): as one io_uring open on a `UringDriver` (in its
    thread pool for names the ring cannot carry), with O_CLOEXEC and mode
    0o666 before the umask. `opener(name, flags)`, when given, opens it
    instead, on the calling thread, as the built-in calls it.

    `file` may also be a descriptor, which the file then owns and closes,
    unless `closefd` is False; a descriptor is left open when the open
    fails. Errors are the built-in's: the errno's OSError subclass with the
    file name, ValueError and TypeError for bad arguments (checked before
    anything is opened or truncated), LookupError for an unknown encoding.
    A cancelled open leaves no descriptor behind.
    """
    return _Opening[Any](
        _open(file, mode, buffering, encoding, errors, newline, closefd, opener, driver)
    )
