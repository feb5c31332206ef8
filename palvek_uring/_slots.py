"""The direct-descriptor slots of the ring driver: the transitions a whole-file
transfer takes besides the usual ones.

The native dispatcher (`_dispatch`) drives the usual life of a read chain by
itself: the open and first read, the read that sees the end of a short file,
the reads past a first read that filled (which find the end of a file below
1 MiB, then read it again whole by one read of its size), the delivery and the
close, and a read_files batch's next file in the slot just given back.
Everything rarer comes here: a file of 1 MiB or more (sized by statx, then
read as concurrent pieces into one object by the dispatcher's large-file
room, which hands the slot back here once the last piece is reaped), reads
that go on past that, errors, write chains, slots handed to waiters, and
callers that gave up. Who owns a slot's transfer is answered by the
dispatcher alone (`_owner`, `_owner_gone`, `_settle`).
"""

from __future__ import annotations

import asyncio
import errno
import logging
import os
from functools import partial
from typing import Any, Final

from ._base import PathArg
from ._dispatch import Batch, Dispatcher, Slot
from . import _dispatch, _loops
from ._errors import DriverClosedError, os_error
from ._limits import FIRST_READ, MAX_RW, MAX_WRITE, next_read_size
from ._paths import ring_path
from ._threadpool import ThreadPoolDriver, blocking_read_file_or_error

_log = logging.getLogger("palvek_uring")

# Opens into a direct-descriptor slot carry no O_CLOEXEC: the kernel refuses
# it there (EINVAL), and such a file never enters the table an exec inherits.
SLOT_READ_FLAGS: Final = os.O_RDONLY
SLOT_WRITE_FLAGS: Final = os.O_WRONLY | os.O_CREAT | os.O_TRUNC

# The states of a slot and how `_settle` hands something to an owner: the
# dispatcher's numbers, defined there.
FREE: Final = _dispatch.SLOT_FREE
READING: Final = _dispatch.SLOT_READING  # the chain's open and read, or a read after it
WRITING: Final = _dispatch.SLOT_WRITING
CLOSING: Final = _dispatch.SLOT_CLOSING  # the caller has its data; it closes in the background
CLOSING_WRITE: Final = _dispatch.SLOT_CLOSING_WRITE  # the caller waits for the close's result
SIZING: Final = _dispatch.SLOT_SIZING  # the first read filled its buffer: a statx finds the size
PROBING: Final = _dispatch.SLOT_PROBING  # reads past a filled first read look for the end
PIECES: Final = _dispatch.SLOT_PIECES  # a sized file's pieces in flight, all into one object
RESULT: Final = _dispatch.SETTLE_RESULT
FAIL: Final = _dispatch.SETTLE_FAIL  # an OSError of the transfer: a batch's item
CANCEL: Final = _dispatch.SETTLE_CANCEL
RAISE: Final = _dispatch.SETTLE_RAISE  # a batch's consumer raises it

# The field of the file size in a statx payload.
_STATX_SIZE: Final = 6

# io_uring_enter refusals that mean "not now": the kernel is short of
# resources, or holds completions back until some have been reaped.
NOT_NOW: Final = frozenset({errno.EINTR, errno.EAGAIN, errno.EBUSY})

type Completion = tuple[int, int, Any]

# A cancel answered ENOENT while its target still waits is sent again: at once,
# then after a delay that doubles up to the longest, for a target whose issue an
# open in a kernel worker holds up.
RECANCEL_FIRST_DELAY: Final = 0.001
RECANCEL_MAX_DELAY: Final = 0.1


class Recancel:
    """What the driver files under a cancel's own user_data: its completion
    comes here (the dispatcher hands it over as to a Future) and, when the
    kernel found nothing to cancel while the target still waits, the cancel
    is sent again. Never an owner of anything: it takes every resolution
    quietly."""

    __slots__ = ("_driver", "_target", "_record", "_tries")

    def __init__(self, driver: SlotMachine, target: int, record: Any, tries: int) -> None:
        self._driver, self._target, self._record, self._tries = driver, target, record, tries

    def done(self) -> bool:
        return False

    def cancelled(self) -> bool:
        return False

    def set_result(self, completion: Completion) -> None:
        if completion[1] != -errno.ENOENT:
            return
        driver, target, record = self._driver, self._target, self._record
        if driver._waiters.get(target) is not record:
            return  # it completed (perhaps in this very dispatch)
        tries = self._tries + 1
        if tries == 1:
            driver._recancel(target, record, tries)
        else:
            delay = min(RECANCEL_FIRST_DELAY * 2 ** (tries - 2), RECANCEL_MAX_DELAY)
            driver._loop.call_later(delay, driver._recancel, target, record, tries)

    def set_exception(self, error: BaseException) -> None:
        pass

    def cancel(self, msg: Any = None) -> bool:
        return False

    def exception(self) -> BaseException | None:
        return None


