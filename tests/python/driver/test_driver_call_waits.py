"""read_file, read, write, close_fd and fsync of plain arguments (a str path,
int descriptors and offsets, bytes) return the dispatcher's wait itself: it
must pass for the coroutine it stands in for, deliver or raise what the call
does, and keep cancellation kernel-side: a cancelled caller returns only once
the kernel is done, keeps data a read or the count a write transferred all
the same, and leaves no slot or descriptor behind."""

import array
import asyncio
import errno
import os
import warnings

import pytest

from descriptors import fd_links
from driver_support import CANCELLED, CANCELLERS, inside, quiesce, settle, sleep, start
from palvek_uring import UringDriver
from palvek_uring._dispatch import Wait


@pytest.fixture
def silent_fifo(tmp_path):
    """A FIFO whose writer never writes: a read_file of it blocks in its read."""
    path = tmp_path / "silent"
    os.mkfifo(path)
    holder = os.open(path, os.O_RDWR)
    yield str(path)
    os.close(holder)


def fill(w):
    """Fills the pipe of write end `w`: a write to it then waits for room."""
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.set_blocking(w, True)


def drain(r):
    """What the pipe of read end `r` holds, read out."""
    os.set_blocking(r, False)
    got = bytearray()
    try:
        while piece := os.read(r, 1 << 16):
            got += piece
    except BlockingIOError:
        pass
    finally:
        os.set_blocking(r, True)
    return bytes(got)


def blocked_read(r, w):
    """A read of an empty pipe; what lets it complete; what it then returns."""
    return (lambda driver: driver.read(r, 0, 100)), (lambda: os.write(w, b"hello")), b"hello"


def blocked_write(r, w):
    """A write to a full pipe; what lets it complete (the pipe read out: what
    it held); what it then returns."""
    fill(w)
    return (lambda driver: driver.write(w, 0, b"hello")), (lambda: drain(r)), 5


BLOCKED = pytest.mark.parametrize("blocked", [blocked_read, blocked_write], ids=["read", "write"])


@CANCELLERS
def test_cancelled_write_to_a_full_pipe_writes_nothing(run, pipe, cancel):
    r, w = pipe
    call, room, _ = blocked_write(r, w)

    async def body(driver):
        with pytest.raises(CANCELLED):
            await cancel(call(driver))
        assert not inside(driver).waiting  # the kernel is done with it
        assert set(room()) == {ord("x")}  # nothing of the cancelled write there
        assert await driver.write(w, 0, b"next") == 4
        assert drain(r) == b"next"

    run(body)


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


@BLOCKED
def test_data_in_flight_as_the_cancellation_comes_is_returned(run, pipe, blocked):
    """The other end lets the call complete in the kernel while its
    cancellation is on its way there: the caller gets the data read or the
    count written, then the cancellation at its next suspension point."""
    call, unblock, expected = blocked(*pipe)
    got = []

    async def body(driver):
        async def caller():
            got.append(await call(driver))
            await sleep(10)
            got.append("not cancelled")

        task = start(caller())
        await sleep(0.05)
        unblock()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(body)
    assert got == [expected]


@pytest.mark.asyncio_only
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda driver, fd, w: driver.read(fd, 0, 100), b"hello"),
        # A pipe with room: its write completes inline, as the file's read does
        # (a file's write may go to the kernel's workers).
        (lambda driver, fd, w: driver.write(w, 0, b"HELLO"), 5),
    ],
    ids=["read", "write"],
)
def test_a_call_cancelled_between_its_completion_and_its_wake_up_keeps_its_result(
    run, tmp_path, pipe, call, expected
):
    """The call's completion is dispatched, and a task woken before the caller
    in the same flush cancels it: the caller gets the data read or the count
    written, and the cancellation at its next suspension point."""
    path = tmp_path / "data"
    path.write_bytes(b"hello")
    fd = os.open(path, os.O_RDONLY)
    got = []

    async def body(driver):
        async def victim():
            got.append(await call(driver, fd, pipe[1]))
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
    assert got == [expected]


@pytest.mark.asyncio_only
def test_a_wait_awaited_twice_or_never(run, tmp_path):
    path = tmp_path / "data"
    path.write_bytes(b"content")
    name = str(path)
    before = fd_links()
    fd = os.open(path, os.O_RDONLY)
    out = os.open(tmp_path / "out", os.O_WRONLY | os.O_CREAT, 0o644)
    spares = [os.open(path, os.O_RDONLY) for _ in range(8)]

    async def body(driver):
        for i in range(8):
            driver.read_file(name)  # never awaited
            driver.read(fd, 0, 4)
            # The caller keeps no reference to what is written: the ring does.
            driver.write(out, 4 * i, str(1000 + i).encode())
            driver.fsync(out)
            driver.close_fd(spares[i])
        once = driver.read_file(name)
        assert await once == b"content" and await once == b"content"

        async def awaiting(wait):
            return await wait

        shared = driver.read(fd, 0, 4)
        both = [start(awaiting(shared)), start(awaiting(shared))]
        assert [await task for task in both] == [b"cont", b"cont"]
        written = driver.write(out, 32, b"twice")
        both = [start(awaiting(written)), start(awaiting(written))]
        assert [await task for task in both] == [5, 5]
        await quiesce(driver)
        assert inside(driver).idle

    try:
        run(body)
    finally:
        os.close(fd)
        os.close(out)
    assert (tmp_path / "out").read_bytes() == b"".join(
        str(1000 + i).encode() for i in range(8)
    ) + b"twice"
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
        fd = os.open(path, os.O_WRONLY)
        try:
            assert await asyncio.create_task(driver.write(fd, 0, b"C")) == 1
            assert await asyncio.gather(driver.write(fd, 1, b"O"), driver.write(fd, 2, b"N")) == [1, 1]
        finally:
            os.close(fd)
        assert path.read_bytes() == b"CONtent"
        fd = os.open(path, os.O_WRONLY)
        assert await asyncio.create_task(driver.fsync(fd, datasync=True)) is None
        assert await asyncio.create_task(driver.close_fd(fd)) is None
        with pytest.raises(OSError) as bad:
            os.fstat(fd)
        assert bad.value.errno == errno.EBADF
        with pytest.raises(OSError) as bad:
            await asyncio.create_task(driver.write(-1, 0, b"x"))
        assert bad.value.errno == errno.EBADF

    run(body)


