"""The asyncio driver of `_uring.Ring`.

The ring never blocks and never calls back. Operations are queued with its
``submit_*`` methods and handed to the kernel by one ``submit()`` per loop tick,
right after which the driver reaps: page-cache work completes inside that
``io_uring_enter``. Slower work is reaped when the ring's eventfd becomes
readable. The pump and the completion dispatch are native (`_dispatch`): they
match the reaped ``(user_data, result, payload)`` tuples to their owners,
drive whole-file reads themselves (the read that sees a file's end, the slot
close, a read_files batch's next file) and wake each caller's task once, at
the end of the flush that resolved it. The slot transitions that are not the
usual ones live in `_slots`; this module holds the driver's lifecycle and its
public operations.

Whole files go through direct descriptors: the open and the first transfer
are one linked chain into a slot of the ring's fixed-file table, and the file
never enters the process's descriptor table.
"""

from __future__ import annotations

import asyncio
import errno
import functools
import logging
import operator
import os
import threading
from collections import deque
from functools import partial
from collections.abc import (
    AsyncGenerator,
    AsyncIterable,
    AsyncIterator,
    Awaitable,
    Callable,
    Coroutine,
    Iterable,
    Iterator,
)
from typing import Any, Concatenate, Final

import _uring

from ._base import (
    READ_FLAGS,
    WRITE_FLAGS,
    WRITE_MODE,
    Buffer,
    LoopBound,
    PathArg,
    ReadFiles,
    _cancel_again,
    as_bytes,
    cancel_again,
    path_source,
    read_length,
)
from ._binding import FORK_EPOCH
from ._dispatch import WAIT_WRITE, Batch, Dispatcher, Slot, Wait, read_whole
from ._errors import DriverClosedError, no_running_loop, os_error
from ._limits import FIRST_READ, MAX_READ, MAX_RW, MAX_WRITE, next_read_size
from ._loops import cancelled, library, semaphore, shield, wait_out
from ._paths import ToThePool, dir_mode, fd_file_limit, file_mode, is_fifo, ring_name, ring_offset, ring_path
from ._slots import (
    CANCEL,
    CLOSING,
    CLOSING_WRITE,
    NOT_NOW,
    PROBING,
    RAISE,
    Recancel,
    READING,
    SLOT_READ_FLAGS,
    SLOT_WRITE_FLAGS,
    Completion,
    SlotMachine,
    uncancellable,
)
from ._statx import Statx
from ._threadpool import ThreadPoolDriver, blocking_read_file_or_error

__all__ = ["UringDriver", "open_driver"]

_log = logging.getLogger("palvek_uring")
# A pump that fails for want of memory is tried again at the next ticks, this
# many times in a row before its callers get the error, then every PUMP_BACKOFF
# seconds.
PUMP_RETRIES: Final = 8
PUMP_BACKOFF: Final = 0.05
_running_loop = asyncio._get_running_loop

__all__ += ["FIRST_READ", "MAX_READ", "MAX_WRITE", "SLOT_READ_FLAGS", "SLOT_WRITE_FLAGS"]


def _or_the_pool[**P, R](
    operation: Callable[Concatenate[UringDriver, P], Awaitable[R]],
) -> Callable[Concatenate[UringDriver, P], Coroutine[Any, Any, R]]:
    """The one place where a ring operation hands its call to the thread
    pool: where the operation finds that the ring cannot carry it (a name
    only the pool can pass, an entry the kernel lacks, an open that has to
    block), it raises ToThePool before anything of the call has happened,
    and the pool's operation of the same name is called with the caller's
    own arguments."""
    name = operation.__name__

    @functools.wraps(operation)
    async def carried(self: UringDriver, /, *args: P.args, **kwargs: P.kwargs) -> R:
        try:
            return await operation(self, *args, **kwargs)
        except ToThePool:
            pass
        # Outside the handler: what the pool raises is the caller's error,
        # not one raised while handling the hand-over.
        return await getattr(self._pool, name)(*args, **kwargs)  # type: ignore[no-any-return]

    return carried


