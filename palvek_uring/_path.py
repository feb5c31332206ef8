"""`Path`: `pathlib.Path` with awaitable I/O.

    from palvek_uring import Path
    root = Path("out")
    await (root / "logs").mkdir(parents=True, exist_ok=True)
    await (root / "logs" / "a.txt").write_text("hello\\n")
    async for child in root.iterdir():
        print(child, await child.is_file())

The pure parts (joining, names, suffixes, comparison) are those of
`pathlib.PurePosixPath` and do no I/O. The methods that touch the file
system are coroutines on the running loop's default driver, with the
results and errors of `pathlib.Path`: through the ring where it has the
operation (stat, open, read, write, mkdir, unlink, rmdir, rename, symlink,
link), in the thread pool where it has not (listing a directory, glob,
readlink, resolve, utime, chmod), as each docstring says.
"""

from __future__ import annotations

import os
import pathlib
import stat as _stat
from collections.abc import AsyncIterator, Callable, Sequence
from typing import TYPE_CHECKING, Any, Self

from . import _open as _file  # as the signatures name it: `_file._Opening`
from . import os as aos
from ._loops import running_loop

if TYPE_CHECKING:
    from collections.abc import Buffer

__all__ = ["Path"]


async def _in_thread[R](func: Callable[..., R], *args: Any) -> R:
    return await running_loop().run_in_executor(None, func, *args)


