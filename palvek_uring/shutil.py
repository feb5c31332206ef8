"""The high-level file operations of `shutil`, awaitable, with many files in
flight through the ring.

    from palvek_uring import shutil as ashutil
    await ashutil.copytree("site", "backup/site", dirs_exist_ok=True)
    await ashutil.rmtree("build")

Each function takes the standard library's arguments and gives its results
and errors (`shutil.Error` with the list of what failed, `SameFileError`,
`SpecialFileError`: the standard library's own classes, also reachable here
as `Error`, `SameFileError` and `SpecialFileError`), plus a ``driver=``
keyword as `palvek_uring.os` takes it.

What goes through the ring: the statx of each name, each file's content (a
read chain and a write chain for files up to 1 MiB; larger ones are copied
inside the kernel by copy_file_range(2) in the thread pool), every mkdir,
unlink, rmdir and rename. What io_uring has no operation for runs in the
thread pool: listing a directory, reading a link, chmod, utime and extended
attributes (done per directory, for all of its files at once).

A tree is copied or removed many files at a time: at most 64 files in
flight (so at most 64 MiB of data in memory); a removal keeps at most 32
directories open besides those on the path it is working down. Cancelled,
a call returns once nothing works for it any more, and a copy leaves only
whole files behind: a file cancelled half-way is removed.
"""

from __future__ import annotations

import errno
import inspect
import os
import shutil as _shutil
import stat as _stat
import sys
from collections.abc import Awaitable, Callable, Coroutine, Iterable, Sequence
from typing import Any, AnyStr

from . import _copy
from . import os as aos
from ._base import Driver, PathArg, driver_or_default, statx_or_none
from ._threads import in_thread, through_the_end
from ._loops import all_of, running_loop, semaphore
from ._statx import Statx

__all__ = [
    "copy", "copy2", "copyfile", "copymode", "copystat", "copytree", "disk_usage", "move",
    "rmtree",
]

Error = _shutil.Error
SameFileError = _shutil.SameFileError
SpecialFileError = _shutil.SpecialFileError

# Files in flight at once across a tree: each holds up to _copy's ring limit
# (1 MiB) of data and two descriptors.
_FILES_IN_FLIGHT = 64
# Directories open at once besides the one on the path being worked down.
_DIRS_OPEN = 32

type _Path[S: (str, bytes)] = S | os.PathLike[S]


def _is_dir_path(path: object) -> bool:
    return os.path.isdir(path)  # type: ignore[arg-type]


async def _all[R](coros: Sequence[Coroutine[Any, Any, R]]) -> list[R]:
    """The results of `coros`, run at once; the first to raise is raised once
    the others are waited out."""
    return await all_of(running_loop(), coros)


async def _bounded[T, R](
    items: Iterable[T], work: Callable[[T], Awaitable[R]], limit: int
) -> list[R]:
    """`work(item)` for each item, at most `limit` of them at a time, by that
    many workers (not one task per item); results in completion order."""
    pending = iter(items)
    out: list[R] = []

    async def worker() -> None:
        for item in pending:
            out.append(await work(item))

    await _all([worker() for _ in range(limit)])
    return out


def _umask() -> int | None:
    # Read without setting it: os.umask() would change it for every thread.
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    return None


# -- single files -----------------------------------------------------------------------


async def copyfile(
    src: _Path[AnyStr], dst: _Path[AnyStr], *, follow_symlinks: bool = True,
    driver: Driver | None = None,
) -> _Path[AnyStr]:
    """`shutil.copyfile`: the content of `src` into `dst` (created with mode
    0o666 before the umask, or truncated), no metadata; returns `dst`.

    Errors as `shutil.copyfile`: SameFileError, SpecialFileError for a named
    pipe, the errno's OSError subclass with the path (IsADirectoryError,
    FileNotFoundError, ...). With `follow_symlinks=False` a symlink `src` is
    copied as a new symlink.

    Files up to 1 MiB go through the ring (a statx of each name, a read
    chain, a write chain); larger ones are copied by copy_file_range(2) in
    the thread pool, 64 MiB per call. Cancelled, the call returns once
    nothing writes to `dst` any more, which then holds a prefix of the data.
    """
    sys.audit("shutil.copyfile", src, dst)
    await _copy.copy_file(driver_or_default(driver), os.fspath(src), os.fspath(dst),
                          follow_symlinks=follow_symlinks, shown=src, shown_target=dst)
    return dst


