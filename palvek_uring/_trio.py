"""What a trio run gives the drivers in place of asyncio's event loop.

The drivers need five things of the library they run in: a callback run soon
(the ring's flush once per tick), a descriptor watched for reading (the ring's
eventfd), a future a task can wait on, a function run on a thread, and a way
to suspend a task until a dispatcher's `Wait` resolves. On asyncio the loop
itself offers them; here `TrioLoop` makes them of trio's low-level API, one
object per trio run, with the names asyncio's loop gives them, so that the
drivers' code is the same on both.

A waiting task blocks as `wait_task_rescheduled` blocks it and is woken by
the future's done-callback, which the dispatcher runs at the end of the
flush that resolved it: the run's own `reschedule`, sending the future in.
Both go to trio's scheduler directly (its run context and blocking
message), which spares two coroutine frames and two outcome objects per
wait; a trio laid out otherwise gets its public functions. A cancellation
arriving meanwhile is accepted at once (the abort succeeds) and reaches the driver's own
cancellation path as `trio.Cancelled`, which cancels the operation in the
kernel and waits in a shielded scope until the kernel is done with it, as
the asyncio path waits behind a shield.

Only imported inside a trio run: importing trio costs every asyncio program
tens of milliseconds.
"""

from __future__ import annotations

import asyncio
import contextvars
import functools
import logging
import types
from collections import deque
from collections.abc import Awaitable, Callable, Generator, Iterable
from typing import Any, NoReturn

import trio
from trio.lowlevel import (
    Abort,
    RunVar,
    Task,
    cancel_shielded_checkpoint,
    current_task,
    current_trio_token,
    reschedule,
    spawn_system_task,
    wait_readable,
    wait_task_rescheduled,
)

# What trio's own lowlevel functions reach: the run and task of this thread,
# and the message a task blocks with (see `_direct_suspend`).
_RUN: Any
_Blocked: Any
try:
    from trio._core._run_context import GLOBAL_RUN_CONTEXT as _run_context
    from trio._core._traps import WaitTaskRescheduled as _blocked
    _RUN, _Blocked = _run_context, _blocked
except ImportError:  # a trio laid out otherwise: its public functions only
    _RUN = _Blocked = None

__all__ = ["Cancelled", "TrioFuture", "TrioLoop", "running"]

Cancelled = trio.Cancelled

_partial = functools.partial

_log = logging.getLogger("palvek_uring")

_WAKE_CONTEXT = contextvars.Context()

_LOOP: RunVar[TrioLoop] = RunVar("palvek_uring.loop")

_PENDING = 0
_RESULT = 1
_FAILED = 2
_CANCELLED = 3


def running() -> TrioLoop:
    """The running trio run's loop, made on first use; RuntimeError outside a run."""
    try:
        return _LOOP.get()
    except LookupError:
        pass
    loop = TrioLoop()
    _LOOP.set(loop)
    return loop


def _direct_suspend(run: Any, runner: Any) -> Callable[[Any], Awaitable[Any]]:
    """`TrioLoop.suspend` for the tasks of `runner` (`run` being trio's run
    context), without the two coroutine frames and two outcome objects of
    `_suspend_publicly` per wait: the task yields trio's blocking message
    itself, as `wait_task_rescheduled` would, and the future's done-callback
    reschedules it with the future as the value sent in (a partial of the
    run's own `reschedule`, no frame of ours). Whatever else trio sends is
    an outcome (the cancellation an abort let in, a KeyboardInterrupt) and
    is unwrapped, as `wait_task_rescheduled` does."""
    reschedule = runner.reschedule

    @types.coroutine
    def suspend(future: Any) -> Generator[Any, Any, Any]:
        if not future.done():
            wake = _partial(reschedule, run.task)
            # The wake-up needs no context of the task's (trio runs the task
            # in its own): a context made once spares a copy per call.
            future.add_done_callback(wake, context=_WAKE_CONTEXT)
            sent = yield _Blocked(_partial(_abort, future, wake))
            if sent is not future:
                sent.unwrap()
        return future.result()

    return suspend


