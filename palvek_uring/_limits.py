"""Every size the package reads with and every limit of one transfer, in
one place: the whole-file read rule that both drivers, the ring's chains
and the file objects follow, the most one call moves, and the sizes of the
copies.

Nothing here imports anything of the package.
"""

from __future__ import annotations

__all__ = [
    "COPY_CHUNK", "COPY_PIECE", "FIRST_READ", "MAX_OFFSET", "MAX_READ", "MAX_RW", "MAX_WRITE",
    "MIN_OFFSET", "READ_NOW_MAX", "RING_COPY_LIMIT", "SIZE_PROBE_LIMIT", "known_rest",
    "next_read_size", "sized_read",
]

# A whole file is read with a first read of FIRST_READ bytes, each read that
# fills its buffer followed by one twice as large up to MAX_READ, until the
# empty read that ends the file: by every driver, and by the ring's chains.
FIRST_READ = 64 * 1024
MAX_READ = 4 * 1024 * 1024


def next_read_size(size: int, got: int) -> int:
    """The length of the read after one of `size` bytes that brought `got`."""
    return min(2 * size, MAX_READ) if got == size else size


# Where the size of what is left is known (a regular file's, from fstat), a
# small file is read with one byte more than its size, so that one short read
# both delivers it and proves the end. Larger files are read at their size and
# confirmed by a second read, since a short read's payload is a copy of the
# requested buffer. (The pool's one-object read, `_dispatch.read_whole`, reads
# into an object of the size and a byte more, which it shrinks in place.)
SIZE_PROBE_LIMIT = 1 << 20


def known_rest(regular: bool, size: int, offset: int = 0) -> int:
    """The bytes a whole-file read from `offset` can count on: what a regular
    file's size (fstat's) puts past it, 0 where there is none to go by (a
    stream, a file of /proc that reports no size, a file read past its size),
    and the reads follow the rule above. The one sizing decision of the pool's
    whole-file reads and the file objects' reads to the end."""
    return size - offset if regular and size > offset else 0


def sized_read(remaining: int) -> int:
    """The first read of the `remaining` bytes a file is known to hold (0: not
    known, the rule's FIRST_READ)."""
    if remaining <= 0:
        return FIRST_READ
    return remaining + 1 if remaining < SIZE_PROBE_LIMIT else remaining


# The most one read(2) or write(2) transfers (MAX_RW_COUNT): a longer request
# is served in part all the same, so longer reads need no larger buffer.
MAX_RW = 0x7FFFF000
# One read or write of the file objects never asks for more, far from the
# 32-bit length field of an entry.
MAX_WRITE = 1 << 30
# What an off_t holds.
MAX_OFFSET = (1 << 63) - 1
MIN_OFFSET = -(1 << 63)

# The longest read of a stream the thread-pool driver tries at once on the
# loop's thread: its buffer is made there.
READ_NOW_MAX = 1 << 20

# Up to this size a copy's data passes through memory once, in two ring
# chains; beyond it the kernel copies it without a user-space buffer.
RING_COPY_LIMIT = 1 << 20
# What one copy_file_range call moves at most: a cancellation waits for at
# most this much.
COPY_PIECE = 64 << 20
# A copy's read and write where the kernel cannot copy (another file system
# refusing copy_file_range).
COPY_CHUNK = 1 << 20
