"""Temporary files and directories as async file objects, with the
arguments of the `tempfile` module.

    from palvek_uring import tempfile as atempfile
    async with atempfile.TemporaryFile() as f:
        await f.write(b"scratch")
    async with atempfile.TemporaryDirectory() as name:
        ...

Each call may be awaited (the file, or for `TemporaryDirectory` the object)
or used with ``async with`` (closed, or removed, at the end of the block).
The files are `palvek_uring.open` file objects on the driver (default: the
running loop's own). Names are chosen and files made by `tempfile` itself in
the thread pool (`mkstemp`, `mkdtemp`), except `TemporaryFile`, which is one
io_uring open with O_TMPFILE where the file system has it. Removal goes
through the ring; a whole directory tree through `shutil.rmtree` in the
thread pool.
"""

from __future__ import annotations

import errno
import io
import os
import shutil
import tempfile as _tempfile
import warnings
import weakref
from collections.abc import Awaitable, Callable, Coroutine, Generator, Iterable
from types import TracebackType
from typing import Any, Self

from . import _open, _streams
from ._base import Driver, driver_or_default
from ._binary import BinaryFile
from ._loops import running_loop, to_the_end
from ._mode import _parse_mode
from ._text import TextFile
from ._threads import Opening, close_file, in_thread, through_the_end

__all__ = [
    "NamedTemporaryFile", "SpooledTemporaryFile", "TemporaryDirectory", "TemporaryFile",
    "gettempdir", "gettempdirb", "gettempprefix", "mkdtemp", "mkstemp",
]

gettempdir = _tempfile.gettempdir
gettempdirb = _tempfile.gettempdirb
gettempprefix = _tempfile.gettempprefix
mkstemp = _tempfile.mkstemp
mkdtemp = _tempfile.mkdtemp

type _AnyFile = BinaryFile | TextFile


def _binary_of(f: _AnyFile) -> BinaryFile:
    return f.buffer if isinstance(f, TextFile) else f


def _wrap_fd(
    fd: int, name: object, mode: str, buffering: int, encoding: str | None,
    newline: str | None, errors: str | None, driver: Driver,
    on_close: Callable[[], Awaitable[None]] | None = None,
) -> _AnyFile:
    """The file object open() makes of `fd`, which is closed when that fails."""
    try:
        return _open.wrapped(
            driver, fd, name, mode, buffering, encoding, errors, newline, on_close=on_close
        )
    except BaseException:
        os.close(fd)
        raise


def _remove_tree(name: Any) -> None:
    shutil.rmtree(name, ignore_errors=True)


def _close_and_remove(made: tuple[int, str | bytes]) -> None:
    fd, name = made
    os.close(fd)
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass


async def _temporary_file(
    mode: str, buffering: int, encoding: str | None, newline: str | None,
    suffix: str | None, prefix: str | None, dir: str | None, errors: str | None,
    driver: Driver | None,
) -> _AnyFile:
    d = driver_or_default(driver)
    # A bad mode fails before a file is made; the other arguments are
    # checked by open()'s steps on the descriptor, which then goes.
    _parse_mode(mode)
    where = dir if dir is not None else await in_thread(None, _tempfile.gettempdir)
    flags = os.O_RDWR | os.O_EXCL | os.O_CLOEXEC | getattr(os, "O_TMPFILE", 0)
    fd = -1
    if flags & getattr(os, "O_TMPFILE", 0):
        try:
            fd = await d.open(where, flags, 0o600)
        except IsADirectoryError:
            pass  # the kernel has no O_TMPFILE
        except OSError as exc:
            if exc.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise
    if fd < 0:
        def made_and_unlinked() -> int:
            fd, name = _tempfile.mkstemp(suffix, prefix, dir)
            try:
                os.unlink(name)
            except BaseException:
                os.close(fd)
                raise
            return fd

        fd = await through_the_end(None, made_and_unlinked, undo=os.close)
    return _wrap_fd(fd, fd, mode, buffering, encoding, newline, errors, d)