async def copymode(
    src: PathArg, dst: PathArg, *, follow_symlinks: bool = True, driver: Driver | None = None,
) -> None:
    """`shutil.copymode`: the permission bits of `src` onto `dst`, in the
    thread pool (io_uring has no chmod)."""
    await through_the_end(driver, lambda: _shutil.copymode(src, dst, follow_symlinks=follow_symlinks))


async def copystat(
    src: PathArg, dst: PathArg, *, follow_symlinks: bool = True, driver: Driver | None = None,
) -> None:
    """`shutil.copystat`: permission bits, times, flags and extended
    attributes of `src` onto `dst`, in the thread pool (io_uring has no
    chmod or utime)."""
    await through_the_end(driver, lambda: _shutil.copystat(src, dst, follow_symlinks=follow_symlinks))


async def _into(src: PathArg, dst: _Path[AnyStr], driver: Driver | None) -> _Path[AnyStr]:
    if await aos.isdir(dst, driver=driver):
        return os.path.join(dst, os.path.basename(src))  # type: ignore[arg-type, return-value]
    return dst


async def copy(
    src: _Path[AnyStr], dst: _Path[AnyStr], *, follow_symlinks: bool = True,
    driver: Driver | None = None,
) -> _Path[AnyStr]:
    """`shutil.copy`: `copyfile` then `copymode`; into the directory when
    `dst` is one. Returns the file's new name."""
    dst = await _into(src, dst, driver)
    await copyfile(src, dst, follow_symlinks=follow_symlinks, driver=driver)
    await copymode(src, dst, follow_symlinks=follow_symlinks, driver=driver)
    return dst


async def copy2(
    src: _Path[AnyStr], dst: _Path[AnyStr], *, follow_symlinks: bool = True,
    driver: Driver | None = None,
) -> _Path[AnyStr]:
    """`shutil.copy2`: `copyfile` then `copystat` (permissions, times,
    extended attributes); into the directory when `dst` is one. Returns the
    file's new name."""
    dst = await _into(src, dst, driver)
    await copyfile(src, dst, follow_symlinks=follow_symlinks, driver=driver)
    await copystat(src, dst, follow_symlinks=follow_symlinks, driver=driver)
    return dst


async def disk_usage(path: PathArg, *, driver: Driver | None = None) -> Any:
    """`shutil.disk_usage`: (total, used, free) bytes of the file system,
    from a statvfs in the thread pool (io_uring has no statfs)."""
    return await in_thread(driver, _shutil.disk_usage, path)


# -- copytree ---------------------------------------------------------------------------


class _Entry:
    """What the listing thread learnt of one directory entry."""

    __slots__ = ("entry", "name", "is_link", "is_dir", "st", "link_to", "target_exists")

    def __init__(self, entry: os.DirEntry[Any]) -> None:
        self.entry = entry
        self.name = entry.name
        self.is_link = entry.is_symlink()
        self.link_to: Any = None
        self.target_exists = True
        self.st: Statx | None = None
        try:
            self.is_dir = entry.is_dir()
        except OSError:
            self.is_dir = False
        if self.is_link:
            try:
                self.link_to = os.readlink(entry.path)
            except OSError:
                pass
        if self.is_link and not self.is_dir:
            try:
                entry.stat()
            except OSError:
                self.target_exists = False


def _list(path: Any) -> list[_Entry]:
    with os.scandir(path) as entries:
        return [_Entry(e) for e in entries]


