"""The asyncio driver of `_uring.Ring`.

The ring never blocks and never calls back. Operations are queued with its
``submit_*`` methods and handed to the kernel by one ``submit()`` per loop tick,
right after which the driver reaps: page-cache work completes inside that
``io_uring_enter``. Slower work is reaped when the ring's eventfd becomes
readable. The completion dispatcher resolves the callers' futures from the
reaped ``(user_data, result, payload)`` tuples, and it drives whole-file reads
and writes itself: their continuation transfers and slot closes are queued
from there, so a file costs its caller one future and one wake-up.

Whole files go through direct descriptors: the open and the first transfer
are one linked chain into a slot of the ring's fixed-file table, and the file
never enters the process's descriptor table.
"""

from __future__ import annotations

import asyncio
import contextvars
import errno
import logging
import os
import resource
import stat
from collections import deque
from collections.abc import AsyncIterator, Callable, Generator, Iterable, Iterator
from functools import partial
from typing import Any, Final

import _uring

from ._base import (
    FIRST_READ,
    FORK_EPOCH,
    MAX_READ,
    MAX_RW,
    READ_FLAGS,
    WRITE_FLAGS,
    WRITE_MODE,
    Buffer,
    LoopBound,
    PathArg,
    as_bytes,
    cancel_again,
    read_length,
)
from ._errors import DriverClosedError, os_error
from ._statx import Statx
from ._threadpool import ThreadPoolDriver, blocking_read_file_or_error

__all__ = ["UringDriver", "open_driver"]

_log = logging.getLogger("palvek_uring")
_running_loop = asyncio._get_running_loop

# Longer data is written in pieces, far from the limit of the entry's 32-bit
# length field.
MAX_WRITE: Final = 1 << 30

# Opens into a direct-descriptor slot carry no O_CLOEXEC: the kernel refuses
# it there (EINVAL), and such a file never enters the table an exec inherits.
SLOT_READ_FLAGS: Final = os.O_RDONLY
SLOT_WRITE_FLAGS: Final = os.O_WRONLY | os.O_CREAT | os.O_TRUNC

# The kernel's "at the file position" offset.
_FILE_POSITION: Final = (1 << 64) - 1

# io_uring_enter refusals that mean "not now": the kernel is short of
# resources, or holds completions back until some have been reaped.
_NOT_NOW: Final = frozenset({errno.EINTR, errno.EAGAIN, errno.EBUSY})
_QUEUE_FULL: Final = ("submission queue full",)

# The states of a slot.
_FREE: Final = 0
_READING: Final = 1  # the chain's open and read, or a continuation read
_ENDING: Final = 2  # one short read in `data`; the read that tells whether it was all
_WRITING: Final = 3
_CLOSING: Final = 4  # the caller has its data; the slot closes in the background
_CLOSING_WRITE: Final = 5  # the caller waits for the close's result

type Completion = tuple[int, int, Any]
type Owner = asyncio.Future[Any] | _Wait | _Batch


def _offset(offset: int) -> int:
    if offset >= 0:
        return offset
    if offset == -1:
        return _FILE_POSITION
    raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))


