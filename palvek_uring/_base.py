"""What every layer of the package shares: argument types, the limits of one
transfer, the loop a driver belongs to, and what a driver offers.

Below it are only the `Statx` record, `_limits`, `_loops` and `_binding`.
"""

from __future__ import annotations

import asyncio
import errno
import operator
import os
import threading
from types import TracebackType
from collections.abc import (
    AsyncGenerator, AsyncIterable, AsyncIterator, Callable, Iterable, Iterator,
)
from typing import TYPE_CHECKING, Any, Protocol, Self

from ._dispatch import Items
from ._binding import FORK_EPOCH as FORK_EPOCH
from ._binding import elsewhere, misuse
# The read sizes and transfer limits are `_limits`'; the drivers take them from here.
from ._limits import FIRST_READ as FIRST_READ
from ._limits import MAX_READ as MAX_READ
from ._limits import MAX_RW as MAX_RW
from ._limits import next_read_size as next_read_size
from ._loops import library, no_running_loop, running_loop, suspender
from ._statx import Statx

if TYPE_CHECKING:
    from ._loops import Loop

__all__ = [
    "FORK_EPOCH", "Buffer", "Driver", "LoopBound", "PathArg", "ReadFiles", "as_bytes",
    "as_index", "cancel_again", "misuse", "path_source", "read_length",
]

# One name for what a caller of `os` would pass: the path as the caller gave it.
type PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


READ_FLAGS = os.O_RDONLY | os.O_CLOEXEC
WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
WRITE_MODE = 0o644
type Buffer = bytes | bytearray | memoryview


def as_bytes(data: Buffer) -> bytes:
    """`data` as `bytes`; TypeError, as `os.write` gives, for anything that is
    not a bytes-like object (an int or a list would make bytes of their own)."""
    if data.__class__ is bytes:
        return data
    try:
        view = memoryview(data)
    except TypeError:
        raise TypeError(f"a bytes-like object is required, not '{type(data).__name__}'") from None
    with view:
        return view.tobytes()


def as_index(value: Any) -> int:
    """A size, offset or hint argument of a file's method; None means -1, as in io."""
    return -1 if value is None else operator.index(value)


def read_length(n: int) -> int:
    """A read's length as `os.read` takes it: EINVAL when negative, and no
    more than one read(2) can return."""
    if n < 0:
        raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
    return n if n <= MAX_RW else MAX_RW


def cancel_again(loop: Loop, cancel: BaseException) -> None:
    """A cancelled caller gets the result of a transfer the system did all the
    same; its task is cancelled again, at its next suspension point, unless
    the requester withdraws the cancellation first (`asyncio.timeout` leaving
    its block, `wait_for` returning the result). trio needs nothing: its
    cancellation stays in its scope and lands at the next checkpoint."""
    if not isinstance(loop, asyncio.AbstractEventLoop):
        return
    task = asyncio.current_task(loop)
    if task is None:
        return
    loop.call_soon(_cancel_again, task, task.cancelling(), cancel.args[0] if cancel.args else None)


def _cancel_again(task: asyncio.Task[object], cancelling: int, message: object) -> None:
    if not task.done() and task.cancelling() == cancelling:
        # The request still stands: make it again (counted once, as before).
        task.uncancel()
        task.cancel(message)




class Driver(Protocol):
    """What the file objects, the `os`-style calls and `default_driver()` need
    of a driver; `UringDriver` and `ThreadPoolDriver` both provide it."""

    kind: str
    # The fork epoch it was made in (`_binding.FORK_EPOCH`), for the thread
    # calls' check that the caller is its own.
    _epoch: int

    @property
    def loop(self) -> Loop: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    async def aclose(self) -> None: ...
    async def open(self, path: PathArg, flags: int = ..., mode: int = ...) -> int: ...
    async def close_fd(self, fd: int) -> None: ...
    async def read(self, fd: int, offset: int, n: int) -> bytes: ...
    async def write(self, fd: int, offset: int, data: Any) -> int: ...
    async def fsync(self, fd: int, datasync: bool = ...) -> None: ...
    async def ftruncate(self, fd: int, length: int) -> None: ...
    async def statx(self, path: PathArg, follow: bool = ...) -> Statx: ...
    async def fstatx(self, fd: int) -> Statx: ...
    async def mkdir(self, path: PathArg, mode: int = ...) -> None: ...
    async def unlink(self, path: PathArg) -> None: ...
    async def rmdir(self, path: PathArg) -> None: ...
    async def rename(self, src: PathArg, dst: PathArg) -> None: ...
    async def symlink(self, target: PathArg, linkpath: PathArg) -> None: ...
    async def link(self, src: PathArg, dst: PathArg) -> None: ...
    async def read_file(self, path: PathArg) -> bytes: ...
    async def write_file(self, path: PathArg, data: Any, mode: int = ...) -> None: ...


