"""`Path`: a `pathlib.PurePosixPath` whose I/O methods are coroutines.

    from palvek_uring import Path
    root = Path("out")
    await (root / "logs").mkdir(parents=True, exist_ok=True)
    await (root / "logs" / "a.txt").write_text("hello\\n")
    async for child in root.iterdir():
        print(child, await child.is_file())

Everything pure (joining, names, suffixes, matching, comparison, hashing) is
`pathlib.PurePosixPath`'s own, so a `Path` is equal to, sorts with and
hashes like the `pathlib` path of the same name. The methods that touch the
file system are coroutines on the running loop's default driver, with the
results and errors of `pathlib.Path`: through the ring where it has the
operation (stat, open, read, write, mkdir, unlink, rmdir, rename, symlink,
link, and the copies and moves), in the thread pool where it has not
(listing a directory, glob, readlink, resolve, utime, chmod, the owner's
name), as each docstring says.
"""

from __future__ import annotations

import asyncio
import errno
import functools
import os
import pathlib
import stat as _stat
from collections.abc import AsyncIterator, Callable, Coroutine
from typing import TYPE_CHECKING, Any, Concatenate, Self

from . import _open as _file  # as the signatures name it: `_file._Opening`
from . import os as aos
from . import shutil as ashutil
from ._base import driver_or_default, statx_or_none
from ._stat import create
from ._statx import Statx
from ._threads import in_thread

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = ["Path", "PathInfo"]

type _PathLike = str | os.PathLike[str]


def _doc(name: str, how: str) -> str:
    summary = (getattr(pathlib.Path, name).__doc__ or "").strip().split("\n\n")[0]
    summary = " ".join(line.strip() for line in summary.splitlines())
    return f"`pathlib.Path.{name}`, {how}: {summary}"


def _thread_method[**P, R](
    method: Callable[Concatenate[pathlib.Path, P], R],
) -> Callable[Concatenate[Path, P], Coroutine[Any, Any, R]]:
    """`method` of the pathlib path of the same name, run in the thread pool."""
    async def call(self: Path, /, *args: P.args, **kwargs: P.kwargs) -> R:
        return await in_thread(None, functools.partial(method, pathlib.Path(self), *args, **kwargs))

    call.__name__ = call.__qualname__ = method.__name__
    call.__doc__ = _doc(method.__name__, "in the thread pool")
    return call


def _thread_path_method[**P](
    method: Callable[Concatenate[pathlib.Path, P], pathlib.Path],
) -> Callable[Concatenate[Path, P], Coroutine[Any, Any, Path]]:
    """As `_thread_method`, for a method whose result is a path: ours."""
    async def call(self: Path, /, *args: P.args, **kwargs: P.kwargs) -> Path:
        found = await in_thread(None, functools.partial(method, pathlib.Path(self), *args, **kwargs))
        return self.with_segments(found)

    call.__name__ = call.__qualname__ = method.__name__
    call.__doc__ = _doc(method.__name__, "in the thread pool")
    return call


class PathInfo:
    """What `Path.info` gives: the file's type, as `pathlib.Path.info` gives
    it, with the queries awaited. The first query of each kind (following
    links or not) costs one statx; its answer, a failure included, is kept
    for the life of the object, as pathlib keeps it."""

    __slots__ = ("_path", "_stat_result", "_lstat_result")

    def __init__(self, path: Path) -> None:
        self._path = str(path)

    def __repr__(self) -> str:
        return "<Path.info>"

    async def _stat(self, follow: bool) -> Statx | None:
        slot = "_stat_result" if follow else "_lstat_result"
        try:
            return getattr(self, slot)  # type: ignore[no-any-return]
        except AttributeError:
            pass
        found = await statx_or_none(driver_or_default(None), self._path, follow)
        setattr(self, slot, found)
        return found

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists."""
        return await self._stat(follow_symlinks) is not None

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a directory."""
        st = await self._stat(follow_symlinks)
        return st is not None and _stat.S_ISDIR(st.mode)

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a regular file."""
        st = await self._stat(follow_symlinks)
        return st is not None and _stat.S_ISREG(st.mode)

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        st = await self._stat(False)
        return st is not None and _stat.S_ISLNK(st.mode)


class DirEntryInfo(PathInfo):
    """`Path.info` of a path `iterdir` yielded, as pathlib's: the type the
    directory's entry gave answers at once (whether it is a link, and what
    it is when it is none); only following a link, or asking whether a file
    still exists, costs a statx, its answer kept as `PathInfo` keeps it."""

    __slots__ = ("_symlink", "_dir", "_file")

    def __init__(self, path: str, symlink: bool, is_dir: bool, is_file: bool) -> None:
        self._path = path
        self._symlink, self._dir, self._file = symlink, is_dir, is_file

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists."""
        if not follow_symlinks:
            return True  # it was listed
        return await self._stat(self._symlink) is not None

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a directory."""
        if follow_symlinks and self._symlink:
            return await super().is_dir()
        return self._dir

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a regular file."""
        if follow_symlinks and self._symlink:
            return await super().is_file()
        return self._file

    async def is_symlink(self) -> bool:
        """Whether the path is a symbolic link."""
        return self._symlink


