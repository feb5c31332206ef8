"""The standard streams as async files, and files made from what is already
open: a descriptor or a built-in file object.

    await palvek_uring.stdout.write("hello\\n")
    line = await palvek_uring.stdin.readline()
    async with palvek_uring.wrap(open("log.txt", "a")) as f:
        await f.write("through the ring\\n")
"""

from __future__ import annotations

import asyncio
import io
import os
import socket
import sys
import tempfile
import threading
import weakref
from collections.abc import Iterable
from types import TracebackType
from typing import Any, Protocol, Self

from . import _open as _file  # as the signatures name it: `_file._Opening`
from ._base import Driver, driver_or_default
from ._binary import BinaryFile
from ._filelock import _Lock
from ._loops import running_loop
from ._mode import _parse_mode
from ._text import TextFile
from ._threads import close_file, through_the_end

__all__ = ["ObjectFile", "StandardStream", "stderr", "stderr_bytes", "stdin", "stdin_bytes", "stdout",
           "stdout_bytes", "wrap"]


class StandardStream:
    """Descriptor 0, 1 or 2 as an async file of the running loop's default
    driver (one file object per driver, made on first use; the descriptor
    stays open when it closes).

    Reads and writes go at the stream's own position, as the built-in
    streams' do (also where it is a regular file), through the ring or the
    driver's pool as the driver does them. Every write is handed to the
    kernel before it returns, so nothing waits in a buffer when the program
    ends and the order with other writers to the descriptor is the order of
    the calls; output of `print()` still buffered in `sys.stdout` is not
    flushed by it. Cancelled, a read has consumed nothing it does not
    return and a write has written what it reports (see `BinaryFile`).
    """

    def __init__(self, fd: int, name: str, binary: bool) -> None:
        self._fd = fd
        self._name = name
        self._binary = binary
        self._lock = threading.Lock()
        self._files: weakref.WeakKeyDictionary[Any, BinaryFile | TextFile] = (
            weakref.WeakKeyDictionary()
        )

    def __repr__(self) -> str:
        kind = "bytes" if self._binary else "text"
        return f"<palvek_uring.StandardStream {self._name} ({kind})>"

    def _make(self, driver: Driver) -> BinaryFile | TextFile:
        mode = "rb" if self._fd == 0 else "wb"
        binary = BinaryFile(
            driver, self._fd, f"<{self._name}>", _parse_mode(mode), io.DEFAULT_BUFFER_SIZE,
            regular=False, seekable=False, closefd=False,
        )
        if self._binary:
            return binary
        builtin = getattr(sys, f"__{self._name}__", None)
        encoding = getattr(builtin, "encoding", None) or "utf-8"
        errors = getattr(builtin, "errors", None) or "strict"
        return TextFile(binary, mode[0], encoding, errors, None, False)

    def file(self) -> BinaryFile | TextFile:
        """The file object of the running loop's default driver."""
        driver = driver_or_default(None)
        with self._lock:
            f = self._files.get(driver)
            if f is None or f.closed:
                f = self._files[driver] = self._make(driver)
        return f

    async def read(self, size: int | None = -1) -> Any:
        """Read up to `size` (all up to the end when negative)."""
        return await self.file().read(size)

    async def readline(self, size: int | None = -1) -> Any:
        """One line, with its line end; empty at the end of input."""
        return await self.file().readline(size)

    async def readlines(self, hint: int | None = -1) -> list[Any]:
        """The lines up to the end (or past `hint` characters or bytes)."""
        return await self.file().readlines(hint)

    async def write(self, data: Any) -> int:
        """Write `data` (str, or bytes-like for the `_bytes` streams) and hand
        it to the kernel; returns its length."""
        f = self.file()
        n: int = await f.write(data)
        await f.flush()
        return n

    async def writelines(self, lines: Iterable[Any]) -> None:
        """Write each of `lines`, then hand them to the kernel."""
        f = self.file()
        await f.writelines(lines)
        await f.flush()

    async def flush(self) -> None:
        """Nothing is left buffered after a write; kept for code written for files."""
        await self.file().flush()

    def fileno(self) -> int:
        """The descriptor: 0, 1 or 2."""
        return self._fd

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return os.isatty(self._fd)

    def __aiter__(self) -> Self:
        """The stream iterates over its lines."""
        return self

    async def __anext__(self) -> Any:
        """The next line; StopAsyncIteration at the end of input."""
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line