class LoopBound:
    """What every driver shares: it belongs to the loop running when it was
    made (asyncio's event loop, or the trio run's loop, see `_loops`)."""

    kind: str

    def __init__(self) -> None:
        if library() == "asyncio" and asyncio._get_running_loop() is None:
            raise no_running_loop(f"{type(self).__name__}() needs")
        self._loop: Loop = running_loop()
        self._epoch = FORK_EPOCH[0]
        self._thread = threading.get_ident()
        # How a task of the loop awaits a dispatcher's Wait (see `suspender`).
        self._suspend = suspender(self._loop)
        if not isinstance(self._loop, asyncio.AbstractEventLoop):
            # In a trio run every call asks: the run's own quick check.
            self._elsewhere = self._loop.elsewhere_check(  # type: ignore[method-assign]
                self._epoch, FORK_EPOCH
            )

    @property
    def loop(self) -> Loop:
        """The event loop this driver belongs to (in a trio run, the run's
        `TrioLoop`)."""
        return self._loop

    def _misuse(self) -> RuntimeError:
        return misuse(self._loop, self._epoch, f"this {self.kind} driver")

    def _elsewhere(self) -> bool:
        """Whether a call that is not on the driver's asyncio loop comes from
        outside the driver's loop altogether: the hot paths' entry checks
        compare the running asyncio loop first, and ask this only when that
        differs (a trio run, or misuse)."""
        return elsewhere(self._loop, self._epoch)

    def _check_owner(self) -> None:
        if (
            asyncio._get_running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]
        ) and self._elsewhere():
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


async def statx_or_none(driver: Driver, path: PathArg | int, follow: bool = True) -> Statx | None:
    """The `Statx` of `path` (of a descriptor, for an int), or None where the
    call fails: as os.path and pathlib answer, a path that cannot exist (an
    embedded NUL) does not, and neither does one that cannot be looked at."""
    try:
        if isinstance(path, int):
            return await driver.fstatx(path)
        return await driver.statx(os.fspath(path), follow)
    except (OSError, ValueError):
        return None


class DefaultDriver:
    """Where the file layer and the os-style calls find the running loop's
    default driver without importing the concrete one: `_default`, which
    makes it, sets `made` on `DEFAULT_DRIVER` when the package loads, so that
    below it every module knows the Driver protocol only."""

    __slots__ = ("made",)

    def __init__(self) -> None:
        self.made: Callable[[], Driver] | None = None


DEFAULT_DRIVER = DefaultDriver()


def driver_or_default(driver: Driver | None) -> Driver:
    """The driver a call with `driver=` uses: the one given, else the running
    loop's own (`palvek_uring.default_driver()`)."""
    if driver is not None:
        return driver
    made = DEFAULT_DRIVER.made
    if made is None:  # the package's import sets it before anything can call
        raise RuntimeError("palvek_uring's default driver is not set up")
    return made()


def path_source(
    paths: Iterable[PathArg] | AsyncIterable[PathArg], in_flight: int
) -> tuple[Iterator[PathArg] | None, AsyncIterator[PathArg] | None]:
    """The paths of a `read_files` call, drawn as a plain iterator or, awaited
    one by one, from an async one; a single path is refused, since iterating
    a str or bytes would read its characters as names."""
    if isinstance(paths, (str, bytes, bytearray, os.PathLike)):
        raise TypeError(f"read_files() takes an iterable of paths, not a single path: {paths!r}")
    if in_flight < 1:
        raise ValueError("in_flight must be at least 1")
    if hasattr(type(paths), "__aiter__"):
        return None, aiter(paths)  # type: ignore[arg-type]
    return iter(paths), None  # type: ignore[arg-type]


class ReadFiles:
    """What a driver's `read_files` returns: ``async for`` gives one
    `(path, content or OSError)` at a time, `batches()` a list per wake-up;
    either may be taken once. `aclose()` stops the reads still in flight."""

    __slots__ = ("_batches", "_taken")

    def __init__(
        self, batches: AsyncGenerator[list[tuple[PathArg, bytes | OSError]], None]
    ) -> None:
        self._batches = batches
        self._taken = False

    def _take(self) -> AsyncGenerator[list[tuple[PathArg, bytes | OSError]], None]:
        if self._taken:
            raise RuntimeError("read_files() results are iterated once")
        self._taken = True
        return self._batches

    def __aiter__(self) -> AsyncIterator[tuple[PathArg, bytes | OSError]]:
        return Items(self._take())

    def batches(self) -> AsyncIterator[list[tuple[PathArg, bytes | OSError]]]:
        """The results as lists: each one what completed by a wake-up."""
        return self._take()

    async def aclose(self) -> None:
        """Cancel the files still in flight and release their slots."""
        await self._batches.aclose()
