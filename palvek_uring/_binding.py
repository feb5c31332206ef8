"""The loop a driver or a file belongs to: whether a call comes from it, and
the one error for a call that does not, worded for what the caller holds
(a driver, a file).

A driver, and every file opened on it, belongs to the loop running when it
was made (asyncio's event loop, or a trio run's `TrioLoop`) and to the
process that made it: a forked child has a copy of the parent's state but
not of its loop or ring, and must never touch them.
"""

from __future__ import annotations

import asyncio
import os
from typing import TYPE_CHECKING

from ._loops import is_running

if TYPE_CHECKING:
    from ._loops import Loop

__all__ = ["FORK_EPOCH", "bound", "elsewhere", "misuse"]

# Bumped in every forked child: what was bound before the fork belongs to
# the parent's loop.
FORK_EPOCH = [0]


def _after_fork_in_child() -> None:
    FORK_EPOCH[0] += 1


os.register_at_fork(after_in_child=_after_fork_in_child)


def elsewhere(loop: Loop, epoch: int) -> bool:
    """Whether the caller is outside `loop` (another thread, loop or run) or
    in a process forked since `epoch` was read."""
    return epoch != FORK_EPOCH[0] or not is_running(loop)


def bound(loop: Loop, epoch: int) -> bool:
    """Whether the caller runs on `loop`, in the process that bound it: the
    running asyncio loop is compared first, since it is the common case and
    the cheapest look."""
    return (asyncio._get_running_loop() is loop and epoch == FORK_EPOCH[0]) or not elsewhere(
        loop, epoch
    )


def misuse(loop: Loop, epoch: int, subject: str, again: str | None = None) -> RuntimeError:
    """The error for a call made outside the loop (thread, process) that
    `subject` belongs to. `subject` names what the caller holds ("this uring
    driver", "the file 'notes'"); `again` says how to get one of the caller's
    own ("open it again"), where there is such a way."""
    if epoch != FORK_EPOCH[0]:
        if again is None:
            return RuntimeError(
                f"{subject} belongs to the event loop {loop!r}; it was used in a forked child process"
            )
        return RuntimeError(
            f"{subject} was opened before this process forked and belongs to the parent's "
            f"event loop; {again} in the child"
        )
    if again is not None and loop.is_closed():
        return RuntimeError(
            f"{subject} belongs to an event loop that is closed (an earlier asyncio.run()?); "
            f"it is used only in the loop that opened it: {again} in this one"
        )
    if again is None:
        return RuntimeError(
            f"{subject} belongs to the event loop {loop!r}; it was used outside it "
            "(another thread or another event loop)"
        )
    return RuntimeError(
        f"{subject} belongs to the event loop {loop!r}, not to the one running here "
        f"(another thread or another loop); use it from its own loop, or {again} here"
    )