def _fd_file_limit() -> int:
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY:
        return 64
    return max(1, min(64, soft // 4))


def _dir_mode(mode: int) -> int:
    """`mode` as mkdir(2) takes it: `os.mkdir` passes any C int, and the
    kernel keeps only the permission bits."""
    if not -(1 << 31) <= mode < 1 << 31:
        raise OverflowError("signed integer is greater than maximum" if mode > 0
                            else "signed integer is less than minimum")
    return mode & 0o7777


def _is_fifo(fd: int) -> bool:
    # fstat of an open descriptor never waits, so it runs on the loop.
    return stat.S_ISFIFO(os.fstat(fd).st_mode)


def _ring_path(path: PathArg) -> str | None:
    """The `str` the ring takes for `path`, or None when only the thread pool
    can carry it (bytes that are not UTF-8)."""
    name = os.fspath(path)
    if isinstance(name, str):
        return name
    try:
        return name.decode()
    except UnicodeDecodeError:
        return None


def _refusal(exc: OSError) -> Exception:
    """What a caller of `os` gets for a push the module refused."""
    if exc.errno is None and str(exc).startswith("nul byte found"):
        return ValueError("embedded null character in path")
    return exc


# The states of a `_Wait`.
_PENDING: Final = 0
_RESULT: Final = 1
_FAILED: Final = 2
_CANCELLED: Final = 3


class _Wait:
    """What a `read_file` caller awaits in place of an asyncio.Future.

    A Future hands its task's wake-up to `loop.call_soon`, a Handle and one
    more pass of the loop for every file. This one keeps the task's wake-up
    callback itself, and the driver runs it at the end of the flush (or
    eventfd reading) whose dispatch resolved it, with the task's context, as
    the loop would have; resolved anywhere else, its wake-up is scheduled on
    the loop. The task sees it as it sees any Future-compatible object
    (`_asyncio_future_blocking`, `_loop`, `add_done_callback`, `result`,
    `cancel`), and nothing but the task it was made for ever waits on it.
    """

    __slots__ = ("_asyncio_future_blocking", "_loop", "driver", "state", "value", "callback", "context")

    # Made for every file: `value` is first set with the state, `context`
    # with the callback.
    value: Any
    context: contextvars.Context

    def __init__(self, driver: UringDriver) -> None:
        self._asyncio_future_blocking = False
        self._loop = driver._loop
        self.driver = driver
        self.state = _PENDING
        self.callback: Callable[[_Wait], object] | None = None

    def __await__(self) -> Generator[_Wait, None, Any]:
        if self.state == _PENDING:
            self._asyncio_future_blocking = True
            yield self
        if self.state == _RESULT:
            return self.value
        return self.result()

    def add_done_callback(
        self, callback: Callable[[_Wait], object], *, context: contextvars.Context | None = None
    ) -> None:
        if self.callback is not None:
            raise RuntimeError("a driver's wait has one waiter")
        self.callback = callback
        self.context = contextvars.copy_context() if context is None else context
        if self.state != _PENDING:
            self.driver._wake(self)

    def done(self) -> bool:
        return self.state != _PENDING

    def cancelled(self) -> bool:
        return self.state == _CANCELLED

    def result(self) -> Any:
        state = self.state
        if state == _RESULT:
            return self.value
        if state == _PENDING:
            raise asyncio.InvalidStateError("Result is not set.")
        if state == _CANCELLED:
            raise asyncio.CancelledError(*self.value)
        raise self.value

    def exception(self) -> BaseException | None:
        if self.state == _FAILED:
            return self.value  # type: ignore[no-any-return]
        if self.state == _CANCELLED:
            raise asyncio.CancelledError(*self.value)
        if self.state == _PENDING:
            raise asyncio.InvalidStateError("Exception is not set.")
        return None

    def set_result(self, value: Any) -> None:
        if self.state != _PENDING:
            raise asyncio.InvalidStateError("invalid state")
        self.state = _RESULT
        self.value = value
        if self.callback is not None:
            self.driver._wake(self)

    def set_exception(self, error: BaseException) -> None:
        if self.state != _PENDING:
            raise asyncio.InvalidStateError("invalid state")
        self.state = _FAILED
        self.value = error
        if self.callback is not None:
            self.driver._wake(self)

    def cancel(self, msg: Any = None) -> bool:
        if self.state != _PENDING:
            return False
        self.state = _CANCELLED
        self.value = () if msg is None else (msg,)
        if self.callback is not None:
            self.driver._wake(self)
        return True


class _Slot:
    """One direct-descriptor slot and the whole-file transfer that holds it.
    Made once per slot; the dispatcher files it under each of its operations."""

    __slots__ = (
        "index", "state", "owner", "path", "name", "opened", "open_id", "op_id",
        "offset", "size", "chunks", "data", "error", "watch", "early",
    )

    def __init__(self, index: int) -> None:
        self.index = index
        self.state = _FREE
        self.owner: Owner | None = None
        self.path: PathArg = ""
        self.opened: int | None = 0
        self.open_id = 0
        self.op_id = 0
        self.offset = 0
        self.size = 0
        self.chunks: list[bytes] | None = None
        self.data = b""
        self.error: OSError | None = None
        # Set while a cancelled caller waits for the kernel to give the slot up.
        self.watch: asyncio.Future[None] | None = None
        # A transfer's completion that came before its chain's open did.
        self.early: Completion | None = None


class _Batch:
    """The state of one `read_files` call: results the dispatcher delivered and
    the one future that wakes the consumer for all of them."""

    __slots__ = ("results", "wake", "active", "gone", "error")

    def __init__(self) -> None:
        self.results: deque[tuple[PathArg, bytes | OSError]] = deque()
        self.wake: asyncio.Future[None] | None = None
        self.active = 0  # files holding a slot or a pool thread
        self.gone = False
        # Raised to the consumer: what handling one of its files raised.
        self.error: BaseException | None = None

    def deliver(self, path: PathArg, result: bytes | OSError) -> None:
        self.results.append((path, result))
        self.wake_up()

    def released(self) -> None:
        self.active -= 1
        self.wake_up()

    def wake_up(self) -> None:
        wake = self.wake
        if wake is not None:
            self.wake = None
            if not wake.done():
                wake.set_result(None)

    def pool_done(self, future: asyncio.Future[tuple[PathArg, bytes | OSError]]) -> None:
        self.active -= 1
        if not future.cancelled():
            self.deliver(*future.result())


class UringDriver(LoopBound):
    """Runs file operations through an io_uring on the running event loop.

    `entries` sizes the ring. `slots` bounds the direct-descriptor slots that
    whole-file transfers hold at once (default: all the ring has); further
    calls wait for one. Without slots (``slots=0``, or a kernel without sparse
    fixed-file tables) whole files go through ordinary descriptors.

    A driver belongs to the event loop running when it is made; calls from
    another thread, loop or a forked child raise RuntimeError.
    """

    kind = "uring"

    def __init__(self, entries: int = 256, *, slots: int | None = None) -> None:
        super().__init__()
        if isinstance(entries, int) and entries < 2:
            # A whole-file chain is two entries, queued together.
            raise ValueError(f"entries must be at least 2, not {entries}")
        ring = _uring.Ring(entries)
        self._ring: _uring.Ring | None = ring
        self._closing = False
        # user_data -> the waiting future or the slot whose operation it is.
        self._waiters: dict[int, asyncio.Future[Completion] | _Wait | _Slot] = {}
        # user_data of descriptor opens in flight: a descriptor one of them
        # returns to a caller that has gone is closed here.
        self._opens: set[int] = set()
        # user_data -> a future of the completion, for cancelled callers that
        # wait for the kernel to finish.
        self._watches: dict[int, asyncio.Future[Completion]] = {}
        # user_data -> the completion of a cancelled caller that has not yet
        # run to its _abandon (its task resumes after this dispatch).
        self._unclaimed: dict[int, Completion] = {}
        self._flush_pending = False
        # `_Wait`s resolved and not yet handed to their tasks, and whether a
        # running flush or eventfd reading hands them over at its end (else a
        # call of _run_wakes is scheduled).
        self._wakes: list[_Wait] = []
        self._draining = False
        self._wake_pending = False
        self._drained: asyncio.Future[None] | None = None
        count = ring.fixed_slots if slots is None else max(0, min(slots, ring.fixed_slots))
        self._slot_count = count
        self._free: list[_Slot] = [_Slot(i) for i in reversed(range(count))]
        self._slot_waiters: deque[asyncio.Future[_Slot]] = deque()
        # Slots whose close could not be queued; retried at the next flush.
        self._unclosed: list[_Slot] = []
        # Without slots, whole files hold ordinary descriptors while they are
        # transferred: this many at a time, far below the descriptor limit that
        # leaves the driver without slots in the first place.
        self._fd_files = asyncio.Semaphore(_fd_file_limit()) if not count else None
        self._pool = ThreadPoolDriver()
        self._loop.add_reader(ring.eventfd, self._on_eventfd)

    @property
    def closed(self) -> bool:
        return self._ring is None

    # -- entry checks --------------------------------------------------------

    def _enter(self) -> _uring.Ring:
        """The ring, for a call made on the driver's loop while it is open."""
        if _running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]:
            raise self._misuse()
        ring = self._ring
        if ring is None or self._closing:
            raise DriverClosedError()
        return ring

    # -- closing -------------------------------------------------------------

    def close(self) -> None:
        """Release the ring now; waiting callers get CancelledError.

        Work still in flight is cancelled through the ring first, and the
        ring's teardown then waits for the kernel to finish it, so no buffer
        is released while the kernel may use it. `aclose()` does the waiting
        without blocking the loop.
        """
        self._check_sync_owner()
        ring = self._ring
        if ring is None:
            return
        self._closing = True
        # Nothing may schedule a flush of a ring about to be released (nor on
        # a loop that may be closed already); this one submits itself.
        self._flush_pending = True
        self._abandon_all(ring)
        try:
            ring.submit()
            self._dispatch(ring.reap())
        except OSError:
            pass  # the teardown waits for whatever the cancels missed
        self._release_ring(ring)

    async def aclose(self) -> None:
        """Cancel what is in flight, wait for the kernel to finish it without
        blocking the loop, close descriptors that late opens returned, then
        release the ring. Waiting callers get CancelledError."""
        if _running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]:
            raise self._misuse()
        ring = self._ring
        if ring is None:
            return
        if self._closing:
            if self._drained is not None:
                await asyncio.shield(self._drained)
            return
        self._closing = True
        self._drained = drained = self._loop.create_future()
        self._abandon_all(ring)
        self._schedule()
        self._check_drained(ring)
        while not drained.done():
            try:
                await asyncio.shield(drained)
            except asyncio.CancelledError:
                if not drained.done():
                    # Abandoned halfway: the teardown does the rest of the wait.
                    self.close()
                raise
        self._release_ring(ring)

    def _abandon_all(self, ring: _uring.Ring) -> None:
        """Cancel every caller's work, and through the ring what is in flight
        for it. What completes from now on finds its caller gone and releases
        what it holds (a slot, a descriptor)."""
        for slot_waiter in self._slot_waiters:
            slot_waiter.cancel()
        for user_data, waiter in list(self._waiters.items()):
            if isinstance(waiter, _Slot):
                if waiter.state >= _CLOSING:
                    continue  # a close runs to its end
                owner = waiter.owner
                if isinstance(owner, _Batch):
                    owner.gone = True
                    owner.wake_up()
                elif owner is not None and not owner.done():
                    owner.cancel()
            elif not waiter.done():
                waiter.cancel()
            try:
                self._push(ring.submit_cancel, user_data)
                if isinstance(waiter, _Slot) and waiter.state == _READING:
                    # A read chain files only its read; its open may still run.
                    self._push(ring.submit_cancel, waiter.open_id)
            except OSError:
                pass  # the teardown waits for it instead

    def _cancel_batch(self, ring: _uring.Ring, batch: _Batch) -> None:
        for waiter in list(self._waiters.values()):
            if isinstance(waiter, _Slot) and waiter.owner is batch and waiter.state <= _ENDING:
                try:
                    self._push(ring.submit_cancel, waiter.open_id)
                    self._push(ring.submit_cancel, waiter.op_id)
                except OSError:
                    pass  # it runs to its end all the same
        self._schedule()

    def _check_drained(self, ring: _uring.Ring) -> None:
        drained = self._drained
        if drained is not None and not ring.inflight and not drained.done():
            drained.set_result(None)

    def _release_ring(self, ring: _uring.Ring) -> None:
        self._ring = None
        self._closing = True
        try:
            # The eventfd closes with the ring and its number may be reused at
            # once, so the reader goes first.
            self._loop.remove_reader(ring.eventfd)
        except RuntimeError:
            pass  # the loop is closed already, and with it the reader
        waiters, self._waiters = self._waiters, {}
        for waiter in waiters.values():
            owner = waiter.owner if waiter.__class__ is _Slot else waiter
            if owner is None:
                continue
            if owner.__class__ is _Batch:
                owner.gone = True
                owner.wake_up()
            elif not owner.done():  # type: ignore[union-attr]
                owner.cancel()  # type: ignore[union-attr]
        for future in self._watches.values():
            if not future.done():
                future.cancel()
        self._watches.clear()
        self._unclaimed.clear()
        for slot_waiter in self._slot_waiters:
            slot_waiter.cancel()
        self._slot_waiters.clear()
        if self._drained is not None and not self._drained.done():
            self._drained.set_result(None)
        del ring  # the teardown; with aclose() it has nothing left to wait for

    # -- queueing, flushing, reaping -----------------------------------------

    def _schedule(self) -> None:
        if not self._flush_pending:
            self._flush_pending = True
            self._loop.call_soon(self._flush)

    def _push(self, submit: Callable[..., Any], *args: Any) -> Any:
        """Queue one entry with the ring method `submit`; its user_data."""
        try:
            return submit(*args)
        except OSError as exc:
            if not self._make_room(exc):
                raise _refusal(exc) from None
        return submit(*args)

    def _make_room(self, exc: OSError) -> bool:
        """A push found the submission ring full and its own flush failed or
        left no room. Let the kernel take entries (and hand completion space
        back, outside a dispatch) so that the push can be tried once more;
        False for any other error."""
        if exc.errno not in _NOT_NOW and exc.args != _QUEUE_FULL:
            return False
        ring = self._ring
        assert ring is not None
        if not self._flush_pending:
            # Not inside a dispatch: reaping here cannot reorder anything.
            self._dispatch(ring.reap())
        try:
            ring.submit()
        except OSError:
            pass
        self._schedule()
        return True

    def _flush(self) -> None:
        ring = self._ring
        if ring is None:
            return
        # Pushes made while dispatching are flushed by the call scheduled below,
        # after every wake-up the dispatch caused: one submit() per tick.
        if self._unclosed:
            unclosed, self._unclosed = self._unclosed, []
            for slot in unclosed:
                self._close_slot(ring, slot)
        try:
            ring.submit()
        except OSError as exc:
            self._flush_pending = False
            self._submit_refused(ring, exc)
            return
        completions = ring.reap()
        if completions:
            self._draining = True
            try:
                self._dispatch(completions)
                if self._wakes:
                    self._run_wakes()
            except BaseException:
                self._interrupted(True)
                raise
            self._draining = False
            # The tasks just woken may have closed the driver (which leaves
            # _flush_pending set for good) or queued work of their own.
            ring = self._ring
            if ring is None:
                return
            if ring.inflight:
                # Completions that found the completion ring full wait in the
                # kernel's overflow list until the next io_uring_enter.
                self._loop.call_soon(self._flush)
                return
        self._flush_pending = False

    def _on_eventfd(self) -> None:
        ring = self._ring
        if ring is None:
            return
        ring.drain_eventfd()
        completions = ring.reap()
        if not completions:
            return
        pending = self._flush_pending
        self._flush_pending = True
        self._draining = True
        try:
            self._dispatch(completions)
            if self._wakes:
                self._run_wakes()
        except BaseException:
            self._interrupted(not pending)
            raise
        self._draining = False
        if pending:
            return  # the flush already scheduled sees to the rest
        ring = self._ring
        if ring is None:
            return
        if ring.inflight:
            self._loop.call_soon(self._flush)
        else:
            self._flush_pending = False

    def _interrupted(self, flush: bool) -> None:
        """A task resumed by a flush or eventfd reading raised KeyboardInterrupt
        or SystemExit (or the dispatch failed): the loop stops, and what is left
        (the tasks not yet resumed, the flush that had to follow) waits for its
        next run."""
        self._draining = False
        if self._wakes:
            self._wake_soon()
        if flush and self._ring is not None:
            try:
                self._loop.call_soon(self._flush)
            except RuntimeError:
                pass  # the loop is closed

    def _wake(self, wait: _Wait) -> None:
        self._wakes.append(wait)
        if not self._draining:
            self._wake_soon()

    def _wake_soon(self) -> None:
        if self._wake_pending:
            return
        self._wake_pending = True
        try:
            self._loop.call_soon(self._run_wakes)
        except RuntimeError:
            # The loop is closed: no task of it runs again to be woken.
            self._wake_pending = False

    def _run_wakes(self) -> None:
        """Hand the resolved `_Wait`s to their tasks, in the order they were
        resolved, as the loop would run their callbacks."""
        self._wake_pending = False
        draining, self._draining = self._draining, True
        try:
            wakes = self._wakes
            while wakes:
                self._wakes = []
                try:
                    for wait in wakes:
                        wait.context.run(wait.callback, wait)  # type: ignore[arg-type]
                except BaseException:
                    # KeyboardInterrupt or SystemExit out of a task: the loop
                    # stops, and the tasks not yet woken wait for its next run.
                    self._wakes[:0] = wakes[wakes.index(wait) + 1:]
                    raise
                wakes = self._wakes
        finally:
            self._draining = draining
            if self._wakes and not draining:
                self._wake_soon()

    def _submit_refused(self, ring: _uring.Ring, exc: OSError) -> None:
        if exc.errno in _NOT_NOW:
            # Reaping hands completion space back to the kernel; the entries
            # it did not take stay queued for the next tick.
            self._flush_pending = True
            self._dispatch(ring.reap())
            self._loop.call_soon(self._flush)
            return
        # The ring cannot submit at all: fail every waiting caller rather than
        # let it wait forever. The entries stay queued and their completions,
        # should they come, release what they hold.
        _log.error("io_uring_enter failed: %s", exc)
        if self._drained is not None and not self._drained.done():
            # Closing cannot wait for work the kernel never got; the teardown
            # takes what is left.
            self._drained.set_result(None)
        for waiter in list(self._waiters.values()):
            owner = waiter.owner if waiter.__class__ is _Slot else waiter
            if owner is None:
                continue
            if owner.__class__ is _Batch:
                continue  # its files report through the dispatcher
            if not owner.done():  # type: ignore[union-attr]
                owner.set_exception(exc)  # type: ignore[union-attr]
                owner.exception()  # type: ignore[union-attr]

    def _dispatch(self, completions: list[Completion]) -> None:
        # The two completions of a file that fits its first read are handled
        # here without a further call; everything else goes to _on_slot.
        waiters = self._waiters
        pop = waiters.pop
        free = self._free
        slot_waiters = self._slot_waiters
        ring = self._ring
        assert ring is not None
        submit_close = ring.submit_close_fixed
        submit_read = ring.submit_read_fixed
        wakes = self._wakes
        interrupted: BaseException | None = None
        for completion in completions:
            waiter = pop(completion[0], None)
            try:
                if waiter.__class__ is _Slot:
                    state = waiter.state
                    if state == _READING or state == _ENDING:
                        # A read chain's open is not filed at all: the read's own
                        # result tells whether it succeeded (see _on_read), so that
                        # the open costs no dispatch of its own. Only an empty read
                        # ends a file: files of /proc and /sys serve a page per
                        # read whatever was asked, so a short read says nothing.
                        # The usual small file is one short read and one empty one,
                        # both handled here.
                        result = completion[1]
                        if result:
                            if (
                                state == _READING
                                and 0 < result < waiter.size
                                and waiter.chunks is None
                            ):
                                try:
                                    user_data = submit_read(waiter.index, result, waiter.size)
                                except OSError:
                                    self._on_read(waiter, result, completion[2])
                                    continue
                                waiter.state = _ENDING
                                waiter.data = completion[2]
                                waiter.offset = result
                                waiter.op_id = user_data
                                waiters[user_data] = waiter
                            else:
                                self._on_read(waiter, result, completion[2])
                            continue
                        if state == _ENDING:
                            content = waiter.data
                            waiter.data = b""
                        elif waiter.chunks is None:
                            content = completion[2]  # an empty file
                        else:
                            self._on_read(waiter, result, completion[2])
                            continue
                        owner = waiter.owner
                        if owner.__class__ is _Batch:
                            if not owner.gone:
                                owner.results.append((waiter.path, content))
                                if owner.wake is not None:
                                    owner.wake_up()
                        elif owner.__class__ is _Wait:
                            if owner.state == _PENDING:
                                owner.state = _RESULT
                                owner.value = content
                                if owner.callback is not None:
                                    wakes.append(owner)
                        elif not owner.done():  # type: ignore[union-attr]
                            owner.set_result(content)  # type: ignore[union-attr]
                        waiter.state = _CLOSING
                        try:
                            user_data = submit_close(waiter.index)
                        except OSError:
                            self._close_slot(ring, waiter)
                            continue
                        waiter.op_id = user_data
                        waiters[user_data] = waiter
                        if not self._flush_pending:
                            self._flush_pending = True
                            self._loop.call_soon(self._flush)
                    elif state == _CLOSING:
                        if waiter.watch is None and not slot_waiters:
                            # The usual end of a file: its slot is closed and
                            # nobody waits for it (the long way round is _release).
                            owner = waiter.owner
                            waiter.owner = None
                            waiter.state = _FREE
                            if owner.__class__ is _Batch:
                                owner.active -= 1
                                if owner.wake is not None:
                                    owner.wake_up()
                            free.append(waiter)
                        else:
                            self._release(waiter)
                    elif completion[0] == waiter.open_id:
                        # Only write chains file their open.
                        waiter.opened = completion[1]
                        early = waiter.early
                        if early is not None:
                            waiter.early = None
                            self._on_slot(waiter, early)
                    else:
                        self._on_slot(waiter, completion)
                elif waiter is None:
                    continue  # a cancel, or a close nobody waits for
                elif waiter.done():  # type: ignore[union-attr]
                    if not self._orphan(completion) and waiter.cancelled():  # type: ignore[union-attr]
                        self._unclaimed[completion[0]] = completion
                else:
                    waiter.set_result(completion)  # type: ignore[union-attr]
            except BaseException as exc:
                # One completion's handling failed (a MemoryError joining a
                # large file, say): its caller gets the error and its slot is
                # closed, and the rest of the batch is still handled.
                self._completion_failed(waiter, completion, exc)
                if not isinstance(exc, Exception):
                    interrupted = exc
        if wakes and not self._draining:
            self._wake_soon()
        if self._drained is not None:
            self._check_drained(ring)
        if interrupted is not None:
            raise interrupted

    def _completion_failed(self, waiter: Any, completion: Completion, error: BaseException) -> None:
        """Handling `completion` raised `error`: hand the error to its caller
        and make sure its slot, if any, is closed and given back."""
        try:
            if waiter.__class__ is not _Slot:
                if waiter is not None and not waiter.done():
                    waiter.set_exception(error)
                return
            slot: _Slot = waiter
            if slot.state == _FREE:
                return
            owner = slot.owner
            if owner.__class__ is _Batch:
                if not owner.gone:
                    owner.error = error
                    owner.wake_up()
            elif owner is not None and not owner.done():  # type: ignore[union-attr]
                owner.set_exception(error)  # type: ignore[union-attr]
            slot.chunks = None
            slot.data = b""
            waiters = self._waiters
            if waiters.get(slot.op_id) is slot or waiters.get(slot.open_id) is slot:
                return  # its next operation is queued; that one ends the file
            slot.state = _CLOSING
            ring = self._ring
            if ring is not None:
                self._close_slot(ring, slot)
        except Exception:
            _log.exception("a completion could not be handled: %r", completion)

    def _orphan(self, completion: Completion) -> bool:
        """The completion of an operation whose caller has gone; whether a
        cancelled caller was waiting for it."""
        user_data, result, _ = completion
        if user_data in self._opens:
            self._opens.discard(user_data)
            ring = self._ring
            if result >= 0 and ring is not None:
                self._push(ring.submit_close, result)
                self._schedule()
        watch = self._watches.pop(user_data, None)
        if watch is None:
            return False
        if not watch.done():
            watch.set_result(completion)
        return True

    # -- single operations ---------------------------------------------------

    async def _wait(self, user_data: int) -> Completion:
        """The completion of `user_data`; cancel-safe: a cancelled caller has
        its operation cancelled in the kernel and returns only once the kernel
        is done with it."""
        # A _Wait, not an asyncio.Future: the flush that resolves it wakes the
        # caller's task itself, without a loop pass per operation.
        future = _Wait(self)
        self._waiters[user_data] = future
        self._schedule()
        try:
            return await future  # type: ignore[no-any-return]
        except asyncio.CancelledError:
            await self._abandon(user_data, future)
            raise

    async def _abandon(
        self, user_data: int, future: asyncio.Future[Completion] | _Wait
    ) -> Completion | None:
        """The caller of `user_data` was cancelled: cancel the operation in the
        kernel and wait until the kernel is done with it; the completion, if
        one came. What it holds that nobody will take (a descriptor an open
        returned) has been released by then (see _orphan)."""
        unclaimed = self._unclaimed.pop(user_data, None)
        if unclaimed is not None:
            return unclaimed  # it came between the cancellation and now
        if future.done() and not future.cancelled():
            if future.exception() is not None:
                return None
            # Completed, but the caller was cancelled before it saw the result.
            completion: Completion = future.result()
            self._orphan(completion)
            return completion
        ring = self._ring
        if ring is None or self._waiters.get(user_data) is not future:
            return None  # the ring is gone
        watch: asyncio.Future[Completion] = self._loop.create_future()
        self._watches[user_data] = watch
        try:
            self._push(ring.submit_cancel, user_data)
        except OSError:
            pass  # the operation runs to its end; it is still waited for
        self._schedule()
        return await _uncancellable(watch)

    async def _late(
        self, user_data: int, wait: _Wait, cancel: asyncio.CancelledError
    ) -> Completion | None:
        """A cancelled read or write: its completion if the kernel did the
        transfer all the same (the data a read consumed is never dropped);
        None when the caller is to go on with its cancellation."""
        completion = await self._abandon(user_data, wait)
        if completion is None or completion[1] <= 0:
            return None
        cancel_again(self._loop, cancel)
        return completion

    async def open(self, path: PathArg, flags: int = READ_FLAGS, mode: int = 0o644) -> int:
        """Open `path`; returns the new descriptor."""
        ring = self._enter()
        name = _ring_path(path)
        if name is None:
            return await self._pool.open(path, flags, mode)
        try:
            user_data = self._push(ring.submit_open, name, flags, mode)
        except UnicodeEncodeError:
            return await self._pool.open(path, flags, mode)
        self._opens.add(user_data)
        _, result, _ = await self._wait(user_data)
        self._opens.discard(user_data)
        if flags & os.O_NONBLOCK:
            pass
        elif result == -errno.ENXIO:
            # The kernel's first try at an open does not block, and a FIFO
            # opened for writing without blocking wants a reader at once: the
            # pool's open waits for one, as os.open does.
            return await self._pool.open(path, flags, mode)
        elif result >= 0 and flags & os.O_ACCMODE == os.O_RDONLY and _is_fifo(result):
            # Likewise opened for reading without waiting for a writer.
            os.close(result)
            return await self._pool.open(path, flags, mode)
        if result < 0:
            raise os_error(result, path)
        return result

    async def close_fd(self, fd: int) -> None:
        ring = self._enter()
        _, result, _ = await self._wait(self._push(ring.submit_close, fd))
        if result < 0:
            raise os_error(result)

    async def read(self, fd: int, offset: int, n: int) -> bytes:
        """Up to `n` bytes at `offset` (-1: at the file position, advancing it).

        Cancelled while the kernel reads, it cancels the read there; if the
        kernel had read data all the same (a pipe's, say), that data is
        returned rather than lost, and the cancellation is requested again, to
        land at the task's next suspension point (unless its requester has
        withdrawn it by then, as `asyncio.timeout` does on leaving its block).
        """
        ring = self._enter()
        if not 0 <= n <= MAX_RW:
            n = read_length(n)
        user_data = self._push(ring.submit_read, fd, _offset(offset), n)
        # `_wait` written out: reads are the hottest single operation, and its
        # coroutine frame was a tenth of their cost.
        wait = _Wait(self)
        self._waiters[user_data] = wait
        if not self._flush_pending:
            self._flush_pending = True
            self._loop.call_soon(self._flush)
        try:
            _, result, data = await wait
        except asyncio.CancelledError as cancel:
            completion = await self._late(user_data, wait, cancel)
            if completion is None:
                raise
            _, result, data = completion
        if result < 0:
            raise os_error(result)
        return data  # type: ignore[no-any-return]

    async def write(self, fd: int, offset: int, data: Buffer) -> int:
        """Write `data` at `offset` (-1: at the file position); the count written.

        Cancelled while the kernel writes, it cancels the write there; if the
        kernel wrote all the same, the count is returned, and the cancellation
        is requested again as `read` does, so that the caller always knows
        what reached the file.
        """
        ring = self._enter()
        data = as_bytes(data)
        user_data = self._push(ring.submit_write, fd, _offset(offset), data)
        wait = _Wait(self)
        self._waiters[user_data] = wait
        self._schedule()
        try:
            _, result, _ = await wait
        except asyncio.CancelledError as cancel:
            completion = await self._late(user_data, wait, cancel)
            if completion is None:
                raise
            result = completion[1]
        if result < 0:
            raise os_error(result)
        return result  # type: ignore[no-any-return]

    async def fsync(self, fd: int, datasync: bool = False) -> None:
        ring = self._enter()
        _, result, _ = await self._wait(self._push(ring.submit_fsync, fd, datasync))
        if result < 0:
            raise os_error(result)

    async def ftruncate(self, fd: int, length: int) -> None:
        ring = self._enter()
        if length < 0:
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        _, result, _ = await self._wait(self._push(ring.submit_ftruncate, fd, length))
        if result in (-errno.EINVAL, -errno.EOPNOTSUPP):
            # Kernels before 6.9 know no ftruncate entry.
            return await self._pool.ftruncate(fd, length)
        if result < 0:
            raise os_error(result)

    async def statx(self, path: PathArg, follow: bool = True) -> Statx:
        """The `Statx` of `path` (of a symlink itself when not `follow`)."""
        ring = self._enter()
        name = _ring_path(path)
        if name is None:
            return await self._pool.statx(path, follow)
        try:
            user_data = self._push(ring.submit_statx, name, follow)
        except UnicodeEncodeError:
            return await self._pool.statx(path, follow)
        _, result, payload = await self._wait(user_data)
        if result < 0:
            raise os_error(result, path)
        return Statx._make(payload)

    async def fstatx(self, fd: int) -> Statx:
        ring = self._enter()
        _, result, payload = await self._wait(self._push(ring.submit_fstatx, fd))
        if result < 0:
            raise os_error(result)
        return Statx._make(payload)

    async def _path_op(
        self,
        submit: Callable[..., int],
        fallback: Callable[..., Any],
        path: PathArg,
        *args: Any,
    ) -> None:
        name = _ring_path(path)
        if name is not None:
            try:
                user_data = self._push(submit, name, *args)
            except UnicodeEncodeError:
                name = None
        if name is None:
            return await fallback(path, *args)  # type: ignore[no-any-return]
        _, result, _ = await self._wait(user_data)
        if result < 0:
            raise os_error(result, path)

    async def _two_path_op(
        self,
        submit: Callable[[str, str], int],
        fallback: Callable[[PathArg, PathArg], Any],
        first: PathArg,
        second: PathArg,
    ) -> None:
        a, b = _ring_path(first), _ring_path(second)
        user_data = None
        if a is not None and b is not None:
            try:
                user_data = self._push(submit, a, b)
            except UnicodeEncodeError:
                pass
        if user_data is None:
            return await fallback(first, second)  # type: ignore[no-any-return]
        _, result, _ = await self._wait(user_data)
        if result < 0:
            raise os_error(result, first, second)

    async def mkdir(self, path: PathArg, mode: int = 0o777) -> None:
        ring = self._enter()
        await self._path_op(ring.submit_mkdir, self._pool.mkdir, path, _dir_mode(mode))

    async def unlink(self, path: PathArg) -> None:
        ring = self._enter()
        await self._path_op(
            ring.submit_unlink, lambda p, _: self._pool.unlink(p), path, False
        )

    async def rmdir(self, path: PathArg) -> None:
        ring = self._enter()
        await self._path_op(ring.submit_unlink, lambda p, _: self._pool.rmdir(p), path, True)

    async def rename(self, src: PathArg, dst: PathArg) -> None:
        ring = self._enter()
        await self._two_path_op(ring.submit_rename, self._pool.rename, src, dst)

    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        ring = self._enter()
        await self._two_path_op(ring.submit_symlink, self._pool.symlink, target, linkpath)

    async def link(self, src: PathArg, dst: PathArg) -> None:
        ring = self._enter()
        await self._two_path_op(ring.submit_link, self._pool.link, src, dst)

    # -- direct-descriptor slots ---------------------------------------------

    async def _wait_for_slot(self) -> _Slot:
        """A slot, once one is given back; callers take a free one directly."""
        waiter: asyncio.Future[_Slot] = self._loop.create_future()
        self._slot_waiters.append(waiter)
        # Slots come back only through the kernel: make sure it has their work.
        self._schedule()
        try:
            slot = await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled():
                self._release(waiter.result())  # handed over, but too late
            raise
        if self._ring is None or self._closing:
            # Handed over in the flush that closed the driver: a chain queued
            # now would be cancelled by nobody and reaped by nobody.
            self._release(slot)
            raise DriverClosedError()
        return slot

    def _release(self, slot: _Slot) -> None:
        """`slot` is empty: wake whoever waits for it, then hand it on."""
        slot.state = _FREE
        owner = slot.owner
        slot.owner = None
        if slot.chunks is not None:
            slot.chunks = None
        watch = slot.watch
        if watch is not None:
            slot.watch = None
            if not watch.done():
                watch.set_result(None)
        if owner.__class__ is _Batch:
            owner.released()
        waiters = self._slot_waiters
        if not waiters:
            self._free.append(slot)
            return
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(slot)
                return
        self._free.append(slot)

    def _close_slot(self, ring: _uring.Ring, slot: _Slot) -> None:
        """Queue the close of `slot` from the dispatcher; the slot is given back
        when the kernel has closed it."""
        try:
            user_data = self._push(ring.submit_close_fixed, slot.index)
        except OSError:
            self._unclosed.append(slot)  # the next flush tries again
            self._schedule()
            return
        slot.op_id = user_data
        self._waiters[user_data] = slot
        self._schedule()

    def _start_chain(self, ring: _uring.Ring, slot: _Slot, name: str, write: bytes | None) -> None:
        """Queue `slot`'s open-and-transfer chain; a refused chain gives the slot back."""
        index = slot.index
        try:
            if write is None:
                first, second = self._push(
                    ring.submit_open_read, name, SLOT_READ_FLAGS, 0, FIRST_READ, index
                )
                slot.state = _READING
                slot.size = FIRST_READ
            else:
                first, second = self._push(
                    ring.submit_open_write, name, SLOT_WRITE_FLAGS, WRITE_MODE,
                    write[:MAX_WRITE] if len(write) > MAX_WRITE else write, index,
                )
                slot.state = _WRITING
                slot.data = write
        except BaseException:
            slot.owner = None  # it never started
            self._release(slot)
            raise
        slot.open_id = first
        slot.op_id = second
        waiters = self._waiters
        waiters[second] = slot
        if write is not None:
            slot.opened = None
            slot.early = None
            slot.offset = 0
            slot.error = None
            waiters[first] = slot
        if not self._flush_pending:
            self._flush_pending = True
            self._loop.call_soon(self._flush)

    def _fail_slot(self, ring: _uring.Ring, slot: _Slot, error: OSError) -> None:
        owner = slot.owner
        if owner.__class__ is _Batch:
            owner.deliver(slot.path, error)
        elif owner is not None and not owner.done():  # type: ignore[union-attr]
            owner.set_exception(error)  # type: ignore[union-attr]

    def _owner_gone(self, slot: _Slot) -> bool:
        owner = slot.owner
        if owner.__class__ is _Batch:
            return owner.gone
        return owner is None or owner.done()  # type: ignore[union-attr]

    def _on_slot(self, slot: _Slot, completion: Completion) -> None:
        """One completion of a write chain in `slot`, driven on from here
        (reads are driven from `_dispatch` and `_on_read`)."""
        user_data, result, payload = completion
        state = slot.state
        if state == _CLOSING:
            self._release(slot)
            return
        if state == _CLOSING_WRITE:
            owner = slot.owner
            if owner is not None and not owner.done():  # type: ignore[union-attr]
                error = slot.error
                if error is None and result < 0:
                    error = os_error(result, slot.path)
                if error is None:
                    owner.set_result(None)  # type: ignore[union-attr]
                else:
                    owner.set_exception(error)  # type: ignore[union-attr]
            self._release(slot)
            return
        opened = slot.opened
        if opened is None:
            slot.early = completion
            return
        ring = self._ring
        assert ring is not None
        if opened < 0:
            # The kernel cancelled the linked write; the slot stayed empty.
            if not self._owner_gone(slot):
                self._fail_slot(ring, slot, os_error(opened, slot.path))
            self._release(slot)
            return
        if self._owner_gone(slot):
            slot.state = _CLOSING
            self._close_slot(ring, slot)
            return
        data = slot.data
        if result < 0:
            slot.error = os_error(result, slot.path)
        else:
            slot.offset = offset = slot.offset + result
            if offset < len(data):
                if result == 0:
                    slot.error = os_error(-errno.EIO, slot.path)
                else:
                    try:
                        slot.op_id = self._push(
                            ring.submit_write_fixed, slot.index, offset,
                            data[offset:offset + MAX_WRITE],
                        )
                    except OSError as exc:
                        slot.error = exc
                    else:
                        self._waiters[slot.op_id] = slot
                        self._schedule()
                        return
        slot.state = _CLOSING_WRITE
        slot.data = b""
        self._close_slot(ring, slot)

    def _on_read(self, slot: _Slot, result: int, payload: bytes | None) -> None:
        """A read of `slot` that did not end its file at once."""
        ring = self._ring
        assert ring is not None
        if slot.state == _ENDING:
            # The short read was not the end after all (or this read failed).
            slot.state = _READING
            slot.chunks = [slot.data]
            slot.data = b""
        first = slot.chunks is None
        if result == -errno.ECANCELED and first:
            # Either the chain's open failed, or the driver cancelled the read
            # of a file the open did install (its caller has gone). The open's
            # completion came before this one, since the read was linked to
            # it, so a close now never races an install; an empty slot's close
            # is refused harmlessly. The slot is given back once it is closed.
            owner, path = slot.owner, slot.path
            gone = self._owner_gone(slot)
            slot.state = _CLOSING
            self._close_slot(ring, slot)
            if not gone:
                self._read_by_pool(owner, path)
            return
        if self._owner_gone(slot):
            slot.chunks = None
            slot.state = _CLOSING
            self._close_slot(ring, slot)
            return
        if result < 0:
            self._fail_slot(ring, slot, os_error(result, slot.path))
            slot.chunks = None
            slot.state = _CLOSING
            self._close_slot(ring, slot)
            return
        if result:
            # Only an empty read ends the file: read on from where this one
            # stopped, with a larger buffer when this one filled.
            assert payload is not None
            if first:
                slot.chunks = [payload]
                slot.offset = result
            else:
                slot.chunks.append(payload)  # type: ignore[union-attr]
                slot.offset += result
            if result == slot.size:
                slot.size = min(2 * result, MAX_READ)
            try:
                slot.op_id = self._push(ring.submit_read_fixed, slot.index, slot.offset, slot.size)
            except OSError as exc:
                self._fail_slot(ring, slot, exc)
                slot.chunks = None
                slot.state = _CLOSING
                self._close_slot(ring, slot)
                return
            self._waiters[slot.op_id] = slot
            self._schedule()
            return
        chunks = slot.chunks
        assert chunks is not None
        slot.chunks = None
        slot.state = _CLOSING
        # A queued close ends the slot whatever the delivery below raises.
        self._close_slot(ring, slot)
        content = chunks[0] if len(chunks) == 1 else b"".join(chunks)
        owner = slot.owner
        if owner.__class__ is _Batch:
            owner.deliver(slot.path, content)
        else:
            owner.set_result(content)  # type: ignore[union-attr]

    def _read_by_pool(self, owner: Owner | None, path: PathArg) -> None:
        """The file whose chain the kernel refused, read the blocking way: that
        names its error exactly as `os` does, and reads it should it exist
        by now."""
        future = self._loop.run_in_executor(None, blocking_read_file_or_error, path)
        if owner.__class__ is _Batch:
            owner.active += 1
            future.add_done_callback(owner.pool_done)
        elif owner is not None:
            future.add_done_callback(partial(_settle, owner))  # type: ignore[arg-type]

    async def _abandon_slot(self, slot: _Slot, owner: Owner) -> None:
        """`owner` gave up the transfer in `slot`: cancel it in the kernel and
        wait until the slot is empty again, so that a later chain never meets
        a file an old open is about to install."""
        ring = self._ring
        if ring is None or slot.owner is not owner or slot.state == _FREE:
            return
        slot.watch = watch = self._loop.create_future()
        if slot.state in (_READING, _ENDING, _WRITING):
            try:
                if slot.state == _READING or slot.opened is None:
                    self._push(ring.submit_cancel, slot.open_id)
                self._push(ring.submit_cancel, slot.op_id)
            except OSError:
                pass  # the transfer runs to its end; it is still waited for
            self._schedule()
        await _uncancellable(watch)

    # -- whole files ---------------------------------------------------------

    async def read_file(self, path: PathArg) -> bytes:
        """The content of the file at `path`."""
        loop = self._loop
        if _running_loop() is not loop or self._epoch != FORK_EPOCH[0]:
            raise self._misuse()
        ring = self._ring
        if ring is None or self._closing:
            raise DriverClosedError()
        name = path if path.__class__ is str else _ring_path(path)
        if name is None:
            return await self._pool.read_file(path)
        free = self._free
        if free:
            slot = free.pop()
        elif self._slot_count:
            slot = await self._wait_for_slot()
        else:
            return await self._read_file_by_fd(ring, path, name)
        future = _Wait(self)
        slot.owner = future
        slot.path = path
        try:
            first, second = ring.submit_open_read(name, SLOT_READ_FLAGS, 0, FIRST_READ, slot.index)
        except (OSError, UnicodeEncodeError):
            # Full, refused, or a name the ring cannot carry: the slow road.
            try:
                self._start_chain(ring, slot, name, None)
            except UnicodeEncodeError:
                return await self._pool.read_file(path)
        else:
            slot.state = _READING
            slot.size = FIRST_READ
            slot.open_id = first
            slot.op_id = second
            self._waiters[second] = slot
            if not self._flush_pending:
                self._flush_pending = True
                loop.call_soon(self._flush)
        try:
            return await future  # type: ignore[no-any-return]
        except asyncio.CancelledError:
            await self._abandon_slot(slot, future)
            raise

    async def write_file(self, path: PathArg, data: Buffer) -> None:
        """Replace the file at `path` (created with mode 0o644) by `data`."""
        ring = self._enter()
        data = as_bytes(data)
        name = _ring_path(path)
        if name is None:
            return await self._pool.write_file(path, data)
        free = self._free
        if free:
            slot = free.pop()
        elif self._slot_count:
            slot = await self._wait_for_slot()
        else:
            return await self._write_file_by_fd(ring, path, name, data)
        future: asyncio.Future[None] = self._loop.create_future()
        slot.owner = future
        slot.path = path
        try:
            self._start_chain(ring, slot, name, data)
        except UnicodeEncodeError:
            return await self._pool.write_file(path, data)
        try:
            return await future
        except asyncio.CancelledError:
            await self._abandon_slot(slot, future)
            raise

    async def _read_file_by_fd(self, ring: _uring.Ring, path: PathArg, name: str) -> bytes:
        assert self._fd_files is not None
        async with self._fd_files:
            return await self._read_by_fd(ring, path)

    async def _read_by_fd(self, ring: _uring.Ring, path: PathArg) -> bytes:
        fd = await self.open(path, READ_FLAGS)
        try:
            chunks = []
            offset, size = 0, FIRST_READ
            while True:
                _, result, data = await self._wait(self._push(ring.submit_read, fd, offset, size))
                if result < 0:
                    raise os_error(result, path)
                if not result:
                    break  # only an empty read ends a file
                chunks.append(data)
                offset += result
                if result == size:
                    size = min(2 * size, MAX_READ)
        finally:
            # Reads still in flight hold their own reference to the file.
            if self._ring is ring:
                self._push(ring.submit_close, fd)
                self._schedule()
            else:
                os.close(fd)
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)  # b"" for none

    async def _write_file_by_fd(
        self, ring: _uring.Ring, path: PathArg, name: str, data: bytes
    ) -> None:
        assert self._fd_files is not None
        async with self._fd_files:
            await self._write_by_fd(ring, path, data)

    async def _write_by_fd(self, ring: _uring.Ring, path: PathArg, data: bytes) -> None:
        fd = await self.open(path, WRITE_FLAGS, WRITE_MODE)
        try:
            offset = 0
            while offset < len(data):
                _, result, _ = await self._wait(
                    self._push(ring.submit_write, fd, offset, data[offset:offset + MAX_WRITE])
                )
                if result < 0:
                    raise os_error(result, path)
                if result == 0:
                    raise os_error(-errno.EIO, path)
                offset += result
        except BaseException:
            if self._ring is ring:
                self._push(ring.submit_close, fd)
                self._schedule()
            else:
                os.close(fd)
            raise
        _, result, _ = await self._wait(self._push(ring.submit_close, fd))
        if result < 0:
            raise os_error(result, path)

    async def read_files(
        self, paths: Iterable[PathArg], *, in_flight: int = 64
    ) -> AsyncIterator[tuple[PathArg, bytes | OSError]]:
        """Yield `(path, content or OSError)` for each of `paths`, in completion
        order, with at most `in_flight` files open at a time."""
        ring = self._enter()
        if in_flight < 1:
            raise ValueError("in_flight must be at least 1")
        if not self._slot_count:
            async for item in self._pool.read_files(paths, in_flight=in_flight):
                yield item
            return
        loop = self._loop
        batch = _Batch()
        results = batch.results
        pending: Iterator[PathArg] = iter(paths)
        exhausted = False
        free = self._free
        waiters = self._waiters
        try:
            while True:
                while results:
                    yield results.popleft()
                if batch.error is not None:
                    error, batch.error = batch.error, None
                    raise error
                if self._ring is not ring or batch.gone:
                    raise DriverClosedError()
                if not exhausted and batch.active < in_flight and (free or not batch.active):
                    # A for loop taken up again where it broke off: each pass
                    # starts files while slots are free (our own files give
                    # theirs back) and leaves when in_flight are open.
                    for path in pending:
                        name = path if path.__class__ is str else _ring_path(path)
                        if name is not None:
                            if free:
                                slot = free.pop()
                            else:
                                # None of ours holds a slot to give back.
                                slot = await self._wait_for_slot()
                            slot.owner = batch
                            slot.path = path
                            try:
                                first, second = ring.submit_open_read(
                                    name, SLOT_READ_FLAGS, 0, FIRST_READ, slot.index
                                )
                            except (OSError, UnicodeEncodeError):
                                try:
                                    self._start_chain(ring, slot, name, None)
                                except UnicodeEncodeError:
                                    name = None
                            else:
                                slot.state = _READING
                                slot.size = FIRST_READ
                                slot.open_id = first
                                slot.op_id = second
                                waiters[second] = slot
                        if name is None:
                            future = loop.run_in_executor(None, blocking_read_file_or_error, path)
                            future.add_done_callback(batch.pool_done)
                        batch.active += 1
                        if batch.active >= in_flight or not free:
                            break
                    else:
                        exhausted = True
                if not self._flush_pending:
                    self._flush_pending = True
                    loop.call_soon(self._flush)
                if results or batch.error is not None:
                    continue
                if exhausted and not batch.active:
                    return
                batch.wake = wake = loop.create_future()
                await wake
        finally:
            # Nothing waits for the files still in flight any more: their
            # transfers are cancelled, and the dispatcher closes their slots.
            batch.gone = True
            batch.results.clear()
            if batch.active and self._ring is ring:
                self._cancel_batch(ring, batch)


_END: Any = object()


def _settle(
    owner: asyncio.Future[bytes], done: asyncio.Future[tuple[PathArg, bytes | OSError]]
) -> None:
    if owner.done() or done.cancelled():
        return
    result = done.result()[1]
    if isinstance(result, OSError):
        owner.set_exception(result)
    else:
        owner.set_result(result)


async def _uncancellable[T](future: asyncio.Future[T]) -> T:
    """Wait for `future` whatever cancellations arrive meanwhile; the caller
    re-raises the cancellation it is handling."""
    while True:
        try:
            return await asyncio.shield(future)
        except asyncio.CancelledError:
            if future.cancelled():
                raise


def open_driver(entries: int = 256, *, slots: int | None = None) -> UringDriver | ThreadPoolDriver:
    """A `UringDriver`, or a `ThreadPoolDriver` where the kernel refuses io_uring
    (EPERM, EACCES, ENOSYS). The driver's `kind` says which."""
    try:
        return UringDriver(entries, slots=slots)
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            raise
        _log.warning(
            "io_uring is refused here (%s); file operations run on the thread pool",
            exc.strerror or exc,
        )
        return ThreadPoolDriver()
