"""The calls that run in the loop's thread pool rather than through a
driver's operations, and what an awaitable with ``async with`` looks like.

- `in_thread`: `func(*args)` in the pool of the loop a call belongs to (the
  driver's, checked like every call of it, or the running one);
- `through_the_end`: the same, for work a cancelled caller must not walk
  away from while a thread still does it (a copy writing, a directory being
  made): the caller waits the thread out, then either undoes what it made,
  keeps its result, or goes on with its cancellation;
- `Opening`: what `open()` and the temporary files return, awaited for the
  object or used with ``async with``, which finishes it at the end.

The pool is the running library's own (`run_in_executor` of asyncio's loop
or of a trio run's `TrioLoop`).
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Generator
from types import TracebackType
from typing import TYPE_CHECKING, Any

from ._base import Driver, cancel_again
from ._binding import elsewhere, misuse
from ._loops import cancelled, running_loop, shield, wait_out

if TYPE_CHECKING:
    from ._loops import Loop

__all__ = ["Opening", "bound_loop", "close_file", "in_thread", "through_the_end"]


def bound_loop(driver: Driver | None) -> Loop:
    """The loop a thread call of `driver` runs on: the driver's, when the
    caller runs there (else the driver's own error), or the running one."""
    if driver is None:
        return running_loop()
    loop = driver.loop
    epoch = driver._epoch
    if elsewhere(loop, epoch):
        raise misuse(loop, epoch, f"this {driver.kind} driver")
    return loop


async def in_thread[R](driver: Driver | None, func: Callable[..., R], *args: Any) -> R:
    """`func(*args)` in the thread pool of `driver`'s loop (the running one
    without a driver)."""
    return await bound_loop(driver).run_in_executor(None, func, *args)


async def through_the_end[R](
    driver: Driver | None, func: Callable[..., R], *args: Any,
    stop: Callable[[], object] | None = None,
    undo: Callable[[R], object] | None = None,
    keep: Callable[[Any], bool] | None = None,
) -> R:
    """`func(*args)` in the thread pool of `driver`'s loop (the running one
    without a driver), as `in_thread`. A cancelled caller does not
    return while the thread still works for it: it calls `stop()` (to call
    the work off early) and waits the thread out. Then, where `keep` says so
    (a test of the finished future), the thread's outcome is the
    caller's, and its cancellation is made again at its next suspension point
    (`cancel_again`); else what the thread made is undone (`undo(result)`)
    and the cancellation goes on."""
    loop = bound_loop(driver)
    work = loop.run_in_executor(None, func, *args)
    try:
        return await shield(work)  # type: ignore[no-any-return]
    except cancelled() as cancel:
        if stop is not None:
            stop()
        await wait_out(work)
        if keep is not None and keep(work):
            cancel_again(loop, cancel)
            return work.result()
        if undo is not None and not work.cancelled() and work.exception() is None:
            undo(work.result())
        raise


async def close_file(f: Any) -> None:
    """How an `Opening` of a file finishes it."""
    await f.close()


class Opening[T]:
    """Await it for the object, or use it with ``async with``, which finishes
    it (closes the file, removes the directory) at the end of the block."""

    __slots__ = ("_coro", "_made", "_finish")

    def __init__(self, coro: Awaitable[T], finish: Callable[[T], Awaitable[object]]) -> None:
        self._coro = coro
        self._finish = finish
        self._made: T | None = None

    def __await__(self) -> Generator[Any, None, T]:
        return self._coro.__await__()

    async def __aenter__(self) -> T:
        self._made = await self._coro
        return self._made

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        if self._made is not None:
            await self._finish(self._made)