def _entry_types(entry: os.DirEntry[str]) -> tuple[str, bool, bool, bool]:
    """What `DirEntryInfo` takes of `entry`, read in the listing's thread (a
    file system that gives no type in its entries costs an lstat there)."""
    return (entry.path, _or_false(entry.is_symlink),
            _or_false(functools.partial(entry.is_dir, follow_symlinks=False)),
            _or_false(functools.partial(entry.is_file, follow_symlinks=False)))


def _or_false(ask: Callable[[], bool]) -> bool:
    # A failure answers False, as pathlib's answers.
    try:
        return ask()
    except OSError:
        return False


def _listing(root: str) -> list[tuple[str, tuple[str, bool, bool, bool]]]:
    """The entries of `root` as pathlib's iterdir names them (bare names in
    ".") with their types."""
    with os.scandir(root) as entries:
        found = list(entries)
    return [(e.name if root == "." else e.path, _entry_types(e)) for e in found]


class Path(pathlib.PurePosixPath):
    """A `pathlib.PurePosixPath` whose I/O methods are coroutines (see the module)."""

    __slots__ = ("_info",)
    _info: PathInfo

    # -- what only a concrete path has, without I/O ----------------------------------

    @property
    def info(self) -> PathInfo:
        """The file's type, queried once and kept (`PathInfo`): ``await
        path.info.is_dir()``. A path `iterdir` yielded knows it from the
        listing, as pathlib's do."""
        try:
            return self._info
        except AttributeError:
            self._info = PathInfo(self)
            return self._info

    def as_uri(self) -> str:
        """The path as a file: URI; ValueError for a relative path."""
        return pathlib.Path(self).as_uri()

    @classmethod
    def from_uri(cls, uri: str) -> Self:
        """The path of a file: URI; ValueError for another URI or a relative one."""
        return cls(pathlib.Path.from_uri(uri))

    def expanduser(self) -> Self:
        """The path with a leading ~ or ~user expanded, as `pathlib` (reads the
        environment, or the password database)."""
        return self.with_segments(pathlib.Path(self).expanduser())

    # -- queries ------------------------------------------------------------------

    @classmethod
    async def cwd(cls) -> Self:
        """The working directory (read in the thread pool)."""
        return cls(await aos.getcwd())

    @classmethod
    async def home(cls) -> Self:
        """The user's home directory (looked up in the thread pool)."""
        return cls(await in_thread(None, pathlib.Path.home))

    async def absolute(self) -> Self:
        """The path made absolute, without resolving links (the working
        directory read in the thread pool)."""
        if self.is_absolute():
            return self
        return self.with_segments(await aos.getcwd(), self)

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """`os.stat` of the path: one statx operation."""
        return await aos.stat(self, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """`os.lstat` of the path: one statx operation."""
        return await aos.lstat(self)

    async def _mode(self, follow_symlinks: bool) -> int | None:
        # As pathlib: False for a path that does not exist or cannot.
        st = await statx_or_none(driver_or_default(None), self, follow_symlinks)
        return None if st is None else st.mode

    async def _is(self, test: Callable[[int], bool], follow_symlinks: bool = True) -> bool:
        mode = await self._mode(follow_symlinks)
        return mode is not None and test(mode)

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists (one statx); False on any error."""
        return await self._mode(follow_symlinks) is not None

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a regular file (one statx); False on any error."""
        return await self._is(_stat.S_ISREG, follow_symlinks)

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a directory (one statx); False on any error."""
        return await self._is(_stat.S_ISDIR, follow_symlinks)

    async def is_symlink(self) -> bool:
        """Whether the path is a symlink (one statx); False on any error."""
        return await self._is(_stat.S_ISLNK, False)

    async def is_junction(self) -> bool:
        """False: junctions are Windows' (no I/O)."""
        return False

    async def is_fifo(self) -> bool:
        """Whether the path is a named pipe (one statx); False on any error."""
        return await self._is(_stat.S_ISFIFO)

    async def is_socket(self) -> bool:
        """Whether the path is a socket (one statx); False on any error."""
        return await self._is(_stat.S_ISSOCK)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device (one statx); False on any error."""
        return await self._is(_stat.S_ISBLK)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device (one statx); False on any error."""
        return await self._is(_stat.S_ISCHR)

    async def is_mount(self) -> bool:
        """`os.path.ismount` of the path (two statx)."""
        return await aos.path.ismount(self)

    async def samefile(self, other: _PathLike) -> bool:
        """Whether both name the same file (two statx); errors as `os.stat`."""
        return await aos.path.samefile(self, other)

    async def readlink(self) -> Self:
        """Where the symlink points (in the thread pool)."""
        return self.with_segments(await aos.readlink(str(self)))

    # The calls that io_uring has no operation for, made by pathlib in a thread.
    resolve = _thread_path_method(pathlib.Path.resolve)
    owner = _thread_method(pathlib.Path.owner)
    group = _thread_method(pathlib.Path.group)
    chmod = _thread_method(pathlib.Path.chmod)
    lchmod = _thread_method(pathlib.Path.lchmod)

    # -- content ------------------------------------------------------------------

    def open(
        self, mode: str = "r", buffering: int = -1, encoding: str | None = None,
        errors: str | None = None, newline: str | None = None,
    ) -> _file._Opening[Any]:
        """`palvek_uring.open` of the path: await it or use ``async with``."""
        return _file.open(self, mode, buffering, encoding, errors, newline)

    async def read_bytes(self) -> bytes:
        """The whole file, read by the driver's open-and-read chain."""
        return await aos.read_bytes(self)

    async def read_text(
        self, encoding: str | None = None, errors: str | None = None,
        newline: str | None = None,
    ) -> str:
        """The whole file decoded as `pathlib.Path.read_text` decodes it."""
        return await aos.read_text(self, encoding, errors, newline)

    async def write_bytes(self, data: Buffer) -> int:
        """Replace the content by `data` (a new file gets 0o666 before the
        umask, as `pathlib`); the number of bytes. Through the ring: one
        open-and-write chain."""
        return await aos.write_bytes(self, data)

    async def write_text(
        self, data: str, encoding: str | None = None, errors: str | None = None,
        newline: str | None = None,
    ) -> int:
        """Replace the content by `data`, encoded as `pathlib.Path.write_text`
        encodes it; the number of characters."""
        return await aos.write_text(self, data, encoding, errors, newline)

    # -- directories --------------------------------------------------------------

    async def iterdir(self) -> AsyncIterator[Self]:
        """The directory's entries as paths, read whole in the thread pool;
        each path's `info` knows its type from the listing, as pathlib's."""
        for name, types in await in_thread(None, _listing, str(self)):
            child = self.with_segments(name)
            child._info = DirEntryInfo(*types)
            yield child

    async def glob(
        self, pattern: str, *, case_sensitive: bool | None = None,
        recurse_symlinks: bool = False,
    ) -> AsyncIterator[Self]:
        """`pathlib.Path.glob`, run whole in the thread pool."""
        found = await in_thread(None, lambda: list(pathlib.Path(self).glob(
            pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks)))
        for path in found:
            yield self.with_segments(path)

    async def rglob(
        self, pattern: str, *, case_sensitive: bool | None = None,
        recurse_symlinks: bool = False,
    ) -> AsyncIterator[Self]:
        """`pathlib.Path.rglob`, run whole in the thread pool."""
        found = await in_thread(None, lambda: list(pathlib.Path(self).rglob(
            pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks)))
        for path in found:
            yield self.with_segments(path)

    async def walk(
        self, top_down: bool = True, on_error: Callable[[OSError], object] | None = None,
        follow_symlinks: bool = False,
    ) -> AsyncIterator[tuple[Self, list[str], list[str]]]:
        """`pathlib.Path.walk`, run whole in the thread pool."""
        found = await in_thread(None, lambda: list(pathlib.Path(self).walk(
            top_down=top_down, on_error=on_error, follow_symlinks=follow_symlinks)))
        for path, dirs, files in found:
            yield self.with_segments(path), dirs, files

    async def mkdir(self, mode: int = 0o777, parents: bool = False, exist_ok: bool = False) -> None:
        """Make the directory (one mkdirat); with `parents` the missing
        parents too. FileExistsError unless `exist_ok` and it is a
        directory; FileNotFoundError for a missing parent without `parents`."""
        try:
            await aos.mkdir(self, mode)
        except FileNotFoundError:
            if not parents or self.parent == self:
                raise
            await self.parent.mkdir(parents=True, exist_ok=True)
            await self.mkdir(mode, parents=False, exist_ok=exist_ok)
        except OSError:
            if not exist_ok or not await self.is_dir():
                raise

    async def touch(self, mode: int = 0o666, exist_ok: bool = True) -> None:
        """Make the file, or with `exist_ok` set its times to now (utime in
        the thread pool; the open and close of a new one through the ring)."""
        if exist_ok:
            try:
                await in_thread(None, os.utime, self, None)
            except OSError:
                pass
            else:
                return
        await create(self, mode, exclusive=not exist_ok)

    async def unlink(self, missing_ok: bool = False) -> None:
        """Remove the file or link (one unlinkat)."""
        try:
            await aos.unlink(self)
        except FileNotFoundError:
            if not missing_ok:
                raise

    async def rmdir(self) -> None:
        """Remove the empty directory (one unlinkat)."""
        await aos.rmdir(self)

    def _target(self, target: _PathLike) -> Any:
        # As pathlib: a path object comes back as it was given (a pathlib
        # path stays one), anything else as a path of ours.
        return target if hasattr(target, "with_segments") else self.with_segments(target)

    async def rename(self, target: _PathLike) -> Any:
        """Rename to `target` (one renameat); the new path (`target` itself
        when it is a path object, as `pathlib`)."""
        await aos.rename(self, target)
        return self._target(target)

    async def replace(self, target: _PathLike) -> Any:
        """Rename to `target`, replacing what is there (one renameat); the
        new path, as `rename`."""
        await aos.replace(self, target)
        return self._target(target)

    async def symlink_to(self, target: _PathLike, target_is_directory: bool = False) -> None:
        """Make this path a symlink to `target` (one symlinkat)."""
        await aos.symlink(target, self, target_is_directory)

    async def hardlink_to(self, target: _PathLike) -> None:
        """Make this path a hard link to `target` (one linkat)."""
        await aos.link(target, self)

    # -- copies and moves ------------------------------------------------------------

    async def copy(
        self, target: _PathLike, *, follow_symlinks: bool = True, preserve_metadata: bool = False,
    ) -> Any:
        """Copy this file or directory tree to `target`, as `pathlib.Path.copy`:
        a directory's entries recursively (the target directory must not
        exist), a symlink as a new one when not `follow_symlinks`, the
        permissions, times and extended attributes too with
        `preserve_metadata`. Returns the target as a path (of the kind
        given). OSError(EINVAL) when target and source are the same path,
        the source a parent of the target, or both the same file.

        The data goes through the ring, many files at a time (as
        `palvek_uring.shutil.copytree`); the first error stops the copy.
        Cancelled, it leaves only whole files behind."""
        dest = self._target(target)
        _ensure_distinct_paths(self, dest)
        await ashutil.copy_path(self, dest, follow_symlinks=follow_symlinks,
                                preserve_metadata=preserve_metadata)
        return dest.joinpath()

    async def copy_into(
        self, target_dir: _PathLike, *, follow_symlinks: bool = True,
        preserve_metadata: bool = False,
    ) -> Any:
        """`copy` to `target_dir` / this path's name; ValueError for a path
        without a name."""
        return await self.copy(self._into(target_dir), follow_symlinks=follow_symlinks,
                               preserve_metadata=preserve_metadata)

    def _into(self, target_dir: _PathLike) -> Any:
        name = self.name
        if not name:
            raise ValueError(f"{self!r} has an empty name")
        if hasattr(target_dir, "with_segments"):
            return target_dir / name  # type: ignore[operator]
        return self.with_segments(target_dir, name)

    async def move(self, target: _PathLike) -> Any:
        """Move this file or tree to `target`, as `pathlib.Path.move`: one
        renameat (replacing a file there), or, across file systems, a copy
        that keeps the metadata and links as they are, then the source
        removed. The new path; OSError(EINVAL) when both are the same file."""
        dest = self._target(target)
        await _ensure_different_files(self, dest)
        try:
            await aos.replace(self, dest)
        except OSError as err:
            if err.errno != errno.EXDEV:
                raise
        else:
            return dest.joinpath()
        dest = await self.copy(dest, follow_symlinks=False, preserve_metadata=True)
        if await self.is_symlink() or not await self.is_dir():
            await self.unlink()
        else:
            await ashutil.rmtree(self)
        return dest

    async def move_into(self, target_dir: _PathLike) -> Any:
        """`move` to `target_dir` / this path's name; ValueError for a path
        without a name."""
        return await self.move(self._into(target_dir))


def _same_error(message: str, source: object, target: object) -> OSError:
    err = OSError(errno.EINVAL, message)
    err.filename = str(source)
    err.filename2 = str(target)
    return err


def _ensure_distinct_paths(source: Path, target: Any) -> None:
    # Lexically, as pathlib decides it: no file-system look can tell every
    # mount of one tree in another.
    if source == target:
        raise _same_error("Source and target are the same path", source, target)
    if source in target.parents:
        raise _same_error("Source path is a parent of target path", source, target)


async def _ensure_different_files(source: Path, target: Any) -> None:
    driver = driver_or_default(None)
    a = await statx_or_none(driver, source)
    b = None if a is None else await statx_or_none(driver, target)
    if a is None or b is None:
        return
    if (a.dev, a.ino) == (b.dev, b.ino):
        raise _same_error("Source and target are the same file", source, target)
