"""A file's turns: the lock that the operations of one file object take while
they wait for the kernel, so that the tasks sharing the file queue behind one
another in order of arrival."""

from __future__ import annotations

from collections import deque
from types import TracebackType
from typing import Any

from ._loops import cancelled, running_loop

__all__ = ["_Lock"]


class _Lock:
    """Turns at a file, first come first served.

    `held` is one attribute, which the fast paths read per line. A free lock
    is taken without suspending; a released one is handed to the next live
    waiter directly, so `held` never drops between two holders.
    """

    __slots__ = ("_waiters", "held")

    def __init__(self) -> None:
        self.held = False
        # Futures of the file's loop (asyncio's, or a trio run's).
        self._waiters: deque[Any] = deque()

    async def __aenter__(self) -> None:
        if not self.held:
            self.held = True
            return
        waiter = running_loop().create_future()
        self._waiters.append(waiter)
        try:
            await waiter
        except cancelled():
            if waiter.done() and not waiter.cancelled():
                self._release()  # handed over, but too late: pass it on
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