@pytest.mark.asyncio_only
def test_eager_tasks_start_and_cancel_as_others(run, silent_fifo, tmp_path, pipe):
    (tmp_path / "ok").write_bytes(b"fine")
    r, w = pipe
    write, room, _ = blocked_write(r, w)

    async def body(driver):
        loop = asyncio.get_running_loop()
        loop.set_task_factory(asyncio.eager_task_factory)
        try:
            assert await asyncio.create_task(driver.read_file(str(tmp_path / "ok"))) == b"fine"
            for blocked in (lambda driver: driver.read_file(silent_fifo), write):
                task = asyncio.create_task(blocked(driver))
                await settle()
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                assert inside(driver).free_slots == 1 and not inside(driver).waiting
            assert set(room()) == {ord("x")}
            assert await asyncio.create_task(driver.write(w, 0, b"ok")) == 2
        finally:
            loop.set_task_factory(None)

    run(body, slots=1)


@pytest.mark.asyncio_only
@pytest.mark.parametrize("call", ["read_file", "write"])
def test_a_cancelled_call_ends_when_the_driver_closes(tmp_path, silent_fifo, pipe, call):
    """A cancellation waiting for the kernel ends with the driver's close,
    whose teardown does the rest of the wait."""
    if call == "write":
        blocked, _, _ = blocked_write(*pipe)
    else:
        blocked = lambda driver: driver.read_file(silent_fifo)  # noqa: E731

    async def main():
        driver = UringDriver()
        task = asyncio.create_task(blocked(driver))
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
        (lambda d: d.write(0, 0), TypeError,
         r"^UringDriver\.write\(\) missing 1 required positional argument: 'data'$"),
        (lambda d: d.write(0, -2, b"x"), OSError, "Invalid argument"),
        (lambda d: d.write(0, 0, "text"), TypeError,
         r"^a bytes-like object is required, not 'str'$"),
        (lambda d: d.write(-1, 0, b"x"), OSError, "Bad file descriptor"),
        (lambda d: d.close_fd(), TypeError,
         r"^UringDriver\.close_fd\(\) missing 1 required positional argument: 'fd'$"),
        (lambda d: d.close_fd(-1), OSError, "Bad file descriptor"),
        (lambda d: d.fsync(), TypeError,
         r"^UringDriver\.fsync\(\) missing 1 required positional argument: 'fd'$"),
        (lambda d: d.fsync(-1, datasync=True), OSError, "Bad file descriptor"),
        (lambda d: d.fsync(0, flush=True), TypeError,
         r"^UringDriver\.fsync\(\) got an unexpected keyword argument 'flush'$"),
    ],
    ids=[
        "read_file", "read", "read-length", "write", "write-offset", "write-str", "write-fd",
        "close_fd", "close_fd-fd", "fsync", "fsync-fd", "fsync-keyword",
    ],
)
def test_arguments_the_native_start_leaves_get_the_calls_own_errors(run, call, error, message):
    async def body(driver):
        with pytest.raises(error, match=message):
            await call(driver)

    run(body)


@pytest.mark.parametrize(
    "data",
    [
        b"plain",
        bytearray(b"plain"),
        memoryview(b"-plain-")[1:-1],
        memoryview(b"pxlxaxixn")[::2],
        array.array("b", b"plain"),
        type("Sub", (bytes,), {})(b"plain"),
    ],
    ids=["bytes", "bytearray", "slice", "strided", "array", "bytes-subclass"],
)
def test_write_takes_any_buffer(run, tmp_path, data):
    path = tmp_path / "out"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)

    async def body(driver):
        assert await driver.write(fd, 0, data) == 5

    try:
        run(body)
    finally:
        os.close(fd)
    assert path.read_bytes() == b"plain"


@pytest.mark.asyncio_only
@pytest.mark.parametrize(
    "call",
    [
        lambda d, fd, name: d.read_file(name),
        lambda d, fd, name: d.read(fd, 0, 1),
        lambda d, fd, name: d.write(fd, 0, b"x"),
        lambda d, fd, name: d.fsync(fd),
        lambda d, fd, name: d.close_fd(fd),
    ],
    ids=["read_file", "read", "write", "fsync", "close_fd"],
)
def test_a_forked_child_on_the_loop_it_inherited_starts_nothing(run, tmp_path, call):
    """The child shares the parent's ring mappings: a call it makes inside
    the loop's task it inherited must be left to the coroutine, which refuses
    it, and never be pushed there."""
    path = tmp_path / "f"
    path.write_bytes(b"data")
    fd = os.open(path, os.O_RDWR)

    async def body(driver):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads alive
            pid = os.fork()
        if pid == 0:  # the child: its exit status says what it saw
            status = 3
            try:
                started = call(driver, fd, str(path))
                status = 1 if isinstance(started, Wait) else 2
                started.send(None)
            except RuntimeError as exc:
                status = 0 if status == 2 and "forked child" in str(exc) else status
            except BaseException:
                pass
            os._exit(status)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert await driver.read(fd, 0, 4) == b"data"  # the parent's ring is sound

    try:
        run(body)
    finally:
        os.close(fd)