def _abort(future: Any, wake: Callable[[Any], object], _: object) -> Abort:
    # Its callback goes first: a wait resolved but not yet handed over must
    # not reschedule a task trio reschedules itself.
    future.remove_done_callback(wake)
    future.cancel()
    return Abort.SUCCEEDED


@types.coroutine
def _suspend_publicly(future: Any) -> Generator[Any, Any, Any]:
    """The result of `future` (a dispatcher's Wait or a `TrioFuture`), the
    task suspended until it resolves. A cancellation cancels the future, as
    asyncio's task cancels the future it waits on, and raises trio.Cancelled
    here: the caller's cancellation path takes it from there."""
    if not future.done():
        task = current_task()

        def wake(_: object) -> None:
            reschedule(task)

        future.add_done_callback(wake, context=_WAKE_CONTEXT)
        yield from wait_task_rescheduled(_partial(_abort, future, wake)).__await__()
    return future.result()


class TrioFuture:
    """A future for one trio run, with the part of asyncio.Future's interface
    the drivers and the dispatcher use; awaited in a trio task."""

    __slots__ = ("_callbacks", "_loop", "_state", "_value")

    def __init__(self, loop: TrioLoop) -> None:
        self._loop = loop
        self._state = _PENDING
        self._value: Any = None
        self._callbacks: list[Callable[[TrioFuture], object]] = []

    def get_loop(self) -> TrioLoop:
        return self._loop

    def done(self) -> bool:
        return self._state != _PENDING

    def cancelled(self) -> bool:
        return self._state == _CANCELLED

    def result(self) -> Any:
        if self._state == _RESULT:
            return self._value
        self._raise()

    def exception(self) -> BaseException | None:
        if self._state == _FAILED:
            return self._value  # type: ignore[no-any-return]
        if self._state == _RESULT:
            return None
        self._raise()

    def _raise(self) -> NoReturn:
        if self._state == _FAILED:
            raise self._value
        if self._state == _CANCELLED:
            # The drivers' own word for work they called off (as on asyncio).
            raise asyncio.CancelledError(*self._value)
        raise asyncio.InvalidStateError("Result is not set.")

    def _settle(self, state: int, value: Any) -> None:
        if self._state != _PENDING:
            raise asyncio.InvalidStateError("invalid state")
        self._state = state
        self._value = value
        callbacks, self._callbacks = self._callbacks, []
        for callback in callbacks:
            callback(self)

    def set_result(self, value: Any) -> None:
        self._settle(_RESULT, value)

    def set_exception(self, error: BaseException) -> None:
        self._settle(_FAILED, error)

    def cancel(self, msg: object = None) -> bool:
        if self._state != _PENDING:
            return False
        self._settle(_CANCELLED, () if msg is None else (msg,))
        return True

    def add_done_callback(
        self, callback: Callable[[TrioFuture], object], *, context: object = None
    ) -> None:
        if self._state != _PENDING:
            callback(self)
        else:
            self._callbacks.append(callback)

    def remove_done_callback(self, callback: Callable[[TrioFuture], object]) -> int:
        before = len(self._callbacks)
        self._callbacks = [c for c in self._callbacks if c != callback]
        return before - len(self._callbacks)

    def __await__(self) -> Generator[Any, Any, Any]:
        # A generator-based coroutine: iterated, since no __await__ may return one.
        return (yield from self._loop.suspend(self))  # type: ignore[misc]

    async def shield(self) -> Any:
        """Wait for the result without cancelling the future: a cancellation
        raises here and leaves the future to run on (asyncio.shield)."""
        if not self.done():
            task = current_task()

            def wake(_: object) -> None:
                reschedule(task)

            self.add_done_callback(wake)

            def abort(_: object) -> Abort:
                self.remove_done_callback(wake)
                return Abort.SUCCEEDED

            await wait_task_rescheduled(abort)
        return self.result()

    async def uncancellable(self) -> Any:
        """The result, whatever cancellations arrive meanwhile: they stay
        pending in their scopes and land at the caller's next checkpoint."""
        with trio.CancelScope(shield=True):
            return await self


