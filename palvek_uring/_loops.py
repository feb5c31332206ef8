"""The async library a call runs in, asyncio or trio, and the few things the
package does differently in each.

A driver belongs to a loop: on asyncio the running event loop itself, in a
trio run that run's `TrioLoop`, which offers the same methods (`call_soon`,
`add_reader`, `create_future`, `run_in_executor`, ...). What asyncio offers
as functions of its module beside the loop (`shield`, `Semaphore`, `gather`,
`wait`) is chosen here by the kind of loop or future. The library is
detected as anyio does, through `sniffio`; trio is imported only once a trio
run is found.
"""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable, Coroutine, Iterable, Sequence
from typing import TYPE_CHECKING, Any

try:
    import sniffio
except ImportError:  # trio depends on it: without it no trio run can be going on
    sniffio = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from ._trio import TrioFuture, TrioLoop

    type Loop = asyncio.AbstractEventLoop | TrioLoop
    type Future = asyncio.Future[Any] | TrioFuture

__all__ = [
    "all_of", "cancelled", "no_running_loop", "gather", "is_running", "library", "running_loop", "semaphore",
    "shield", "suspender", "to_the_end", "uncancellable", "wait_first", "wait_out",
]

# What a cancelled call raises in the libraries the process has used. trio's
# class joins once a trio run uses the package (see `cancelled`).
_cancelled: tuple[type[BaseException], ...] = (asyncio.CancelledError,)


def cancelled() -> tuple[type[BaseException], ...]:
    """The cancellation exceptions, for `except cancelled():`. Read at each
    use, since trio's joins only when a trio run first uses the package: no
    trio.Cancelled can reach the package before that, and importing trio up
    front would cost every asyncio program."""
    return _cancelled


def library() -> str:
    """The async library running in this thread, by sniffio's rules ("asyncio"
    when nothing says otherwise: asyncio then says whether a loop runs)."""
    if sniffio is not None:
        name = sniffio.thread_local.name
        if name is None:
            name = sniffio.current_async_library_cvar.get()
        if name is not None:
            return name
    return "asyncio"


def running_loop() -> Loop:
    """The running loop: asyncio's, or the running trio run's `TrioLoop`.
    RuntimeError when none runs in this thread, or another library does."""
    name = library()
    if name == "asyncio":
        return asyncio.get_running_loop()
    if name == "trio":
        return _trio_loop()
    raise RuntimeError(f"palvek_uring runs under asyncio and trio, not under {name}")


def _trio_loop() -> TrioLoop:
    global _cancelled
    from . import _trio

    loop = _trio.running()
    if _trio.Cancelled not in _cancelled:
        _cancelled = (asyncio.CancelledError, _trio.Cancelled)
    return loop


def is_running(loop: Loop) -> bool:
    """Whether the caller runs on `loop` (its thread, its run)."""
    if isinstance(loop, asyncio.AbstractEventLoop):
        return asyncio._get_running_loop() is loop
    return loop.runs_here()


def suspender(loop: Loop) -> Callable[[Any], Awaitable[Any]]:
    """What a task of `loop` awaits a dispatcher's Wait through. An asyncio
    task awaits the Wait itself, and the drivers' hot paths do so without
    this (they know asyncio's task from the running loop they have looked
    up already); a trio task suspends until it resolves."""
    if isinstance(loop, asyncio.AbstractEventLoop):
        return _itself
    return loop.suspend


async def _itself(wait: Any) -> Any:
    return await wait


def shield(future: Future) -> Awaitable[Any]:
    """`asyncio.shield(future)`: a cancellation of the caller leaves `future` running."""
    if isinstance(future, asyncio.Future):
        return asyncio.shield(future)
    return future.shield()


async def uncancellable(future: Future) -> Any:
    """Wait for `future` whatever cancellations arrive meanwhile; the caller
    re-raises the cancellation it is handling (on trio the cancellation
    stays pending in its scope and lands at the next checkpoint)."""
    if not isinstance(future, asyncio.Future):
        return await future.uncancellable()
    while True:
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            if future.cancelled():
                raise


