"""Whole-file copies that keep the data off the loop's thread: the engine
of `palvek_uring.shutil`'s copies.

A small file is copied through the ring: its content in one read chain,
then out in one write chain (or an open and a write, when the destination is
new and must get its mode from the umask). A large one is copied inside the
kernel by `copy_file_range(2)` in the driver's thread pool, in pieces, so
that a cancellation stops it between two pieces; the ring has no operation
that copies between two files.
"""

from __future__ import annotations

import errno
import os
import shutil
import stat
import threading

from ._base import Driver, statx_or_none
from ._limits import COPY_CHUNK, COPY_PIECE, RING_COPY_LIMIT
from ._loops import cancelled
from ._threads import in_thread, through_the_end
from ._statx import Statx

__all__ = ["copy_file"]


async def copy_file(
    d: Driver, source: str | bytes, target: str | bytes, *, follow_symlinks: bool = True,
    known: Statx | None = None, fresh: bool = False, mode_set_after: bool = False,
    whole: bool = False, shown: object = None, shown_target: object = None,
) -> Statx | None:
    """The content of `source` into `target`, as `shutil.copyfile` copies it
    (see `palvek_uring.shutil.copyfile` for the errors); the source's statx
    (None where a link was copied as a link).

    `known` is the source's statx when the caller has it, `fresh` says that
    the caller made the target's directory itself and nothing else is
    there, so the target needs no look; `mode_set_after`, that the caller
    sets the target's mode afterwards, so a new file may be made with the
    driver's mode in its one open-write-close chain. With `whole`, a copy
    cancelled or failed half-way removes its target, so that no half file
    stays under the target's name. `shown` and `shown_target` are how
    messages name the two (as `shutil` names what it was given)."""
    shown = source if shown is None else shown
    shown_target = target if shown_target is None else shown_target
    src_st = known if known is not None else await statx_or_none(d, source, True)
    dst_st = None if fresh else await statx_or_none(d, target, True)
    if src_st is not None and dst_st is not None and (
        (src_st.dev, src_st.ino) == (dst_st.dev, dst_st.ino)
    ):
        raise shutil.SameFileError(f"{shown!r} and {shown_target!r} are the same file")
    for st, name in ((src_st, shown), (dst_st, shown_target)):
        if st is not None and stat.S_ISFIFO(st.mode):
            if isinstance(name, os.DirEntry):
                name = name.path
            # Worded as shutil words it, a bytes name as its repr.
            raise shutil.SpecialFileError("`%s` is a named pipe" % (name,))
    if not follow_symlinks:
        link = await statx_or_none(d, source, False)
        if link is not None and stat.S_ISLNK(link.mode):
            await d.symlink(await in_thread(d, _readlink, source), target)
            return None
    if src_st is None:
        await d.statx(source, True)  # raises the error the name gives
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), source)
    if stat.S_ISDIR(src_st.mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), source)
    made = dst_st is None
    try:
        if stat.S_ISREG(src_st.mode) and 0 < src_st.size <= RING_COPY_LIMIT:
            data = await d.read_file(source)
            if dst_st is not None or mode_set_after:
                # An existing file keeps its mode through O_TRUNC; a new
                # one gets its mode from the caller next.
                await d.write_file(target, data)
            else:
                try:
                    await _write_new(d, target, data)
                except IsADirectoryError as e:
                    # As shutil says it: "missing/" names no directory.
                    raise FileNotFoundError(f"Directory does not exist: {target!s}") from e
        else:
            await _copy_in_kernel(d, source, target)
    except BaseException as exc:
        if whole and (made or isinstance(exc, cancelled())):
            _remove_half(target)
        raise
    return src_st


def _readlink(path: str | bytes) -> str | bytes:
    if isinstance(path, bytes):
        return os.readlink(path)
    return os.readlink(path)


def _remove_half(target: str | bytes) -> None:
    # On the loop's thread: a cleanup that must be done before the caller's
    # cancellation goes on, and an unlink of a name that was just written.
    try:
        if stat.S_ISREG(os.lstat(target).st_mode):
            os.unlink(target)
    except OSError:
        pass


async def _write_new(d: Driver, target: str | bytes, data: bytes) -> None:
    # 0o666 before the umask, as shutil creates it: one open-and-write chain.
    await d.write_file(target, data, 0o666)


class _Copy:
    """One copy in a thread, told to stop between two pieces."""

    __slots__ = ("_stop",)

    def __init__(self) -> None:
        self._stop = threading.Event()

    def stop(self) -> None:
        self._stop.set()

    def run(self, source: str | bytes, target: str | bytes) -> None:
        with open(source, "rb") as fsrc:
            try:
                fdst = open(target, "wb")
            except IsADirectoryError as e:
                if not os.path.exists(target):
                    raise FileNotFoundError(f"Directory does not exist: {target!s}") from e
                raise
            with fdst:
                self._pieces(fsrc.fileno(), fdst.fileno())

    def _pieces(self, infd: int, outfd: int) -> None:
        kernel_copy = True
        copied = 0
        while not self._stop.is_set():
            if kernel_copy:
                try:
                    n = os.copy_file_range(infd, outfd, COPY_PIECE)
                except OSError as exc:
                    # Across file systems or on one that cannot: the data
                    # then goes through this thread.
                    if exc.errno not in (errno.EXDEV, errno.EINVAL, errno.ENOSYS,
                                         errno.EOPNOTSUPP, errno.EBADF, errno.EPERM):
                        raise
                    kernel_copy = False
                    continue
                if n == 0 and copied == 0:
                    # Files of /proc and /sys say they are empty and give
                    # the kernel's copy nothing: a read tells.
                    kernel_copy = False
                    continue
                copied += n
            else:
                chunk = os.read(infd, COPY_CHUNK)
                n = len(chunk)
                view = memoryview(chunk)
                while view:
                    view = view[os.write(outfd, view):]
            if n == 0:
                return


async def _copy_in_kernel(d: Driver, source: str | bytes, target: str | bytes) -> None:
    copy = _Copy()
    await through_the_end(d, copy.run, source, target, stop=copy.stop)