class UringDriver(SlotMachine, LoopBound):
    """Runs file operations through an io_uring on the running event loop.

    `entries` sizes the ring. `slots` bounds the direct-descriptor slots that
    whole-file transfers hold at once (default: all the ring has); further
    calls wait for one. Without slots (``slots=0``, or a kernel without sparse
    fixed-file tables) whole files go through ordinary descriptors.

    A driver belongs to the event loop running when it is made (in a trio
    run, to the run); calls from another thread, loop or run, or a forked
    child raise RuntimeError. `kind` is
    ``"uring"``. Failures raise the errno's own `OSError` subclass, naming the
    paths as given. A cancelled call cancels its operation in the kernel and
    returns once the kernel is done with the call's buffers; entries too small
    for a whole-file chain (`entries` below 2) raise ValueError.
    """

    kind = "uring"

    def __init__(self, entries: int = 256, *, slots: int | None = None) -> None:
        super().__init__()
        if isinstance(entries, int) and entries < 2:
            # A whole-file chain is two entries, queued together.
            raise ValueError(f"entries must be at least 2, not {entries}")
        ring = _uring.Ring(entries)
        self._ring: _uring.Ring | None = ring
        # What the ring holds at least (the kernel may round it up): the driver
        # counts its pushes against it and submits before one would not fit.
        self._sq_entries = operator.index(entries)
        self._closing = False
        # self._waiters (the dispatcher's, native): user_data -> the waiting
        # future or the slot whose operation it is.
        # user_data of descriptor opens in flight: a descriptor one of them
        # returns to a caller that has gone is closed here.
        self._opens: set[int] = set()
        # user_data -> a future of the completion, for cancelled callers that
        # wait for the kernel to finish.
        self._watches: dict[int, Any] = {}
        # user_data -> the completion of a cancelled caller that has not yet
        # run to its _abandon (its task resumes after this dispatch).
        self._unclaimed: dict[int, Completion] = {}
        self._flush_pending = False
        # The RuntimeError of a ring that panicked: every call is refused with it.
        self._broken: RuntimeError | None = None
        # Waits resolved and not yet handed to their tasks, and whether a
        # running flush or eventfd reading hands them over at its end (else a
        # call of _run_wakes is scheduled).
        self._wakes: list[Wait] = []
        self._draining = False
        self._wake_pending = False
        self._drained: Any = None
        count = ring.fixed_slots if slots is None else max(0, min(slots, ring.fixed_slots))
        self._slot_count = count
        self._free: list[Slot] = [Slot(i) for i in reversed(range(count))]
        self._slot_waiters: deque[Any] = deque()
        # Slots whose close could not be queued; retried at the next flush.
        self._unclosed: list[Slot] = []
        self._first_read = FIRST_READ
        self._slot_read_flags = SLOT_READ_FLAGS
        # Without slots, whole files hold ordinary descriptors while they are
        # transferred: this many at a time, far below the descriptor limit that
        # leaves the driver without slots in the first place.
        self._fd_files = semaphore(self._loop, fd_file_limit()) if not count else None
        self._pool = ThreadPoolDriver()
        self._loop.add_reader(ring.eventfd, self._on_eventfd)

    @property
    def closed(self) -> bool:
        """Whether `close()` or `aclose()` has released the ring."""
        return self._ring is None

    # -- entry checks --------------------------------------------------------

    def _check(self) -> None:
        """Let a call in only on the driver's loop and while it is open; a
        call that awaited asks again before it queues more (DriverClosedError
        once closed meanwhile)."""
        if (
            _running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]
        ) and self._elsewhere():
            raise self._misuse()
        if self._ring is None or self._closing:
            raise self._refusal()

    @property
    def _live(self) -> _uring.Ring:
        """The ring of a call that `_check` has just let in, which it holds
        until the driver closes."""
        return self._ring  # type: ignore[return-value]

    # -- closing -------------------------------------------------------------

    def close(self) -> None:
        """Release the ring now; waiting callers get CancelledError.

        Work still in flight is cancelled through the ring first, and the
        ring's teardown then waits for the kernel to finish it, so no buffer
        is released while the kernel may use it. `aclose()` does the waiting
        without blocking the loop.
        """
        self._check_sync_owner()
        if self._ring is None:
            return
        self._closing = True
        # Nothing may schedule a flush of a ring about to be released (nor on
        # a loop that may be closed already); this one submits itself.
        self._flush_pending = True
        if self._broken is not None:
            # A broken ring takes no more calls; its teardown still waits for
            # the kernel.
            self._release_ring(self._ring)
            return
        self._abandon_all()
        try:
            self._ring.submit()
            self._queued = 0
            self._dispatch(self._ring.reap())
        except OSError:
            pass  # the teardown waits for whatever the cancels missed
        self._release_ring(self._ring)

    async def aclose(self) -> None:
        """Cancel what is in flight, wait for the kernel to finish it without
        blocking the loop, close descriptors that late opens returned, then
        release the ring. Waiting callers get CancelledError."""
        if (
            _running_loop() is not self._loop or self._epoch != FORK_EPOCH[0]
        ) and self._elsewhere():
            raise self._misuse()
        if self._ring is None:
            return
        if self._broken is not None:
            self.close()
            return
        if self._closing:
            if self._drained is not None:
                await shield(self._drained)
            return
        self._closing = True
        self._drained = drained = self._loop.create_future()
        self._abandon_all()
        self._schedule()
        self._check_drained()
        while not drained.done():
            try:
                await shield(drained)
            except cancelled():
                if not drained.done():
                    # Abandoned halfway: the teardown does the rest of the wait.
                    self.close()
                raise
        if self._ring is not None:  # else close() released it meanwhile
            self._release_ring(self._ring)

    def _abandon_all(self) -> None:
        """Cancel every caller's work, and through the ring what is in flight
        for it. What completes from now on finds its caller gone and releases
        what it holds (a slot, a descriptor)."""
        for slot_waiter in self._slot_waiters:
            slot_waiter.cancel()
        self._submit_chains()
        for user_data, waiter in list(self._waiters.items()):
            if waiter.__class__ is Slot and waiter.state in (CLOSING, CLOSING_WRITE):
                continue  # a close runs to its end
            if waiter.__class__ is Recancel:
                continue  # a cancel already
            self._settle(waiter, CANCEL)
            try:
                self._cancel(user_data, waiter)
                if waiter.__class__ is Slot and waiter.state == READING:
                    # A read chain files only its read; its open may still run.
                    self._cancel(waiter.open_id, waiter)
            except OSError:
                pass  # the teardown waits for it instead

    def _cancel_batch(self, batch: Batch) -> None:
        self._submit_chains()
        for waiter in list(self._waiters.values()):
            if waiter.__class__ is Slot and waiter.owner is batch and waiter.state in (
                READING, PROBING
            ):
                try:
                    self._cancel(waiter.open_id, waiter)
                    self._cancel(waiter.op_id, waiter)
                except OSError:
                    pass  # it runs to its end all the same
        self._schedule()

    def _check_drained(self) -> None:
        drained = self._drained
        ring = self._ring
        if drained is not None and ring is not None and not ring.inflight and not drained.done():
            drained.set_result(None)

    def _release_ring(self, ring: _uring.Ring) -> None:
        """Let go of the ring; with it goes its last reference. That must
        happen on this thread: a ring dropped on another cannot be torn down,
        and its descriptors and mappings would stay for the life of the
        process. So no frame of the driver that may outlive a call holds the
        ring itself (the coroutines reach it as `self._ring`, pushes name the
        ring method they call): an exception kept in a reference cycle keeps
        the frames it passed through, and the collector may free that cycle
        on any thread."""
        self._ring = None
        self._closing = True
        try:
            # The eventfd closes with the ring and its number may be reused at
            # once, so the reader goes first.
            self._loop.remove_reader(ring.eventfd)
        except RuntimeError:
            pass  # the loop is closed already, and with it the reader
        for waiter in self._waiters.take_all():
            self._settle(waiter, CANCEL)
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

    # -- what the dispatcher calls back ---------------------------------------

    def _submit_refused(self, exc: OSError) -> None:
        """The pump's submit() failed with `exc` (called by the dispatcher)."""
        if exc.errno in NOT_NOW:
            # Reaping hands completion space back to the kernel; the entries
            # it did not take stay queued for the next tick.
            self._flush_pending = True
            assert self._ring is not None  # the pump runs only on a live ring
            self._dispatch(self._ring.reap())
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
            if self._owner(waiter).__class__ is not Batch:  # a batch's files report themselves
                self._settle(waiter, RAISE, exc)

    def _ring_failed(self, error: RuntimeError) -> None:
        """The ring broke (the module panicked in one of its calls; called by
        the dispatcher and `_push`): every waiting caller gets `error` rather
        than wait for completions that may never come, callers waiting for a
        slot and cancelled callers waiting for the kernel included, and every
        later call is refused with it. What the kernel still completes
        releases what it holds; close() or aclose() releases the ring."""
        if self._broken is not None:
            return
        _log.error("%s", error)
        self._broken = error
        self._closing = True  # no call, and no batch, starts anything more
        for waiter in list(self._waiters.values()):
            self._settle(waiter, RAISE, error)
            if waiter.__class__ is Slot and waiter.watch is not None:
                watch, waiter.watch = waiter.watch, None
                if not watch.done():
                    watch.set_result(None)
        for future in self._watches.values():
            if not future.done():
                future.cancel()  # its cancelled caller goes on with its cancellation
        self._watches.clear()
        waiters, self._slot_waiters = self._slot_waiters, deque()
        for slot_waiter in waiters:
            if not slot_waiter.done():
                slot_waiter.set_exception(self._refusal())
        if self._drained is not None and not self._drained.done():
            self._drained.set_result(None)

    def _refusal(self) -> Exception:
        """What a call of a closed driver raises: DriverClosedError, or the
        error of the ring's panic once it broke."""
        broken = self._broken
        if broken is None:
            return DriverClosedError()
        error = RuntimeError(*broken.args)
        error.__cause__ = broken.__cause__
        return error

    def _pump_failed(self, error: Exception) -> None:
        """A ring call of the pump raised `error`, neither an OSError nor a
        panic (a MemoryError, say; called by the dispatcher, which counts such
        failures in a row in `_pump_failures`). The flush is tried again at
        the next tick: the entries stay queued, the completions in the ring.
        Should it keep failing, every waiting caller gets the error, and the
        tries go on more slowly."""
        if self._ring is None:
            return
        if self._pump_failures < PUMP_RETRIES:
            self._schedule()
            return
        _log.error("the io_uring pump keeps failing: %r", error)
        for waiter in list(self._waiters.values()):
            if waiter.__class__ is not Slot or waiter.state < CLOSING:
                self._settle(waiter, RAISE, error)
        self._loop.call_later(PUMP_BACKOFF, self._schedule)

    def _orphan(self, completion: Completion) -> bool:
        """The completion of an operation whose caller has gone (called by the
        dispatcher); whether a cancelled caller was waiting for it."""
        user_data, result, _ = completion
        if user_data in self._opens:
            self._opens.discard(user_data)
            ring = self._ring
            if result >= 0 and ring is not None:
                self._push("submit_close", result)
                self._schedule()
        watch = self._watches.pop(user_data, None)
        if watch is None:
            return False
        if not watch.done():
            watch.set_result(completion)
        return True

    # -- single operations ---------------------------------------------------

    async def _wait(self, wait: Wait) -> Completion:
        """The completion `wait` (from `_queue`) stands for; cancel-safe: a
        cancelled caller has its operation cancelled in the kernel and returns
        only once the kernel is done with it."""
        # A Wait, not an asyncio.Future: the flush that resolves it wakes the
        # caller's task itself, without a loop pass per operation.
        try:
            if _running_loop() is not None:  # asyncio's task awaits the Wait itself
                return await wait  # type: ignore[no-any-return]
            return await self._suspend(wait)  # type: ignore[no-any-return]
        except cancelled():
            await self._abandon(wait.op_id, wait)
            raise

    async def _abandon(
        self, user_data: int, future: Any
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
        watch = self._withdraw_operation(user_data, future)
        if watch is None:
            return None  # the ring is gone
        late: Completion = await uncancellable(watch)
        return late

    def _withdraw_operation(self, user_data: int, owner: Any) -> Any:
        """Cancel `owner`'s operation `user_data` in the kernel; the future its
        completion makes done once the kernel is done with it, or None when
        there is nothing to wait for (the ring is gone)."""
        if (
            self._ring is None
            or self._broken is not None
            or self._waiters.get(user_data) is not owner
        ):
            return None
        watch = self._loop.create_future()
        self._watches[user_data] = watch
        try:
            self._cancel(user_data, owner)
        except OSError:
            pass  # the operation runs to its end; it is still waited for
        self._schedule()
        return watch

    async def _late(
        self, user_data: int, wait: Wait, cancel: BaseException
    ) -> Completion | None:
        """A cancelled read or write: its completion if the kernel did the
        transfer all the same (the data a read consumed is never dropped);
        None when the caller is to go on with its cancellation."""
        completion = await self._abandon(user_data, wait)
        if completion is None or completion[1] <= 0:
            return None
        cancel_again(self._loop, cancel)
        return completion

    def _withdraw(self, wait: Wait) -> None:
        """The task awaiting `wait`, which read_file, read, write, close_fd or
        fsync returned, was cancelled (called by its cancel()): cancel its
        operation in the kernel; `wait` ends once the kernel is done, with
        CancelledError, or with the data a read or the count a write
        transferred all the same (the task's cancellation then requested
        again, as `_late` does)."""
        slot = wait.slot
        if slot is not None:
            watch = self._withdraw_slot(slot, wait)
            if watch is None:
                wait._cancel_done()
            else:
                watch.add_done_callback(lambda _: wait._cancel_done())
            return
        watch = self._withdraw_operation(wait.op_id, wait)
        if watch is None:
            wait._cancel_done()
            return
        watch.add_done_callback(partial(self._read_withdrawn, wait))

    def _read_withdrawn(self, wait: Wait, watch: Any) -> None:
        completion = None if watch.cancelled() else watch.result()
        if completion is None or completion[1] <= 0:
            wait._cancel_done()
            return
        task = getattr(wait._callback, "__self__", None)
        arguments = wait._cancel_args
        # A read's wait ends with the data, a write's with the count it wrote.
        wait._cancel_done(completion[1] if wait.kind == WAIT_WRITE else completion[2])
        if isinstance(task, asyncio.Task):
            self._loop.call_soon(
                _cancel_again, task, task.cancelling(), arguments[0] if arguments else None
            )

    @_or_the_pool
    async def open(self, path: PathArg, flags: int = READ_FLAGS, mode: int = 0o644) -> int:
        """Open `path`; returns the new descriptor."""
        self._check()
        wait = self._queue(self._live.submit_open, ring_name(path), flags, mode)
        user_data = wait.op_id
        self._opens.add(user_data)
        _, result, _ = await self._wait(wait)
        self._opens.discard(user_data)
        # A caller that asked for O_NONBLOCK gets the kernel's answer as it is.
        if not flags & os.O_NONBLOCK:
            if result == -errno.ENXIO:
                # The kernel's first try at an open does not block, and a FIFO
                # opened for writing without blocking wants a reader at once:
                # the pool's open waits for one, as os.open does.
                raise ToThePool
            if result >= 0 and flags & os.O_ACCMODE == os.O_RDONLY and is_fifo(result):
                # Likewise opened for reading without waiting for a writer (the
                # close of a descriptor just opened, that nothing has used).
                os.close(result)
                raise ToThePool
        if result < 0:
            raise os_error(result, path)
        return result

    # close_fd(fd) and fsync(fd, datasync=False) are the dispatcher's as well:
    # a plain int (and bool) on the driver's asyncio loop is queued there.
    close_fd = Dispatcher.close_fd
    fsync = Dispatcher.fsync

    async def _close_fd(self, fd: int) -> None:
        self._check()
        _, result, _ = await self._wait(self._queue(self._live.submit_close, fd))
        if result < 0:
            raise os_error(result)

    # read(fd, offset, n) is the dispatcher's, as read_file is: plain ints on
    # the driver's asyncio loop are queued there; the rest comes here.
    read = Dispatcher.read

    async def _read(self, fd: int, offset: int, n: int) -> bytes:
        if (
            (running := _running_loop()) is not self._loop or self._epoch != FORK_EPOCH[0]
        ) and self._elsewhere():
            raise self._misuse()
        if self._ring is None or self._closing:
            raise self._refusal()
        if offset.__class__ is not int or offset < 0:
            offset = ring_offset(offset)
        if n.__class__ is not int or not 0 <= n <= MAX_RW:
            n = read_length(n)
        wait = self._queue_read(fd, offset, n)
        try:
            # The loop's own task awaits the Wait itself; a trio task through
            # the run's suspension (running is None there).
            _, result, data = await (wait if running is not None else self._suspend(wait))
        except cancelled() as cancel:
            completion = await self._late(wait.op_id, wait, cancel)
            if completion is None:
                raise
            _, result, data = completion
        if result < 0:
            raise os_error(result)
        return data  # type: ignore[no-any-return]

    # write(fd, offset, data) is the dispatcher's too: plain ints and bytes on
    # the driver's asyncio loop are queued there; the rest comes here.
    write = Dispatcher.write

    async def _write(self, fd: int, offset: int, data: Buffer) -> int:
        # The entry checks written out, as in `_read`.
        if (
            (running := _running_loop()) is not self._loop or self._epoch != FORK_EPOCH[0]
        ) and self._elsewhere():
            raise self._misuse()
        if self._ring is None or self._closing:
            raise self._refusal()
        data = as_bytes(data)
        wait = self._queue(self._ring.submit_write, fd, ring_offset(offset), data)
        try:
            _, result, _ = await (wait if running is not None else self._suspend(wait))
        except cancelled() as cancel:
            completion = await self._late(wait.op_id, wait, cancel)
            if completion is None:
                raise
            result = completion[1]
        if result < 0:
            raise os_error(result)
        return result  # type: ignore[no-any-return]

    async def _fsync(self, fd: int, datasync: bool = False) -> None:
        self._check()
        _, result, _ = await self._wait(self._queue(self._live.submit_fsync, fd, datasync))
        if result < 0:
            raise os_error(result)

    @_or_the_pool
    async def ftruncate(self, fd: int, length: int) -> None:
        """Truncate or extend `fd` to `length` bytes (on kernels before 6.9, which
        have no such entry, through the thread pool)."""
        self._check()
        if length < 0:
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        _, result, _ = await self._wait(self._queue(self._live.submit_ftruncate, fd, length))
        if result in (-errno.EINVAL, -errno.EOPNOTSUPP):
            # Kernels before 6.9 know no ftruncate entry.
            raise ToThePool
        if result < 0:
            raise os_error(result)

    @_or_the_pool
    async def statx(self, path: PathArg, follow: bool = True) -> Statx:
        """The `Statx` of `path` (of a symlink itself when not `follow`)."""
        self._check()
        name = ring_name(path, "stat")
        _, result, payload = await self._wait(self._queue(self._live.submit_statx, name, follow))
        if result < 0:
            raise os_error(result, path)
        return Statx._make(payload)

    async def fstatx(self, fd: int) -> Statx:
        """The `Statx` of an open descriptor, as one ring operation."""
        self._check()
        _, result, payload = await self._wait(self._queue(self._live.submit_fstatx, fd))
        if result < 0:
            raise os_error(result)
        return Statx._make(payload)

    async def _path_op(self, call: str, submit: str, path: PathArg, *args: Any) -> None:
        name = ring_name(path, call)
        _, result, _ = await self._wait(self._queue(getattr(self._live, submit), name, *args))
        if result < 0:
            raise os_error(result, path)

    async def _two_path_op(self, call: str, submit: str, first: PathArg, second: PathArg) -> None:
        a, b = ring_name(first, call, "src"), ring_name(second, call, "dst")
        _, result, _ = await self._wait(self._queue(getattr(self._live, submit), a, b))
        if result < 0:
            raise os_error(result, first, second)

    @_or_the_pool
    async def mkdir(self, path: PathArg, mode: int = 0o777) -> None:
        """`os.mkdir(path, mode)` as one ring operation."""
        self._check()
        await self._path_op("mkdir", "submit_mkdir", path, dir_mode(mode))

    @_or_the_pool
    async def unlink(self, path: PathArg) -> None:
        """`os.unlink(path)` as one ring operation."""
        self._check()
        await self._path_op("unlink", "submit_unlink", path, False)

    @_or_the_pool
    async def rmdir(self, path: PathArg) -> None:
        """`os.rmdir(path)` as one ring operation."""
        self._check()
        await self._path_op("rmdir", "submit_unlink", path, True)

    @_or_the_pool
    async def rename(self, src: PathArg, dst: PathArg) -> None:
        """`os.rename(src, dst)` as one ring operation."""
        self._check()
        await self._two_path_op("rename", "submit_rename", src, dst)

    @_or_the_pool
    async def symlink(self, target: PathArg, linkpath: PathArg) -> None:
        """A symlink at `linkpath` to `target`, as one ring operation."""
        self._check()
        await self._two_path_op("symlink", "submit_symlink", target, linkpath)

    @_or_the_pool
    async def link(self, src: PathArg, dst: PathArg) -> None:
        """A hard link `dst` to `src` itself (a symlink `src` is not followed),
        as one ring operation."""
        self._check()
        await self._two_path_op("link", "submit_link", src, dst)

    # -- whole files ---------------------------------------------------------

    # read_file(path) is the dispatcher's: the usual case (a str the ring takes, a
    # free slot, on the driver's asyncio loop) is started there and returns the
    # wait the caller awaits; everything else comes here, with its arguments.
    read_file = Dispatcher.read_file

    # Not wrapped in _or_the_pool: this is the path of every read_file in a trio
    # run, where the wrapper's coroutine frame cost 8% a file (2,600 instructions
    # of 33,000). Its two hand-overs call the pool themselves.
    async def _read_file(self, path: PathArg) -> bytes:
        loop = self._loop
        running = _running_loop()
        if (running is not loop or self._epoch != FORK_EPOCH[0]) and self._elsewhere():
            raise self._misuse()
        if self._ring is None or self._closing:
            raise self._refusal()
        name: str | None = None
        if path.__class__ is not str:
            name = ring_path(path)
            if name is None:
                return await self._pool.read_file(path)
        free = self._free
        if free:
            slot = free.pop()
        elif self._slot_count:
            slot = await self._wait_for_slot()
        else:
            return await self._read_file_by_fd(path)
        try:
            # A str goes as it is when the dispatcher sees it is plainly fine (the
            # usual name, which then costs no look here); else ring_name decides.
            future = self._start_read(slot, path, name)
            if future is None and (name := ring_path(path)) is not None:
                future = self._start_read(slot, path, name)
        except BaseException:
            slot.owner = None  # it never started
            self._release(slot)
            raise
        if future is None:
            self._release(slot)
            return await self._pool.read_file(path)
        try:
            if running is not None:
                return await future  # type: ignore[no-any-return]
            return await self._suspend(future)  # type: ignore[no-any-return]
        except cancelled():
            await self._abandon_slot(slot, future)
            raise

    @_or_the_pool
    async def write_file(self, path: PathArg, data: Buffer, mode: int = WRITE_MODE) -> None:
        """Replace the file at `path` by `data`; a file it creates gets `mode`
        less the umask, as `os.open` makes it."""
        self._check()
        data = as_bytes(data)
        mode = file_mode(mode)
        name = ring_name(path)
        free = self._free
        if free:
            slot = free.pop()
        elif self._slot_count:
            slot = await self._wait_for_slot()
        else:
            return await self._write_file_by_fd(path, data, mode)
        future = self._loop.create_future()
        slot.owner = future
        slot.path = path
        self._start_write(slot, name, data, mode)
        try:
            await future
            return
        except cancelled():
            await self._abandon_slot(slot, future)
            raise

    async def _read_file_by_fd(self, path: PathArg) -> bytes:
        assert self._fd_files is not None
        async with self._fd_files:
            return await self._read_by_fd(path)

    async def _read_by_fd(self, path: PathArg) -> bytes:
        fd = await self.open(path, READ_FLAGS)
        try:
            chunks: list[bytes] = []
            offset, n, sized = 0, FIRST_READ, False
            while piece := await self._fd_read(fd, offset, n, path):
                if not sized and offset == 0 and len(piece) == n:
                    # A first read that fills its buffer: the file's size gives
                    # one read that fills one object (the first piece read
                    # again), where pieces joined at the end would hold the
                    # file twice at its peak; a read past it confirms the end.
                    sized = True
                    size = (await self.fstatx(fd)).size
                    if size > MAX_RW:
                        return await self._read_whole_in_thread(fd, size)
                    if size > n:
                        piece = await self._fd_read(fd, 0, size, path)
                chunks.append(piece)
                offset += len(piece)
                n = next_read_size(n, len(piece))
        finally:
            # Reads still in flight hold their own reference to the file.
            if self._ring is not None:
                self._push("submit_close", fd)
                self._schedule()
            else:
                # The ring is gone (closed meanwhile): the loop's thread closes
                # it, which for a file opened to be read waits on no device.
                os.close(fd)
        return chunks[0] if len(chunks) == 1 else b"".join(chunks)  # b"" for none

    async def _read_whole_in_thread(self, fd: int, size: int) -> bytes:
        """A file past what one read of the ring brings, in one object by the
        pool's read; a cancelled caller waits for the thread before the close."""
        work = self._loop.run_in_executor(None, read_whole, fd, size)
        try:
            return await shield(work)  # type: ignore[no-any-return]
        except cancelled():
            await wait_out(work)
            raise

    async def _fd_read(self, fd: int, offset: int, n: int, path: PathArg) -> bytes:
        """One read of the whole-file road; only an empty read ends a file."""
        self._check()  # DriverClosedError once closed meanwhile
        _, result, data = await self._wait(self._queue(self._live.submit_read, fd, offset, n))
        if result < 0:
            raise os_error(result, path)
        return data  # type: ignore[no-any-return]

    async def _write_file_by_fd(self, path: PathArg, data: bytes, mode: int) -> None:
        assert self._fd_files is not None
        async with self._fd_files:
            await self._write_by_fd(path, data, mode)

    async def _write_by_fd(self, path: PathArg, data: bytes, mode: int) -> None:
        fd = await self.open(path, WRITE_FLAGS, mode)
        try:
            offset = 0
            while offset < len(data):
                self._check()  # DriverClosedError once closed meanwhile
                wait = self._queue(
                    self._live.submit_write, fd, offset, data[offset:offset + MAX_WRITE]
                )
                _, result, _ = await self._wait(wait)
                if result < 0:
                    raise os_error(result, path)
                if result == 0:
                    raise os_error(-errno.EIO, path)
                offset += result
        except BaseException:
            if self._ring is not None:
                self._push("submit_close", fd)
                self._schedule()
            else:
                # The ring is gone: closed here, the data the kernel took being
                # in the file already (a close flushes nothing of ours).
                os.close(fd)
            raise
        self._check()
        _, result, _ = await self._wait(self._queue(self._live.submit_close, fd))
        if result < 0:
            raise os_error(result, path)

    def read_files(
        self, paths: Iterable[PathArg] | AsyncIterable[PathArg], *, in_flight: int = 64
    ) -> ReadFiles:
        """`(path, content or OSError)` for each of `paths` (any iterable or async
        iterable of paths), in completion order, with at most `in_flight` files
        open at a time: ``async for path, data in driver.read_files(paths)``, or a
        list per wake-up with ``async for batch in driver.read_files(paths).batches()``.
        Results already completed are handed out without suspending. A single path
        (a str, bytes or path-like) raises TypeError."""
        self._check()
        plain, pulled = path_source(paths, in_flight)
        return ReadFiles(self._read_batches(plain, pulled, in_flight))

    async def _read_batches(
        self, paths: Iterator[PathArg] | None, pulled: AsyncIterator[PathArg] | None,
        in_flight: int,
    ) -> AsyncGenerator[list[tuple[PathArg, bytes | OSError]], None]:
        """The batches of `read_files`: what completed, one list per wake-up. The
        paths come from `paths` or, awaited one by one, from `pulled`."""
        if not self._slot_count:
            source = paths if paths is not None else pulled
            assert source is not None
            async for done in self._pool.read_files(source, in_flight=in_flight).batches():
                yield done
            return
        # The dispatcher starts the next file in the slot each one gives back,
        # drawing on a plain iterator itself; this loop starts the first ones,
        # the paths the dispatcher leaves to it (not a str, refused, or no slot
        # free of other waiters), and every path of an async iterator.
        batch = Batch()
        batch.paths = paths
        batch.in_flight = in_flight
        try:
            while True:
                if batch.results:
                    yield batch.take()
                    continue
                error = batch.error
                if error is not None:
                    # What one of its files raised in the dispatch, or its paths.
                    batch.error = None
                    raise error
                if self._ring is None or batch.gone:
                    raise self._refusal()
                if batch.held is None and batch.active < in_flight:
                    if pulled is not None:
                        try:
                            batch.held = await anext(pulled)
                        except StopAsyncIteration:
                            pulled = None
                        if batch.results or batch.error is not None:
                            continue
                    else:
                        self._refill(batch)
                        if batch.held is None and not batch.active and batch.paths is not None:
                            # No slot came free for us, and none of ours is left
                            # to give one back: wait in line for one.
                            batch.held = next(batch.paths, _END)
                            if batch.held is _END:
                                batch.held = batch.paths = None
                path = batch.held
                if path is not None and (self._free or not batch.active):
                    batch.held = None
                    await self._start_file(batch, path)
                    continue
                if batch.results or batch.error is not None:
                    continue
                if (
                    pulled is None and batch.paths is None and batch.held is None
                    and not batch.active
                ):
                    return
                if pulled is not None and batch.held is None and batch.active < in_flight:
                    continue  # draw the next path
                batch.wake = wake = Wait(self)
                await (wake if _running_loop() is not None else self._suspend(wake))
        finally:
            # Nothing waits for the files still in flight any more: their
            # transfers are cancelled, and the dispatcher closes their slots.
            batch.gone = True
            batch.paths = None
            batch.results.clear()
            if batch.active and self._ring is not None:
                self._cancel_batch(batch)

    async def _start_file(self, batch: Batch, path: PathArg) -> None:
        """Start one file of `batch` in a slot (waiting for one if need be), or
        on the thread pool when the ring cannot carry its name."""
        name = ring_path(path)
        if name is not None:
            free = self._free
            slot = free.pop() if free else await self._wait_for_slot()
            try:
                self._start_read(slot, path, name, batch)
            except BaseException:
                slot.owner = None
                self._release(slot)
                raise
        else:
            future = self._loop.run_in_executor(None, blocking_read_file_or_error, path)
            future.add_done_callback(batch.pool_done)
        batch.active += 1


_END: Any = object()

# The Python halves of the dispatcher's calls answer as the calls themselves:
# an argument error names `UringDriver.read_file()`, and so do their coroutines
# and tracebacks.
for _public in ("read_file", "read", "write", "close_fd", "fsync"):
    _half = getattr(UringDriver, "_" + _public)
    _half.__name__, _half.__qualname__ = _public, f"UringDriver.{_public}"
    _half.__code__ = _half.__code__.replace(
        co_name=_public, co_qualname=f"UringDriver.{_public}"
    )


def open_driver(entries: int = 256, *, slots: int | None = None) -> UringDriver | ThreadPoolDriver:
    """A `UringDriver`, or a `ThreadPoolDriver` where the kernel refuses io_uring
    (EPERM, EACCES, ENOSYS). The driver's `kind` says which."""
    if _running_loop() is None and library() == "asyncio":
        raise no_running_loop("open_driver() needs")
    try:
        return UringDriver(entries, slots=slots)
    except OSError as exc:
        if exc.errno not in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            raise
        _warn_of_fallback(exc)
        return ThreadPoolDriver()


_fallback_warned = threading.Lock()


def _warn_of_fallback(exc: OSError) -> None:
    # Once per process: the refusal is the machine's, not one driver's. The
    # errno's name says which it was; its text is the OSError's own, which a
    # program that tried UringDriver() itself has shown already.
    if _fallback_warned.acquire(blocking=False):
        _log.warning(
            "io_uring is refused here (%s); file operations run on the thread pool",
            errno.errorcode.get(exc.errno or 0, exc.errno),
        )
