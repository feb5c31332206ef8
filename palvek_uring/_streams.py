"""The standard streams as async files, and files made from what is already
open: a descriptor or a built-in file object.

    await palvek_uring.stdout.write("hello\\n")
    line = await palvek_uring.stdin.readline()
    async with palvek_uring.wrap(open("log.txt", "a")) as f:
        await f.write("through the ring\\n")
"""

from __future__ import annotations

import io
import os
import sys
import threading
import weakref
from collections.abc import Iterable
from typing import Any, Protocol, Self

from . import _open as _file  # as the signatures name it: `_file._Opening`
from ._binary import BinaryFile, _Driver
from ._default import default_driver
from ._mode import _parse_mode
from ._text import TextFile

__all__ = ["StandardStream", "stderr", "stderr_bytes", "stdin", "stdin_bytes", "stdout",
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

    def _make(self, driver: _Driver) -> BinaryFile | TextFile:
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
        driver = default_driver()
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


class _BuiltinFile(Protocol):
    mode: str

    def fileno(self) -> int: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def tell(self) -> int: ...
    def seekable(self) -> bool: ...


def wrap(
    file: int | _BuiltinFile, mode: str | None = None, *, closefd: bool = True,
    driver: _Driver | None = None,
) -> _file._Opening[Any]:
    """An async file object for a descriptor or an open built-in file object.

    A descriptor is opened as ``palvek_uring.open(fd, mode or "rb",
    closefd=closefd)``. A file object is flushed first; the async file takes
    its mode, encoding and error handler and goes on from its position
    (a text object's from its `tell()`, where that is a byte offset, else
    from that of its binary buffer, after what it read ahead); closing the async file closes
    the object (with `closefd`). Raises ValueError for a closed object or a
    bad mode, OSError (EBADF) for a descriptor that is not open.
    """
    if isinstance(file, int):
        return _file.open(file, mode or "rb", closefd=closefd, driver=driver)
    return _file._Opening[Any](_wrap_object(file, mode, closefd, driver))


async def _wrap_object(
    file: _BuiltinFile, mode: str | None, closefd: bool, driver: _Driver | None
) -> BinaryFile | TextFile:
    file.flush()
    fd = file.fileno()
    text = isinstance(file, io.TextIOBase)
    position = None
    if file.seekable():
        position = file.tell()
        if position >= 1 << 64:
            # A text cookie with decoder state in it: the binary buffer's
            # position is the nearest byte offset.
            position = file.buffer.tell()  # type: ignore[attr-defined]
    mode = mode or file.mode.replace("U", "")
    opened: BinaryFile | TextFile = await _file.open(
        fd, mode, encoding=getattr(file, "encoding", None) if text else None,
        errors=getattr(file, "errors", None) if text else None,
        closefd=False, driver=driver,
    )
    binary = opened.buffer if isinstance(opened, TextFile) else opened
    binary.name = getattr(file, "name", fd)
    if position is not None and binary.seekable() and "a" not in mode:
        await binary.seek(position)
    if closefd:
        async def close_object() -> None:
            file.close()

        binary._after_close = close_object
    return opened

