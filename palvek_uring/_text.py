"""The text layer on a binary file, in the manner of `io.TextIOWrapper`: what
`open(..., "r")` and friends give."""

from __future__ import annotations

import asyncio
import codecs
import io
import os
from collections.abc import Iterable
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol, Self, cast

from ._base import as_index
from ._binary import BinaryFile
from ._filelock import _Lock
from ._limits import MAX_OFFSET
from ._loops import is_running

if TYPE_CHECKING:
    from ._loops import Loop

__all__ = ["TextFile"]


class _BinaryBuffer(Protocol):
    """What a `TextFile` uses of its binary file, and all it uses, all of it
    public: as `io.TextIOWrapper` uses its buffer, the file's calls, and for
    what a text layer needs beyond them (a call's first check, the loop,
    the buffer's size, the file's turns, the position without awaiting, the
    finalizer) the members `BinaryFile` has for a layer on it.
    """

    @property
    def name(self) -> object: ...
    @property
    def closed(self) -> bool: ...
    def fileno(self) -> int: ...
    def readable(self) -> bool: ...
    def writable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def isatty(self) -> bool: ...
    async def read(self, size: int | None = -1) -> bytes: ...
    async def read1(self, size: int = -1) -> bytes: ...
    async def write(self, data: bytes) -> int: ...
    async def flush(self) -> None: ...
    async def fsync(self) -> None: ...
    async def seek(self, offset: int, whence: int = os.SEEK_SET) -> int: ...
    async def truncate(self, size: int | None = None) -> int: ...
    async def close(self) -> None: ...

    def check_usable(self) -> None: ...
    @property
    def loop(self) -> Loop: ...
    @property
    def buffer_size(self) -> int: ...
    @property
    def lock(self) -> _Lock: ...
    @property
    def position(self) -> int: ...
    @position.setter
    def position(self, pos: int) -> None: ...
    def finalize(self, shown: object = None) -> None: ...


_DETACHED_MESSAGE = "underlying buffer has been detached"


class _Detached:
    """What a detached text file has in place of its binary file."""

    def __getattr__(self, name: str) -> Any:
        raise ValueError(_DETACHED_MESSAGE)

    def __setattr__(self, name: str, value: Any) -> None:
        raise ValueError(_DETACHED_MESSAGE)


_DETACHED = _Detached()