class _Tree:
    """One copytree call."""

    def __init__(
        self, driver: Driver, symlinks: bool, ignore: Callable[..., Any] | None,
        copy_function: Callable[..., Any], ignore_dangling_symlinks: bool, dirs_exist_ok: bool,
    ) -> None:
        self.d = driver
        self.symlinks = symlinks
        self.ignore = ignore
        self.copy_function = copy_function
        self.ignore_dangling = ignore_dangling_symlinks
        self.dirs_exist_ok = dirs_exist_ok
        self.files = semaphore(running_loop(), _FILES_IN_FLIGHT)
        # One directory's metadata is set at a time: the thread that sets it
        # runs Python between its calls, and several side by side fight over
        # the interpreter with each other and with the loop, which slows the
        # whole copy down more than waiting in line does.
        self.finishing = semaphore(running_loop(), 1)
        # Our own copies run inside the walk; anything else is called.
        self.kind = {copy2: "copy2", copy: "copy", copyfile: "copyfile",
                     _shutil.copy2: "copy2", _shutil.copy: "copy",
                     _shutil.copyfile: "copyfile"}.get(copy_function)
        umask = _umask()
        # The mode a new file gets from the driver's write chain; where it is
        # the source's, `copy` needs no chmod after.
        self.chain_mode = None if umask is None else 0o644 & ~umask
        self.user_is_async = self.kind is None and inspect.iscoroutinefunction(copy_function)

    async def copytree(self, src: Any, dst: Any) -> Any:
        entries = await in_thread(self.d, _list, src)
        return await self._copytree(entries, src, dst)

    async def _copytree(self, entries: list[_Entry], src: Any, dst: Any) -> Any:
        ignored: Any = ()
        if self.ignore is not None:
            ignored = self.ignore(os.fspath(src), [e.name for e in entries])
        try:
            # Its parent is there but for the top: one mkdirat, no look first.
            await self.d.mkdir(os.fspath(dst))
        except FileNotFoundError:
            await aos.makedirs(dst, exist_ok=self.dirs_exist_ok, driver=self.d)
        except FileExistsError:
            if not self.dirs_exist_ok or not await aos.isdir(dst, driver=self.d):
                raise
        # A directory made just now holds nothing the copies must look at.
        fresh = not self.dirs_exist_ok
        errors: list[Any] = []
        after: list[tuple[str, Any, Any]] = []
        files: list[tuple[_Entry, Any, Any]] = []
        subdirs: list[Coroutine[Any, Any, list[Any]]] = []
        for entry in entries:
            if entry.name in ignored:
                continue
            srcname = os.path.join(src, entry.name)
            dstname = os.path.join(dst, entry.name)
            if entry.is_link and self.symlinks:
                files.append((entry, srcname, dstname))
            elif entry.is_link and not entry.target_exists and self.ignore_dangling:
                continue
            elif entry.is_dir:
                subdirs.append(self._subtree(entry, srcname, dstname))
            else:
                files.append((entry, srcname, dstname))

        async def one(item: tuple[_Entry, Any, Any]) -> None:
            entry, srcname, dstname = item
            try:
                await self._file(entry, srcname, dstname, fresh, after)
            except OSError as why:
                errors.append((srcname, dstname, str(why)))

        work: list[Coroutine[Any, Any, Any]] = list(subdirs)
        if files:
            work.append(_bounded(files, one, min(len(files), _FILES_IN_FLIGHT)))
        for found in await _all(work) if work else ():
            if isinstance(found, list) and subdirs:
                errors.extend(e for e in found if e is not None)
        async with self.finishing:
            errors.extend(await through_the_end(self.d, _finish, after, src, dst))
        if errors:
            raise Error(errors)
        return dst

    async def _subtree(self, entry: _Entry, srcname: Any, dstname: Any) -> list[Any]:
        srcobj = entry.entry if self.kind in ("copy2", "copy") else srcname
        try:
            await self.copytree(srcobj, dstname)
        except Error as err:
            return list(err.args[0])
        except OSError as why:
            return [(srcname, dstname, str(why))]
        return []

    async def _file(
        self, entry: _Entry, srcname: Any, dstname: Any, fresh: bool,
        after: list[tuple[str, Any, Any]],
    ) -> None:
        if entry.is_link and self.symlinks:
            await self.d.symlink(entry.link_to, dstname)
            after.append(("link", srcname, dstname))
            return
        srcobj = entry.entry if self.kind in ("copy2", "copy") else srcname
        if self.kind is None:
            async with self.files:
                await self._call(srcobj, dstname)
            return
        async with self.files:
            st = await _copy.copy_file(
                self.d, os.fspath(srcname), os.fspath(dstname), known=entry.st, fresh=fresh,
                mode_set_after=self.kind != "copyfile", whole=True, shown=srcobj,
            )
        if self.kind == "copy2":
            after.append(("copy2", srcname, dstname))
        elif self.kind == "copy" and (
            st is None or not fresh or _stat.S_IMODE(st.mode) != self.chain_mode
        ):
            after.append(("copy", srcname, dstname))

    async def _call(self, srcobj: Any, dstname: Any) -> None:
        if self.user_is_async:
            await self.copy_function(srcobj, dstname)
        else:
            # Run to its end even when cancelled: the file is then whole.
            await through_the_end(self.d, self.copy_function, srcobj, dstname)


