"""The layer of `palvek_uring.os` that `palvek_uring.os.path` builds on too:
`stat` and its kin, the type queries, and the thread-pool calls.

`palvek_uring.os` offers all of it under its public names.
"""

from __future__ import annotations

import functools
import os
import stat as _stat
from typing import Any

from ._base import Driver, PathArg, driver_or_default, statx_or_none
from ._statx import Statx
from ._threads import in_thread

stat_result = os.stat_result
statvfs_result = os.statvfs_result





# Where each field of the tuple sits in os.stat_result, which also carries
# fields a statx does not (they stay None).
def _stat_layout() -> dict[str, int]:
    probe = os.stat_result(tuple(range(os.stat_result.n_fields)))
    return {name: getattr(probe, name) for name in dir(probe) if name.startswith("st_")}


_LAYOUT = _stat_layout()
_N_FIELDS = os.stat_result.n_fields


def _float_time(ns: int) -> float:
    # As os.stat computes it, so both give the same float.
    seconds, rest = divmod(ns, 1_000_000_000)
    return seconds + rest * 1e-9


def to_stat_result(st: Statx) -> os.stat_result:
    """The `os.stat_result` of a `Statx`, nanosecond times included."""
    fields: list[Any] = [None] * _N_FIELDS
    put = _LAYOUT
    fields[put["st_mode"]] = st.mode
    fields[put["st_ino"]] = st.ino
    fields[put["st_dev"]] = st.dev
    fields[put["st_nlink"]] = st.nlink
    fields[put["st_uid"]] = st.uid
    fields[put["st_gid"]] = st.gid
    fields[put["st_size"]] = st.size
    for name, ns in (("atime", st.atime_ns), ("mtime", st.mtime_ns), ("ctime", st.ctime_ns)):
        fields[put[f"st_{name}_ns"]] = ns
        fields[put[f"st_{name}"]] = _float_time(ns)
    # The sequence part of the tuple carries whole seconds.
    fields[7] = st.atime_ns // 1_000_000_000
    fields[8] = st.mtime_ns // 1_000_000_000
    fields[9] = st.ctime_ns // 1_000_000_000
    fields[put["st_blksize"]] = st.blksize
    fields[put["st_blocks"]] = st.blocks
    fields[put["st_rdev"]] = st.rdev
    return os.stat_result(fields)


async def stat(
    path: PathArg | int, *, dir_fd: int | None = None, follow_symlinks: bool = True,
    driver: Driver | None = None,
) -> os.stat_result:
    """`os.stat`: one statx operation; of a descriptor (`path` an int), one
    fstatx. With `dir_fd` it runs in the thread pool (the ring's statx takes
    no directory)."""
    if dir_fd is not None:
        return await in_thread(
            driver, functools.partial(os.stat, dir_fd=dir_fd, follow_symlinks=follow_symlinks),
            path,
        )
    if isinstance(path, int):
        return to_stat_result(await driver_or_default(driver).fstatx(path))
    return to_stat_result(await driver_or_default(driver).statx(os.fspath(path), follow_symlinks))


async def lstat(
    path: PathArg, *, dir_fd: int | None = None, driver: Driver | None = None
) -> os.stat_result:
    """`os.lstat`: the link itself, not what it points to (one statx)."""
    return await stat(path, dir_fd=dir_fd, follow_symlinks=False, driver=driver)


async def fstat(fd: int, *, driver: Driver | None = None) -> os.stat_result:
    """`os.fstat` of an open descriptor, as one fstatx operation."""
    return to_stat_result(await driver_or_default(driver).fstatx(fd))


async def _mode_or_none(path: PathArg | int, follow: bool, driver: Driver | None) -> int | None:
    st = await statx_or_none(driver_or_default(driver), path, follow)
    return None if st is None else st.mode


async def exists(path: PathArg | int, *, driver: Driver | None = None) -> bool:
    """`os.path.exists`: one statx; False for a dangling link and on any error."""
    return await _mode_or_none(path, True, driver) is not None


async def isfile(path: PathArg | int, *, driver: Driver | None = None) -> bool:
    """`os.path.isfile`: one statx; False on any error."""
    mode = await _mode_or_none(path, True, driver)
    return mode is not None and _stat.S_ISREG(mode)


async def isdir(path: PathArg | int, *, driver: Driver | None = None) -> bool:
    """`os.path.isdir`: one statx; False on any error."""
    mode = await _mode_or_none(path, True, driver)
    return mode is not None and _stat.S_ISDIR(mode)


async def islink(path: PathArg, *, driver: Driver | None = None) -> bool:
    """`os.path.islink`: one statx that does not follow the link; False on
    any error."""
    mode = await _mode_or_none(path, False, driver)
    return mode is not None and _stat.S_ISLNK(mode)


async def create(
    path: PathArg, mode: int = 0o666, *, exclusive: bool = False, driver: Driver | None = None
) -> None:
    """Make the file at `path` if it is missing (with `exclusive`,
    FileExistsError if it is there): one open through the driver, and its
    close."""
    flags = os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC | (os.O_EXCL if exclusive else 0)
    fd = await driver_or_default(driver).open(os.fspath(path), flags, mode)
    # On the loop's thread: close(2) of a file nothing was written to does
    # no waiting I/O, and a close that cannot be suspended cannot be
    # cancelled half way, leaving the descriptor unknown.
    os.close(fd)
