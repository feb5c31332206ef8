"""Errors as callers of `os` expect them."""

from __future__ import annotations

import errno
import os

__all__ = ["FORK_EPOCH", "DriverClosedError", "PathArg", "misuse", "os_error"]

# One name for what a caller of `os` would pass: the path as the caller gave it.
type PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]


def os_error(result: int, filename: PathArg | None = None, filename2: PathArg | None = None) -> OSError:
    """The OSError (of the errno's own subclass) for the negative kernel `result`,
    naming the paths as `os` does (a path-like object by its `os.fspath`)."""
    if filename is not None:
        filename = os.fspath(filename)
    if filename2 is not None:
        filename2 = os.fspath(filename2)
    code = -result
    if code == 512:
        # ERESTARTSYS, which a blocking call in a kernel worker reports when
        # interrupted; to user space it is EINTR.
        code = errno.EINTR
    if filename2 is not None:
        return OSError(code, os.strerror(code), filename, None, filename2)
    if filename is not None:
        return OSError(code, os.strerror(code), filename)
    return OSError(code, os.strerror(code))


class DriverClosedError(RuntimeError):
    """The driver was used after `close()` or `aclose()`."""

    def __init__(self) -> None:
        super().__init__("the driver is closed")


# Bumped in every forked child: a driver made before the fork belongs to the
# parent's loop and ring, which the child must never touch.
FORK_EPOCH = [0]


def _after_fork_in_child() -> None:
    FORK_EPOCH[0] += 1


os.register_at_fork(after_in_child=_after_fork_in_child)


def misuse(loop: object, epoch: int, kind: str) -> RuntimeError:
    """The error for a call made outside the loop (thread, process) a driver belongs to."""
    if epoch != FORK_EPOCH[0]:
        where = "in a forked child process"
    else:
        where = "outside it (another thread or another event loop)"
    return RuntimeError(f"this {kind} driver belongs to the event loop {loop!r}; it was used {where}")
