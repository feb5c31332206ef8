"""File-system calls with the names and results of `os`, awaitable.

    from palvek_uring import os as aos
    st = await aos.stat("data.bin")
    await aos.makedirs("out/logs", exist_ok=True)

Each call goes through `driver` (default: the running loop's own, see
`palvek_uring.default_driver()`): as one io_uring operation where the kernel
has one, through the loop's default thread pool where it has none (reading a
directory or a link), as each docstring says. Errors are those of `os`: the
errno's own `OSError` subclass, with the paths as `os` reports them (an
`os.PathLike` as its `os.fspath()`).
"""

from __future__ import annotations

import asyncio
import io
import os
import stat as _stat
from collections.abc import Callable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol, Self

from ._default import default_driver
from ._statx import Statx

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = [
    "exists", "fstat", "isdir", "isfile", "islink", "link", "listdir", "lstat", "makedirs",
    "mkdir", "read_bytes", "read_text", "readlink", "remove", "rename", "replace", "rmdir",
    "scandir", "stat", "stat_result", "symlink", "unlink", "write_bytes", "write_text",
]

type PathArg = str | bytes | os.PathLike[str] | os.PathLike[bytes]

stat_result = os.stat_result


class _Driver(Protocol):
    @property
    def loop(self) -> asyncio.AbstractEventLoop: ...
    async def statx(self, path: Any, follow: bool = ...) -> Statx: ...
    async def fstatx(self, fd: int) -> Statx: ...
    async def mkdir(self, path: Any, mode: int = ...) -> None: ...
    async def unlink(self, path: Any) -> None: ...
    async def rmdir(self, path: Any) -> None: ...
    async def rename(self, src: Any, dst: Any) -> None: ...
    async def symlink(self, target: Any, linkpath: Any) -> None: ...
    async def link(self, src: Any, dst: Any) -> None: ...
    async def read_file(self, path: Any) -> bytes: ...
    async def write_file(self, path: Any, data: Any) -> None: ...


def _driver(driver: _Driver | None) -> _Driver:
    return default_driver() if driver is None else driver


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
    path: PathArg, *, follow_symlinks: bool = True, driver: _Driver | None = None
) -> os.stat_result:
    """`os.stat`, as one statx operation."""
    return to_stat_result(await _driver(driver).statx(os.fspath(path), follow_symlinks))


async def lstat(path: PathArg, *, driver: _Driver | None = None) -> os.stat_result:
    """`os.lstat`: the link itself, not what it points to."""
    return to_stat_result(await _driver(driver).statx(os.fspath(path), False))


async def fstat(fd: int, *, driver: _Driver | None = None) -> os.stat_result:
    """`os.fstat` of an open descriptor."""
    return to_stat_result(await _driver(driver).fstatx(fd))


async def _mode_or_none(path: PathArg, follow: bool, driver: _Driver | None) -> int | None:
    try:
        return (await _driver(driver).statx(os.fspath(path), follow)).mode
    except (OSError, ValueError):
        # As os.path: a path that cannot exist (an embedded NUL) does not.
        return None


async def exists(path: PathArg, *, driver: _Driver | None = None) -> bool:
    """`os.path.exists`: False for a dangling link and for any error."""
    return await _mode_or_none(path, True, driver) is not None


async def isfile(path: PathArg, *, driver: _Driver | None = None) -> bool:
    mode = await _mode_or_none(path, True, driver)
    return mode is not None and _stat.S_ISREG(mode)


async def isdir(path: PathArg, *, driver: _Driver | None = None) -> bool:
    mode = await _mode_or_none(path, True, driver)
    return mode is not None and _stat.S_ISDIR(mode)


async def islink(path: PathArg, *, driver: _Driver | None = None) -> bool:
    mode = await _mode_or_none(path, False, driver)
    return mode is not None and _stat.S_ISLNK(mode)


async def mkdir(path: PathArg, mode: int = 0o777, *, driver: _Driver | None = None) -> None:
    """`os.mkdir`, as one mkdirat operation."""
    await _driver(driver).mkdir(os.fspath(path), mode)


async def makedirs(
    name: PathArg, mode: int = 0o777, exist_ok: bool = False, *, driver: _Driver | None = None
) -> None:
    """`os.makedirs`: every missing parent too; one mkdirat per directory made."""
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


async def remove(path: PathArg, *, driver: _Driver | None = None) -> None:
    """`os.remove`, as one unlinkat operation."""
    await _driver(driver).unlink(os.fspath(path))


unlink = remove


async def rmdir(path: PathArg, *, driver: _Driver | None = None) -> None:
    """`os.rmdir`, as one unlinkat operation."""
    await _driver(driver).rmdir(os.fspath(path))


