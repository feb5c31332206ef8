"""One driver per running event loop, for calls that are given none.

The driver is made on first use (with `open_driver()`, so a machine that
refuses io_uring gets the thread-pool driver) and closed when its loop shuts
down. The close rides on the loop's own shutdown of asynchronous generators:
every loop that `asyncio.run()` (or an `asyncio.Runner`) ends calls
`shutdown_asyncgens()` before it closes, and closes each live generator
there. A small generator that holds the driver and closes it in its
`finally` is therefore closed at the right moment, while the loop can still
run the driver's own shutdown. A loop closed without that step leaves its
driver behind; the next lookup from any loop finds the closed loop and
releases it.

In a trio run the driver belongs to the run: its `TrioLoop` holds it and
closes it as the run ends, once the main task has returned (nothing of the
program waits for a file then, and `close()` lets the ring's teardown wait
for whatever background closes are still in flight).
"""

from __future__ import annotations

import asyncio
import threading
import weakref
from collections.abc import AsyncGenerator
from typing import TYPE_CHECKING

from ._base import DEFAULT_DRIVER, Driver
from ._driver import open_driver
from ._errors import no_running_loop
from ._loops import library, running_loop

if TYPE_CHECKING:
    from ._trio import TrioLoop

__all__ = ["default_driver"]


class _Entry:
    __slots__ = ("driver", "guard")

    def __init__(self, driver: Driver, guard: AsyncGenerator[None] | None) -> None:
        self.driver = driver
        # Held here: the loop tracks its generators only weakly.
        self.guard = guard


# Looked up and changed from every thread that runs a loop.
_lock = threading.Lock()
_entries: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Entry] = (
    weakref.WeakKeyDictionary()
)
# Loops whose shutdown has already closed their driver: a generator started
# there now would only draw the loop's warning and never be closed.
_shut_down: weakref.WeakSet[asyncio.AbstractEventLoop] = weakref.WeakSet()


def default_driver() -> Driver:
    """The running loop's (or trio run's) default driver, made on first use.

    Raises RuntimeError when no loop is running in this thread.
    """
    if library() != "asyncio":
        return _run_default(running_loop())  # type: ignore[arg-type]
    loop = asyncio._get_running_loop()
    if loop is None:
        raise no_running_loop("palvek_uring's calls without a driver need")
    entry = _entries.get(loop)
    if entry is not None and not entry.driver.closed:
        return entry.driver
    stale: list[_Entry] = []
    with _lock:
        entry = _entries.get(loop)
        if entry is None or entry.driver.closed:
            for other, old in list(_entries.items()):
                if other.is_closed():
                    del _entries[other]
                    stale.append(old)
            driver = open_driver()
            guard = None if loop in _shut_down else _start_guard(loop, driver)
            entry = _entries[loop] = _Entry(driver, guard)
    for old in stale:
        _release(old)
    return entry.driver


# What every call given no driver uses (`_base.driver_or_default`): only this
# module binds the package to the concrete driver.
DEFAULT_DRIVER.made = default_driver


def _run_default(loop: TrioLoop) -> Driver:
    """The default driver of a trio run (only its own thread looks it up)."""
    driver: Driver | None = loop.default
    if driver is not None and not driver.closed:
        return driver
    first = loop.default is None
    loop.default = driver = open_driver()
    if first:
        loop.at_end(lambda: _close_default(loop))
    return driver


def _close_default(loop: TrioLoop) -> None:
    driver: Driver | None = loop.default
    loop.default = None
    if driver is not None:
        driver.close()


def _start_guard(loop: asyncio.AbstractEventLoop, driver: Driver) -> AsyncGenerator[None]:
    guard = _guard(loop, driver)
    # The first step registers the generator with the running loop (its
    # first-iteration hook) and runs it up to its yield, without awaiting.
    step = guard.asend(None)
    try:
        step.send(None)
    except StopIteration:
        pass
    return guard


async def _guard(loop: asyncio.AbstractEventLoop, driver: Driver) -> AsyncGenerator[None]:
    try:
        yield
    finally:
        with _lock:
            _shut_down.add(loop)
            entry = _entries.get(loop)
            if entry is not None and entry.driver is driver:
                del _entries[loop]
        if not loop.is_closed():
            await driver.aclose()


def _release(entry: _Entry) -> None:
    """Close the driver of a loop that closed without shutting it down."""
    if entry.guard is not None:
        # Finished here, it is not handed to its closed loop's finalizer.
        step = entry.guard.aclose()
        try:
            step.send(None)
        except StopIteration:
            pass
    try:
        entry.driver.close()
    except RuntimeError:
        # A driver may refuse a call from outside its loop even now; dropped
        # here, what its ring holds is freed with the object.
        pass
