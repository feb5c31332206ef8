"""A small asyncio driver for `_uring.Ring`.

The ring itself never blocks and never calls back. Operations are queued with
its ``submit_*`` methods, handed to the kernel by one ``submit()`` per loop
tick, and collected with ``reap()`` when the ring's eventfd becomes readable.
This driver ties those steps to an event loop: every queued operation gets a
future filed under its ``user_data``, and the eventfd reader resolves the
futures from the reaped ``(user_data, result, payload)`` tuples. A negative
result is minus an errno and becomes an ``OSError`` here.

Whole-file reads and writes go through direct descriptors: the open and the
first read (or write) are one linked chain into a slot of the ring's
fixed-file table, so a small file costs one submission and the file never
enters the process's descriptor table.

    async with UringDriver() as uring:
        data = await uring.read_file("/etc/hostname")
        await uring.write_file("/tmp/hostname.copy", data)

A driver belongs to the event loop running when it is created and must be
used from that loop only.
"""

import asyncio
import errno
import os
from collections import deque, namedtuple

import logging

import _uring

from ._statx import Statx
from ._threadpool import ThreadPoolDriver

__all__ = ["UringDriver", "open_driver"]

# The chain's first read; files that fill it continue with reads twice as
# large each time, up to MAX_READ.
FIRST_READ = 64 * 1024
MAX_READ = 4 * 1024 * 1024
# Longer data is written in pieces, which keeps every write's length far from
# the limit of the entry's 32-bit length field.
MAX_WRITE = 1 << 30

# Opens into a direct-descriptor slot carry no O_CLOEXEC: the kernel refuses
# it there (EINVAL), and such a file never enters the descriptor table that
# an exec would inherit. Opens of ordinary descriptors do carry it.
SLOT_READ_FLAGS = os.O_RDONLY
SLOT_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
READ_FLAGS = SLOT_READ_FLAGS | os.O_CLOEXEC
WRITE_FLAGS = SLOT_WRITE_FLAGS | os.O_CLOEXEC
WRITE_MODE = 0o644

# io_uring_enter refusals that mean "not now": the kernel is short of
# resources, or holds completions back until some have been reaped.
_NOT_NOW = frozenset({errno.EINTR, errno.EAGAIN, errno.EBUSY})
_QUEUE_FULL = ("submission queue full",)



def _error(result, filename=None, filename2=None):
    """The OSError (of the errno's own subclass) for a negative `result`."""
    code = -result
    if filename2 is not None:
        return OSError(code, os.strerror(code), filename, None, filename2)
    if filename is not None:
        return OSError(code, os.strerror(code), filename)
    return OSError(code, os.strerror(code))


class _Closed:
    """Stands in for the ring after `UringDriver.close()`."""

    def __getattr__(self, name):
        raise RuntimeError("the UringDriver is closed")


_CLOSED = _Closed()


class _ChainOpen:
    """Stands in the waiter table for the open half of a chain: its result
    matters only when it failed, and then the linked transfer reports
    -ECANCELED, so no future is spent on it."""

    __slots__ = ("result",)

    def __init__(self):
        self.result = 0


class _SlotClose(int):
    """Stands in the waiter table for a background close: the slot number,
    given back to the free list when the close completes."""

    __slots__ = ()