def TemporaryFile(
    mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
    newline: str | None = None, suffix: str | None = None, prefix: str | None = None,
    dir: str | None = None, *, errors: str | None = None, driver: Driver | None = None,
) -> Opening[Any]:
    """`tempfile.TemporaryFile`: a file without a name, gone once closed.

    One io_uring open of `dir` (default `gettempdir()`) with O_TMPFILE; where
    the file system lacks it, `mkstemp` and an unlink in the thread pool.
    Errors as `tempfile.TemporaryFile` (the errno's OSError subclass,
    ValueError for a bad mode); a cancelled call leaves no file behind.
    """
    return Opening(
        _temporary_file(mode, buffering, encoding, newline, suffix, prefix, dir, errors, driver),
        close_file,
    )


async def _remove_quietly(name: str | bytes, driver: Any) -> None:
    from . import os as aos

    try:
        await aos.unlink(name, driver=driver)
    except FileNotFoundError:
        pass


class _Leftover:
    """A named temporary file's name, for the finalizer that removes it when
    its file object is collected before the name was removed (as tempfile's
    own does); removing it detaches the finalizer, so that a later file of
    that name is never touched."""

    __slots__ = ("closed", "finalizer", "name")

    def __init__(self, f: BinaryFile, name: str | bytes) -> None:
        self.name = name
        self.closed = False
        self.finalizer = weakref.finalize(
            f, _remove_leftover, name, self, f"Implicitly cleaning up {f!r}"
        )

    async def remove(self, driver: Any) -> None:
        if self.finalizer.detach() is not None:
            await to_the_end(running_loop(), _remove_quietly(self.name, driver))


def _remove_leftover(name: str | bytes, leftover: _Leftover, warn_message: str) -> None:
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass
    if not leftover.closed:
        warnings.warn(warn_message, ResourceWarning, stacklevel=2)


async def _named_temporary_file(
    mode: str, buffering: int, encoding: str | None, newline: str | None,
    suffix: str | None, prefix: str | None, dir: str | None, delete: bool,
    errors: str | None, delete_on_close: bool, driver: Driver | None,
) -> _AnyFile:
    d = driver_or_default(driver)
    _parse_mode(mode)  # before a file is made, as in _temporary_file
    fd, name = await through_the_end(
        None, _tempfile.mkstemp, suffix, prefix, dir, undo=_close_and_remove
    )
    leftover: _Leftover | None = None

    async def after_close() -> None:
        assert leftover is not None
        leftover.closed = True
        if delete_on_close:
            await leftover.remove(d)

    try:
        f = _wrap_fd(
            fd, name, mode, buffering, encoding, newline, errors, d,
            on_close=after_close if delete else None,
        )
    except BaseException:
        os.unlink(name)
        raise
    if delete:
        binary = _binary_of(f)
        leftover = _Leftover(binary, name)
        _LEFTOVERS[binary] = leftover
    return f


# The removal of each named temporary file made with `delete`, by its binary
# file, for the end of its ``async with`` block.
_LEFTOVERS: weakref.WeakKeyDictionary[BinaryFile, _Leftover] = weakref.WeakKeyDictionary()


def NamedTemporaryFile(
    mode: str = "w+b", buffering: int = -1, encoding: str | None = None,
    newline: str | None = None, suffix: str | None = None, prefix: str | None = None,
    dir: str | None = None, delete: bool = True, *, errors: str | None = None,
    delete_on_close: bool = True, driver: Driver | None = None,
) -> Opening[Any]:
    """`tempfile.NamedTemporaryFile`: a file with a `name` in the file
    system, made by `mkstemp` in the thread pool.

    With `delete` it is removed (one unlinkat through the ring) when it is
    closed, or, with `delete_on_close=False`, at the end of the ``async
    with`` block. Errors as `tempfile.NamedTemporaryFile`.
    """
    coro = _named_temporary_file(mode, buffering, encoding, newline, suffix, prefix, dir,
                                 delete, errors, delete_on_close, driver)

    async def cleanup(f: Any) -> None:
        try:
            await f.close()
        finally:
            leftover = _LEFTOVERS.get(_binary_of(f)) if delete else None
            if leftover is not None:
                await leftover.remove(_binary_of(f)._driver)

    async def finish(f: Any) -> None:
        # Cancelled, the file is still closed and removed before the
        # cancellation goes on.
        await to_the_end(running_loop(), cleanup(f))

    return Opening(coro, finish)