async def wait_out(future: Future) -> None:
    """Wait until `future` is done, whatever cancellations arrive meanwhile and
    whatever it raises: for a cancelled caller that must not return while a
    thread still works for it. The caller goes on with its own cancellation."""
    if not isinstance(future, asyncio.Future):
        try:
            await future.uncancellable()
        except (asyncio.CancelledError, Exception):
            pass
        return
    while not future.done():
        try:
            await asyncio.shield(future)
        except (asyncio.CancelledError, Exception):
            pass


def semaphore(loop: Loop, value: int) -> Any:
    """A semaphore of `loop`'s library, used as `async with`."""
    if isinstance(loop, asyncio.AbstractEventLoop):
        return asyncio.Semaphore(value)
    return loop.semaphore(value)


async def gather(loop: Loop, *awaitables: Awaitable[Any]) -> list[Any]:
    """The results of `awaitables`, in order."""
    if isinstance(loop, asyncio.AbstractEventLoop):
        return await asyncio.gather(*awaitables)
    return await loop.gather(*awaitables)


async def wait_first(loop: Loop, futures: Iterable[Any]) -> tuple[set[Any], set[Any]]:
    """(done, pending) once one of `futures` is done."""
    if isinstance(loop, asyncio.AbstractEventLoop):
        return await asyncio.wait(futures, return_when=asyncio.FIRST_COMPLETED)
    return await loop.wait_first(futures)


async def all_of[R](loop: Loop, coros: Sequence[Coroutine[Any, Any, R]]) -> list[R]:
    """The results of `coros`, run at once. The first to raise cancels the
    others, which are waited out before it is raised (itself, not in a group,
    as a sequential caller would have seen it)."""
    if len(coros) == 1:
        return [await coros[0]]
    if not isinstance(loop, asyncio.AbstractEventLoop):
        return await _all_of_trio(coros)
    tasks = [asyncio.ensure_future(c) for c in coros]
    try:
        return [await t for t in tasks]
    except BaseException:
        for t in tasks:
            t.cancel()
        await wait_out(asyncio.gather(*tasks, return_exceptions=True))
        raise


async def _all_of_trio[R](coros: Sequence[Coroutine[Any, Any, R]]) -> list[R]:
    import trio

    results: list[Any] = [None] * len(coros)
    first: list[BaseException] = []

    async def one(index: int, coro: Coroutine[Any, Any, R]) -> None:
        try:
            results[index] = await coro
        except trio.Cancelled:
            raise
        except BaseException as exc:
            if not first:
                first.append(exc)
            raise

    try:
        async with trio.open_nursery() as nursery:
            for index, coro in enumerate(coros):
                nursery.start_soon(one, index, coro)
    except BaseExceptionGroup:
        if first:
            raise first[0] from None
        raise
    return results


async def to_the_end[R](loop: Loop, coro: Coroutine[Any, Any, R]) -> R:
    """Run `coro` to its end whatever cancellations arrive meanwhile, so that
    a cleanup is never left half done; the caller's cancellation goes on
    after it (on trio it stays pending in its scope and lands at the next
    checkpoint)."""
    if not isinstance(loop, asyncio.AbstractEventLoop):
        import trio

        with trio.CancelScope(shield=True):
            return await coro
    task = asyncio.ensure_future(coro)
    try:
        return await asyncio.shield(task)
    except asyncio.CancelledError:
        await wait_out(task)
        if not task.cancelled():
            task.exception()  # the cancellation is what the caller raises
        raise

def no_running_loop(needs: str) -> RuntimeError:
    """The error of a call made where no asyncio event loop runs, `needs`
    naming the call ("open_driver() needs"): what was wrong and what to do."""
    return RuntimeError(
        f"{needs} a running asyncio event loop or trio run, and none runs in this thread: "
        "call it from a coroutine that the loop runs, e.g. inside "
        "`async def main(): ...` started by asyncio.run(main()) or trio.run(main)"
    )
