"""What the ring driver makes of its callers' arguments before they reach the
ring: paths as the ring takes them, offsets, modes, and refusals as `os` words
them."""

from __future__ import annotations

import errno
import os
import resource
import stat
from typing import Final

from ._base import PathArg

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


def is_fifo(fd: int) -> bool:
    # fstat of an open descriptor never waits, so it runs on the loop.
    return stat.S_ISFIFO(os.fstat(fd).st_mode)


def ring_path(path: PathArg) -> str | None:
    """The `str` the ring takes for `path`, or None when only the thread pool
    can carry it (bytes that are not UTF-8)."""
    name = os.fspath(path)
    if isinstance(name, str):
        return name
    try:
        return name.decode()
    except UnicodeDecodeError:
        return None


def refusal(exc: OSError) -> Exception:
    """What a caller of `os` gets for a push the module refused."""
    if exc.errno is None and str(exc).startswith("nul byte found"):
        return ValueError("embedded null character in path")
    return exc
