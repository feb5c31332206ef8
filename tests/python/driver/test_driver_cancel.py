"""Cancellation: a cancelled await has its kernel operation cancelled and
returns only once the kernel is done with it, on both event loops."""

import asyncio
import os
import time

import anyio
import pytest

from descriptors import fd_links
from driver_support import (
    CANCELLED, CANCELLERS, DRIVERS, content, inside, on_trio, quiesce, settle, sleep, start, timeout,
    wait_for,
)
from palvek_uring import UringDriver
from palvek_uring._driver import MAX_READ


@CANCELLERS
def test_cancelled_pipe_read_consumes_nothing(run, pipe, cancel):
    r, w = pipe

    async def body(driver):
        with pytest.raises(CANCELLED):
            await cancel(driver.read(r, -1, 5))
        assert not inside(driver).waiting  # the kernel is done with it
        os.write(w, b"hello")
        os.write(w, b"WORLD")
        assert await driver.read(r, -1, 5) == b"hello"

    run(body)


def test_cancelling_one_reader_leaves_the_other_its_data(run, pipe):
    r, w = pipe

    async def body(driver):
        first = start(driver.read(r, -1, 5))
        second = start(driver.read(r, -1, 5))
        await sleep(0.05)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        os.write(w, b"hello")
        assert await second == b"hello"

    run(body)