stdin = StandardStream(0, "stdin", binary=False)
stdout = StandardStream(1, "stdout", binary=False)
stderr = StandardStream(2, "stderr", binary=False)
stdin_bytes = StandardStream(0, "stdin", binary=True)
stdout_bytes = StandardStream(1, "stdout", binary=True)
stderr_bytes = StandardStream(2, "stderr", binary=True)


def _always(work: Any) -> bool:
    return True



def _new_future() -> Any:
    # An object file belongs to no loop: its turns are taken on the loop of
    # whichever task calls.
    return running_loop().create_future()


class ObjectFile:
    """A file object without a descriptor of its own for the driver to use
    (`io.BytesIO`, `io.StringIO`, a `gzip.GzipFile`, a user's class), with
    the awaitable methods of the package's files: what `wrap()` makes of it.

    The calls of an in-memory file (`io.BytesIO`, `io.StringIO`, a text
    wrapper on one) run at once on the loop's thread: they never wait for a
    device. Those of any other object run in the loop's default thread pool,
    one at a time; cancelled, such a call returns what the object did all
    the same (and the cancellation lands at the task's next wait), so no
    data the object consumed is lost. Results and errors are the object's
    own; so are its `name`, `mode`, `encoding`, `errors` and `newlines`,
    and `wrapped` is the object itself. Closing closes the
    object, unless `wrap()` was given ``closefd=False``.
    """

    def __init__(self, file: Any, closefd: bool = True, threaded: bool = False) -> None:
        self._file = file
        self._closefd = closefd
        self._threaded = threaded
        self._closed = False
        # Taken only by calls that go to a thread: the object is no more
        # thread-safe than the built-in's files.
        self._lock = _Lock(_new_future)

    def __repr__(self) -> str:
        return f"<palvek_uring.ObjectFile of {self._file!r}>"

    @property
    def name(self) -> Any:
        """The object's `name` (AttributeError where it has none, as `io.BytesIO`)."""
        return self._file.name

    @property
    def mode(self) -> Any:
        """The object's `mode` (AttributeError where it has none)."""
        return self._file.mode

    @property
    def encoding(self) -> Any:
        """A text object's encoding (AttributeError for a binary one)."""
        return self._file.encoding

    @property
    def errors(self) -> Any:
        """A text object's error handler (AttributeError for a binary one)."""
        return self._file.errors

    @property
    def newlines(self) -> Any:
        """The line ends a text object has read so far (AttributeError for a binary one)."""
        return self._file.newlines

    @property
    def wrapped(self) -> Any:
        """The file object underneath."""
        return self._file

    @property
    def closed(self) -> bool:
        """Whether this file, or the object underneath, is closed."""
        return self._closed or bool(getattr(self._file, "closed", False))

    def _method(self, name: str) -> Any:
        if self._closed:
            raise ValueError("I/O operation on closed file.")
        return getattr(self._file, name)

    async def _run(self, name: str, *args: Any) -> Any:
        method = self._method(name)
        if not self._threaded:
            return method(*args)
        async with self._lock:
            # What the object did for a cancelled caller is its answer all
            # the same: the data it read or wrote would be lost otherwise.
            return await through_the_end(None, method, *args, keep=_always)

    def fileno(self) -> int:
        """The object's descriptor; io.UnsupportedOperation where it has none."""
        return int(self._method("fileno")())

    def readable(self) -> bool:
        """Whether the object can be read."""
        return bool(self._method("readable")())

    def writable(self) -> bool:
        """Whether the object can be written."""
        return bool(self._method("writable")())

    def seekable(self) -> bool:
        """Whether the object can seek."""
        return bool(self._method("seekable")())

    def isatty(self) -> bool:
        """Whether the object is a terminal."""
        return bool(self._method("isatty")())

    def getvalue(self) -> Any:
        """An in-memory file's whole content (`io.BytesIO.getvalue`)."""
        return self._method("getvalue")()

    async def read(self, size: int | None = -1) -> Any:
        """Read up to `size` (all up to the end when negative)."""
        return await self._run("read", size)

    async def read1(self, size: int = -1) -> Any:
        """Read up to `size` bytes with at most one read of the object's own."""
        return await self._run("read1", size)

    async def readinto(self, buffer: Any) -> int:
        """Read into the writable bytes-like `buffer`; the count."""
        n: int = await self._run("readinto", buffer)
        return n

    async def readinto1(self, buffer: Any) -> int:
        """`readinto` with at most one read of the object's own; the count."""
        n: int = await self._run("readinto1", buffer)
        return n

    async def readline(self, size: int | None = -1) -> Any:
        """One line, with its line end; empty at the end."""
        return await self._run("readline", size)

    async def readlines(self, hint: int | None = -1) -> list[Any]:
        """The lines up to the end (or past `hint`)."""
        lines: list[Any] = await self._run("readlines", hint)
        return lines

    async def write(self, data: Any) -> int:
        """Write `data`; its length, as the object counts it."""
        n: int = await self._run("write", data)
        return n

    async def writelines(self, lines: Iterable[Any]) -> None:
        """Write each of `lines`."""
        await self._run("writelines", lines)

    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Move the position; the new one."""
        position: int = await self._run("seek", offset, whence)
        return position

    async def tell(self) -> int:
        """The position."""
        position: int = await self._run("tell")
        return position

    async def truncate(self, size: int | None = None) -> int:
        """Cut (or extend) to `size` (default: the position); the new size."""
        n: int = await self._run("truncate", size)
        return n

    async def flush(self) -> None:
        """Flush the object."""
        await self._run("flush")

    async def detach(self) -> ObjectFile:
        """Detach the object's buffer (a text wrapper's), as an `ObjectFile` of
        its own; errors as the object's `detach()`."""
        return ObjectFile(await self._run("detach"), self._closefd, self._threaded)

    async def close(self) -> None:
        """Close the object (only flush it, given ``closefd=False``); closing
        twice does nothing."""
        if self._closed:
            return
        try:
            await self._run("close" if self._closefd else "flush")
        finally:
            self._closed = True

    async def aclose(self) -> None:
        """`close()`, by the name anyio's and trio's files have."""
        await self.close()

    def __aiter__(self) -> Self:
        """The file iterates over its lines."""
        return self

    async def __anext__(self) -> Any:
        """The next line; StopAsyncIteration at the end."""
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()