async def rename(src: PathArg, dst: PathArg, *, driver: _Driver | None = None) -> None:
    """`os.rename`, as one renameat operation."""
    await _driver(driver).rename(os.fspath(src), os.fspath(dst))


async def replace(src: PathArg, dst: PathArg, *, driver: _Driver | None = None) -> None:
    """`os.replace`: on Linux the same call as `rename`, which replaces `dst`."""
    await _driver(driver).rename(os.fspath(src), os.fspath(dst))


async def symlink(
    src: PathArg, dst: PathArg, target_is_directory: bool = False, *,
    driver: _Driver | None = None,
) -> None:
    """`os.symlink`: a link at `dst` pointing to `src`, as one symlinkat operation.

    `target_is_directory` matters on Windows only, as in `os`.
    """
    await _driver(driver).symlink(os.fspath(src), os.fspath(dst))


async def link(src: PathArg, dst: PathArg, *, driver: _Driver | None = None) -> None:
    """`os.link`, as one linkat operation."""
    await _driver(driver).link(os.fspath(src), os.fspath(dst))


async def _in_thread[R](driver: _Driver | None, func: Callable[..., R], *args: Any) -> R:
    # Bound to the driver's loop like every other call, so that misuse from
    # another loop fails the same way.
    loop = asyncio.get_running_loop() if driver is None else driver.loop
    if driver is not None and asyncio.get_running_loop() is not loop:
        raise RuntimeError(f"this driver belongs to the event loop {loop!r}")
    return await loop.run_in_executor(None, func, *args)


async def readlink(path: PathArg, *, driver: _Driver | None = None) -> str | bytes:
    """`os.readlink`, in the loop's thread pool: io_uring cannot read a link."""
    return await _in_thread(driver, os.readlink, path)


async def listdir(
    path: PathArg = ".", *, driver: _Driver | None = None
) -> list[str] | list[bytes]:
    """`os.listdir`, in the loop's thread pool: io_uring cannot read a directory."""
    return await _in_thread(driver, os.listdir, path)


class DirEntries(list[os.DirEntry[Any]]):
    """What `scandir` returns: the directory's entries, already read, in a
    list that also works where code expects the iterator of `os.scandir`
    (``with``, ``close()``, ``next()``-free iteration)."""

    def close(self) -> None:
        pass

    def __enter__(self) -> Self:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        pass


def _scan(path: PathArg) -> DirEntries:
    with os.scandir(path) as entries:
        return DirEntries(entries)


async def scandir(path: PathArg = ".", *, driver: _Driver | None = None) -> DirEntries:
    """`os.scandir`, read whole in the loop's thread pool (io_uring cannot read
    a directory), so that iterating the result never blocks the loop."""
    return await _in_thread(driver, _scan, path)


async def read_bytes(path: PathArg, *, driver: _Driver | None = None) -> bytes:
    """The whole file, as the driver's linked open-and-read chain reads it."""
    return await _driver(driver).read_file(os.fspath(path))


async def write_bytes(path: PathArg, data: Buffer, *, driver: _Driver | None = None) -> int:
    """Replace the file by `data` (created with mode 0o644) through the
    driver's linked open-and-write chain; returns the number of bytes."""
    with memoryview(data) as view:
        size = view.nbytes
    await _driver(driver).write_file(os.fspath(path), data)
    return size


async def read_text(
    path: PathArg, encoding: str | None = None, errors: str | None = None,
    newline: str | None = None, *, driver: _Driver | None = None,
) -> str:
    """The whole file decoded as `open(path, encoding=..., errors=...,
    newline=...).read()` would decode it (universal newlines by default)."""
    encoding = io.text_encoding(encoding)
    data = await _driver(driver).read_file(os.fspath(path))
    with io.TextIOWrapper(io.BytesIO(data), encoding, errors, newline) as text:
        return text.read()


async def write_text(
    path: PathArg, data: str, encoding: str | None = None, errors: str | None = None,
    newline: str | None = None, *, driver: _Driver | None = None,
) -> int:
    """Replace the file by `data`, encoded as `open(path, "w", ...)` would
    encode it; returns the number of characters."""
    if not isinstance(data, str):
        raise TypeError(f"data must be str, not {type(data).__name__}")
    encoding = io.text_encoding(encoding)
    raw = io.BytesIO()
    with io.TextIOWrapper(raw, encoding, errors, newline, write_through=True) as text:
        text.write(data)
        encoded = raw.getvalue()
    await _driver(driver).write_file(os.fspath(path), encoded)
    return len(data)
