"""File-system calls with the names and results of `os`, awaitable.

    from palvek_uring import os as aos
    st = await aos.stat("data.bin")
    await aos.makedirs("out/logs", exist_ok=True)

Each call goes through `driver` (default: the running loop's own, see
`palvek_uring.default_driver()`): as one io_uring operation where the kernel
has one, through the loop's default thread pool where it has none (reading a
directory or a link, a `dir_fd=`, `sendfile`), as each docstring says.
Errors are those of `os`: the errno's own `OSError` subclass, with the paths
as `os` reports them (an `os.PathLike` as its `os.fspath()`).

Cancelled, a ring operation is cancelled in the kernel and the call returns
once the kernel is done with it; a call in the thread pool returns at once
while its thread finishes the system call (it cannot be interrupted), unless
its docstring says otherwise. `palvek_uring.os.path` holds the `os.path`
queries as coroutines.
"""

from __future__ import annotations

import asyncio
import functools
import io
import os
import stat as _stat
import sys
from collections.abc import Callable, Iterator
from types import TracebackType
from typing import TYPE_CHECKING, Any, AnyStr, Self, overload

from ._statx import Statx

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = [
    "DirEntries", "access", "copy_file_range", "exists", "fstat", "getcwd", "getcwdb", "isdir",
    "isfile", "islink", "link", "listdir", "lstat", "makedirs", "mkdir", "path", "read_bytes",
    "read_text", "readlink", "remove", "removedirs", "rename", "renames", "replace", "rmdir",
    "scandir", "sendfile", "stat", "stat_result", "statvfs", "statvfs_result", "symlink",
    "unlink", "write_bytes", "write_text",
]

from ._base import Driver, PathArg, driver_or_default
from ._threads import in_thread, through_the_end
from ._stat import (  # noqa: F401  (the names of os)
    exists,
    fstat,
    isdir,
    isfile,
    islink,
    lstat,
    stat,
    stat_result,
    statvfs_result,
    to_stat_result,
)


async def access(
    path: PathArg | int, mode: int, *, dir_fd: int | None = None, effective_ids: bool = False,
    follow_symlinks: bool = True, driver: Driver | None = None,
) -> bool:
    """`os.access`, in the thread pool (io_uring has no access check)."""
    return await in_thread(driver, functools.partial(
        os.access, dir_fd=dir_fd, effective_ids=effective_ids, follow_symlinks=follow_symlinks,
    ), path, mode)


async def getcwd(*, driver: Driver | None = None) -> str:
    """`os.getcwd`, in the thread pool (a removed directory's name can take
    the kernel a path walk)."""
    return await in_thread(driver, os.getcwd)


async def getcwdb(*, driver: Driver | None = None) -> bytes:
    """`os.getcwdb`, in the thread pool."""
    return await in_thread(driver, os.getcwdb)


async def statvfs(path: PathArg | int, *, driver: Driver | None = None) -> os.statvfs_result:
    """`os.statvfs` (of a descriptor too), in the thread pool: io_uring has
    no statfs."""
    return await in_thread(driver, os.statvfs, path)


async def mkdir(
    path: PathArg, mode: int = 0o777, *, dir_fd: int | None = None,
    driver: Driver | None = None,
) -> None:
    """`os.mkdir`, as one mkdirat operation (in the thread pool with `dir_fd`)."""
    if dir_fd is not None:
        return await in_thread(driver, functools.partial(os.mkdir, dir_fd=dir_fd), path, mode)
    await driver_or_default(driver).mkdir(os.fspath(path), mode)


async def makedirs(
    name: PathArg, mode: int = 0o777, exist_ok: bool = False, *, driver: Driver | None = None
) -> None:
    """`os.makedirs`: every missing parent too; one statx per parent looked
    at and one mkdirat per directory made. FileExistsError unless
    `exist_ok` and the leaf is a directory. Cancelled, the directories made
    so far stay."""
    path = os.fspath(name)
    head, tail = os.path.split(path)
    if not tail:
        head, tail = os.path.split(head)
    if head and tail and not await exists(head, driver=driver):
        try:
            await makedirs(head, exist_ok=exist_ok, driver=driver)
        except FileExistsError:
            # Made meanwhile by someone else.
            pass
        cdir: str | bytes = os.curdir
        if isinstance(tail, bytes):
            cdir = os.curdir.encode()
        if tail == cdir:
            return
    try:
        await mkdir(name, mode, driver=driver)
    except OSError:
        # Only a directory that exists is fine, and only with exist_ok.
        if not exist_ok or not await isdir(name, driver=driver):
            raise


async def remove(
    path: PathArg, *, dir_fd: int | None = None, driver: Driver | None = None
) -> None:
    """`os.remove`, as one unlinkat operation (in the thread pool with `dir_fd`)."""
    if dir_fd is not None:
        return await in_thread(driver, functools.partial(os.remove, dir_fd=dir_fd), path)
    await driver_or_default(driver).unlink(os.fspath(path))