class _BuiltinFile(Protocol):
    mode: str

    def fileno(self) -> int: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def tell(self) -> int: ...
    def seekable(self) -> bool: ...


def wrap(
    file: int | _BuiltinFile | Any, mode: str | None = None, *, closefd: bool = True,
    driver: Driver | None = None,
) -> _file._Opening[Any]:
    """An async file object for a descriptor or an open file object.

    A descriptor is opened as ``palvek_uring.open(fd, mode or "rb",
    closefd=closefd)``. A built-in file on a descriptor (what the built-in
    `open()` gives, `sys.stdin` and the like, a `tempfile` file) becomes a
    `BinaryFile` or `TextFile` on that descriptor, through the driver: the
    object is flushed first, the async file takes its mode, encoding and
    error handler and goes on from its position (a text object's from its
    `tell()`, where that is a byte offset, else from that of its binary
    buffer, after what it read ahead); each of its writes reaches the
    descriptor before it returns, so closing the object first loses nothing;
    closing the async file closes the object (with `closefd`). Any other
    file object (`io.BytesIO`, `io.StringIO`, a `gzip.GzipFile`, ...)
    becomes an `ObjectFile`, which calls the object's own methods; `mode`
    and `driver` do not apply to it.

    Raises TypeError at once for anything that is neither a descriptor nor
    a file object (a name goes to `palvek_uring.open()`), ValueError at once
    for a closed object or a `mode` given with an `ObjectFile`'s object,
    and, when awaited, ValueError for a bad mode and OSError (EBADF) for a
    descriptor that is not open.
    """
    if isinstance(file, int):
        return _file.open(file, mode or "rb", closefd=closefd, driver=driver)
    if not _is_file_object(file):
        hint = ("; to open a file by its name, use palvek_uring.open()"
                if isinstance(file, (str, bytes, os.PathLike)) else "")
        raise TypeError(
            f"wrap() takes a descriptor or an open file object, not {type(file).__name__!r}{hint}"
        )
    if getattr(file, "closed", False):
        raise ValueError("I/O operation on closed file.")
    if _on_descriptor(file):
        return _file._Opening[Any](_wrap_object(file, mode, closefd, driver), close_file)
    if mode is not None:
        raise ValueError(
            f"wrap() takes no mode for a {type(file).__name__} object, which has no descriptor: "
            "its own mode applies"
        )
    return _file._Opening[Any](
        _ready(ObjectFile(file, closefd, threaded=not _in_memory(file))), close_file
    )