class SlotMachine(Dispatcher):
    """The slot and batch transitions of `UringDriver` that its dispatcher
    leaves to Python."""

    _pool: ThreadPoolDriver
    _slot_count: int
    _broken: RuntimeError | None

    def _ring_failed(self, error: RuntimeError) -> None:
        raise NotImplementedError

    def _refusal(self) -> Exception:
        raise NotImplementedError

    # -- pushing -------------------------------------------------------------

    def _push(self, submit: str, *args: Any) -> Any:
        """Queue one entry with the ring method named `submit`, first making
        room for it if need be; its user_data. (By name: a frame that holds
        no ring cannot keep it from its thread, see `_release_ring`.)"""
        if self._queued >= self._sq_entries:
            self._make_room()
        try:
            user_data = getattr(self._ring, submit)(*args)
        except Exception:
            raise
        except BaseException as exc:
            raise self._panicked(exc)
        self._queued += 1
        return user_data

    def _cancel(self, user_data: int, record: Any, tries: int = 0) -> None:
        """Queue the cancel of the operation `user_data`, which `record` (its
        Wait, Future or Slot) waits for. The kernel answers ENOENT for an
        operation it has not issued yet, such as the read linked to an open
        that runs in the same submission: while `record` still waits for it,
        the cancel is sent again (see Recancel)."""
        cancel_id = self._push("submit_cancel", user_data)
        self._waiters[cancel_id] = Recancel(self, user_data, record, tries)

    def _recancel(self, user_data: int, record: Any, tries: int) -> None:
        if self._ring is None or self._broken is not None or self._waiters.get(user_data) is not record:
            return  # it ended meanwhile, or nothing completes any more
        try:
            self._cancel(user_data, record, tries)
        except OSError:
            self._loop.call_later(RECANCEL_MAX_DELAY, self._recancel, user_data, record, tries)
            return
        self._schedule()

    def _panicked(self, exc: BaseException) -> BaseException:
        """What a ring call that raised `exc` raises in turn: a panic of the
        ring (a BaseException that is no request to stop) breaks the driver
        and becomes the RuntimeError its callers get."""
        if isinstance(exc, (KeyboardInterrupt, SystemExit, GeneratorExit)):
            return exc
        error = RuntimeError(f"the io_uring ring failed: {exc}")
        error.__cause__ = exc
        self._ring_failed(error)
        return error

    def _make_room(self) -> None:
        """The next push would not fit beside the entries queued since the last
        submit() (the dispatcher calls this too): hand them to the kernel now,
        rather than leave the ring to flush itself inside the push. A kernel
        short of resources, or holding completions back, is given completion
        space (outside a dispatch) and asked once more; the next flush is
        scheduled either way."""
        # self._ring each time, no local: a failed submit's traceback keeps
        # this frame (see _release_ring).
        try:
            try:
                self._ring.submit()
            except OSError as exc:
                if exc.errno not in NOT_NOW:
                    raise
                if not self._flush_pending:
                    # Not inside a dispatch: reaping here cannot reorder anything.
                    self._dispatch(self._ring.reap())
                self._ring.submit()
        except Exception:
            raise
        except BaseException as exc:
            raise self._panicked(exc)
        finally:
            self._schedule()
        self._queued = 0

    def _submit_chains(self) -> None:
        """Hand what is queued to the kernel before chains are cancelled: a
        chain's second entry is issued only once its open has completed,
        after the submit that carries it, so a cancel of it in that same
        submit finds nothing and the transfer (of a FIFO, say) stays."""
        if self._queued and self._ring is not None:
            try:
                self._make_room()
            except OSError:
                pass  # the cancels follow in the next submit all the same

    # -- handing slots out and back ------------------------------------------

    async def _wait_for_slot(self) -> Slot:
        """A slot, once one is given back; callers take a free one directly."""
        waiter = self._loop.create_future()
        self._slot_waiters.append(waiter)
        # Slots come back only through the kernel: make sure it has their work.
        self._schedule()
        try:
            slot: Slot = await waiter
        except BaseException:
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                self._release(waiter.result())  # handed over, but too late
            raise
        if self._ring is None or self._closing:
            # Handed over in the flush that closed the driver: a chain queued
            # now would be cancelled by nobody and reaped by nobody.
            self._release(slot)
            raise self._refusal()
        return slot

    def _release(self, slot: Slot) -> None:
        """`slot` is empty: wake whoever waits for it, then hand it on."""
        slot.state = FREE
        owner = slot.owner
        slot.owner = None
        if slot.chunks is not None:
            slot.chunks = None
        watch = slot.watch
        if watch is not None:
            slot.watch = None
            if not watch.done():
                watch.set_result(None)
        if owner.__class__ is Batch:
            owner.released()
        waiters = self._slot_waiters
        while waiters:
            waiter = waiters.popleft()
            if not waiter.done():
                waiter.set_result(slot)
                return
        self._free.append(slot)

    def _close_slot(self, slot: Slot) -> None:
        """Queue the close of `slot` from the dispatcher; the slot is given back
        when the kernel has closed it."""
        try:
            user_data = self._push("submit_close_fixed", slot.index)
        except OSError:
            self._unclosed.append(slot)  # the next flush tries again
            self._schedule()
            return
        slot.op_id = user_data
        self._waiters[user_data] = slot
        self._schedule()

    def _end(self, slot: Slot) -> None:
        """The transfer in `slot` is over for its owner: close the slot."""
        slot.chunks = None
        slot.state = CLOSING
        self._close_slot(slot)

    # -- write chains --------------------------------------------------------

    def _start_write(self, slot: Slot, name: str, write: bytes, mode: int) -> None:
        """Queue `slot`'s open-and-write chain, a file it creates getting
        `mode`; a refused chain gives the slot back. (Read chains are queued
        by the dispatcher's `_start_read`.)"""
        try:
            # A chain is two entries, queued together.
            if self._queued + 2 > self._sq_entries:
                self._make_room()
            first, second = self._ring.submit_open_write(
                name, SLOT_WRITE_FLAGS, mode,
                write[:MAX_WRITE] if len(write) > MAX_WRITE else write, slot.index,
            )
            self._queued += 2
        except BaseException:
            slot.owner = None  # it never started
            self._release(slot)
            raise
        slot.state = WRITING
        slot.data = write
        slot.open_id = first
        slot.op_id = second
        slot.opened = None
        slot.early = None
        slot.offset = 0
        slot.error = None
        self._waiters[first] = slot
        self._waiters[second] = slot
        self._schedule()

    def _on_slot(self, slot: Slot, completion: Completion) -> None:
        """One completion of `slot` the dispatcher does not drive itself: a
        write chain's, a close someone waits for, or the statx of a file that
        filled its first read."""
        user_data, result, payload = completion
        state = slot.state
        if state == SIZING:
            self._on_size(slot, result, payload)
            return
        if state == CLOSING:
            self._release(slot)
            return
        if state == CLOSING_WRITE:
            error = slot.error
            if error is None and result < 0:
                error = os_error(result, slot.path)
            if error is None:
                self._settle(slot, RESULT, None)
            else:
                self._settle(slot, FAIL, error)
            self._release(slot)
            return
        opened = slot.opened
        if opened is None:
            slot.early = completion
            return
        if opened < 0:
            # The kernel cancelled the linked write; the slot stayed empty.
            self._settle(slot, FAIL, os_error(opened, slot.path))
            self._release(slot)
            return
        if self._owner_gone(slot):
            slot.state = CLOSING
            self._close_slot(slot)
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
                            "submit_write_fixed", slot.index, offset,
                            data[offset:offset + MAX_WRITE],
                        )
                    except OSError as exc:
                        slot.error = exc
                    else:
                        self._waiters[slot.op_id] = slot
                        self._schedule()
                        return
        slot.state = CLOSING_WRITE
        slot.data = b""
        self._close_slot(slot)

    # -- reads past the usual ------------------------------------------------

    def _read_at(self, slot: Slot, offset: int, size: int) -> bool:
        """Queue the read of `size` bytes at `offset` in `slot`; False (the
        owner failed, the slot closing) when the ring refused it."""
        try:
            slot.op_id = self._push("submit_read_fixed", slot.index, offset, size)
        except OSError as exc:
            self._settle(slot, FAIL, exc)
            self._end(slot)
            return False
        slot.state = READING
        slot.size = size
        self._waiters[slot.op_id] = slot
        self._schedule()
        return True

    def _on_read(self, slot: Slot, result: int, payload: bytes | None) -> None:
        """A read of `slot` that did not end its file at once."""
        first = slot.chunks is None
        if result == -errno.ECANCELED and first:
            # Either the chain's open failed, or the driver cancelled the read
            # of a file the open did install (its caller has gone). The open's
            # completion came before this one, since the read was linked to
            # it, so a close now never races an install; an empty slot's close
            # is refused harmlessly. The slot is given back once it is closed.
            owner, path = self._owner(slot), slot.path
            gone = self._owner_gone(slot)
            slot.state = CLOSING
            self._close_slot(slot)
            if not gone:
                self._read_by_pool(owner, path)
            return
        if self._owner_gone(slot):
            self._end(slot)
            return
        if result < 0:
            self._settle(slot, FAIL, os_error(result, slot.path))
            self._end(slot)
            return
        if first and result == slot.size:
            # The first read filled its buffer, and the dispatcher's reads past it
            # found no end below 1 MiB: the file is read whole by one read of
            # the size statx finds, not grown piece by piece and joined on the loop.
            # Of exactly its size: a read that comes short is handed out as a
            # copy of what arrived, made on the loop, where a full one is the
            # buffer the kernel filled.
            assert payload is not None
            name = ring_path(slot.path)
            if name is not None:
                try:
                    slot.op_id = self._push("submit_statx", name, True)
                except OSError:
                    name = None  # read on piece by piece
            if name is not None:
                slot.chunks = [payload]
                slot.offset = result
                slot.state = SIZING
                self._waiters[slot.op_id] = slot
                self._schedule()
                return
        if result and slot.chunks == [] and result == slot.size:
            # The read of the size statx found filled: the whole file in the
            # very buffer the kernel wrote. A read of the chain's length (a
            # buffer the ring keeps) looks for the end; the dispatcher ends the
            # file on its empty answer.
            assert payload is not None
            slot.chunks = [payload]
            slot.offset = result
            self._read_at(slot, result, FIRST_READ)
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
            self._read_at(slot, slot.offset, next_read_size(slot.size, result))
            return
        chunks = slot.chunks
        assert chunks is not None
        # A queued close ends the slot whatever the delivery below raises.
        self._end(slot)
        self._settle(slot, RESULT, chunks[0] if len(chunks) == 1 else b"".join(chunks))

    def _on_size(self, slot: Slot, result: int, payload: Any) -> None:
        """The statx of a file whose first read filled its buffer."""
        if self._owner_gone(slot):
            self._end(slot)
            return
        size = payload[_STATX_SIZE] if result >= 0 else 0
        if size > slot.offset:
            # The first read is dropped: pieces in flight together bring the
            # whole file from its start into one object, which becomes the
            # result (see _on_pieces). Should the file have grown or shrunk
            # meanwhile, it is read on to its first empty read all the same.
            try:
                started = _dispatch.read_pieces(self, slot, size)
            except OSError as exc:
                self._settle(slot, FAIL, exc)
                self._end(slot)
                return
            if not started:
                # A stand-in ring has no memory to read into: one read of the size
                # (of what one read brings at most), then on to the end.
                slot.chunks = []
                slot.offset = 0
                self._read_at(slot, 0, min(size, MAX_RW))
            return
        if size == slot.offset:
            # The first read held it all (a file of exactly the chain's length):
            # look for the end with a read the ring keeps a buffer for.
            self._read_at(slot, slot.offset, FIRST_READ)
            return
        # No size to go by (a file of /proc says 0), or a smaller one: read on
        # after the first read, which filled its buffer.
        self._read_at(slot, slot.offset, next_read_size(slot.size, slot.offset))

    def _on_pieces(self, slot: Slot, data: bytes | None, proven: bool,
                   error: int | OSError | None) -> None:
        """Every piece of `slot` is reaped: `data` is the one object they
        filled, cut to where they found the end, and the end `proven` when the
        short read that showed it asked for the last byte the size allows. A
        piece that came short earlier (the file shrank), or a full last one
        (it grew), leaves the end to ordinary reads from there."""
        if error is not None:
            self._settle(slot, FAIL, os_error(error, slot.path) if isinstance(error, int) else error)
            self._end(slot)
            return
        if data is None or self._owner_gone(slot):
            self._end(slot)
            return
        if proven:
            # A queued close ends the slot whatever the delivery raises.
            self._end(slot)
            self._settle(slot, RESULT, data)
            return
        slot.chunks = [data]
        slot.offset = len(data)
        self._read_at(slot, slot.offset, FIRST_READ)

    def _read_by_pool(self, owner: Any, path: PathArg) -> None:
        """The file whose chain the kernel refused, read the blocking way: that
        names its error exactly as `os` does, and reads it should it exist
        by now."""
        future = self._loop.run_in_executor(None, blocking_read_file_or_error, path)
        if owner.__class__ is Batch:
            owner.active += 1
            future.add_done_callback(owner.pool_done)
        elif owner is not None:
            future.add_done_callback(partial(_settle_from_pool, owner))

    async def _abandon_slot(self, slot: Slot, owner: Any) -> None:
        """`owner` gave up the transfer in `slot`: cancel it in the kernel and
        wait until the slot is empty again, so that a later chain never meets
        a file an old open is about to install."""
        watch = self._withdraw_slot(slot, owner)
        if watch is not None:
            await uncancellable(watch)

    def _withdraw_slot(self, slot: Slot, owner: Any) -> Any:
        """Cancel `owner`'s transfer in `slot` in the kernel; the future that
        the slot's return makes done, or None when there is nothing to wait
        for."""
        if (
            self._ring is None
            or self._broken is not None
            or slot.owner is not owner
            or slot.state == FREE
        ):
            return None
        slot.watch = watch = self._loop.create_future()
        if slot.state == PIECES:
            self._submit_chains()
            _dispatch.stop_pieces(self, slot)
        elif slot.state in (READING, WRITING, SIZING, PROBING):
            self._submit_chains()
            try:
                if slot.state == READING or slot.opened is None:
                    self._cancel(slot.open_id, slot)
                self._cancel(slot.op_id, slot)
            except OSError:
                pass  # the transfer runs to its end; it is still waited for
            self._schedule()
        return watch

    def _completion_failed(self, waiter: Any, completion: Completion, error: BaseException) -> None:
        """Handling `completion` raised `error` (the dispatcher calls this):
        hand the error to its caller and make sure its slot, if any, is closed
        and given back."""
        try:
            if waiter.__class__ is not Slot:
                self._settle(waiter, RAISE, error)
                return
            slot: Slot = waiter
            if slot.state == FREE:
                return
            self._settle(slot, RAISE, error)
            slot.chunks = None
            slot.data = b""
            waiters = self._waiters
            if waiters.get(slot.op_id) is slot or waiters.get(slot.open_id) is slot:
                return  # its next operation is queued; that one ends the file
            slot.state = CLOSING
            if self._ring is not None:
                self._close_slot(slot)
        except Exception as exc:
            # As asyncio's futures hand over an error nobody retrieved: to the
            # loop's handler, where the program's own handler sees it.
            self._loop.call_exception_handler({
                "message": f"a completion could not be handled: {completion!r}",
                "exception": exc,
            })


def _settle_from_pool(
    owner: Any, done: asyncio.Future[tuple[PathArg, bytes | OSError]]
) -> None:
    if owner.done() or done.cancelled():
        return
    error = done.exception()
    if error is not None:
        # Past the read's OSErrors (a MemoryError holding a large file): raised in
        # this callback, it would reach only the loop's handler, and the caller
        # would wait for ever.
        owner.set_exception(error)
        return
    result = done.result()[1]
    if isinstance(result, OSError):
        owner.set_exception(result)
    else:
        owner.set_result(result)


async def uncancellable(future: Any) -> Any:
    """Wait for `future` whatever cancellations arrive meanwhile; the caller
    re-raises the cancellation it is handling."""
    return await _loops.uncancellable(future)