unlink = remove


async def rmdir(
    path: PathArg, *, dir_fd: int | None = None, driver: Driver | None = None
) -> None:
    """`os.rmdir`, as one unlinkat operation (in the thread pool with `dir_fd`)."""
    if dir_fd is not None:
        return await in_thread(driver, functools.partial(os.rmdir, dir_fd=dir_fd), path)
    await driver_or_default(driver).rmdir(os.fspath(path))


async def removedirs(name: PathArg, *, driver: Driver | None = None) -> None:
    """`os.removedirs`: the leaf directory, then each parent until one
    cannot be removed (that error is swallowed, as in `os`); one unlinkat
    each. The leaf's error is raised."""
    await rmdir(name, driver=driver)
    path = os.fspath(name)
    head, tail = os.path.split(path)
    if not tail:
        head, tail = os.path.split(head)
    while head and tail:
        try:
            await rmdir(head, driver=driver)
        except OSError:
            break
        head, tail = os.path.split(head)


async def rename(
    src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None,
    driver: Driver | None = None,
) -> None:
    """`os.rename`, as one renameat operation (in the thread pool with a
    `src_dir_fd` or `dst_dir_fd`)."""
    if src_dir_fd is not None or dst_dir_fd is not None:
        return await in_thread(driver, functools.partial(
            os.rename, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd), src, dst)
    await driver_or_default(driver).rename(os.fspath(src), os.fspath(dst))


async def replace(
    src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None,
    driver: Driver | None = None,
) -> None:
    """`os.replace`: on Linux the same call as `rename`, which replaces `dst`."""
    await rename(src, dst, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd, driver=driver)


async def renames(old: PathArg, new: PathArg, *, driver: Driver | None = None) -> None:
    """`os.renames`: make the parents `new` lacks, rename, then remove the
    parents of `old` that are left empty (`removedirs`), all through the
    ring. Errors of the last step are swallowed, as in `os`."""
    head, tail = os.path.split(os.fspath(new))
    if head and tail and not await exists(head, driver=driver):
        await makedirs(head, driver=driver)
    await rename(old, new, driver=driver)
    head, tail = os.path.split(os.fspath(old))
    if head and tail:
        try:
            await removedirs(head, driver=driver)
        except OSError:
            pass


async def symlink(
    src: PathArg, dst: PathArg, target_is_directory: bool = False, *,
    dir_fd: int | None = None, driver: Driver | None = None,
) -> None:
    """`os.symlink`: a link at `dst` pointing to `src`, as one symlinkat
    operation (in the thread pool with `dir_fd`).

    `target_is_directory` matters on Windows only, as in `os`.
    """
    if dir_fd is not None:
        return await in_thread(
            driver, functools.partial(os.symlink, dir_fd=dir_fd), src, dst, target_is_directory
        )
    await driver_or_default(driver).symlink(os.fspath(src), os.fspath(dst))


async def link(
    src: PathArg, dst: PathArg, *, src_dir_fd: int | None = None, dst_dir_fd: int | None = None,
    follow_symlinks: bool = True, driver: Driver | None = None,
) -> None:
    """`os.link`: `dst` a new name of the file `src` names, and, as by
    default in `os`, of the file a symlink `src` points to
    (`follow_symlinks=False`: of the link itself).

    One linkat operation; where `src` is a symlink to follow, a statx first
    finds that out and the link is made in the thread pool (the ring's
    linkat does not follow), as it is with a `src_dir_fd` or `dst_dir_fd`.
    """
    if src_dir_fd is None and dst_dir_fd is None and not (
        follow_symlinks and await islink(src, driver=driver)
    ):
        return await driver_or_default(driver).link(os.fspath(src), os.fspath(dst))
    await in_thread(driver, functools.partial(
        os.link, src_dir_fd=src_dir_fd, dst_dir_fd=dst_dir_fd, follow_symlinks=follow_symlinks,
    ), src, dst)


async def readlink(
    path: AnyStr | os.PathLike[AnyStr], *, dir_fd: int | None = None,
    driver: Driver | None = None,
) -> AnyStr:
    """`os.readlink`, in the thread pool: io_uring cannot read a link."""
    return await in_thread(driver, functools.partial(os.readlink, dir_fd=dir_fd), path)


@overload
async def listdir(path: int | None = None, *, driver: Driver | None = None) -> list[str]: ...
@overload
async def listdir(
    path: AnyStr | os.PathLike[AnyStr], *, driver: Driver | None = None
) -> list[AnyStr]: ...
async def listdir(path: Any = None, *, driver: Driver | None = None) -> Any:
    """`os.listdir`, in the thread pool: io_uring cannot read a directory."""
    return await in_thread(driver, os.listdir, "." if path is None else path)