class TrioLoop:
    """The part of an asyncio event loop the drivers use, for one trio run.

    Callbacks given to `call_soon` run in one system task, in order, a batch
    per pass of the run; a reader is a system task that waits for its
    descriptor and calls back. Both end with the run (`is_closed()` then).
    """

    def __init__(self) -> None:
        self._token = current_trio_token()
        self._runner = None if _RUN is None else _RUN.runner
        # How a task of this run waits for a future: `_suspend_publicly`'s
        # result, at the cost `_direct_suspend` says.
        self.suspend: Callable[[Any], Awaitable[Any]] = (
            _suspend_publicly if _RUN is None else _direct_suspend(_RUN, self._runner)
        )
        self._soon: deque[tuple[Callable[..., object], tuple[Any, ...]]] = deque()
        self._parked: Task | None = None
        self._closed = False
        self._readers: dict[int, trio.CancelScope] = {}
        # The run's default driver (see _default), and what runs as the run ends.
        self.default: Any = None
        self._at_end: list[Callable[[], object]] = []
        spawn_system_task(self._run_soon, name="palvek_uring.call_soon")

    def __repr__(self) -> str:
        return f"<palvek_uring.TrioLoop of trio run {id(self._token):#x}>"

    def runs_here(self) -> bool:
        """Whether the caller runs in this loop's trio run (and thread)."""
        try:
            return current_trio_token() is self._token
        except RuntimeError:
            return False

    def elsewhere_check(self, epoch: int, epochs: list[int]) -> Callable[[], bool]:
        """A driver's `_elsewhere` for this run: whether a call comes from
        outside it, or from a process forked since the driver was made (whose
        epoch, `epochs[0]`, is no longer `epoch`). Every call of a driver in a
        trio run asks it, so it is one closure and one look at the run."""
        if _RUN is not None and self._runner is not None:
            run, runner = _RUN, self._runner

            def elsewhere_directly() -> bool:
                try:
                    # The thread's run itself, as trio's own functions find it.
                    return run.runner is not runner or epochs[0] != epoch
                except AttributeError:  # no run in this thread
                    return True

            return elsewhere_directly
        get = _LOOP.get

        def elsewhere() -> bool:
            try:
                # The run's loop, looked up in the run itself (one dictionary look).
                return get() is not self or epochs[0] != epoch
            except (LookupError, RuntimeError):  # another run, or none
                return True

        return elsewhere

    def call_exception_handler(self, context: dict[str, Any]) -> None:
        """What asyncio's loop does with an error nobody else can take (a
        callback's, a completion's): logged with its traceback, the error
        being the one in hand, as asyncio's default handler logs it."""
        _log.error(context.get("message", "Unhandled exception in a trio run's loop"),
                   exc_info=context.get("exception", True))

    def is_closed(self) -> bool:
        return self._closed

    def at_end(self, callback: Callable[[], object]) -> None:
        """Call `callback()` as the run ends: once its main task has returned,
        when trio cancels its system tasks."""
        self._at_end.append(callback)

    # -- soon -------------------------------------------------------------------

    def call_soon(
        self, callback: Callable[..., object], *args: Any, context: object = None
    ) -> None:
        if self._closed:
            raise RuntimeError("the trio run of this loop is over")
        self._soon.append((callback, args))
        parked = self._parked
        if parked is not None:
            self._parked = None
            reschedule(parked)

    def _unpark(self, _: object) -> Abort:
        self._parked = None
        return Abort.SUCCEEDED

    async def _run_soon(self) -> None:
        soon = self._soon
        try:
            while True:
                if not soon:
                    self._parked = current_task()
                    await wait_task_rescheduled(self._unpark)
                    continue
                # The batch queued so far; what it queues runs on the next
                # pass, after trio has looked at its descriptors.
                for _ in range(len(soon)):
                    callback, args = soon.popleft()
                    try:
                        callback(*args)
                    except Exception:
                        self.call_exception_handler(
                            {"message": f"Exception in callback {callback!r}"}
                        )
                if soon:
                    await cancel_shielded_checkpoint()
        finally:
            self._parked = None
            for callback in self._at_end:
                try:
                    callback()
                except Exception:
                    self.call_exception_handler(
                        {"message": f"Exception in callback {callback!r}"}
                    )
            self._at_end.clear()
            self._closed = True

    # -- readers ----------------------------------------------------------------

    def add_reader(self, fd: int, callback: Callable[..., object], *args: Any) -> None:
        self.remove_reader(fd)
        if self._closed:
            raise RuntimeError("the trio run of this loop is over")
        scope = trio.CancelScope()
        self._readers[fd] = scope
        spawn_system_task(self._watch, fd, scope, callback, args, name=f"palvek_uring.reader({fd})")

    def remove_reader(self, fd: int) -> bool:
        """Stop watching `fd` at once: its descriptor may be closed (and its
        number reused) right after this returns."""
        scope = self._readers.pop(fd, None)
        if scope is None:
            return False
        # A watcher blocked on it leaves trio's epoll set within cancel().
        scope.cancel()
        return True

    async def _watch(
        self, fd: int, scope: trio.CancelScope, callback: Callable[..., object], args: Any
    ) -> None:
        with scope:
            # Checked before each wait: the descriptor is not touched once
            # remove_reader() has run.
            while not scope.cancel_called:
                await wait_readable(fd)
                if scope.cancel_called:
                    break
                try:
                    callback(*args)
                except Exception:
                    self.call_exception_handler(
                        {"message": f"Exception in callback {callback!r}"}
                    )

    # -- futures and threads -----------------------------------------------------

    def create_future(self) -> TrioFuture:
        return TrioFuture(self)

    def run_in_executor(
        self, executor: None, func: Callable[..., Any], *args: Any
    ) -> TrioFuture:
        """`func(*args)` on a trio worker thread; the future of its result.
        Cancelling the future leaves the thread to finish on its own."""
        future = TrioFuture(self)
        spawn_system_task(self._in_thread, future, func, args, name="palvek_uring.thread")
        return future

    async def _in_thread(self, future: TrioFuture, func: Callable[..., Any], args: Any) -> None:
        try:
            result = await trio.to_thread.run_sync(func, *args)
        except trio.Cancelled:
            future.cancel()  # the run ended before the thread started
            return
        except BaseException as exc:
            if not future.done():
                future.set_exception(exc)
            return
        if not future.done():
            future.set_result(result)

    # -- what asyncio's module offers beside its loop ------------------------------

    def semaphore(self, value: int) -> trio.Semaphore:
        return trio.Semaphore(value)

    async def gather(self, *awaitables: Awaitable[Any]) -> list[Any]:
        """The results in order, awaited one after the other; those not reached
        when one raises are closed unstarted."""
        results: list[Any] = []
        rest = list(awaitables)
        try:
            while rest:
                results.append(await rest.pop(0))
        finally:
            for left in rest:
                close = getattr(left, "close", None)
                if close is not None:
                    close()
        return results

    async def wait_first(
        self, futures: Iterable[TrioFuture]
    ) -> tuple[set[TrioFuture], set[TrioFuture]]:
        """(done, pending) once one of `futures` is done (asyncio.wait's
        FIRST_COMPLETED)."""
        pending = set(futures)
        done = {f for f in pending if f.done()}
        if done:
            return done, pending - done
        first = TrioFuture(self)

        def one(_: TrioFuture) -> None:
            if not first.done():
                first.set_result(None)

        for f in pending:
            f.add_done_callback(one)
        try:
            await first.shield()
        finally:
            for f in pending:
                f.remove_done_callback(one)
        done = {f for f in pending if f.done()}
        return done, pending - done