class UringDriver:
    """Runs `_uring.Ring` operations as awaitables on the running event loop.

    `entries` sizes the ring. `slots` limits how many direct-descriptor slots
    whole-file reads and writes use at once (default: all the ring has);
    further calls wait for a free slot. With no slots at all (a kernel without
    sparse fixed-file tables, or ``slots=0``) they use ordinary descriptors.
    """

    def __init__(self, entries=256, *, slots=None):
        self._loop = asyncio.get_running_loop()
        self._ring = ring = _uring.Ring(entries)
        # user_data -> what waits for its completion: a future of the
        # completion tuple, a _ChainOpen or a _SlotClose.
        self._futures = {}
        self._flush_scheduled = False
        count = ring.fixed_slots if slots is None else min(slots, ring.fixed_slots)
        self._slot_count = count
        self._free_slots = list(range(count))
        self._slot_waiters = deque()  # futures of callers waiting for a slot
        self._retiring = set()
        self._loop.add_reader(ring.eventfd, self._on_eventfd)

    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc_info):
        self.close()

    def close(self):
        """Stop watching the ring and release it; waiting operations are cancelled.

        The ring's destructor waits for the kernel to finish whatever is still
        in flight, so no buffer is released while the kernel may use it.
        """
        ring = self._ring
        if ring is _CLOSED:
            return
        self._ring = _CLOSED
        # The eventfd is closed with the ring and its number may be reused at
        # once, so the reader goes first.
        self._loop.remove_reader(ring.eventfd)
        futures, self._futures = self._futures, {}
        for future in futures.values():
            if isinstance(future, asyncio.Future):
                future.cancel()

    # -- the loop side: queueing, flushing, reaping --------------------------

    def _track(self, user_data):
        future = self._loop.create_future()
        self._futures[user_data] = future
        if not self._flush_scheduled:
            self._flush_scheduled = True
            self._loop.call_soon(self._flush)
        return future

    def _op(self, submit, *args):
        """Queue one operation with the ring method `submit`; returns its future."""
        try:
            user_data = submit(*args)
        except OSError as exc:
            if not self._make_room(exc):
                raise
            user_data = submit(*args)
        return self._track(user_data)

    def _chain(self, submit, *args):
        """Queue a linked open-and-transfer chain; returns the open's stand-in
        and the transfer's future."""
        try:
            first, second = submit(*args)
        except OSError as exc:
            if not self._make_room(exc):
                raise
            first, second = submit(*args)
        self._futures[first] = opened = _ChainOpen()
        return opened, self._track(second)

    def _chain_into(self, slot, submit, *args):
        """`_chain` for a chain into `slot`: when the ring refuses it, nothing
        was queued and the slot goes back to the free list."""
        try:
            return self._chain(submit, *args)
        except BaseException:
            self._give_slot(slot)
            raise

    def _make_room(self, exc):
        """A push found the submission ring full and its own flush failed or
        left no room. Reap and flush so that the push can be tried once more;
        False for any other error."""
        if exc.errno not in _NOT_NOW and exc.args != _QUEUE_FULL:
            return False
        self._complete(self._ring.reap())
        self._submit()
        return True

    def _flush(self):
        self._flush_scheduled = False
        if self._ring is not _CLOSED:
            self._submit()

    def _submit(self):
        try:
            self._ring.submit()
        except OSError as exc:
            self._submit_refused(exc)

    def _submit_refused(self, exc):
        ring = self._ring
        if exc.errno in _NOT_NOW:
            # Reaping hands completion space back to the kernel; then try
            # again. Entries the kernel did not take stay queued, so a second
            # refusal only moves the flush to the next tick.
            self._complete(ring.reap())
            try:
                ring.submit()
                return
            except OSError as again:
                exc = again
            if exc.errno in _NOT_NOW:
                if not self._flush_scheduled:
                    self._flush_scheduled = True
                    self._loop.call_soon(self._flush)
                return
        # Anything else means the ring cannot submit at all: fail every waiting
        # operation rather than let its caller wait forever. Some of these
        # futures have no awaiter (the second half of a failed chain, a
        # background close), so their errors are marked as seen.
        futures, self._futures = self._futures, {}
        for future in futures.values():
            if isinstance(future, asyncio.Future) and not future.done():
                future.set_exception(exc)
                future.exception()

    def _on_eventfd(self):
        ring = self._ring
        ring.drain_eventfd()
        self._complete(ring.reap())
        if ring.inflight:
            # Completions that did not fit the completion ring wait in the
            # kernel's overflow list and reach the ring only at the next
            # io_uring_enter; without this flush they would never be reaped.
            self._submit()

    def _complete(self, completions):
        pop = self._futures.pop
        for completion in completions:
            waiter = pop(completion[0], None)
            if waiter is None:
                continue
            kind = waiter.__class__
            if kind is _ChainOpen:
                waiter.result = completion[1]
            elif kind is _SlotClose:
                self._give_slot(int(waiter))
            elif not waiter.done():
                waiter.set_result(completion)

    # -- direct-descriptor slots --------------------------------------------

    async def _wait_for_slot(self):
        """A slot, once one is given back; callers take a free one directly."""
        waiter = self._loop.create_future()
        self._slot_waiters.append(waiter)
        try:
            return await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled():
                self._give_slot(waiter.result())  # handed over, but too late
            raise

    def _give_slot(self, slot):
        waiters = self._slot_waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(slot)
                return
        self._free_slots.append(slot)

    def _close_slot(self, slot):
        """Queue the close of `slot`; it is free again once the kernel closed it."""
        ring = self._ring
        if ring is _CLOSED:
            return
        try:
            user_data = ring.submit_close_fixed(slot)
        except OSError as exc:
            if not self._make_room(exc):
                raise
            user_data = ring.submit_close_fixed(slot)
        self._futures[user_data] = _SlotClose(slot)
        if not self._flush_scheduled:
            self._flush_scheduled = True
            self._loop.call_soon(self._flush)

    def _retire_slot(self, slot, abandoned):
        """Free `slot` after its user gave up (an error or a cancellation).

        Operations in `abandoned` may still be running in the kernel; the slot
        is closed only after each of them has completed, so a later chain can
        never meet a file that an old open is about to install.
        """
        if self._ring is _CLOSED:
            return
        futures = self._futures
        running = [ud for ud, future in futures.items() if future in abandoned]
        if not running:
            self._close_slot(slot)
            return
        waits = []
        for user_data in running:
            futures[user_data] = future = self._loop.create_future()
            waits.append(future)
        task = self._loop.create_task(self._close_slot_after(slot, waits))
        self._retiring.add(task)
        task.add_done_callback(self._retiring.discard)

    async def _close_slot_after(self, slot, waits):
        for future in waits:
            await future
        self._close_slot(slot)

    # -- whole files ----------------------------------------------------------

    async def read_file(self, path):
        """Return the content of the file at `path` as `bytes`."""
        path = os.fsdecode(path)
        if not self._slot_count:
            return await self._read_file_by_fd(path)
        free = self._free_slots
        slot = free.pop() if free else await self._wait_for_slot()
        waiting = opened, read = self._chain_into(
            slot, self._ring.submit_open_read, path, SLOT_READ_FLAGS, 0, FIRST_READ, slot
        )
        try:
            _, result, data = await read
            if opened.result < 0:
                # The kernel cancelled the linked read, and the slot stayed empty.
                self._give_slot(slot)
                slot = None
                raise _error(opened.result, path)
            chunks = []
            offset, size = 0, FIRST_READ
            while True:
                if result < 0:
                    raise _error(result, path)
                chunks.append(data)
                offset += result
                if result < size:
                    break
                # The buffer filled, so the file may go on.
                size = min(2 * size, MAX_READ)
                read = self._op(self._ring.submit_read_fixed, slot, offset, size)
                waiting = (read,)
                _, result, data = await read
        except BaseException:
            if slot is not None:
                self._retire_slot(slot, waiting)
            raise
        self._close_slot(slot)
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)

    async def write_file(self, path, data):
        """Replace the file at `path` (created with mode 0o644) by `data`."""
        path = os.fsdecode(path)
        if not isinstance(data, bytes):
            data = bytes(data)
        if not self._slot_count:
            return await self._write_file_by_fd(path, data)
        free = self._free_slots
        slot = free.pop() if free else await self._wait_for_slot()
        waiting = opened, written = self._chain_into(
            slot, self._ring.submit_open_write, path, SLOT_WRITE_FLAGS, WRITE_MODE,
            data[:MAX_WRITE] if len(data) > MAX_WRITE else data, slot,
        )
        try:
            _, result, _ = await written
            if opened.result < 0:
                self._give_slot(slot)
                slot = None
                raise _error(opened.result, path)
            offset = 0
            while True:
                if result < 0:
                    raise _error(result, path)
                offset += result
                if offset >= len(data):
                    break
                if result == 0:
                    raise _error(-errno.EIO, path)
                written = self._op(
                    self._ring.submit_write_fixed, slot, offset,
                    data[offset:offset + MAX_WRITE],
                )
                waiting = (written,)
                _, result, _ = await written
            closed = self._op(self._ring.submit_close_fixed, slot)
            waiting = (closed,)
            _, result, _ = await closed
        except BaseException:
            if slot is not None:
                self._retire_slot(slot, waiting)
            raise
        self._give_slot(slot)
        if result < 0:
            raise _error(result, path)

    async def _read_file_by_fd(self, path):
        fd = await self.open(path, READ_FLAGS)
        try:
            chunks = []
            offset, size = 0, FIRST_READ
            while True:
                _, result, data = await self._op(self._ring.submit_read, fd, offset, size)
                if result < 0:
                    raise _error(result, path)
                chunks.append(data)
                offset += result
                if result < size:
                    break
                size = min(2 * size, MAX_READ)
        except BaseException:
            # A read still in flight holds its own reference to the file.
            self._op(self._ring.submit_close, fd)
            raise
        await self.close_fd(fd)
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)

    async def _write_file_by_fd(self, path, data):
        fd = await self.open(path, WRITE_FLAGS, WRITE_MODE)
        try:
            offset = 0
            while offset < len(data):
                _, result, _ = await self._op(
                    self._ring.submit_write, fd, offset, data[offset:offset + MAX_WRITE]
                )
                if result < 0:
                    raise _error(result, path)
                if result == 0:
                    raise _error(-errno.EIO, path)
                offset += result
        except BaseException:
            self._op(self._ring.submit_close, fd)
            raise
        await self.close_fd(fd)

    # -- single operations ----------------------------------------------------

    async def open(self, path, flags=READ_FLAGS, mode=0o644):
        """Open `path` and return the new file descriptor."""
        path = os.fsdecode(path)
        _, result, _ = await self._op(self._ring.submit_open, path, flags, mode)
        if result < 0:
            raise _error(result, path)
        return result

    async def close_fd(self, fd):
        _, result, _ = await self._op(self._ring.submit_close, fd)
        if result < 0:
            raise _error(result)

    async def read(self, fd, offset, n):
        """Read up to `n` bytes at `offset`; shorter only at end of file."""
        _, result, data = await self._op(self._ring.submit_read, fd, offset, n)
        if result < 0:
            raise _error(result)
        return data

    async def write(self, fd, offset, data):
        """Write `data` at `offset`; returns the number of bytes written."""
        if not isinstance(data, bytes):
            data = bytes(data)
        _, result, _ = await self._op(self._ring.submit_write, fd, offset, data)
        if result < 0:
            raise _error(result)
        return result

    async def fsync(self, fd, datasync=False):
        _, result, _ = await self._op(self._ring.submit_fsync, fd, datasync)
        if result < 0:
            raise _error(result)

    async def statx(self, path, follow=True):
        """Return the `Statx` of `path` (of a symlink itself when not `follow`)."""
        path = os.fsdecode(path)
        _, result, payload = await self._op(self._ring.submit_statx, path, follow)
        if result < 0:
            raise _error(result, path)
        return Statx._make(payload)

    async def fstatx(self, fd):
        _, result, payload = await self._op(self._ring.submit_fstatx, fd)
        if result < 0:
            raise _error(result)
        return Statx._make(payload)

    async def mkdir(self, path, mode=0o777):
        path = os.fsdecode(path)
        _, result, _ = await self._op(self._ring.submit_mkdir, path, mode)
        if result < 0:
            raise _error(result, path)

    async def unlink(self, path):
        path = os.fsdecode(path)
        _, result, _ = await self._op(self._ring.submit_unlink, path, False)
        if result < 0:
            raise _error(result, path)

    async def rmdir(self, path):
        path = os.fsdecode(path)
        _, result, _ = await self._op(self._ring.submit_unlink, path, True)
        if result < 0:
            raise _error(result, path)

    async def rename(self, src, dst):
        src, dst = os.fsdecode(src), os.fsdecode(dst)
        _, result, _ = await self._op(self._ring.submit_rename, src, dst)
        if result < 0:
            raise _error(result, src, dst)


    kind = "uring"

    async def read_files(self, paths, *, in_flight=64):
        sem = asyncio.Semaphore(in_flight)
        async def one(p):
            async with sem:
                try:
                    return p, await self.read_file(p)
                except OSError as exc:
                    return p, exc
        for fut in asyncio.as_completed([one(p) for p in paths]):
            yield await fut


_log = logging.getLogger("palvek_uring")


def open_driver(entries=256, *, slots=None):
    try:
        return UringDriver(entries, slots=slots)
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            raise
        _log.warning("io_uring refused (%s); using the thread pool", exc)
        return ThreadPoolDriver()