class TextFile:
    """A text file on a `BinaryFile`, as `open(..., "r")` and friends give.

    Decoding, encoding and newlines follow `io.TextIOWrapper`; so do `tell()`
    cookies, which are opaque numbers that only `seek()` understands. It
    uses its `BinaryFile` for every transfer (through the ring or the
    driver's pool as that does), and a cancelled or failed read puts the
    decoder, the decoded text and the position back to where the call
    started.
    """

    def __init__(
        self,
        buffer: BinaryFile,
        mode: str,
        encoding: str,
        errors: str,
        newline: str | None,
        line_buffering: bool,
    ) -> None:
        self._buffer: _BinaryBuffer = buffer
        self.mode = mode
        self._encoding = encoding
        self._errors = errors
        self._line_buffering = line_buffering
        self._readuniversal = not newline
        self._readtranslate = newline is None
        self._readnl = newline
        self._writetranslate = newline != ""
        self._writenl = newline or os.linesep
        self._encoder: codecs.IncrementalEncoder | None = None
        self._decoder: codecs.IncrementalDecoder | io.IncrementalNewlineDecoder | None = None
        self._decoded_chars = ""
        self._decoded_chars_used = 0
        # None, or (decoder flags, input bytes) at a point where the decoder
        # had nothing buffered; tell() replays from there.
        self._snapshot: tuple[int, bytes] | None = None
        self._b2cratio = 0.0
        self._read_since_seek = False
        # As io: a small buffer does not make decoding go in small pieces.
        self._chunk_size = max(self._buffer.buffer_size, 8192)
        # Decoder, decoded text and snapshot change across the awaits of one
        # call, so calls that wait take turns.
        self._lock = _Lock(self._buffer.loop.create_future)
        # Fixed once the file is open, so taken once, as io.TextIOWrapper
        # takes them. A file closed already is refused by every call before
        # they are read.
        usable = not self._buffer.closed
        self._readable = usable and self._buffer.readable()
        self._writable = usable and self._buffer.writable()
        self._seekable = usable and self._buffer.seekable()
        self._loop = self._buffer.loop
        if self._writable and self._buffer.position != 0:
            # No byte-order mark in the middle of a file.
            self._get_encoder().setstate(0)

    def __del__(self) -> None:
        # Finalized first, the text file lets its binary file's finalizer
        # warn in its name (as the built-in names its TextIOWrapper) and close
        # the descriptor now, as the built-in's does.
        buffer = getattr(self, "_buffer", None)
        if buffer is not None and not isinstance(buffer, _Detached):
            buffer.finalize(self)

    def __repr__(self) -> str:
        if isinstance(self._buffer, _Detached):
            return f"<palvek_uring.TextFile mode={self.mode!r} encoding={self._encoding!r}>"
        return (
            f"<palvek_uring.TextFile name={self.name!r} mode={self.mode!r}"
            f" encoding={self._encoding!r}>"
        )

    @property
    def buffer(self) -> BinaryFile:
        """The binary file underneath."""
        # The one a TextFile is made on, used here only as a _BinaryBuffer.
        return cast(BinaryFile, self._buffer)

    @property
    def name(self) -> object:
        """The name the file was opened with (or its descriptor)."""
        return self._buffer.name

    @property
    def closed(self) -> bool:
        """Whether the file is closed."""
        return self._buffer.closed

    @property
    def encoding(self) -> str:
        """The encoding the text is decoded and encoded with."""
        return self._encoding

    @property
    def errors(self) -> str:
        """The error handler of the encoding."""
        return self._errors

    @property
    def line_buffering(self) -> bool:
        """Whether a write with a line end flushes (a terminal, or buffering=1)."""
        return self._line_buffering

    @property
    def newlines(self) -> str | tuple[str, ...] | None:
        """The line ends met so far in universal-newlines mode (None, a str or a tuple)."""
        decoder = self._decoder
        return decoder.newlines if isinstance(decoder, io.IncrementalNewlineDecoder) else None

    def fileno(self) -> int:
        """The descriptor. Raises ValueError once closed."""
        return self._buffer.fileno()

    def readable(self) -> bool:
        """Whether the mode allows reading."""
        return self._buffer.readable()

    def writable(self) -> bool:
        """Whether the mode allows writing."""
        return self._buffer.writable()

    def seekable(self) -> bool:
        """Whether `seek()` and `tell()` work (False for pipes, FIFOs, sockets, terminals)."""
        return self._buffer.seekable()

    def isatty(self) -> bool:
        """Whether the descriptor is a terminal."""
        return self._buffer.isatty()

    def _check_readable(self) -> None:
        self._buffer.check_usable()
        if not self._readable:
            raise io.UnsupportedOperation("not readable")

    def _get_encoder(self) -> codecs.IncrementalEncoder:
        self._encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
        return self._encoder

    def _get_decoder(self) -> codecs.IncrementalDecoder | io.IncrementalNewlineDecoder:
        decoder: codecs.IncrementalDecoder | io.IncrementalNewlineDecoder
        decoder = codecs.getincrementaldecoder(self._encoding)(self._errors)
        if self._readuniversal:
            decoder = io.IncrementalNewlineDecoder(decoder, self._readtranslate)
        self._decoder = decoder
        return decoder

    def _set_decoded_chars(self, chars: str) -> None:
        self._decoded_chars = chars
        self._decoded_chars_used = 0

    def _get_decoded_chars(self, n: int | None = None) -> str:
        used = self._decoded_chars_used
        chars = self._decoded_chars[used:] if n is None else self._decoded_chars[used:used + n]
        self._decoded_chars_used = used + len(chars)
        return chars

    # A read that waits for several chunks changes decoder, decoded text and
    # position as it goes; when it is cancelled or fails, they are put back
    # to what they were at its start, so the file reads on from there.

    def _save(self) -> tuple[Any, ...]:
        decoder = self._decoder
        return (
            self._decoded_chars, self._decoded_chars_used, self._snapshot, self._b2cratio,
            self._read_since_seek, decoder.getstate() if decoder is not None else None,
            self._buffer.position,
        )

    def _restore(self, saved: tuple[Any, ...]) -> None:
        (self._decoded_chars, self._decoded_chars_used, self._snapshot, self._b2cratio,
         self._read_since_seek, state, pos) = saved
        if state is None:
            self._decoder = None
        elif self._decoder is not None:
            self._decoder.setstate(state)
        if not self._buffer.closed:
            self._buffer.position = pos

    async def _read_chunk(self) -> bool:
        """Decode the next chunk into the decoded text; False at the end."""
        decoder = self._decoder or self._get_decoder()
        self._read_since_seek = True
        dec_buffer, dec_flags = decoder.getstate()
        chunk = await self._buffer.read1(self._chunk_size)
        eof = not chunk
        chars = decoder.decode(chunk, eof)
        self._set_decoded_chars(chars)
        self._b2cratio = len(chunk) / len(chars) if chars else 0.0
        self._snapshot = (dec_flags, dec_buffer + chunk)
        return not eof

    async def read(self, size: int | None = -1) -> str:
        """Read up to `size` characters (all up to the end when negative)."""
        self._check_readable()
        size = as_index(size)
        async with self._lock:
            self._check_readable()
            return await self._read(size)

    async def _read(self, size: int) -> str:
        decoder = self._decoder or self._get_decoder()
        if size < 0:
            data = await self._buffer.read()
            self._read_since_seek = True
            result = self._get_decoded_chars() + decoder.decode(data, final=True)
            self._set_decoded_chars("")
            self._snapshot = None
            return result
        saved = self._save()
        result = self._get_decoded_chars(size)
        try:
            more = True
            while len(result) < size and more:
                more = await self._read_chunk()
                result += self._get_decoded_chars(size - len(result))
        except BaseException:
            self._undo_read(saved, result)
            raise
        return result

    def _undo_read(self, saved: tuple[Any, ...], taken: str) -> None:
        """A read that fails or is cancelled half way: a seekable file goes
        back to where the read started; on a stream, whose bytes cannot be
        read again, the text the read had taken waits for the next read."""
        if self._seekable:
            self._restore(saved)
        else:
            self._set_decoded_chars(taken + self._decoded_chars[self._decoded_chars_used:])
            self._snapshot = None

    def _line_end(self, line: str, start: int) -> int:
        """The end of the first line of `line` (searching from `start`), or -1."""
        if self._readtranslate:
            pos = line.find("\n", start)
            return pos + 1 if pos >= 0 else -1
        if self._readuniversal:
            # The newline decoder never splits "\r\n" between two chunks.
            nl = line.find("\n", start)
            cr = line.find("\r", start)
            if cr == -1:
                return nl + 1 if nl >= 0 else -1
            if nl == -1 or nl > cr + 1:
                return cr + 1
            return nl + 1 if nl < cr else cr + 2
        assert self._readnl is not None
        pos = line.find(self._readnl, start)
        return pos + len(self._readnl) if pos >= 0 else -1

    async def readline(self, size: int | None = -1) -> str:
        """Read one line, with its line ending (at most `size` characters)."""
        self._check_readable()
        size = as_index(size)
        if size < 0 and self._readtranslate and not self._lock.held:
            chars, used = self._decoded_chars, self._decoded_chars_used
            end = chars.find("\n", used) + 1
            if end:
                self._decoded_chars_used = end
                return chars[used:end]
        async with self._lock:
            self._check_readable()
            if self._decoder is None:
                self._get_decoder()
            saved = self._save()
            return await self._readline(size, saved)

    async def _readline(self, size: int, saved: tuple[Any, ...]) -> str:
        line = self._get_decoded_chars()
        start = 0
        try:
            while True:
                endpos = self._line_end(line, start)
                if endpos >= 0:
                    break
                start = max(len(line) - 1, 0) if self._readnl == "\r\n" else len(line)
                if 0 <= size <= len(line):
                    endpos = size
                    break
                while await self._read_chunk():
                    if self._decoded_chars:
                        break
                if not self._decoded_chars:
                    self._set_decoded_chars("")
                    self._snapshot = None
                    return line
                line += self._get_decoded_chars()
        except BaseException:
            self._undo_read(saved, line)
            raise
        if 0 <= size < endpos:
            endpos = size
        self._decoded_chars_used -= len(line) - endpos
        return line[:endpos]

    async def readlines(self, hint: int | None = -1) -> list[str]:
        """The lines up to the end; with a positive `hint`, lines until their
        total length exceeds it."""
        hint = as_index(hint)
        lines: list[str] = []
        total = 0
        while hint <= 0 or total <= hint:
            line = await self.readline()
            if not line:
                break
            lines.append(line)
            total += len(line)
        return lines

    def __aiter__(self) -> Self:
        """The file iterates over its lines."""
        return self

    async def __anext__(self) -> str:
        """The next line, as `readline()` gives it."""
        # As in the binary file: only reads decode, and closing drops it all.
        chars, used = self._decoded_chars, self._decoded_chars_used
        end = chars.find("\n", used) + 1
        if (end and self._readtranslate and not self._lock.held
                and (asyncio._get_running_loop() is self._loop or is_running(self._loop))):
            self._decoded_chars_used = end
            return chars[used:end]
        line = await self.readline()
        if not line:
            raise StopAsyncIteration
        return line

    async def write(self, text: str) -> int:
        """Encode and buffer `text`; returns its length in characters (fewer
        when cancelled after the kernel took part of it: those written whole,
        see `BinaryFile.write`)."""
        self._buffer.check_usable()
        if not self._writable:
            raise io.UnsupportedOperation("not writable")
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        async with self._lock:
            return await self._write(text)

    async def _write(self, text: str) -> int:
        if self._read_since_seek:
            # Read-ahead moved the binary position past the text that was
            # read, and the encoder does not know where it is; the write goes
            # where reading stopped, as after seek(tell()).
            await self._seek(self._tell(), os.SEEK_SET)
        length = len(text)
        given = text
        haslf = (self._writetranslate or self._line_buffering) and "\n" in text
        translate = haslf and self._writetranslate and self._writenl != "\n"
        if translate:
            text = text.replace("\n", self._writenl)
        encoder = self._encoder or self._get_encoder()
        state = encoder.getstate()
        data = encoder.encode(text)
        try:
            written = await self._buffer.write(data)
            if written == len(data) and self._line_buffering and (haslf or "\r" in text):
                await self._buffer.flush()
        except BaseException:
            encoder.setstate(state)
            raise
        if written < len(data):
            # Cancelled after the kernel took part of it (see BinaryFile.write).
            length = self._chars_written(given, translate, state, written)
        self._read_since_seek = False
        if self._snapshot is not None:
            self._set_decoded_chars("")
            self._snapshot = None
        if self._decoder is not None:
            self._decoder.reset()
        return length

    def _chars_written(
        self, text: str, translate: bool, state: int | str, written: int,
    ) -> int:
        """How many characters of `text` the first `written` bytes of its
        encoding (from the encoder's `state`) hold whole; the encoder is left
        as after them. Found by halving, on the rare path of a short write."""
        def encoder_after(prefix: str) -> tuple[codecs.IncrementalEncoder, int]:
            encoder = codecs.getincrementalencoder(self._encoding)(self._errors)
            encoder.setstate(state)
            if translate:
                prefix = prefix.replace("\n", self._writenl)
            return encoder, len(encoder.encode(prefix))

        low, high = 0, len(text)
        while low < high:
            middle = (low + high + 1) // 2
            if encoder_after(text[:middle])[1] <= written:
                low = middle
            else:
                high = middle - 1
        self._encoder = encoder_after(text[:low])[0]
        return low

    async def writelines(self, lines: Iterable[str]) -> None:
        """`write()` each of `lines`, in order (no line endings are added)."""
        self._buffer.check_usable()
        for line in lines:
            await self.write(line)

    async def flush(self) -> None:
        """Hand what is buffered to the kernel (see `BinaryFile.flush`)."""
        await self._buffer.flush()

    async def fsync(self) -> None:
        """Flush, then wait until the kernel has the data on storage (one fsync operation)."""
        await self._buffer.fsync()

    async def detach(self) -> BinaryFile:
        """Flush, then hand over the binary file underneath, which stays open;
        this text file can no longer be used (ValueError)."""
        buffer = self._buffer
        buffer.check_usable()
        async with self._lock:
            await buffer.flush()
            self._buffer = _DETACHED
            self._set_decoded_chars("")
            self._snapshot = None
            return cast(BinaryFile, buffer)

    async def close(self) -> None:
        """Flush and close the binary file underneath (see `BinaryFile.close`).
        Raises ValueError once detached, as the built-in does."""
        if isinstance(self._buffer, _Detached):
            raise ValueError(_DETACHED_MESSAGE)
        async with self._lock:
            try:
                await self._buffer.close()
            finally:
                if self._buffer.closed:
                    self._set_decoded_chars("")
                    self._snapshot = None

    async def aclose(self) -> None:
        """`close()`, by the name anyio's and trio's files have."""
        await self.close()

    async def truncate(self, size: int | None = None) -> int:
        """Flush, then cut or extend the file to `size` bytes (default: the
        position); the new size."""
        self._buffer.check_usable()
        async with self._lock:
            await self._buffer.flush()
            length = await self._buffer.truncate(
                self._byte_position() if size is None else size
            )
            self._cut_read_ahead(length)
            return length

    def _cut_read_ahead(self, length: int) -> None:
        """After a truncation to `length` bytes: text decoded ahead of the
        position from bytes past the new end is no longer the file's, so the
        read-ahead goes back to the position, as after seek(tell()). The
        bytes the position's cookie replays are still in memory, so nothing
        waits and a cancellation cannot leave the old text in place."""
        if self._snapshot is None or length >= self._buffer.position:
            return  # nothing read ahead lies past the new end
        cookie = self._tell()
        start, dec_flags, bytes_to_feed, need_eof, chars_to_skip = self._unpack_cookie(cookie)
        _, next_input = self._snapshot
        first = self._buffer.position - len(next_input)  # the offset next_input starts at
        decoder = self._decoder
        assert decoder is not None  # a snapshot comes from decoding
        end = start + bytes_to_feed
        if (end if chars_to_skip else start) > length and isinstance(
            decoder, io.IncrementalNewlineDecoder
        ):
            # The position is past the new end: a "\r" the newline decoder
            # held back came from bytes that are gone.
            dec_flags &= ~1
        if start == 0 and dec_flags == 0:
            decoder.reset()
        else:
            decoder.setstate((b"", dec_flags))
        self._set_decoded_chars("")
        self._snapshot = (dec_flags, b"")
        if chars_to_skip and end <= length:
            # The position is inside what these bytes decode to: decode them
            # again, and skip what was read of them.
            chunk = next_input[start - first:end - first]
            self._set_decoded_chars(decoder.decode(chunk, need_eof))
            self._snapshot = (dec_flags, chunk)
            self._decoded_chars_used = min(chars_to_skip, len(self._decoded_chars))
        elif chars_to_skip:
            # Cut inside them: what is left of the file ends before the position.
            self._snapshot = None
        self._buffer.position = end if chars_to_skip else start

    # -- positions as io.TextIOWrapper gives them ---------------------------------

    @staticmethod
    def _pack_cookie(
        position: int, dec_flags: int = 0, bytes_to_feed: int = 0,
        need_eof: bool = False, chars_to_skip: int = 0,
    ) -> int:
        # Seek to `position`, set the decoder flags, feed `bytes_to_feed`
        # bytes (with `need_eof`), then skip `chars_to_skip` characters.
        return (position | (dec_flags << 64) | (bytes_to_feed << 128)
                | (chars_to_skip << 192) | int(need_eof) << 256)

    @staticmethod
    def _unpack_cookie(cookie: int) -> tuple[int, int, int, bool, int]:
        rest, position = divmod(cookie, 1 << 64)
        rest, dec_flags = divmod(rest, 1 << 64)
        rest, bytes_to_feed = divmod(rest, 1 << 64)
        need_eof, chars_to_skip = divmod(rest, 1 << 64)
        return position, dec_flags, bytes_to_feed, bool(need_eof), chars_to_skip

    async def tell(self) -> int:
        """An opaque cookie for the position, for `seek()`.

        Raises io.UnsupportedOperation on a file that cannot seek."""
        self._buffer.check_usable()
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        # With either lock held, a call in flight may be moving the decoder or
        # the position: the cookie waits for both, in the order every text
        # call takes them.
        if self._lock.held or self._buffer.lock.held:
            async with self._lock, self._buffer.lock:
                return self._tell()
        return self._tell()

    def _tell(self) -> int:
        position = self._buffer.position
        decoder = self._decoder
        if decoder is None or self._snapshot is None:
            return position
        if self._decoded_chars_used == len(self._decoded_chars):
            # Everything decoded was used: when the decoder holds no input and
            # no "\r" it has yet to report, the binary position is the cookie.
            dec_buffer, flags = decoder.getstate()
            pending_cr = isinstance(decoder, io.IncrementalNewlineDecoder) and flags & 1
            if not dec_buffer and not pending_cr:
                return self._pack_cookie(position, flags)
        dec_flags, next_input = self._snapshot
        position -= len(next_input)
        chars_to_skip = self._decoded_chars_used
        if chars_to_skip == 0:
            return self._pack_cookie(position, dec_flags)
        saved_state = decoder.getstate()
        try:
            # Find a start point close to the position cheaply (one decode for
            # fixed-width codecs), then feed bytes one at a time from there.
            skip_bytes = int(self._b2cratio * chars_to_skip)
            skip_back = 1
            while skip_bytes > 0:
                decoder.setstate((b"", dec_flags))
                n = len(decoder.decode(next_input[:skip_bytes]))
                if n <= chars_to_skip:
                    b, d = decoder.getstate()
                    if not b:
                        dec_flags = d
                        chars_to_skip -= n
                        break
                    skip_bytes -= len(b)
                    skip_back = 1
                else:
                    skip_bytes -= skip_back
                    skip_back *= 2
            else:
                skip_bytes = 0
                decoder.setstate((b"", dec_flags))
            start_pos = position + skip_bytes
            start_flags = dec_flags
            if chars_to_skip == 0:
                return self._pack_cookie(start_pos, start_flags)
            bytes_fed = 0
            need_eof = False
            chars_decoded = 0
            for i in range(skip_bytes, len(next_input)):
                bytes_fed += 1
                chars_decoded += len(decoder.decode(next_input[i:i + 1]))
                dec_buffer, dec_flags = decoder.getstate()
                if not dec_buffer and chars_decoded <= chars_to_skip:
                    start_pos += bytes_fed
                    chars_to_skip -= chars_decoded
                    start_flags, bytes_fed, chars_decoded = dec_flags, 0, 0
                if chars_decoded >= chars_to_skip:
                    break
            else:
                chars_decoded += len(decoder.decode(b"", final=True))
                need_eof = True
                if chars_decoded < chars_to_skip:
                    raise OSError("can't reconstruct logical file position")
            return self._pack_cookie(start_pos, start_flags, bytes_fed, need_eof, chars_to_skip)
        finally:
            decoder.setstate(saved_state)

    def _byte_position(self) -> int:
        """The byte offset just past the text read so far."""
        start, _, bytes_to_feed, _, _ = self._unpack_cookie(self._tell())
        return start + bytes_to_feed

    def _reset_encoder(self, position: int) -> None:
        try:
            encoder = self._encoder or self._get_encoder()
        except LookupError:
            return
        if position != 0:
            encoder.setstate(0)
        else:
            encoder.reset()

    async def seek(self, cookie: int, whence: int = os.SEEK_SET) -> int:
        """Go to a `tell()` cookie, or to the end with ``seek(0, 2)``.

        Errors as `io.TextIOWrapper.seek`: io.UnsupportedOperation for a
        relative seek other than 0 and on a file that cannot seek,
        ValueError for a negative cookie, OSError (EINVAL) for a position no
        file offset holds. Buffered writes go out first; cancelled, the file
        reads on from where it was."""
        self._buffer.check_usable()
        cookie = as_index(cookie)
        if not self._seekable:
            raise io.UnsupportedOperation("underlying stream is not seekable")
        async with self._lock:
            return await self._seek(cookie, whence)

    async def _seek(self, cookie: int, whence: int) -> int:
        self._read_since_seek = False
        if whence == os.SEEK_CUR:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero cur-relative seeks")
            whence, cookie = os.SEEK_SET, self._tell()
        elif whence == os.SEEK_END:
            if cookie != 0:
                raise io.UnsupportedOperation("can't do nonzero end-relative seeks")
            position = await self._buffer.seek(0, os.SEEK_END)
            self._set_decoded_chars("")
            self._snapshot = None
            if self._decoder is not None:
                self._decoder.reset()
            self._reset_encoder(position)
            return position
        if whence != os.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if cookie < 0:
            raise ValueError(f"negative seek position {cookie!r}")
        start_pos, dec_flags, bytes_to_feed, need_eof, chars_to_skip = self._unpack_cookie(cookie)
        if start_pos > MAX_OFFSET:
            # The cookie's offset is an off_t: past its range it is negative.
            start_pos -= 1 << 64
        saved = self._save()
        try:
            await self._buffer.seek(start_pos)
            self._set_decoded_chars("")
            self._snapshot = None
            if self._readable:
                # Away from the start the decoder is mid-stream, whether or
                # not it has decoded anything yet: no byte-order mark to come.
                decoder = self._decoder or self._get_decoder()
                if start_pos == 0 and dec_flags == 0:
                    decoder.reset()
                else:
                    decoder.setstate((b"", dec_flags))
                    self._snapshot = (dec_flags, b"")
            if chars_to_skip:
                decoder = self._decoder or self._get_decoder()
                chunk = await self._buffer.read(bytes_to_feed)
                self._set_decoded_chars(decoder.decode(chunk, need_eof))
                self._snapshot = (dec_flags, chunk)
                if len(self._decoded_chars) < chars_to_skip:
                    raise OSError("can't restore logical file position")
                self._decoded_chars_used = chars_to_skip
        except BaseException:
            self._restore(saved)
            raise
        # By the byte offset, not the cookie: a cookie of offset 0 may carry
        # decoder flags, and the start of a file still gets its mark.
        self._reset_encoder(start_pos + bytes_to_feed if chars_to_skip else start_pos)
        return cookie

    async def __aenter__(self) -> Self:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        tb: TracebackType | None,
    ) -> None:
        await self.close()
