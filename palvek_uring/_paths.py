"""What the ring driver makes of its callers' arguments before they reach the
ring: paths as the ring takes them (or refused as `os` words it), offsets,
modes."""

from __future__ import annotations

import errno
import operator
import os
import resource
import stat
from typing import Final

from ._base import PathArg
from ._dispatch import ring_path

__all__ = ["ToThePool", "dir_mode", "fd_file_limit", "is_fifo", "ring_name", "ring_offset",
           "ring_path"]

# The kernel's "at the file position" offset.
FILE_POSITION: Final = (1 << 64) - 1


def ring_offset(offset: int) -> int:
    if offset >= 0:
        return offset
    if offset == -1:
        return FILE_POSITION
    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def fd_file_limit() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return 64
    return max(1, min(64, soft // 4))


def dir_mode(mode: int) -> int:
    """`mode` as mkdir(2) takes it: `os.mkdir` passes any C int, and the
    kernel keeps only the permission bits."""
    if not -(1 << 31) <= mode < 1 << 31:
        raise OverflowError("signed integer is greater than maximum" if mode > 0
                            else "signed integer is less than minimum")
    return mode & 0o7777


def file_mode(mode: int) -> int:
    """`mode` as open(2) takes it for a file it creates: any C int, as
    `os.open` passes it, of which the kernel keeps the permission bits."""
    return dir_mode(operator.index(mode))


def is_fifo(fd: int) -> bool:
    # fstat of an open descriptor never waits, so it runs on the loop.
    return stat.S_ISFIFO(os.fstat(fd).st_mode)


class ToThePool(Exception):
    """Raised by a ring operation that finds the ring cannot carry its call,
    before anything of the call has happened: the driver's one hand-over to
    the thread pool (`_driver._or_the_pool`) makes the call there instead."""


def ring_name(path: PathArg, call: str = "open", argument: str = "path") -> str:
    """`ring_path` for an operation that hands over to the pool: ToThePool
    where that returns None."""
    name = ring_path(path, call, argument)
    if name is None:
        raise ToThePool
    return name