def _finish(after: list[tuple[str, Any, Any]], src: Any, dst: Any) -> list[Any]:
    """A directory's metadata once its entries are copied, in one thread:
    each file's as its copy function would set it, then the directory's.
    The errors, as copytree lists them."""
    errors = []
    for kind, s, d in after:
        try:
            if kind == "copy2":
                _shutil.copystat(s, d)
            elif kind == "copy":
                _shutil.copymode(s, d)
            else:
                _shutil.copystat(s, d, follow_symlinks=False)
        except OSError as why:
            errors.append((s, d, str(why)))
    try:
        _shutil.copystat(src, dst)
    except OSError as why:
        errors.append((src, dst, str(why)))
    return errors


async def copytree(
    src: _Path[AnyStr], dst: _Path[AnyStr], symlinks: bool = False,
    ignore: Callable[[Any, list[Any]], Iterable[Any]] | None = None,
    copy_function: Callable[..., Any] = copy2, ignore_dangling_symlinks: bool = False,
    dirs_exist_ok: bool = False, *, driver: Driver | None = None,
) -> _Path[AnyStr]:
    """`shutil.copytree`: the tree at `src` copied to `dst` (and the parents
    it lacks), each file by `copy_function`, each directory's metadata
    after its entries; returns `dst`.

    As the standard library: `symlinks` copies links as links (else what
    they point to), `ignore(dir, names)` names what to leave out,
    `ignore_dangling_symlinks` skips links to nothing, `dirs_exist_ok`
    copies into directories that are there. FileExistsError (or the error
    of listing `src`) is raised as it is; the errors of what is below it
    are collected, and raised at the end as one `shutil.Error` listing
    (source, destination, message) for each.

    With this module's `copy2`, `copy` or `copyfile` (or the standard
    library's), the copies run inside the walk: up to 64 files through the
    ring at once, their metadata set per directory in the thread pool. Any
    other `copy_function` is called for each file, awaited if it is a
    coroutine function, else in the thread pool. Cancelled, the call
    returns once nothing works for it any more, leaving whole files only.

    A dangling link is found by its own directory's listing, so
    `ignore_dangling_symlinks` judges a relative link from where it is, not
    from the working directory."""
    sys.audit("shutil.copytree", src, dst)
    tree = _Tree(driver_or_default(driver), symlinks, ignore, copy_function, ignore_dangling_symlinks,
                 dirs_exist_ok)
    return await tree.copytree(src, dst)  # type: ignore[no-any-return]


# -- rmtree -----------------------------------------------------------------------------

_PROC_FD = "/proc/self/fd"
_OPEN_FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC


def _in(fd: int | None, name: str) -> str:
    """`name` as seen from the directory `fd`: through /proc, a name the
    kernel resolves from the open directory itself, never again from its
    path, as unlinkat(fd, name) would; so the ring's path operations are as
    safe against a directory swapped for a symlink as the standard
    library's descriptor-based walk."""
    if fd is None or name.startswith("/"):
        return name
    return f"{_PROC_FD}/{fd}/{name}"