@pytest.fixture
def fifo(tmp_path):
    """A FIFO without a peer. Opens that create or truncate go to a kernel
    worker at once, and there such an open of it blocks."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


@pytest.fixture
def silent_fifo(tmp_path):
    """A FIFO whose writer never writes: a read of it blocks."""
    path = tmp_path / "silent"
    os.mkfifo(path)
    holder = os.open(path, os.O_RDWR)
    yield path
    os.close(holder)


@pytest.mark.parametrize(
    "call",
    [
        lambda driver, fifo, silent: driver.open(fifo, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC),
        # The chain's open waits in a kernel worker: the open reports -512 and
        # its cancel -EALREADY, and both mean "cancelled".
        lambda driver, fifo, silent: driver.write_file(fifo, b"data"),
        # The chain's open is done and its read waits.
        lambda driver, fifo, silent: driver.read_file(silent),
    ],
    ids=["open", "write_file-open", "read_file-read"],
)
@CANCELLERS
def test_cancelled_blocked_call_frees_what_it_held(run, fifo, silent_fifo, tmp_path, call, cancel):
    (tmp_path / "ok").write_bytes(b"fine")
    before = fd_links()

    async def body(driver):
        started = time.monotonic()
        with pytest.raises(CANCELLED):
            await cancel(call(driver, fifo, silent_fifo))
        assert time.monotonic() - started < 2
        # One slot only: it must be empty and free again.
        assert await driver.read_file(tmp_path / "ok") == b"fine"
        await quiesce(driver)

    run(body, slots=1)
    assert fd_links() == before


@pytest.mark.parametrize("ticks", [0, 1, 2, 5, 20])
def test_cancelled_multi_read_file_gives_its_slot_back(run, tmp_path, ticks):
    """Cancelled at different points of a multi-read file (before the chain is
    submitted, while it runs, during continuation reads)."""
    big, other = tmp_path / "big", tmp_path / "other"
    big.write_bytes(content(3 * MAX_READ))
    other.write_bytes(content(1000))

    async def body(driver):
        task = start(driver.read_file(big))
        await settle(ticks)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        # The same single slot, now holding another file.
        assert await driver.read_file(other) == other.read_bytes()
        await quiesce(driver)
        assert inside(driver).free_slots == 1

    run(body, slots=1)


def test_cancelled_wait_for_a_slot_takes_none(run, tmp_path, silent_fifo):
    (tmp_path / "ok").write_bytes(b"fine")

    async def body(driver):
        holder = start(driver.read_file(silent_fifo))
        await sleep(0.05)
        waiting = start(driver.read_file(tmp_path / "ok"))
        await sleep(0.01)
        waiting.cancel()
        holder.cancel()
        for task in (waiting, holder):
            with pytest.raises(asyncio.CancelledError):
                await task
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=1)


@pytest.mark.parametrize("form", ["items", "batches"])
def test_read_files_cancelled_while_a_chain_waits(run, silent_fifo, tmp_path, form):
    (tmp_path / "ok").write_bytes(b"fine")

    async def body(driver):
        async def consume():
            files = driver.read_files([tmp_path / "ok", silent_fifo])
            if form == "items":
                return [item async for item in files]
            return [item async for batch in files.batches() for item in batch]

        with pytest.raises(TimeoutError):
            async with timeout(0.1):
                await consume()
        # Nobody waits for the FIFO's read any more: it is cancelled, and
        # the slot closed and free again.
        await quiesce(driver)
        assert inside(driver).all_slots_free

    run(body, slots=4, timeout=5)


# -- a transfer the kernel finished although its caller was cancelled --------


async def abort_by_task(reader, write):
    task = start(reader())
    await sleep(0.05)
    write()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def abort_by_task_group(reader, write):
    class Boom(Exception):
        pass

    with pytest.raises(ExceptionGroup) as raised:
        if on_trio():
            async with anyio.create_task_group() as group:
                group.start_soon(reader)
                await sleep(0.05)
                write()
                raise Boom
        async with asyncio.TaskGroup() as group:
            group.create_task(reader())
            await sleep(0.05)
            write()
            raise Boom
    assert raised.group_contains(Boom)


@pytest.mark.parametrize("abort", [abort_by_task, abort_by_task_group], ids=["task", "task_group"])
def test_data_read_before_the_cancellation_reached_the_kernel_is_returned(
    run_any, driver_class, pipe, abort
):
    """The data written makes the kernel complete the read at once, before the
    cancellation that follows in the same step: the caller gets it, and is
    cancelled at its next suspension point."""
    r, w = pipe
    got = []

    async def body(driver):
        async def reader():
            got.append(await driver.read(r, -1, 100))
            await sleep(10)  # where the cancellation lands
            got.append("not cancelled")

        await abort(reader, lambda: os.write(w, b"hello"))

    run_any(body)
    os.set_blocking(r, False)
    try:
        left = os.read(r, 100)
    except BlockingIOError:
        left = b""
    if driver_class is DRIVERS["uring"]:
        assert got == [b"hello"] and not left
    else:  # the pool's thread may have been called off before it read
        assert b"".join(got) + left == b"hello" and "not cancelled" not in got


@pytest.mark.asyncio_only
@pytest.mark.parametrize("how", ["timeout", "wait_for"])
def test_no_byte_is_lost_when_a_timeout_meets_the_data(run_any, pipe, how):
    """Records written just as each read's timeout expires: every byte is
    either returned or still in the pipe, a read that returned data does not
    time out, and no cancellation escapes the timeout that made it."""
    r, w = pipe
    rounds = 60

    async def body(driver):
        loop = asyncio.get_running_loop()
        got = []
        for i in range(rounds):
            record = b"%04d" % i
            deadline = loop.time() + 0.002
            # The write is due first, so that the read completes in the kernel
            # in the very pass whose timer then cancels it.
            loop.call_at(deadline, os.write, w, record)
            try:
                if how == "timeout":
                    async with asyncio.timeout_at(deadline):
                        got.append(await driver.read(r, -1, 4))
                else:
                    got.append(await wait_for(driver.read(r, -1, 4), deadline - loop.time()))
            except TimeoutError:
                pass
            await sleep(0)  # a stray cancellation would land here
            await sleep(0.001)
            while True:  # drain what the kernel did not read
                os.set_blocking(r, False)
                try:
                    got.append(os.read(r, 4))
                except BlockingIOError:
                    break
                finally:
                    os.set_blocking(r, True)
        return got

    got = run_any(body, timeout=60)
    assert b"".join(got) == b"".join(b"%04d" % i for i in range(rounds))


def test_cancelled_read_file_of_a_fifo_closes_its_slot(run, tmp_path):
    """The chain's open succeeded and its read was cancelled: the slot must be
    closed, or the FIFO keeps a reader until the driver closes."""
    path = tmp_path / "fifo"
    os.mkfifo(path)
    keeper = os.open(path, os.O_RDWR)
    writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)

    async def body(driver):
        task = start(driver.read_file(path))
        await sleep(0.05)  # its read waits for data
        os.close(keeper)  # the slot is the only reader left
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await quiesce(driver)
        with pytest.raises(BrokenPipeError):
            os.write(writer, b"x")  # nobody reads the FIFO any more

    try:
        run(body, slots=1)
    finally:
        os.close(writer)


@pytest.mark.parametrize("name", ["utf8", "not-utf8"])
def test_cancelled_opens_leak_no_descriptor(run_any, driver_class, tmp_path, name):
    """Opens cancelled at every point of their run (a non-UTF-8 name goes to
    the ring driver's thread pool)."""
    if name == "utf8" and driver_class is DRIVERS["uring"]:
        pytest.skip("covered by the ring's own cancellation tests")
    path = os.fsencode(tmp_path) + (b"/caf\xe9" if name == "not-utf8" else b"/plain")
    with open(path, "wb") as f:
        f.write(b"x")
    before = fd_links()

    async def body(driver):
        for i in range(300):
            task = start(driver.open(path))
            for _ in range(i % 5):
                await sleep(0)
            task.cancel()
            try:
                os.close(await task)
            except asyncio.CancelledError:
                pass
        await sleep(0.3)  # the last threads finish

    run_any(body)
    assert fd_links() == before


# -- a cancel that the kernel answers before its target was issued -------------------


@pytest.fixture
def fed_fifo(tmp_path):
    """A FIFO with a writer (so an open of it for reading completes) that writes
    nothing until the test feeds it: a read of it blocks."""
    path = tmp_path / "fed"
    os.mkfifo(path)
    keeper = os.open(path, os.O_RDWR)
    yield path, keeper
    os.close(keeper)


def test_read_files_left_while_its_fifo_chain_starts(run_loop, tmp_path, fed_fifo):
    """The batch is left as the dispatcher's refill queues the FIFO's open and
    read: the cancels share their submission, and the read's is answered ENOENT
    before the read is issued (as happens to a fresh ring's first such open). It
    is sent again until the read ends, so that the read neither holds its slot
    nor takes another reader's data."""
    fifo, keeper = fed_fifo
    small = tmp_path / "small"
    small.write_bytes(b"small")
    # str names: the dispatcher starts the next file itself, in the slot just closed.
    paths = [str(small), str(fifo), str(small)]

    async def main():
        for i in range(12):
            async with UringDriver(slots=8) as driver:
                async for _ in driver.read_files(paths, in_flight=1):
                    # Left at a different pass of the loop each round.
                    await settle(i % 4)
                    break
                await quiesce(driver)
                assert inside(driver).all_slots_free
            os.write(keeper, b"hello")
            assert os.read(keeper, 5) == b"hello"

    run_loop(main)

