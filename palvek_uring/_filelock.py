"""A file's turns: the lock that the operations of one file object take while
they wait for the kernel, so that the tasks sharing the file queue behind one
another in order of arrival."""

from __future__ import annotations

from collections import deque
from collections.abc import Callable
from types import TracebackType
from typing import Any

__all__ = ["_Lock"]


class _Lock:
    """Turns at a file, first come first served.

    `held` is one attribute, which the fast paths read per line. A free lock
    is taken without suspending; a released one is handed to the next live
    waiter directly, so `held` never drops between two holders.

    `future` makes a waiter's future on the loop of the tasks that take turns
    (a file's loop's `create_future`, asyncio's or a trio run's), so the lock
    needs to know nothing of the library that runs.
    """

    __slots__ = ("_future", "_waiters", "held")

    def __init__(self, future: Callable[[], Any]) -> None:
        self.held = False
        self._future = future
        self._waiters: deque[Any] = deque()

    async def __aenter__(self) -> None:
        if not self.held:
            self.held = True
            return
        waiter = self._future()
        self._waiters.append(waiter)
        try:
            await waiter
        except BaseException:
            # Whatever ends the wait (a cancellation, in either library), a
            # turn handed over already is not taken: pass it on.
            if waiter.done() and not waiter.cancelled():
                self._release()
            raise

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self._release()

    def _release(self) -> None:
        waiters = self._waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(None)
                return
        self.held = False