class Path(os.PathLike[str]):
    """A file-system path whose I/O methods are coroutines (see the module)."""

    __slots__ = ("_path",)

    def __init__(self, *args: str | os.PathLike[str]) -> None:
        self._path = pathlib.Path(*args)

    @classmethod
    def _of(cls, path: pathlib.Path) -> Self:
        new = cls.__new__(cls)
        new._path = path
        return new

    # -- pure path --------------------------------------------------------------

    def __fspath__(self) -> str:
        return str(self._path)

    def __str__(self) -> str:
        return str(self._path)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._path.as_posix()!r})"

    def __bytes__(self) -> bytes:
        return bytes(self._path)

    def __hash__(self) -> int:
        return hash(self._path)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Path):
            return self._path == other._path
        return NotImplemented

    def __lt__(self, other: Path) -> bool:
        return self._path < other._path

    def __le__(self, other: Path) -> bool:
        return self._path <= other._path

    def __gt__(self, other: Path) -> bool:
        return self._path > other._path

    def __ge__(self, other: Path) -> bool:
        return self._path >= other._path

    def __truediv__(self, other: str | os.PathLike[str]) -> Self:
        return self._of(self._path / other)

    def __rtruediv__(self, other: str | os.PathLike[str]) -> Self:
        return self._of(other / self._path)

    @property
    def parts(self) -> tuple[str, ...]:
        """The path's components, as `pathlib`."""
        return self._path.parts

    @property
    def drive(self) -> str:
        """Empty on POSIX, as `pathlib`."""
        return self._path.drive

    @property
    def root(self) -> str:
        """'/' for an absolute path, else empty."""
        return self._path.root

    @property
    def anchor(self) -> str:
        """Drive and root together."""
        return self._path.anchor

    @property
    def name(self) -> str:
        """The last component."""
        return self._path.name

    @property
    def suffix(self) -> str:
        """The last component's extension, with its dot."""
        return self._path.suffix

    @property
    def suffixes(self) -> list[str]:
        """All extensions of the last component."""
        return self._path.suffixes

    @property
    def stem(self) -> str:
        """The last component without its suffix."""
        return self._path.stem

    @property
    def parent(self) -> Self:
        """The path without its last component."""
        return self._of(self._path.parent)

    @property
    def parents(self) -> Sequence[Self]:
        """Every ancestor, nearest first."""
        return tuple(self._of(p) for p in self._path.parents)

    def as_posix(self) -> str:
        """The path with forward slashes."""
        return self._path.as_posix()

    def as_uri(self) -> str:
        """A file: URI of an absolute path (ValueError for a relative one)."""
        return self._path.as_uri()

    def is_absolute(self) -> bool:
        """Whether the path has a root."""
        return self._path.is_absolute()

    def is_relative_to(self, other: str | os.PathLike[str]) -> bool:
        """Whether the path is `other` or below it (no I/O)."""
        return self._path.is_relative_to(other)

    def relative_to(self, other: str | os.PathLike[str], *, walk_up: bool = False) -> Self:
        """The path relative to `other`; ValueError where it is not below it."""
        return self._of(self._path.relative_to(other, walk_up=walk_up))

    def joinpath(self, *others: str | os.PathLike[str]) -> Self:
        """The path with `others` appended."""
        return self._of(self._path.joinpath(*others))

    def with_name(self, name: str) -> Self:
        """The path with its last component replaced."""
        return self._of(self._path.with_name(name))

    def with_stem(self, stem: str) -> Self:
        """The path with its stem replaced."""
        return self._of(self._path.with_stem(stem))

    def with_suffix(self, suffix: str) -> Self:
        """The path with its suffix replaced (or removed with '')."""
        return self._of(self._path.with_suffix(suffix))

    def match(self, pattern: str, *, case_sensitive: bool | None = None) -> bool:
        """Whether the path matches the glob `pattern` from the right (no I/O)."""
        return self._path.match(pattern, case_sensitive=case_sensitive)

    def full_match(self, pattern: str, *, case_sensitive: bool | None = None) -> bool:
        """Whether the whole path matches the glob `pattern` (no I/O)."""
        return self._path.full_match(pattern, case_sensitive=case_sensitive)

    def expanduser(self) -> Self:
        """The path with a leading ~ expanded (reads the environment and passwd)."""
        return self._of(self._path.expanduser())

    # -- queries ------------------------------------------------------------------

    @classmethod
    async def cwd(cls) -> Self:
        """The working directory (read in the thread pool)."""
        return cls(await aos.getcwd())

    @classmethod
    async def home(cls) -> Self:
        """The user's home directory (looked up in the thread pool)."""
        return cls._of(await _in_thread(pathlib.Path.home))

    async def stat(self, *, follow_symlinks: bool = True) -> os.stat_result:
        """`os.stat` of the path: one statx operation."""
        return await aos.stat(self, follow_symlinks=follow_symlinks)

    async def lstat(self) -> os.stat_result:
        """`os.lstat` of the path: one statx operation."""
        return await aos.lstat(self)

    async def _mode(self, follow_symlinks: bool) -> int | None:
        # As pathlib: False for a path that does not exist or cannot.
        try:
            return (await aos.stat(self, follow_symlinks=follow_symlinks)).st_mode
        except (OSError, ValueError):
            return None

    async def exists(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path exists (one statx); False on any error."""
        return await self._mode(follow_symlinks) is not None

    async def is_file(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a regular file (one statx); False on any error."""
        mode = await self._mode(follow_symlinks)
        return mode is not None and _stat.S_ISREG(mode)

    async def is_dir(self, *, follow_symlinks: bool = True) -> bool:
        """Whether the path is a directory (one statx); False on any error."""
        mode = await self._mode(follow_symlinks)
        return mode is not None and _stat.S_ISDIR(mode)

    async def is_symlink(self) -> bool:
        """Whether the path is a symlink (one statx); False on any error."""
        mode = await self._mode(False)
        return mode is not None and _stat.S_ISLNK(mode)

    async def is_fifo(self) -> bool:
        """Whether the path is a named pipe (one statx); False on any error."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISFIFO(mode)

    async def is_socket(self) -> bool:
        """Whether the path is a socket (one statx); False on any error."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISSOCK(mode)

    async def is_block_device(self) -> bool:
        """Whether the path is a block device (one statx); False on any error."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISBLK(mode)

    async def is_char_device(self) -> bool:
        """Whether the path is a character device (one statx); False on any error."""
        mode = await self._mode(True)
        return mode is not None and _stat.S_ISCHR(mode)

    async def is_mount(self) -> bool:
        """`os.path.ismount` of the path (two statx)."""
        return await aos.path.ismount(self)

    async def samefile(self, other: str | os.PathLike[str]) -> bool:
        """Whether both name the same file (two statx); errors as `os.stat`."""
        return await aos.path.samefile(self, other)

    async def readlink(self) -> Self:
        """Where the symlink points (in the thread pool)."""
        return self._of(pathlib.Path(await aos.readlink(str(self))))

    async def resolve(self, strict: bool = False) -> Self:
        """The absolute path with every symlink resolved (in the thread pool)."""
        return self._of(await _in_thread(self._path.resolve, strict))

    async def absolute(self) -> Self:
        """The path made absolute, without resolving links."""
        if self._path.is_absolute():
            return self
        return self._of(pathlib.Path(await aos.getcwd()) / self._path)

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
        umask, as `pathlib`); the number of bytes. Through the ring: an
        open, the writes, a close."""
        with memoryview(data) as view:
            payload = view.tobytes()
        async with _file.open(self, "wb") as f:
            return await f.write(payload)

    async def write_text(
        self, data: str, encoding: str | None = None, errors: str | None = None,
        newline: str | None = None,
    ) -> int:
        """Replace the content by `data`, encoded as `pathlib.Path.write_text`
        encodes it; the number of characters."""
        if not isinstance(data, str):
            raise TypeError(f"data must be str, not {type(data).__name__}")
        async with _file.open(self, "w", encoding=encoding, errors=errors,
                              newline=newline) as f:
            return await f.write(data)

    # -- directories --------------------------------------------------------------

    async def iterdir(self) -> AsyncIterator[Self]:
        """The directory's entries as paths, read whole in the thread pool."""
        for name in await aos.listdir(str(self)):
            yield self._of(self._path / name)

    async def glob(
        self, pattern: str, *, case_sensitive: bool | None = None,
        recurse_symlinks: bool = False,
    ) -> AsyncIterator[Self]:
        """`pathlib.Path.glob`, run whole in the thread pool."""
        found = await _in_thread(lambda: list(self._path.glob(
            pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks)))
        for path in found:
            yield self._of(path)

    async def rglob(
        self, pattern: str, *, case_sensitive: bool | None = None,
        recurse_symlinks: bool = False,
    ) -> AsyncIterator[Self]:
        """`pathlib.Path.rglob`, run whole in the thread pool."""
        found = await _in_thread(lambda: list(self._path.rglob(
            pattern, case_sensitive=case_sensitive, recurse_symlinks=recurse_symlinks)))
        for path in found:
            yield self._of(path)

    async def walk(
        self, top_down: bool = True, on_error: Callable[[OSError], object] | None = None,
        follow_symlinks: bool = False,
    ) -> AsyncIterator[tuple[Self, list[str], list[str]]]:
        """`pathlib.Path.walk`, run whole in the thread pool."""
        found = await _in_thread(lambda: list(self._path.walk(
            top_down=top_down, on_error=on_error, follow_symlinks=follow_symlinks)))
        for path, dirs, files in found:
            yield self._of(path), dirs, files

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
                await _in_thread(os.utime, self, None)
            except OSError:
                pass
            else:
                return
        flags = os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC
        if not exist_ok:
            flags |= os.O_EXCL
        from ._default import default_driver

        fd = await default_driver().open(str(self), flags, mode)
        os.close(fd)

    async def chmod(self, mode: int, *, follow_symlinks: bool = True) -> None:
        """`os.chmod` of the path, in the thread pool (the ring has no chmod)."""
        await _in_thread(lambda: os.chmod(self, mode, follow_symlinks=follow_symlinks))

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

    async def rename(self, target: str | os.PathLike[str]) -> Self:
        """Rename to `target` (one renameat); the new path."""
        await aos.rename(self, target)
        return self._of(pathlib.Path(target))

    async def replace(self, target: str | os.PathLike[str]) -> Self:
        """Rename to `target`, replacing what is there (one renameat)."""
        await aos.replace(self, target)
        return self._of(pathlib.Path(target))

    async def symlink_to(
        self, target: str | os.PathLike[str], target_is_directory: bool = False
    ) -> None:
        """Make this path a symlink to `target` (one symlinkat)."""
        await aos.symlink(target, self, target_is_directory)

    async def hardlink_to(self, target: str | os.PathLike[str]) -> None:
        """Make this path a hard link to `target` (one linkat)."""
        await aos.link(target, self)