class DirEntries[S: (str, bytes)](Iterator[os.DirEntry[S]]):
    """What `scandir` returns: an iterator of `os.DirEntry`, as `os.scandir`
    gives, over entries already read (so iterating never blocks the loop),
    with ``close()`` and ``with``."""

    __slots__ = ("_entries",)

    def __init__(self, entries: list[os.DirEntry[S]]) -> None:
        self._entries: Iterator[os.DirEntry[S]] = iter(entries)

    def __iter__(self) -> Self:
        return self

    def __next__(self) -> os.DirEntry[S]:
        return next(self._entries)

    def close(self) -> None:
        """Drop the entries not yet taken."""
        self._entries = iter(())

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        self.close()


def _scan(path: Any) -> DirEntries[Any]:
    with os.scandir(path) as entries:
        return DirEntries(list(entries))


@overload
async def scandir(path: int | None = None, *, driver: Driver | None = None) -> DirEntries[str]: ...
@overload
async def scandir(
    path: AnyStr | os.PathLike[AnyStr], *, driver: Driver | None = None
) -> DirEntries[AnyStr]: ...
async def scandir(path: Any = None, *, driver: Driver | None = None) -> Any:
    """`os.scandir`, read whole in the thread pool (io_uring cannot read a
    directory), so that iterating the result never blocks the loop."""
    return await in_thread(driver, _scan, "." if path is None else path)


async def sendfile(
    out_fd: int, in_fd: int, offset: int | None, count: int, *, driver: Driver | None = None
) -> int:
    """`os.sendfile`: up to `count` bytes from `in_fd` (at `offset`, or at
    its position when None) to `out_fd`, copied inside the kernel; the count
    sent. In the thread pool: io_uring has no sendfile.

    A cancelled call returns at once, since a sendfile to a stalled socket
    or pipe may never end; its thread finishes the call on its own, and how
    much that sent is not known, so a stream written to is best closed after
    a cancellation. (`palvek_uring.copyfile`, which writes regular files
    only, waits instead.)"""
    return await in_thread(driver, os.sendfile, out_fd, in_fd, offset, count)


async def copy_file_range(
    src: int, dst: int, count: int, offset_src: int | None = None,
    offset_dst: int | None = None, *, driver: Driver | None = None,
) -> int:
    """`os.copy_file_range`, inside the kernel (a reflink where the file
    system shares blocks), in the thread pool; cancelled, it returns once the
    thread's call has ended."""
    return await through_the_end(driver, os.copy_file_range, src, dst, count, offset_src, offset_dst)


async def read_bytes(path: PathArg, *, driver: Driver | None = None) -> bytes:
    """The whole file, as the driver's linked open-and-read chain reads it."""
    return await driver_or_default(driver).read_file(os.fspath(path))


async def _replace(driver: Driver, path: PathArg, data: bytes) -> None:
    """Write `data` as the file's whole content, a new file getting 0o666
    before the umask, as `pathlib` makes it: the driver's open-and-write
    chain, which takes the mode."""
    await driver.write_file(os.fspath(path), data, 0o666)


async def write_bytes(path: PathArg, data: Buffer, *, driver: Driver | None = None) -> int:
    """Replace the file by `data` (a new file gets 0o666 before the umask,
    as `pathlib.Path.write_bytes` makes it): the driver's `write_file`;
    returns the number of bytes. Cancelled, the call returns
    once nothing writes to the file any more, which then holds a prefix of
    `data`."""
    # TypeError before anything is truncated, in pathlib's words.
    with memoryview(data) as view:
        payload = view.tobytes()
    await _replace(driver_or_default(driver), path, payload)
    return len(payload)


async def read_text(
    path: PathArg, encoding: str | None = None, errors: str | None = None,
    newline: str | None = None, *, driver: Driver | None = None,
) -> str:
    """The whole file decoded as `open(path, encoding=..., errors=...,
    newline=...).read()` would decode it (universal newlines by default)."""
    encoding = io.text_encoding(encoding)
    data = await driver_or_default(driver).read_file(os.fspath(path))
    with io.TextIOWrapper(io.BytesIO(data), encoding, errors, newline) as text:
        return text.read()


async def write_text(
    path: PathArg, data: str, encoding: str | None = None, errors: str | None = None,
    newline: str | None = None, *, driver: Driver | None = None,
) -> int:
    """Replace the file by `data`, encoded as `open(path, "w", ...)` would
    encode it (a new file gets 0o666 before the umask, as in `pathlib`);
    returns the number of characters."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    encoding = io.text_encoding(encoding)
    raw = io.BytesIO()
    with io.TextIOWrapper(raw, encoding, errors, newline, write_through=True) as text:
        text.write(data)
        encoded = raw.getvalue()
    await _replace(driver_or_default(driver), path, encoded)
    return len(data)


from . import ospath as path  # noqa: E402  (os.path, as os has it)

# As the os module does it for os.path: `import palvek_uring.os.path` and
# `from palvek_uring.os.path import getsize` find it.
sys.modules[f"{__name__}.path"] = path
