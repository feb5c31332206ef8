"""The queries of `os.path` as coroutines: `palvek_uring.os.path`.

    from palvek_uring import os as aos
    if await aos.path.isfile("data.bin"):
        size = await aos.path.getsize("data.bin")

Each one is a statx (or fstatx) operation on the driver (default: the running
loop's own), with the results and errors of `os.path`: the predicates answer
False on any error, `getsize` and the times raise the errno's `OSError`
subclass with the path. A cancelled query cancels its operation in the
kernel. The pure path functions (`join`, `split`, ...) are those of
`os.path`, re-exported, since they do no I/O.
"""

from __future__ import annotations

import os
import stat as _stat
from os.path import (
    basename, commonpath, commonprefix, dirname, expanduser, expandvars, isabs, join,
    normcase, normpath, relpath, split, splitdrive, splitext,
)
from typing import AnyStr

from . import _stat as _aos
from ._base import Driver, PathArg
from ._loops import gather, running_loop
from ._stat import exists, isdir, isfile, islink
from ._threads import in_thread

__all__ = [
    "abspath", "basename", "commonpath", "commonprefix", "dirname", "exists", "expanduser",
    "expandvars", "getatime", "getctime", "getmtime", "getsize", "isabs", "isdir", "isfile",
    "isjunction", "islink", "ismount", "join", "lexists", "normcase", "normpath", "realpath",
    "relpath", "samefile", "sameopenfile", "samestat", "split", "splitdrive", "splitext",
]

samestat = os.path.samestat


async def lexists(path: PathArg | int, *, driver: Driver | None = None) -> bool:
    """`os.path.lexists`: True for a dangling link too (one statx)."""
    if isinstance(path, int):
        return await exists(path, driver=driver)
    try:
        await _aos.lstat(path, driver=driver)
    except (OSError, ValueError):
        return False
    return True


async def isjunction(path: PathArg, *, driver: Driver | None = None) -> bool:
    """`os.path.isjunction`: always False off Windows (no I/O)."""
    os.fspath(path)
    return False


async def ismount(path: PathArg, *, driver: Driver | None = None) -> bool:
    """`os.path.ismount`: a statx of `path` and one of its parent, compared
    as `os.path` compares them; False on any error. Where the parent cannot
    be statted by name, its real path is worked out in the thread pool."""
    try:
        s1 = await _aos.lstat(path, driver=driver)
    except (OSError, ValueError):
        return False
    if _stat.S_ISLNK(s1.st_mode):
        return False
    name = os.fspath(path)
    parent: str | bytes = join(name, b"..") if isinstance(name, bytes) else join(name, "..")
    try:
        s2 = await _aos.lstat(parent, driver=driver)
    except OSError:
        parent = await in_thread(driver, os.path.realpath, parent)
        try:
            s2 = await _aos.lstat(parent, driver=driver)
        except OSError:
            return False
    return s1.st_dev != s2.st_dev or s1.st_ino == s2.st_ino


async def getsize(path: PathArg | int, *, driver: Driver | None = None) -> int:
    """`os.path.getsize`: the size in bytes, from one statx."""
    return (await _aos.stat(path, driver=driver)).st_size


async def getmtime(path: PathArg | int, *, driver: Driver | None = None) -> float:
    """`os.path.getmtime`: the time of last change of the content."""
    return (await _aos.stat(path, driver=driver)).st_mtime


async def getatime(path: PathArg | int, *, driver: Driver | None = None) -> float:
    """`os.path.getatime`: the time of last access."""
    return (await _aos.stat(path, driver=driver)).st_atime


async def getctime(path: PathArg | int, *, driver: Driver | None = None) -> float:
    """`os.path.getctime`: the time of last change of the inode."""
    return (await _aos.stat(path, driver=driver)).st_ctime


async def samefile(f1: PathArg, f2: PathArg, *, driver: Driver | None = None) -> bool:
    """`os.path.samefile`: both statted at once (two statx in one batch);
    the first error is raised."""
    s1, s2 = await gather(
        running_loop(), _aos.stat(f1, driver=driver), _aos.stat(f2, driver=driver)
    )
    return samestat(s1, s2)


async def sameopenfile(fp1: int, fp2: int, *, driver: Driver | None = None) -> bool:
    """`os.path.sameopenfile` of two descriptors (two fstatx)."""
    s1, s2 = await gather(
        running_loop(), _aos.fstat(fp1, driver=driver), _aos.fstat(fp2, driver=driver)
    )
    return samestat(s1, s2)


async def abspath(
    path: AnyStr | os.PathLike[AnyStr], *, driver: Driver | None = None
) -> AnyStr:
    """`os.path.abspath`: the working directory is read in the thread pool
    when `path` is relative."""
    name = os.fspath(path)
    if isabs(name):
        return normpath(name)
    absolute: AnyStr = await in_thread(driver, os.path.abspath, name)
    return absolute


async def realpath(
    path: AnyStr | os.PathLike[AnyStr], *, strict: bool = False, driver: Driver | None = None
) -> AnyStr:
    """`os.path.realpath`, in the thread pool (one readlink per component)."""
    real: AnyStr = await in_thread(driver, lambda: os.path.realpath(path, strict=strict))
    return real

