"""What the driver, file and example tests share: both event loops and trio,
both drivers, content that shows a read from a wrong offset, waiting until the
kernel holds nothing of a driver's, and `inside`: what a test may look at inside
a ring driver; the ways a test cancels an awaitable (`CANCELLERS`).

`LOOPS` are asyncio's loop kinds; `LIBRARIES` adds trio, and `run_on` runs a
coroutine function on any of them. A test body that sleeps, times out or
starts tasks through anyio (or the helpers here) is the same on all three."""

import asyncio
import contextlib
import contextvars
import random

import anyio
import outcome
import pytest
import sniffio
import trio
import uvloop

from palvek_uring import ThreadPoolDriver, UringDriver

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}

LIBRARIES = (*LOOPS, "trio")

DRIVERS = {"uring": UringDriver, "threads": ThreadPoolDriver}

# The nursery that `start` starts tasks in under trio: run_on's, for the run.
_NURSERY = contextvars.ContextVar("nursery")


def run_on(kind, main, *args):
    """`main(*args)` on a fresh loop of `kind` (a name of LIBRARIES); its result.
    Under trio, tasks that `start` started and that are still running when
    `main` returns are cancelled, as asyncio.Runner cancels its leftovers."""
    if kind != "trio":
        with asyncio.Runner(loop_factory=LOOPS[kind]) as runner:
            return runner.run(main(*args))

    async def in_nursery():
        async with trio.open_nursery() as nursery:
            _NURSERY.set(nursery)
            result = await outcome.acapture(main, *args)
            nursery.cancel_scope.cancel()
        return result.unwrap()

    return trio.run(in_nursery)


def on_trio():
    return sniffio.current_async_library() == "trio"


sleep = anyio.sleep


class _TrioTask:
    """The part of asyncio.Task the tests use, for a trio task: `cancel()`
    cancels its own scope, and awaiting it gives its result, its exception,
    or CancelledError when the cancellation ended it."""

    def __init__(self, awaitable):
        self._scope = trio.CancelScope()
        self._finished = trio.Event()
        self._outcome = None
        _NURSERY.get().start_soon(self._run, awaitable)

    async def _run(self, awaitable):
        async def wait():
            return await awaitable

        with self._scope:
            self._outcome = await outcome.acapture(wait)
        self._finished.set()

    def cancel(self):
        if self.done():
            return False
        self._scope.cancel()
        return True

    def done(self):
        return self._finished.is_set()

    def cancelled(self):
        # Its own cancellation, or a driver's close (CancelledError as on asyncio).
        error = getattr(self._outcome, "error", None)
        return self.done() and isinstance(error, (trio.Cancelled, asyncio.CancelledError))

    def result(self):
        if self.cancelled():
            raise asyncio.CancelledError()
        return self._outcome.unwrap()

    def exception(self):
        if self.cancelled():
            raise asyncio.CancelledError()
        return getattr(self._outcome, "error", None)

    def __await__(self):
        return self._wait().__await__()

    async def _wait(self):
        await self._finished.wait()
        return self.result()


def start(awaitable):
    """A task running `awaitable` (asyncio.ensure_future, on either library)."""
    if on_trio():
        return _TrioTask(awaitable)
    return asyncio.ensure_future(awaitable)


async def gather(*awaitables, return_exceptions=False):
    """asyncio.gather, on either library."""
    if not on_trio():
        return await asyncio.gather(*awaitables, return_exceptions=return_exceptions)
    tasks = [_TrioTask(a) for a in awaitables]
    results = []
    for task in tasks:
        try:
            results.append(await task)
        except (Exception, asyncio.CancelledError) as exc:
            if not return_exceptions:
                for other in tasks:
                    other.cancel()
                raise
            results.append(exc)
    return results


async def wait_for(awaitable, timeout):
    """asyncio.wait_for, on either library (TimeoutError when it expires)."""
    if not on_trio():
        return await asyncio.wait_for(awaitable, timeout)
    with anyio.fail_after(timeout):
        return await awaitable


async def unfinished(tasks, timeout):
    """The tasks of `tasks` still running after `timeout` seconds at most
    (asyncio.wait's pending), on either library."""
    if not on_trio():
        return (await asyncio.wait(tasks, timeout=timeout))[1]
    with anyio.move_on_after(timeout):
        for task in tasks:
            await task._finished.wait()
    return {task for task in tasks if not task.done()}


def current_task():
    return trio.lowlevel.current_task() if on_trio() else asyncio.current_task()


@contextlib.asynccontextmanager
async def timeout(delay):
    """asyncio.timeout, on either library."""
    if not on_trio():
        async with asyncio.timeout(delay):
            yield
    else:
        with anyio.fail_after(delay):
            yield


def content(size, seed=0):
    return random.Random(seed * 7919 + size).randbytes(size)


async def settle(ticks=3):
    for _ in range(ticks):
        await anyio.sleep(0)


class inside:
    """What a test may look at inside a ring driver, named once here: the
    driver's own names for these may change without the tests that check them.

    `slots` it has, `free_slots` of them now, `all_slots_free`; `waiting`, the
    operations it waits for the kernel to end (`owners`: their completions'
    owners), `waiting_for_slots`, the callers waiting for a slot;
    `in_flight`, the operations the ring holds; `idle`, every slot free and
    nothing waited for; `ring`, the ring it drives, which a test may replace by
    a stand-in that injects faults (and put back)."""

    __slots__ = ("driver",)

    def __init__(self, driver):
        self.driver = driver

    @property
    def slots(self):
        return self.driver._slot_count

    @property
    def free_slots(self):
        return len(self.driver._free)

    @property
    def all_slots_free(self):
        return self.free_slots == self.slots

    @property
    def waiting(self):
        return len(self.driver._waiters)

    @property
    def owners(self):
        """The owners of the completions the driver waits for (slots, waits)."""
        return list(self.driver._waiters.values())

    @property
    def waiting_for_slots(self):
        """The callers waiting for a slot to come free."""
        return len(self.driver._slot_waiters)

    @property
    def in_flight(self):
        ring = self.driver._ring
        return 0 if ring is None else ring.inflight

    @property
    def idle(self):
        return self.all_slots_free and not self.waiting

    @property
    def ring(self):
        return self.driver._ring

    @ring.setter
    def ring(self, ring):
        self.driver._ring = ring


async def quiesce(driver):
    """Wait until the kernel holds nothing of the driver's (slot closes run in
    the background after a read's caller has its data)."""
    for _ in range(500):
        if not inside(driver).in_flight:
            return
        await anyio.sleep(0.002)
    raise AssertionError(f"{inside(driver).in_flight} operations still in flight")


# -- the ways a test cancels a call -----------------------------------------------

async def cancel_by_task(awaitable):
    task = start(awaitable)
    await sleep(0.05)  # in the kernel by now, waiting
    task.cancel()
    await task


async def cancel_by_timeout(awaitable):
    async with timeout(0.05):
        await awaitable


async def cancel_by_wait_for(awaitable):
    await wait_for(awaitable, 0.05)


async def cancel_twice(awaitable):
    """A second cancellation while the first one waits for the kernel."""
    task = start(awaitable)
    await sleep(0.05)
    task.cancel()
    await sleep(0)
    task.cancel()
    await task


CANCELLERS = pytest.mark.parametrize(
    "cancel", [cancel_by_task, cancel_by_timeout, cancel_by_wait_for, cancel_twice],
    ids=["task", "timeout", "wait_for", "twice"],
)
CANCELLED = (asyncio.CancelledError, TimeoutError)
