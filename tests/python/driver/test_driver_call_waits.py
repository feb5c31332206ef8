"""read_file and read of plain arguments (a str path, int offsets) return the
dispatcher's wait itself: it must pass for the coroutine it stands in for,
deliver or raise what the call does, and keep cancellation kernel-side: a
cancelled caller returns only once the kernel is done, keeps data a read
transferred all the same, and leaves no slot or descriptor behind."""

import asyncio
import os

import pytest

from descriptors import fd_links
from driver_support import inside, quiesce, settle, sleep, start
from palvek_uring import UringDriver
from test_driver_cancel import CANCELLED, CANCELLERS


@pytest.fixture
def pipe():
    r, w = os.pipe()
    yield r, w
    os.close(r)
    os.close(w)


@pytest.fixture
def silent_fifo(tmp_path):
    """A FIFO whose writer never writes: a read_file of it blocks in its read."""
    path = tmp_path / "silent"
    os.mkfifo(path)
    holder = os.open(path, os.O_RDWR)
    yield str(path)
    os.close(holder)


@CANCELLERS
def test_cancelled_read_at_an_offset_consumes_nothing(run, pipe, cancel):
    r, w = pipe

    async def body(driver):
        with pytest.raises(CANCELLED):
            await cancel(driver.read(r, 0, 5))
        assert not inside(driver).waiting  # the kernel is done with it
        os.write(w, b"hello")
        assert await driver.read(r, 0, 5) == b"hello"

    run(body)


@CANCELLERS
def test_cancelled_read_file_of_a_str_path_gives_its_slot_back(run, silent_fifo, tmp_path, cancel):
    (tmp_path / "ok").write_bytes(b"fine")
    before = fd_links()

    async def body(driver):
        with pytest.raises(CANCELLED):
            await cancel(driver.read_file(silent_fifo))
        assert inside(driver).free_slots == 1 and not inside(driver).waiting
        assert await driver.read_file(str(tmp_path / "ok")) == b"fine"

    run(body, slots=1)
    assert fd_links() == before


def test_data_in_flight_as_the_cancellation_comes_is_returned(run, pipe):
    """The write completes the read in the kernel while its cancellation is on
    its way there: the caller gets the data, then the cancellation at its
    next suspension point."""
    r, w = pipe
    got = []

    async def body(driver):
        async def reader():
            got.append(await driver.read(r, 0, 100))
            await sleep(10)
            got.append("not cancelled")

        task = start(reader())
        await sleep(0.05)
        os.write(w, b"hello")
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(body)
    assert got == [b"hello"]


@pytest.mark.asyncio_only
def test_a_read_cancelled_between_its_completion_and_its_wake_up_keeps_its_data(run, tmp_path):
    """The read's completion is dispatched, and a task woken before the caller
    in the same flush cancels it: the caller gets the data, and the
    cancellation at its next suspension point."""
    path = tmp_path / "data"
    path.write_bytes(b"hello")
    fd = os.open(path, os.O_RDONLY)
    got = []

    async def body(driver):
        async def victim():
            got.append(await driver.read(fd, 0, 100))
            await sleep(10)
            got.append("not cancelled")

        async def canceller():
            await driver.read(fd, 0, 1)  # queued first, so it completes and wakes first
            task.cancel()

        killer = start(canceller())
        task = start(victim())
        await killer
        with pytest.raises(asyncio.CancelledError):
            await task
        assert not inside(driver).waiting

    try:
        run(body)
    finally:
        os.close(fd)
    assert got == [b"hello"]


@pytest.mark.asyncio_only
def test_a_wait_awaited_twice_or_never(run, tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"content")
    name = str(path)
    before = fd_links()
    fd = os.open(path, os.O_RDONLY)

    async def body(driver):
        for _ in range(8):
            driver.read_file(name)  # never awaited
            driver.read(fd, 0, 4)
        once = driver.read_file(name)
        assert await once == b"content" and await once == b"content"

        async def awaiting(wait):
            return await wait

        shared = driver.read(fd, 0, 4)
        both = [start(awaiting(shared)), start(awaiting(shared))]
        assert [await task for task in both] == [b"cont", b"cont"]
        await quiesce(driver)
        assert inside(driver).idle

    try:
        run(body)
    finally:
        os.close(fd)
    assert fd_links() == before


@pytest.mark.asyncio_only
def test_the_calls_pass_for_coroutines(run, tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"content")
    name = str(path)

    async def body(driver):
        assert await asyncio.create_task(driver.read_file(name)) == b"content"
        async with asyncio.TaskGroup() as group:
            task = group.create_task(driver.read_file(name))
        assert task.result() == b"content"
        wrapped = asyncio.ensure_future(driver.read_file(name))
        assert isinstance(wrapped, asyncio.Task) and await wrapped == b"content"
        assert await asyncio.gather(driver.read_file(name), driver.read_file(name)) == [
            b"content", b"content",
        ]
        call = driver.read_file(name)
        with pytest.raises(TypeError, match="coroutines is forbidden"):
            await asyncio.wait([call])
        assert await call == b"content"
        with pytest.raises(FileNotFoundError) as missing:
            await asyncio.create_task(driver.read_file(name + "-gone"))
        assert missing.value.filename == name + "-gone"

    run(body)


@pytest.mark.asyncio_only
def test_eager_tasks_start_and_cancel_as_others(run, silent_fifo, tmp_path):
    (tmp_path / "ok").write_bytes(b"fine")

    async def body(driver):
        loop = asyncio.get_running_loop()
        loop.set_task_factory(asyncio.eager_task_factory)
        try:
            assert await asyncio.create_task(driver.read_file(str(tmp_path / "ok"))) == b"fine"
            task = asyncio.create_task(driver.read_file(silent_fifo))
            await settle()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            assert inside(driver).free_slots == 1 and not inside(driver).waiting
        finally:
            loop.set_task_factory(None)

    run(body, slots=1)


@pytest.mark.asyncio_only
def test_a_cancelled_call_ends_when_the_driver_closes(tmp_path, silent_fifo):
    """A cancellation waiting for the kernel ends with the driver's close,
    whose teardown does the rest of the wait."""

    async def main():
        driver = UringDriver()
        task = asyncio.create_task(driver.read_file(silent_fifo))
        await sleep(0.05)
        task.cancel()
        await sleep(0)
        driver.close()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 5)

    asyncio.run(main())


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda d: d.read_file(), TypeError,
         r"^UringDriver\.read_file\(\) missing 1 required positional argument: 'path'$"),
        (lambda d: d.read(0, 0), TypeError,
         r"^UringDriver\.read\(\) missing 1 required positional argument: 'n'$"),
        (lambda d: d.read(0, 0, -1), OSError, "Invalid argument"),
    ],
    ids=["read_file", "read", "read-length"],
)
def test_arguments_the_native_start_leaves_get_the_calls_own_errors(run, call, error, message):
    async def body(driver):
        with pytest.raises(error, match=message):
            await call(driver)

    run(body)