def _is_file_object(file: object) -> bool:
    """Whether `file` is an open-able file object: an `io` object, or one
    with the calls of a file (a `close()`, and a `read()` or a `write()`)."""
    if isinstance(file, type):
        return False  # a file class, not a file
    if isinstance(file, io.IOBase):
        return True
    return callable(getattr(file, "close", None)) and (
        callable(getattr(file, "read", None)) or callable(getattr(file, "write", None))
    )


def _on_descriptor(file: Any) -> bool:
    """Whether `file` is one of the built-in's files on a descriptor, whose
    bytes are the descriptor's own (not a compressed file's, say)."""
    if isinstance(file, tempfile._TemporaryFileWrapper):
        file = file.file
    if isinstance(file, io.TextIOWrapper):
        file = file.buffer
    if isinstance(file, (io.BufferedReader, io.BufferedWriter, io.BufferedRandom)):
        file = file.raw
    if not isinstance(file, (io.FileIO, socket.SocketIO)):
        return False
    try:
        file.fileno()
    except (OSError, ValueError):
        return False
    return True


def _in_memory(file: Any) -> bool:
    """Whether `file` keeps its bytes in memory, so that its calls never wait."""
    if isinstance(file, io.TextIOWrapper):
        file = file.buffer
    return isinstance(file, (io.BytesIO, io.StringIO))


async def _ready(file: ObjectFile) -> ObjectFile:
    return file


async def _wrap_object(
    file: _BuiltinFile, mode: str | None, closefd: bool, driver: Driver | None
) -> BinaryFile | TextFile:
    file.flush()
    fd = file.fileno()
    # A tempfile wrapper is text or binary as the file it holds.
    text = isinstance(getattr(file, "file", file) if isinstance(
        file, tempfile._TemporaryFileWrapper) else file, io.TextIOBase)
    position = None
    if file.seekable():
        position = file.tell()
        if position >= 1 << 64:
            # A text cookie with decoder state in it: the binary buffer's
            # position is the nearest byte offset.
            position = file.buffer.tell()  # type: ignore[attr-defined]
    mode = mode or file.mode.replace("U", "")
    async def close_object() -> None:
        file.close()

    # The object stays its owner's, who may close it (a `with` block ending)
    # before this file: every write reaches the descriptor before it returns
    # (`write_through`), so nothing is left in a buffer that closing the
    # object would lose.
    opened = _file.wrapped(
        driver_or_default(driver), fd, getattr(file, "name", fd), mode,
        encoding=getattr(file, "encoding", None) if text else None,
        errors=getattr(file, "errors", None) if text else None,
        closefd=False, on_close=close_object if closefd else None, write_through=True,
    )
    binary = opened.buffer if isinstance(opened, TextFile) else opened
    if position is not None and binary.seekable() and "a" not in mode:
        await binary.seek(position)
    return opened

