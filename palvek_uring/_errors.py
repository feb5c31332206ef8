"""Errors as callers of `os` expect them."""

from __future__ import annotations

import errno
import os

from ._base import PathArg
from ._loops import no_running_loop as no_running_loop

__all__ = ["DriverClosedError", "no_running_loop", "os_error"]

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


