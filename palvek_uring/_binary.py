"""The buffered binary file on a driver: what `open(..., "rb")` and friends give.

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

The few `os.fstat` and `os.lseek` calls on the file's descriptor (here and in
open(), which makes the file) run on the loop's thread, not through the
driver: they read the open file's inode and move its offset in memory, never
wait for a device, and cost less than one trip through the ring would (a seek
to data or a hole is the exception, see `_seek`). Transfers, syncs and
truncation go through it.
"""

from __future__ import annotations

import asyncio
import errno
import io
import os
import warnings
from collections.abc import Awaitable, Callable, Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Self

from ._base import Driver, as_index, cancel_again
from ._binding import FORK_EPOCH, bound, misuse
from ._limits import (
    MAX_OFFSET, MAX_WRITE, MIN_OFFSET, known_rest, next_read_size, sized_read,
)
from ._filelock import _Lock
from ._loops import cancelled
from ._mode import _Mode

if TYPE_CHECKING:
    from collections.abc import Buffer

    from ._loops import Loop

__all__ = ["BinaryFile"]


_CLOSED_MESSAGE = "I/O operation on closed file."






def _invalid_argument() -> OSError:
    return OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def _illegal_seek() -> OSError:
    return OSError(errno.ESPIPE, os.strerror(errno.ESPIPE))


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
    as they were, so the file reads on from there. A cancelled flush keeps
    in the buffer what the kernel has not taken; a write cancelled after the
    kernel took part of its data returns that count (the cancellation lands
    at the next suspension point), and one cancelled before has written
    nothing. In append mode and on streams (pipes, FIFOs, sockets) the call
    waits for the kernel's count of the write in flight, so nothing is
    written twice or lost.
    """

    # The file the user holds, when that is a text file on this one: what an
    # unclosed file's warning names.
    _shown_as: object = None

    def __init__(
        self, driver: Driver, fd: int, name: object, mode: _Mode, buffer_size: int,
        regular: bool, seekable: bool = True, closefd: bool = True, *,
        position: int = 0, appends: bool | None = None,
        on_close: Callable[[], Awaitable[None]] | None = None, write_through: bool = False,
    ) -> None:
        # Run once the descriptor is closed (a named temporary file's
        # removal, a wrapped object's close).
        self._on_close = on_close
        self._driver = driver
        self._loop = driver.loop
        self._epoch = FORK_EPOCH[0]
        self._fd = fd
        self.name = name
        self.mode = mode.raw_mode
        self._readable = mode.readable
        self._writable = mode.writable
        # Whether the kernel appends: for a descriptor handed over, whether it
        # carries O_APPEND (`appends`), whatever the mode says, as in the
        # built-in; else what the mode opened it with.
        self._appending = mode.appending if appends is None else appends
        self._buffer_size = buffer_size
        # How much a write may leave in the buffer: all of it, or nothing for a
        # file whose every write must reach the descriptor before it returns.
        # (`write_through`: a wrapped object's descriptor, whose owner may
        # close the object before this file.)
        self._write_room = 0 if write_through else buffer_size
        # On such a file a short read means the end of the file.
        self._regular = regular
        # A pipe, FIFO, socket or terminal: transfers go at the stream's own
        # position, and the file cannot seek.
        self._seekable = seekable
        self._closefd = closefd
        self._closed = False
        # What a call on a closed (or detached) file is told.
        self._gone = _CLOSED_MESSAGE
        self._lock = _Lock(self._loop.create_future)
        # The logical position: where the next read starts, and where the
        # write buffer ends.
        # A descriptor's file starts where the descriptor stands (`position`),
        # as the built-in's does; append mode at the end. In memory: see the
        # module's note on fstat and lseek.
        self._pos = os.lseek(fd, 0, os.SEEK_END) if mode.appending and seekable else position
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
            shown = self if self._shown_as is None else self._shown_as
            warnings.warn(f"unclosed file {shown!r}", ResourceWarning, stacklevel=2, source=shown)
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

    def check_usable(self) -> None:
        """Raise what every call of the file raises before it starts:
        ValueError once it is closed (or detached), RuntimeError for a call
        from outside its driver's loop (the buffers are that loop's state,
        and another thread's call would race with it) or from a forked
        child. A layer on the file (the text file) starts its calls with it,
        so that they fail in the file's own words."""
        if self._closed:
            raise ValueError(self._gone)
        if not bound(self._loop, self._epoch):
            raise self._elsewhere()

    def _elsewhere(self) -> RuntimeError:
        """The error for a call from outside the file's loop, in terms of the
        file the caller holds rather than of its driver."""
        return misuse(self._loop, self._epoch, f"the file {self.name!r}", "open it again")

    def _check_readable(self) -> None:
        self.check_usable()
        if not self._readable:
            raise io.UnsupportedOperation("read")

    def _check_writable(self, what: str = "write") -> None:
        self.check_usable()
        if not self._writable:
            raise io.UnsupportedOperation(what)

    # -- raw transfers ---------------------------------------------------------
    # Each of them changes no state of the file until its operation has
    # completed, so a cancelled or failed one leaves position and buffers as
    # they were.

    async def _raw_read(self, offset: int, n: int) -> bytes:
        return await self._driver.read(
            self._fd, offset if self._seekable else -1, min(n, MAX_WRITE)
        )

    def _ended(self, data: bytes, asked: int) -> bool:
        """Whether a read of `asked` bytes that gave `data` reached the end:
        a short read of a regular file does, but one capped at the largest
        transfer is not short."""
        return self._regular and len(data) < min(asked, MAX_WRITE)

    async def _write_buffer(self) -> None:
        """Hand the write buffer to the kernel, shortening it by what each
        (possibly short) write took."""
        wbuf = self._wbuf
        while wbuf:
            start = self._pos - len(wbuf)
            chunk = bytes(wbuf[:MAX_WRITE])
            if self._appending or not self._seekable:
                await self._counted_write(chunk)
            else:
                # Cancelled after the kernel wrote it, the buffer stays and is
                # written again to the same place: no harm done.
                self._wrote(await self._driver.write(self._fd, start, chunk))

    async def _write_through(self, data: bytes) -> int:
        """Write `data` at the position, past the (empty) write buffer; the
        count written. It is short only when the call was cancelled after
        the kernel had taken some of `data`: the caller learns what reached
        the file, the position stands after it, and the cancellation lands at
        the caller's next suspension point (as a read's does that got data)."""
        # Where a second write of the same bytes would not land on the first
        # (an append, a stream), the data goes through the buffer, which counts
        # every write.
        counted = self._appending or not self._seekable
        if counted:
            self._wbuf += data
            self._pos += len(data)
        # trio's cancellation stays pending in its scope, and the next write
        # ends at once with what it wrote; asyncio's is counted on the task.
        task = asyncio.current_task() if isinstance(self._loop, asyncio.AbstractEventLoop) else None
        cancelling = task.cancelling() if task is not None else 0
        done = 0
        view = memoryview(data)
        try:
            while done < len(data):
                if counted:
                    left = len(self._wbuf)
                    await self._counted_write(bytes(self._wbuf[:MAX_WRITE]))
                    done += left - len(self._wbuf)
                else:
                    chunk = data if done == 0 else bytes(view[done:done + MAX_WRITE])
                    n = await self._driver.write(self._fd, self._pos, chunk[:MAX_WRITE])
                    if n <= 0:
                        raise OSError(errno.EIO, os.strerror(errno.EIO))
                    done += n
                    self._pos += n
                if task is not None and task.cancelling() > cancelling:
                    # The driver returned what the kernel wrote before a
                    # cancellation reached it; no further write is started.
                    break
        except cancelled() as cancel:
            if not done:
                self._unwrite(counted, data)
                raise
            cancel_again(self._loop, cancel)
        except BaseException:
            if not done:
                self._unwrite(counted, data)
            # Else a prefix is in the file: the rest stays buffered and
            # follows it with the next flush, so the data stays whole.
            raise
        if counted and self._wbuf:
            # Short: what the kernel did not take is no longer the file's.
            self._pos -= len(self._wbuf)
            self._wbuf.clear()
        return done

    def _unwrite(self, counted: bool, data: bytes) -> None:
        """The kernel took none of `data`: the call did nothing."""
        if counted:
            self._wbuf.clear()
            self._pos -= len(data)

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
        size = as_index(size)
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
        as_index(size)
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
        """Append everything from `offset` to the end to `chunks`; returns the end.

        Without a size to go by (a stream, a file of /proc, a file that grew
        past the size it had), reads follow the package's whole-file rule:
        FIRST_READ, doubled up to MAX_READ after a full one, until an empty
        read (or a short one, where that proves the end: `_ended`)."""
        # In memory: see the module's note on fstat and lseek. With the size
        # known, not the rule's first size: one read of it (and a byte more,
        # see `sized_read`) gets the whole file and shows whether it grew.
        rest = known_rest(True, os.fstat(self._fd).st_size, offset) if self._regular else 0
        size = sized_read(rest)
        while True:
            data = await self._raw_read(offset, size)
            if not data:
                return offset
            chunks.append(data)
            offset += len(data)
            if self._ended(data, size):
                return offset
            size = next_read_size(size, len(data))

    async def read1(self, size: int = -1) -> bytes:
        """Read up to `size` bytes with at most one operation."""
        self._check_readable()
        size = as_index(size)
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
        with self._target(buffer, "readinto") as view, view.cast("B") as target:
            data = await self.read(len(target))
            target[:len(data)] = data
        return len(data)

    async def readinto1(self, buffer: Buffer) -> int:
        """Read into the writable bytes-like `buffer` with at most one operation; the count."""
        with self._target(buffer, "readinto1") as view, view.cast("B") as target:
            data = await self.read1(len(target))
            target[:len(data)] = data
        return len(data)

    def _target(self, buffer: Buffer, call: str) -> memoryview:
        """A view of what `readinto` fills; TypeError in the built-in's words
        for anything that is not a writable bytes-like object."""
        try:
            view = memoryview(buffer)
        except TypeError:
            view = None
        if view is None or view.readonly:
            if view is not None:
                view.release()
            argument = "argument" if self._buffer_size else "argument 1"  # as the raw file
            raise TypeError(f"{call}() {argument} must be read-write bytes-like object, "
                            f"not {type(buffer).__name__}")
        return view

    async def readline(self, size: int | None = -1) -> bytes:
        """Read one line, up to and including b"\\n" (at most `size` bytes)."""
        self._check_readable()
        size = as_index(size)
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
        hint = as_index(hint)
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
        if end and not self._lock.held and bound(self._loop, self._epoch):
            self._rofs = end
            self._pos += end - rofs
            return rbuf[rofs:end]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    # -- writing ---------------------------------------------------------------

    async def write(self, data: Buffer) -> int:
        """Buffer `data` (any bytes-like object); returns its length.

        Data of a buffer's size or more goes to the kernel at once; cancelled
        after the kernel took part of it, the call returns that count (a
        short write, the position after it) and the cancellation lands at
        the caller's next suspension point."""
        self._check_writable()
        if type(data) is not bytes:
            try:
                view = memoryview(data)
            except TypeError:
                # As the built-in words it: a str or an int is no buffer.
                raise TypeError(
                    f"a bytes-like object is required, not '{type(data).__name__}'"
                ) from None
            with view:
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
            and len(self._wbuf) + n < self._write_room
        ):
            self._wbuf += data
            self._pos += n
            return n
        async with self._lock:
            self._check_writable()
            return await self._write(data)

    async def _write(self, data: bytes) -> int:
        if self._rbuf:
            self._drop_read_ahead()
        if self._appending and data and not self._wbuf:
            self._pos = os.fstat(self._fd).st_size
        n = len(data)
        if len(self._wbuf) + n < self._write_room:
            self._wbuf += data
            self._pos += n
            return n
        # The old buffer goes first; `data` joins the file's state only after
        # that, so a cancelled call has written nothing of it.
        if self._wbuf:
            await self._write_buffer()
        if n >= self._write_room:
            return await self._write_through(data)
        self._wbuf += data
        self._pos += n
        return n

    async def writelines(self, lines: Iterable[Buffer]) -> None:
        """`write()` each of `lines`, in order (no line endings are added)."""
        self.check_usable()
        for line in lines:
            await self.write(line)

    async def flush(self) -> None:
        """Hand buffered writes to the kernel."""
        self.check_usable()
        if self._wbuf or self._lock.held:
            async with self._lock:
                # A close may have gone first: its number may be another
                # file's by now, and what its failed flush left is not ours
                # to write.
                self.check_usable()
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
            length = self._pos if size is None else as_index(size)
            if length < 0:
                raise _invalid_argument()
            await self._driver.ftruncate(self._fd, length)
            self._drop_read_ahead()
            return length

    # -- position ------------------------------------------------------------

    async def tell(self) -> int:
        """The position: where the next read starts or the next write goes.

        Raises OSError (ESPIPE) on a file that cannot seek."""
        self.check_usable()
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
        self.check_usable()
        offset = as_index(offset)
        if not MIN_OFFSET <= offset <= MAX_OFFSET:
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
                self.check_usable()  # as in flush(): a close may have gone first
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
            # SEEK_DATA and SEEK_HOLE are the one exception to the module's
            # note: the file system looks the extents up, and may read them
            # from the device. The ring has no lseek, and such seeks are rare,
            # so this stays one plain call, as in the built-in file.
            target = os.lseek(self._fd, offset, whence)
        if not 0 <= target <= MAX_OFFSET:
            raise _invalid_argument()
        start = self._pos - self._rofs
        if start <= target <= start + len(self._rbuf):
            self._rofs = target - start
        else:
            self._drop_read_ahead()
        self._pos = target
        return target

    # -- for a layer on the file: what the text file needs beyond the calls --

    @property
    def loop(self) -> Loop:
        """The event loop the file belongs to: its driver's (in a trio run,
        the run's `TrioLoop`)."""
        return self._loop

    @property
    def buffer_size(self) -> int:
        """The size of the read-ahead and of the write buffer, in bytes (0:
        unbuffered)."""
        return self._buffer_size

    @property
    def lock(self) -> _Lock:
        """The file's turns: held (``lock.held``) while one of its calls waits
        for the kernel and may move the position, so a layer on the file
        knows whether the position is settled, and ``async with file.lock``
        waits until it is. A layer that waits for it holds its own lock
        first, in that order for every call, so that no two calls wait for
        each other."""
        return self._lock

    @property
    def position(self) -> int:
        """Where the next read starts or the next write goes, without
        awaiting, also on a stream (where `tell()` refuses; there it counts
        from where the file was opened).

        Setting it moves the position at once, keeping what the read-ahead
        holds of the new one: for a layer on the file that puts back a read
        it gave up half way (a cancelled or failed text read). Nothing may be
        buffered for writing then; OSError (EINVAL) for a position no file
        can have."""
        return self._pos

    @position.setter
    def position(self, pos: int) -> None:
        self._seek(pos, os.SEEK_SET)

    def finalize(self, shown: object = None) -> None:
        """What the finalizer does for a file dropped without `close()`, now:
        a ResourceWarning naming `shown` (the file the user holds, such as
        the text file on this one; this file by default), then the
        descriptor closed. Nothing for a closed file. For a layer's own
        finalizer, which runs first."""
        self._shown_as = shown
        try:
            self.__del__()
        finally:
            self._shown_as = None

    # -- closing ---------------------------------------------------------------

    async def close(self) -> None:
        """Flush and close. Closing a closed file does nothing; a detached one
        raises ValueError, as the built-in's does (also leaving ``async with``).

        The descriptor is closed even when the flush fails; then the flush's
        error is raised.
        """
        if self._closed:
            if self._gone != _CLOSED_MESSAGE:
                # As the built-in: a detached file is not closed, and cannot be.
                raise ValueError(self._gone)
            return
        self.check_usable()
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
            after, self._on_close = self._on_close, None
            if after is not None and self._closed:
                await after()

    async def aclose(self) -> None:
        """`close()`, by the name anyio's and trio's files have."""
        await self.close()

    def _disown(self) -> None:
        """Closed, without touching the descriptor: for open(), when wrapping
        the new file failed and the descriptor is its caller's to close or keep."""
        self._closed = True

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
        self.check_usable()
        if not self._buffer_size:
            raise io.UnsupportedOperation("detach")
        async with self._lock:
            self.check_usable()
            await self._write_buffer()
            raw = BinaryFile.__new__(BinaryFile)
            raw.__dict__.update(self.__dict__)
            raw._buffer_size = raw._write_room = 0
            raw._lock = _Lock(self._loop.create_future)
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