class SpooledTemporaryFile:
    """`tempfile.SpooledTemporaryFile`: data kept in memory until it grows
    past `max_size` (or `fileno()` is asked for), then moved to a
    `TemporaryFile` through the driver, whose methods it then calls.

    The methods are coroutines in either state; in memory they do no I/O.
    Use it with ``async with`` or close it with ``await f.close()``.
    """

    def __init__(
        self, max_size: int = 0, mode: str = "w+b", buffering: int = -1,
        encoding: str | None = None, newline: str | None = None, suffix: str | None = None,
        prefix: str | None = None, dir: str | None = None, *, errors: str | None = None,
        driver: Driver | None = None,
    ) -> None:
        self._file: Any
        # In memory the mode and the encoding are io's to take, as in
        # tempfile's own; the real file checks them as open() does.
        if "b" in mode:
            self._file = io.BytesIO()
        else:
            encoding = io.text_encoding(encoding)
            self._file = io.TextIOWrapper(io.BytesIO(), encoding=encoding, errors=errors,
                                          newline=newline)
        self._max_size = max_size
        self._rolled = False
        self._args: dict[str, Any] = dict(
            mode=mode, buffering=buffering, suffix=suffix, prefix=prefix, encoding=encoding,
            newline=newline, dir=dir, errors=errors, driver=driver,
        )

    async def _check(self) -> None:
        if self._max_size and not self._rolled and self._file.tell() > self._max_size:
            await self.rollover()

    async def rollover(self) -> None:
        """Move the data to a real temporary file (if not done yet)."""
        if self._rolled:
            return
        memory = self._file
        newfile = await TemporaryFile(**self._args)
        try:
            pos = memory.tell()
            if isinstance(newfile, TextFile):
                await newfile.buffer.write(memory.buffer.getvalue())
                await newfile.buffer.seek(0)
                # Back to the position through the text layer, as a cookie.
                await newfile.seek(pos, 0)
            else:
                await newfile.write(memory.getvalue())
                await newfile.seek(pos, 0)
        except BaseException:
            await newfile.close()
            raise
        self._file = newfile
        self._rolled = True

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return bool(self._file.closed)

    @property
    def mode(self) -> str:
        """The mode it was made with (the real file's, after a rollover)."""
        return str(self._file.mode) if self._rolled else str(self._args["mode"])

    @property
    def name(self) -> object:
        """None in memory; the real file's name (its descriptor) after a rollover."""
        return self._file.name if self._rolled else None

    @property
    def encoding(self) -> str:
        """The text mode's encoding (AttributeError in a binary mode, as in `tempfile`)."""
        return str(self._file.encoding)

    @property
    def errors(self) -> str:
        """The text mode's error handler (AttributeError in a binary mode)."""
        return str(self._file.errors)

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line ends read so far in a text mode (AttributeError in a binary mode)."""
        newlines: str | tuple[str, ...] | None = self._file.newlines
        return newlines

    def readable(self) -> bool:
        """Whether it can be read (its mode's say)."""
        return bool(self._file.readable())

    def writable(self) -> bool:
        """Whether it can be written (its mode's say)."""
        return bool(self._file.writable())

    def seekable(self) -> bool:
        """Whether it can seek: always, in memory and on disk."""
        return bool(self._file.seekable())

    def isatty(self) -> bool:
        """Never a terminal."""
        return bool(self._file.isatty())

    async def _call(self, name: str, *args: Any) -> Any:
        result = getattr(self._file, name)(*args)
        if self._rolled:
            result = await result
        return result

    async def read(self, size: int | None = -1) -> Any:
        """Read up to `size` (all when negative); from memory or through the driver."""
        return await self._call("read", size)

    async def readline(self, size: int | None = -1) -> Any:
        """One line, with its line end."""
        return await self._call("readline", size)

    async def readlines(self, hint: int | None = -1) -> Any:
        """The lines up to the end (or past `hint`)."""
        return await self._call("readlines", hint)

    async def read1(self, size: int = -1) -> Any:
        """Read up to `size` bytes with at most one transfer (binary modes only)."""
        return await self._call("read1", size)

    async def readinto(self, buffer: Any) -> int:
        """Read into the writable bytes-like `buffer` (binary modes only); the count."""
        n: int = await self._call("readinto", buffer)
        return n

    async def readinto1(self, buffer: Any) -> int:
        """`readinto` with at most one transfer (binary modes only); the count."""
        n: int = await self._call("readinto1", buffer)
        return n

    async def write(self, data: Any) -> int:
        """Write `data`; rolls over to a real file once past `max_size`. Its length."""
        n: int = await self._call("write", data)
        await self._check()
        return n

    async def writelines(self, lines: Iterable[Any]) -> None:
        """Write each of `lines`; rolls over once past `max_size`."""
        await self._call("writelines", lines)
        await self._check()

    async def seek(self, offset: int, whence: int = 0) -> int:
        """Move the position as the file's `seek`; the new position."""
        position: int = await self._call("seek", offset, whence)
        return position

    async def tell(self) -> int:
        """The position."""
        position: int = await self._call("tell")
        return position

    async def truncate(self, size: int | None = None) -> int:
        """Cut to `size` (default: the position); past `max_size` it rolls over."""
        if size is None:
            n: int = await self._call("truncate")
        else:
            n = await self._call("truncate", size)
            if self._max_size and size > self._max_size:
                await self.rollover()
        return n

    async def flush(self) -> None:
        """Flush the real file's buffer (nothing to do in memory)."""
        await self._call("flush")

    async def fileno(self) -> int:
        """The descriptor, after a rollover (this makes the file real)."""
        await self.rollover()
        return int(self._file.fileno())

    async def close(self) -> None:
        """Close it; in memory the data is dropped, a real file is closed and gone."""
        await self._call("close")

    async def aclose(self) -> None:
        """`close()`, by the name anyio's and trio's files have."""
        await self.close()

    async def detach(self) -> Any:
        """In a text mode, the binary file underneath, which stays open; the
        file itself can no longer be used (ValueError). In memory that is an
        in-memory file object with the same awaitable methods (as `wrap()`
        makes of an `io.BytesIO`); a binary mode has nothing to detach
        (io.UnsupportedOperation), as in `tempfile`."""
        if self._rolled:
            return await self._file.detach()
        return _streams.ObjectFile(self._file.detach())

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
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


class TemporaryDirectory[S: (str, bytes)]:
    """`tempfile.TemporaryDirectory`: a new directory (`mkdtemp` in the
    thread pool), its `name` what ``async with`` gives; removed with
    everything in it at the end of the block or by `cleanup()` (unless
    `delete` is False).

    The removal is `shutil.rmtree` in the thread pool; cancelled, it still
    runs to its end before the cancellation goes on, so no half-removed tree
    is left behind. With `ignore_cleanup_errors`, errors of the removal are
    ignored, as in `tempfile`.
    """

    def __init__(
        self, suffix: S | None = None, prefix: S | None = None, dir: S | None = None,
        ignore_cleanup_errors: bool = False, *, delete: bool = True,
    ) -> None:
        self._args: tuple[S | None, S | None, S | None] = (suffix, prefix, dir)
        self._ignore_cleanup_errors = ignore_cleanup_errors
        self._delete = delete
        self.name: S | None = None
        self._removed = False
        self._finalizer: weakref.finalize[Any, Any] | None = None

    def __await__(self) -> Generator[Any, None, Self]:
        return self._make().__await__()

    async def _make(self) -> Self:
        if self.name is None:
            self.name = name = await through_the_end(
                None, _tempfile.mkdtemp, *self._args, undo=_remove_tree
            )
            # Collected before its cleanup, it removes the tree, with the
            # warning tempfile's own gives (neither where `delete` is False).
            self._finalizer = weakref.finalize(
                self, _remove_directory, name,
                f"Implicitly cleaning up <TemporaryDirectory {name!r}>",
                self._ignore_cleanup_errors, self._delete,
            )
        return self

    async def __aenter__(self) -> S:
        await self._make()
        assert self.name is not None
        return self.name

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._delete:
            await self.cleanup()

    async def cleanup(self) -> None:
        """Remove the directory and everything in it (once)."""
        if self.name is None or self._removed:
            return
        self._removed = True
        if self._finalizer is not None:
            self._finalizer.detach()
        name = self.name
        ignore = self._ignore_cleanup_errors
        # A cancelled caller waits until the tree is gone.
        await through_the_end(None, lambda: shutil.rmtree(name, ignore_errors=ignore))



def _remove_directory(name: Any, warn_message: str, ignore_errors: bool, delete: bool) -> None:
    if delete:
        shutil.rmtree(name, ignore_errors=ignore_errors)
        warnings.warn(warn_message, ResourceWarning, stacklevel=2)