def _scan(fd: int) -> list[tuple[str, os.stat_result | None, bool]]:
    """(name, its lstat if a directory, whether one) for each entry of `fd`."""
    out: list[tuple[str, os.stat_result | None, bool]] = []
    with os.scandir(fd) as entries:
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except FileNotFoundError:
                continue
            except OSError:
                is_dir = False
            st = None
            if is_dir:
                try:
                    st = entry.stat(follow_symlinks=False)
                except FileNotFoundError:
                    continue
                except OSError:
                    st = None
            out.append((entry.name, st, is_dir))
    return out


type _OnExc = Callable[[Callable[..., Any], str, BaseException], Any]


class _Removal:
    """One rmtree call."""

    def __init__(self, driver: Driver, onexc: _OnExc) -> None:
        self.d = driver
        self.onexc = onexc
        self.ops = semaphore(running_loop(), _FILES_IN_FLIGHT)
        self.dirs = semaphore(running_loop(), _DIRS_OPEN)

    async def report(self, func: Callable[..., Any], path: Any, err: BaseException) -> None:
        # Inside the except clause, so that an onexc which re-raises with a
        # bare `raise` (as the default does) raises this error.
        try:
            raise err
        except BaseException:
            result = self.onexc(func, path, err)
            if inspect.isawaitable(result):
                await result

    async def directory(
        self, dirfd: int | None, path: Any, name: str, orig: os.stat_result | None
    ) -> None:
        """Remove the directory `name` of `dirfd` (at `path`, as errors name
        it); `orig` is its lstat from the listing, None for the top."""
        func: Callable[..., Any] = os.lstat
        topfd: int | None = None
        try:
            try:
                if orig is None:
                    orig_st = await self.d.statx(_in(dirfd, name), False)
                    orig_id = (orig_st.dev, orig_st.ino)
                else:
                    orig_id = (orig.st_dev, orig.st_ino)
                func = os.open
                topfd = await self.d.open(_in(dirfd, name), _OPEN_FLAGS, 0)
                func = os.path.islink
                st = await self.d.fstatx(topfd)
                if (st.dev, st.ino) != orig_id:
                    # Symlinks to directories are refused, as by shutil.
                    raise OSError("Cannot call rmtree on a symbolic link")
            except FileNotFoundError as err:
                if orig is None:
                    err.filename = path
                    await self.report(func, path, err)
                return
            except OSError as err:
                err.filename = path
                await self.report(func, path, err)
                return
            # From here on the directory is removed whatever its listing
            # gives, as by shutil.
            try:
                entries = await through_the_end(self.d, _scan, topfd)
            except OSError as err:
                err.filename = path
                await self.report(os.scandir, path, err)
            else:
                await self.entries(topfd, path, entries)
        finally:
            if topfd is not None:
                try:
                    os.close(topfd)
                except OSError as err:
                    await self.report(os.close, path, err)
        try:
            await self.d.rmdir(_in(dirfd, name))
        except OSError as err:
            err.filename = path
            await self.report(os.rmdir, path, err)

    async def entries(
        self, topfd: int, path: Any, entries: list[tuple[str, os.stat_result | None, bool]]
    ) -> None:
        subdirs: list[tuple[str, os.stat_result]] = []
        files: list[str] = []
        for name, st, is_dir in entries:
            if is_dir and st is not None:
                subdirs.append((name, st))
            else:
                files.append(name)

        async def unlink(name: str) -> None:
            async with self.ops:
                try:
                    await self.d.unlink(_in(topfd, name))
                except FileNotFoundError:
                    return
                except OSError as err:
                    err.filename = name  # as unlink(name, dir_fd=...) names it
                    await self.report(os.unlink, os.path.join(path, name), err)

        work: list[Coroutine[Any, Any, Any]] = []
        if files:
            work.append(_bounded(files, unlink, min(len(files), _FILES_IN_FLIGHT)))
        inline: list[tuple[str, os.stat_result]] = []
        for name, st in subdirs:
            # A directory of its own only while one may be opened beside the
            # others; the rest in this walk, one after another, so that the
            # descriptors stay bounded whatever the tree's shape.
            if self.dirs.locked():
                inline.append((name, st))
            else:
                await self.dirs.acquire()
                work.append(self._held(topfd, os.path.join(path, name), name, st))

        async def rest() -> None:
            for name, st in inline:
                await self.directory(topfd, os.path.join(path, name), name, st)

        if inline:
            work.append(rest())
        if work:
            await _all(work)

    async def _held(self, topfd: int, path: str, name: str, st: os.stat_result) -> None:
        try:
            await self.directory(topfd, path, name, st)
        finally:
            self.dirs.release()


