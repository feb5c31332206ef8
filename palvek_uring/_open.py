"""`open()`: the built-in's arguments and checks, and the file objects it makes.

    async with palvek_uring.open("big.log") as f:
        async for line in f:
            ...
"""

from __future__ import annotations

import codecs
import errno
import fcntl
import io
import locale
import os
import stat
import warnings
from collections.abc import Awaitable, Callable
from typing import Any, Literal, overload

from ._base import Driver, PathArg, driver_or_default
from ._binary import BinaryFile
from ._mode import _Mode, _parse_mode
from ._text import TextFile
from ._threads import Opening, close_file

__all__ = ["open"]


def _text_encoding(encoding: str | None, errors: str | None) -> tuple[str, str]:
    """The encoding and error handler io.TextIOWrapper would use, checked."""
    # The warning of a missing encoding names open()'s caller.
    encoding = io.text_encoding(encoding, 4)
    if encoding == "locale":
        encoding = locale.getencoding()
    if not codecs.lookup(encoding)._is_text_encoding:
        raise LookupError(
            f"{encoding!r} is not a text encoding; use codecs.open() to handle arbitrary codecs"
        )
    if errors is None:
        errors = "strict"
    else:
        codecs.lookup_error(errors)
    return encoding, errors


def _checked(
    mode: str, buffering: int, encoding: str | None, errors: str | None, newline: str | None,
) -> tuple[_Mode, str | None, str | None]:
    """open()'s checks of how the file is to be wrapped, in the built-in's
    order: the parsed mode, and for a text mode the encoding and error
    handler it will use (for a binary one, None and None)."""
    if not isinstance(mode, str):
        raise TypeError(f"invalid mode: {mode!r}")
    parsed = _parse_mode(mode)
    if not isinstance(buffering, int):
        raise TypeError(f"invalid buffering: {buffering!r}")
    if encoding is not None and not isinstance(encoding, str):
        raise TypeError(f"invalid encoding: {encoding!r}")
    if errors is not None and not isinstance(errors, str):
        raise TypeError(f"invalid errors: {errors!r}")
    if newline is not None and not isinstance(newline, str):
        raise TypeError(f"illegal newline type: {type(newline)!r}")
    if newline not in (None, "", "\n", "\r", "\r\n"):
        raise ValueError(f"illegal newline value: {newline!r}")
    if parsed.binary:
        for value, what in ((encoding, "an encoding"), (errors, "an errors"), (newline, "a newline")):
            if value is not None:
                raise ValueError(f"binary mode doesn't take {what} argument")
        if buffering == 1:
            warnings.warn(
                "line buffering (buffering=1) isn't supported in binary mode, "
                "the default buffer size will be used", RuntimeWarning, 4,
            )
    elif buffering == 0:
        raise ValueError("can't have unbuffered text I/O")
    else:
        encoding, errors = _text_encoding(encoding, errors)
    return parsed, encoding, errors


def _made(
    driver: Driver, fd: int, name: object, parsed: _Mode, mode: str, buffering: int,
    encoding: str | None, errors: str | None, newline: str | None, closefd: bool, owned: bool,
    on_close: Callable[[], Awaitable[None]] | None = None, write_through: bool = False,
) -> BinaryFile | TextFile:
    """The file object open() makes of the open descriptor `fd`, its
    arguments `_checked`; an `owned` descriptor is closed when that fails."""
    binary = None
    try:
        # In memory, as the file's own calls: see palvek_uring._binary's note.
        st = os.fstat(fd)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), name)
        line_buffering = False
        if buffering == 1 or (buffering < 0 and stat.S_ISCHR(st.st_mode) and os.isatty(fd)):
            buffering = -1
            line_buffering = True
        if buffering < 0:
            buffering = max(min(st.st_blksize, 8192 * 1024), io.DEFAULT_BUFFER_SIZE)
        # Files of /proc and /sys say they are regular and empty, and may read
        # short before their end: only a file with a size is trusted there.
        regular = stat.S_ISREG(st.st_mode) and st.st_size > 0
        offset = _offset(fd)
        binary = BinaryFile(
            driver, fd, name, parsed, buffering, regular, offset is not None, closefd,
            position=offset or 0,
            # The flags of a descriptor open() made follow from the mode.
            appends=None if owned else bool(fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_APPEND),
            on_close=on_close, write_through=write_through,
        )
        if parsed.binary:
            return binary
        assert encoding is not None and errors is not None
        # A codec may still fail here, making its encoder.
        return TextFile(binary, mode, encoding, errors, newline, line_buffering)
    except BaseException:
        if binary is not None:
            binary._disown()  # the descriptor is dealt with here, not by its finalizer
        if owned:
            os.close(fd)
        raise