def _rmtree_in_thread(path: Any, onexc: _OnExc, dir_fd: int | None) -> None:
    _shutil.rmtree(path, onexc=onexc, dir_fd=dir_fd)


async def rmtree(
    path: PathArg, ignore_errors: bool = False,
    onerror: Callable[[Callable[..., Any], str, Any], object] | None = None, *,
    onexc: Callable[[Callable[..., Any], str, BaseException], object] | None = None,
    dir_fd: int | None = None, driver: Driver | None = None,
) -> None:
    """`shutil.rmtree`: the directory tree at `path` removed (relative to
    the directory `dir_fd` when given), safe against symlink attacks as the
    standard library's is: every directory is opened, checked to be the one
    listed (a symlink to a directory is refused) and worked on through its
    descriptor, never through its path again.

    Errors as the standard library's: with `ignore_errors` none; else each
    goes to `onexc(func, path, exc)` (`func` the os function that failed,
    `os.lstat`, `os.open`, `os.scandir`, `os.unlink`, `os.rmdir`, ...) or
    to the deprecated `onerror(func, path, exc_info)`; without either, the
    first error is raised and the removal stops. `onexc` may be a
    coroutine function.

    Each directory is opened and each name removed through the ring (open,
    fstatx, unlinkat, up to 64 at once); listing a directory runs in the
    thread pool. Cancelled, the call returns once nothing removes for it
    any more."""
    sys.audit("shutil.rmtree", path, dir_fd)
    handler: _OnExc
    if ignore_errors:
        def handler(*args: Any) -> None:
            pass
    elif onexc is not None:
        handler = onexc
    elif onerror is not None:
        def handler(func: Callable[..., Any], path: str, exc: BaseException) -> Any:
            return onerror(func, path, (type(exc), exc, exc.__traceback__))
    else:
        def handler(*args: Any) -> None:
            raise

    d = driver_or_default(driver)
    # Errors name the top as it was given (a bytes name decoded), as shutil's do.
    shown: Any = os.fsdecode(path) if isinstance(path, bytes) else path
    name = os.fsdecode(os.fspath(path))
    if not os.path.isdir(_PROC_FD):
        # Without /proc the ring cannot reach a directory by its descriptor.
        if inspect.iscoroutinefunction(handler):
            raise NotImplementedError("an async onexc needs /proc mounted")
        return await through_the_end(d, _rmtree_in_thread, shown, handler, dir_fd)
    await _Removal(d, handler).directory(dir_fd, shown, name, None)


# As shutil tells it, for callers that check before they remove.
rmtree.avoids_symlink_attacks = True  # type: ignore[attr-defined]


# -- move -------------------------------------------------------------------------------


def _basename(path: Any) -> Any:
    path = os.fspath(path)
    sep = os.path.sep + (os.path.altsep or "")
    return os.path.basename(path.rstrip(sep if isinstance(path, str) else os.fsencode(sep)))


def _destinsrc(src: Any, dst: Any) -> bool:
    src = os.path.realpath(src)
    dst = os.path.realpath(dst)
    if not src.endswith(os.path.sep):
        src += os.path.sep
    if not dst.endswith(os.path.sep):
        dst += os.path.sep
    return bool(dst.startswith(src))