def wrapped(
    driver: Driver, fd: int, name: object, mode: str, buffering: int = -1,
    encoding: str | None = None, errors: str | None = None, newline: str | None = None, *,
    closefd: bool = True, on_close: Callable[[], Awaitable[None]] | None = None,
    write_through: bool = False,
) -> BinaryFile | TextFile:
    """What ``await open(fd, ...)`` gives, at once and named `name`, which
    its caller closes when this fails: for a descriptor the package made
    itself (a temporary file's) or took from an object (`wrap()`).
    `on_close` runs once the file has closed its descriptor;
    `write_through` makes every write reach the descriptor before it
    returns."""
    parsed, encoding, errors = _checked(mode, buffering, encoding, errors, newline)
    return _made(driver, fd, name, parsed, mode, buffering, encoding, errors, newline,
                 closefd=closefd, owned=False, on_close=on_close, write_through=write_through)


async def _open(
    file: PathArg | int,
    mode: str,
    buffering: int,
    encoding: str | None,
    errors: str | None,
    newline: str | None,
    closefd: bool,
    opener: Callable[[str | bytes, int], int] | None,
    driver: Driver | None,
) -> BinaryFile | TextFile:
    if not isinstance(file, int):
        file = os.fspath(file)
    if not isinstance(file, (str, bytes, int)):
        raise TypeError(f"invalid file: {file!r}")
    # Checked before the open, so that a bad encoding never leaves a created
    # or truncated file behind.
    parsed, encoding, errors = _checked(mode, buffering, encoding, errors, newline)
    if isinstance(file, int):
        if file < 0:
            raise ValueError("negative file descriptor")
    elif not closefd:
        raise ValueError("Cannot use closefd=False with file name")
    driver = driver_or_default(driver)
    if isinstance(file, int):
        fd = file
    elif opener is not None:
        fd = opener(file, parsed.flags)
        if not isinstance(fd, int):
            raise TypeError("expected integer from opener")
        if fd < 0:
            raise ValueError(f"opener returned {fd}")
    else:
        fd = await driver.open(file, parsed.flags, 0o666)
    # A descriptor the caller handed over stays theirs when the open fails.
    return _made(driver, fd, file, parsed, mode, buffering, encoding, errors, newline,
                 closefd, owned=not isinstance(file, int))


def _offset(fd: int) -> int | None:
    # Whether the file can seek, as the built-in decides it: lseek(2) refuses
    # pipes, FIFOs and sockets; else where the descriptor stands, which is
    # where a file made of it starts. It reads the offset without moving it
    # (palvek_uring._binary's note).
    try:
        return os.lseek(fd, 0, os.SEEK_CUR)
    except OSError:
        return None


# What `open()` returns: await it for the file, or use it with ``async with``,
# which closes the file at the end of the block. Its name is the one the
# signatures show.
_Opening = Opening


type _TextMode = Literal["r", "w", "a", "x", "r+", "w+", "a+", "x+", "rt", "wt", "at", "xt",
                         "r+t", "w+t", "a+t", "x+t"]
type _BinaryMode = Literal["rb", "wb", "ab", "xb", "r+b", "w+b", "a+b", "x+b",
                           "rb+", "wb+", "ab+", "xb+"]


@overload
def open(
    file: PathArg | int, mode: _BinaryMode, buffering: int = -1, encoding: None = None,
    errors: None = None, newline: None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: Driver | None = None,
) -> _Opening[BinaryFile]: ...
@overload
def open(
    file: PathArg | int, mode: _TextMode = "r", buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: Driver | None = None,
) -> _Opening[TextFile]: ...
@overload
def open(
    file: PathArg | int, mode: str, buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: Driver | None = None,
) -> _Opening[Any]: ...
def open(
    file: PathArg | int, mode: str = "r", buffering: int = -1, encoding: str | None = None,
    errors: str | None = None, newline: str | None = None, closefd: bool = True,
    opener: Callable[[str | bytes, int], int] | None = None, *, driver: Driver | None = None,
) -> _Opening[Any]:
    """Open `file` as the built-in `open()` does, with awaitable methods.

    ``f = await open(...)`` or ``async with open(...) as f``. The file is
    opened through `driver` (default: the running loop's own, see
    `default_driver()`): as one io_uring open on a `UringDriver` (in its
    thread pool for names the ring cannot carry), with O_CLOEXEC and mode
    0o666 before the umask. `opener(name, flags)`, when given, opens it
    instead, on the calling thread, as the built-in calls it.

    `file` may also be a descriptor, which the file then owns and closes,
    unless `closefd` is False; a descriptor is left open when the open
    fails. Errors are the built-in's: the errno's OSError subclass with the
    file name, ValueError and TypeError for bad arguments (checked before
    anything is opened or truncated), LookupError for an unknown encoding.
    A cancelled open leaves no descriptor behind.
    """
    return _Opening[Any](
        _open(file, mode, buffering, encoding, errors, newline, closefd, opener, driver),
        close_file,
    )