async def _samefile(src: Any, dst: Any, driver: Driver | None) -> bool:
    try:
        return await aos.path.samefile(src, dst, driver=driver)
    except OSError:
        return False


async def move(
    src: _Path[AnyStr], dst: _Path[AnyStr], copy_function: Callable[..., Any] = copy2, *,
    driver: Driver | None = None,
) -> Any:
    """`shutil.move`: `src` renamed to `dst` (into it when it is a
    directory) in one renameat; where that fails (another file system), a
    link copied as a link, a directory by `copytree(..., symlinks=True)`
    then `rmtree`, a file by `copy_function` then unlinked. Returns the
    new name; `shutil.Error` where the name is taken in a directory `dst`
    or a directory would move into itself."""
    sys.audit("shutil.move", src, dst)
    real_dst: Any = dst
    if await aos.isdir(dst, driver=driver):
        if await _samefile(src, dst, driver) and not await aos.islink(src, driver=driver):
            await aos.rename(src, dst, driver=driver)
            return None
        real_dst = os.path.join(dst, _basename(src))
        if await aos.path.exists(real_dst, driver=driver):
            raise Error(f"Destination path '{real_dst}' already exists")
    try:
        await aos.rename(src, real_dst, driver=driver)
    except OSError:
        if await aos.islink(src, driver=driver):
            linkto = await aos.readlink(src, driver=driver)
            await aos.symlink(linkto, real_dst, driver=driver)
            await aos.unlink(src, driver=driver)
        elif await aos.isdir(src, driver=driver):
            if _destinsrc(src, dst):
                # Worded as shutil words it, a bytes name included.
                into = "Cannot move a directory '%s' into itself '%s'." % (  # type: ignore[str-bytes-safe]
                    src, dst)
                raise Error(into) from None
            await copytree(src, real_dst, copy_function=copy_function, symlinks=True,
                           driver=driver)
            await rmtree(src, driver=driver)
        else:
            result = copy_function(src, real_dst)
            if inspect.isawaitable(result):
                await result
            await aos.unlink(src, driver=driver)
    return real_dst


# -- for Path ---------------------------------------------------------------------------


async def copy_path(
    source: Any, target: Any, *, follow_symlinks: bool = True, preserve_metadata: bool = False,
    driver: Driver | None = None,
) -> None:
    """`pathlib.Path.copy`'s walk (the paths already checked): a directory
    made anew with each entry copied into it, the first error raised."""
    d = driver_or_default(driver)
    files = semaphore(running_loop(), _FILES_IN_FLIGHT)

    async def one(src: str, dst: str, lst: Statx | None) -> None:
        if lst is None:
            lst = await d.statx(src, False)
        if not follow_symlinks and _stat.S_ISLNK(lst.mode):
            await d.symlink(await aos.readlink(src, driver=d), dst)
            if preserve_metadata:
                await through_the_end(d, _copy_info, src, dst, False)
            return
        st = lst if not _stat.S_ISLNK(lst.mode) else await statx_or_none(d, src, True)
        if st is not None and _stat.S_ISDIR(st.mode):
            names = await aos.listdir(src, driver=d)
            await aos.mkdir(dst, driver=d)
            children = [one(os.path.join(src, n), os.path.join(dst, n), None) for n in names]
            if children:
                await _all(children)
        else:
            if st is not None:
                other = await statx_or_none(d, dst, True)
                if other is not None and (other.dev, other.ino) == (st.dev, st.ino):
                    err = OSError(errno.EINVAL, "Source and target are the same file")
                    err.filename, err.filename2 = src, dst
                    raise err
            async with files:
                await _copy.copy_file(d, src, dst, known=st, whole=True)
        if preserve_metadata:
            await through_the_end(d, _copy_info, src, dst, True)

    await one(str(source), str(target), None)


def _copy_info(src: str, dst: str, follow: bool) -> None:
    # As pathlib's copy_info: times, extended attributes, then the mode.
    _shutil.copystat(src, dst, follow_symlinks=follow)
