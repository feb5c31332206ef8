"""What a file object promises beyond the built-in open(): cancellation and
failure leave it usable, tasks may share it, descriptors are never lost."""

import asyncio
import codecs
import gc
import os
import warnings

import anyio
import pytest

import palvek_uring
from palvek_uring._loops import cancelled
from palvek_uring._base import cancel_again
from descriptors import fd_links
from driver_support import LIBRARIES, gather, run_on, sleep, start, wait_for
from files_support import Gated, cancel_at_gate

LINES = [f"line {i:05d} ".encode() * (i % 7 + 1) + b"\n" for i in range(400)]
DATA = b"".join(LINES)


def READ1(f):
    return f.read1(50)


@pytest.mark.parametrize("where", ["before", "after"])
@pytest.mark.parametrize("call", [
    lambda f: f.readline(),
    lambda f: f.read(3000),
    lambda f: f.read(),
    READ1,
    lambda f: anext(f),
], ids=["readline", "read", "read-all", "read1", "anext"])
@pytest.mark.parametrize("mode", ["rb", "r"])
def test_cancelled_read_leaves_position(tmp_path, run_driver, where, call, mode):
    path = tmp_path / "f"
    path.write_bytes(DATA)
    expected = DATA.decode() if "b" not in mode else DATA

    async def body(driver):
        gated = Gated(driver, where)
        async with palvek_uring.open(path, mode, buffering=64, driver=gated) as f:
            if mode == "r" and call is READ1:
                pytest.skip("text files have no read1")
            # Whole buffers, and one whole chunk of text: nothing is left read
            # ahead, so the next call must wait for a read.
            head = await f.read(8192)
            position = await f.tell()
            outcome = await cancel_at_gate(gated, call(f))
            if outcome is None:
                assert await f.tell() == position
                got = expected[:0]
            else:
                got = outcome[1]
            assert head + got + await f.read() == expected

    run_driver(body)


@pytest.mark.parametrize("where", ["before", "after"])
@pytest.mark.parametrize("mode", ["r+b", "wb", "ab", "w", "a"])
def test_cancelled_write_leaves_file_consistent(tmp_path, run_driver, where, mode):
    path = tmp_path / "f"
    path.write_bytes(b"old content\n")
    text = "b" not in mode
    chunk = "record\n" if text else b"record\n"
    prefix = b"old content\n" if "a" in mode else b""

    async def body(driver):
        gated = Gated(driver, where)
        async with palvek_uring.open(path, mode, buffering=16, driver=gated) as f:
            if mode == "r+b":
                await f.seek(0, 2)
            await f.write(chunk)
            before = await f.tell()
            # The next write fills the buffer, which must go to the kernel
            # first: cancel it there. Either the write is undone, or it is
            # all there (the kernel wrote it before the cancellation landed).
            outcome = await cancel_at_gate(gated, f.write(chunk * 3))
            assert await f.tell() == before + (0 if outcome is None else 3 * len(chunk))
            await f.write(chunk)
            return outcome is not None

    written = run_driver(body)
    expected = ((b"old content\n" if mode == "r+b" else prefix) + b"record\n"
                + b"record\n" * (3 if written else 0) + b"record\n")
    assert path.read_bytes() == expected


def test_tasks_share_a_file(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_bytes(DATA)

    async def body(driver):
        async with palvek_uring.open(path, "rb", buffering=100, driver=driver) as f:
            async def reader():
                return [line async for line in f]
            parts = await gather(*(reader() for _ in range(8)))
        out = tmp_path / "out"
        async with palvek_uring.open(out, "w", buffering=50, driver=driver) as g:
            await gather(*(g.write(f"task {i} wrote this line\n") for i in range(200)))
        return parts

    parts = run_driver(body)
    lines = [line for part in parts for line in part]
    assert sorted(lines) == sorted(LINES)
    written = (tmp_path / "out").read_text().splitlines()
    assert sorted(written) == sorted(f"task {i} wrote this line" for i in range(200))


def test_append_position_is_the_end(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_bytes(b"0123456789")

    async def body(driver):
        async with palvek_uring.open(path, "a+b", driver=driver) as f:
            await f.seek(2)
            await f.write(b"ab")
            # The bytes go to the end, and so does the position, flushed or not.
            assert await f.tell() == 12
            assert await f.read() == b""
            await f.seek(-4, 2)
            assert await f.read() == b"89ab"

    run_driver(body)


def test_text_write_after_read_goes_where_reading_stopped(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_text("line1\nline2\nline3\n")

    async def body(driver):
        async with palvek_uring.open(path, "r+", driver=driver) as f:
            assert await f.readline() == "line1\n"
            await f.write("X")
            assert await f.tell() == 7
            assert await f.readline() == "ine2\n"

    run_driver(body)
    assert path.read_text() == "line1\nXine2\nline3\n"


def open_fds():
    return set(fd_links())


@pytest.mark.parametrize(("mode", "where", "error"), [
    ("rb", ".", IsADirectoryError),
    ("r", ".", IsADirectoryError),
    ("w", "missing/f", FileNotFoundError),
])
def test_failed_open_leaks_no_descriptor(tmp_path, run_driver, mode, where, error):
    async def body(driver):
        before = open_fds()
        with pytest.raises(error):
            await palvek_uring.open(tmp_path / where, mode, driver=driver)
        assert open_fds() == before

    run_driver(body)


def test_close_closes_even_when_flush_fails(tmp_path, run_driver):
    async def body(driver):
        before = open_fds()
        f = await palvek_uring.open("/dev/full", "wb", driver=driver)
        await f.write(b"x")
        with pytest.raises(OSError) as raised:
            await f.close()
        assert raised.value.errno == 28
        assert f.closed and open_fds() == before
        await f.close()
        for call in (f.read, f.tell, f.flush, f.fileno):
            with pytest.raises(ValueError):
                result = call()
                if asyncio.iscoroutine(result):
                    await result

    run_driver(body)


def test_dropped_file_closes_its_descriptor(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_bytes(b"x")

    async def body(driver):
        gc.collect()  # what earlier tests left to the collector closes now, not below
        before = open_fds()
        f = await palvek_uring.open(path, "rb", driver=driver)
        assert open_fds() != before
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del f
            gc.collect()
        assert open_fds() == before
        assert any(issubclass(w.category, ResourceWarning) for w in caught)

    run_driver(body)


def test_descriptor_file(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_bytes(b"by descriptor")

    async def body(driver):
        fd = os.open(path, os.O_RDONLY)
        async with palvek_uring.open(fd, "rb", driver=driver) as f:
            assert f.fileno() == fd and f.name == fd
            assert await f.read() == b"by descriptor"
        with pytest.raises(OSError):
            os.fstat(fd)

    run_driver(body)


def test_bytes_like_writes_and_readinto(tmp_path, run_driver):
    path = tmp_path / "f"

    async def body(driver):
        async with palvek_uring.open(path, "w+b", driver=driver) as f:
            source = bytearray(b"abc")
            assert await f.write(source) == 3
            source[:] = b"zzz"  # the buffered write took a copy
            await f.write(memoryview(b"defgh")[1:3])
            await f.seek(0)
            target = bytearray(8)
            assert await f.readinto(memoryview(target)) == 5
            assert target == b"abcef\0\0\0"
            with pytest.raises(TypeError):
                await f.write("text")

    run_driver(body)


@pytest.mark.parametrize("mode", ["rb", "r", "wb", "w"])
def test_use_from_another_loop_fails_and_changes_nothing(tmp_path, run_driver, mode):
    path = tmp_path / "f"
    path.write_bytes(DATA)
    binary = "b" in mode
    calls = [lambda f: f.tell(), lambda f: f.seek(0), lambda f: f.flush(), lambda f: f.close()]
    if "r" in mode:
        calls += [lambda f: f.read(1), lambda f: f.readline(), lambda f: anext(f)]
    else:
        calls += [lambda f: f.write(b"x" if binary else "x")]

    async def body(driver):
        async with palvek_uring.open(path, mode, driver=driver) as f:
            if "r" in mode:
                await f.readline()  # the next line is in the read-ahead
            position = await f.tell()
            for call in calls:
                with pytest.raises(RuntimeError, match="event loop"):
                    await anyio.to_thread.run_sync(asyncio.run, call(f))
            assert await f.tell() == position
            if "r" in mode:
                assert await f.readline() == (LINES[1] if binary else LINES[1].decode())

    run_driver(body)


@pytest.mark.parametrize(("path", "mode", "buffering"), [
    ("/proc/self/mountinfo", "rb", 100),
    ("/proc/self/mountinfo", "r", -1),
    ("/proc/filesystems", "rb", -1),
    ("/dev/null", "rb", -1),
])
def test_files_without_a_size(run_driver, path, mode, buffering):
    # They claim to be empty, or are not regular at all: reading goes on to
    # the first empty read, not the first short one.
    with open(path, mode) as f:
        expected = [f.read()]
    with open(path, mode) as f:
        expected.append(list(f))

    async def body(driver):
        async with palvek_uring.open(path, mode, buffering=buffering, driver=driver) as f:
            whole = await f.read()
        async with palvek_uring.open(path, mode, buffering=buffering, driver=driver) as f:
            return [whole, [line async for line in f]]

    assert run_driver(body) == expected


def test_endless_device_reads_what_was_asked(run_driver):
    async def body(driver):
        async with palvek_uring.open("/dev/zero", "rb", buffering=0, driver=driver) as f:
            assert await f.read(300000) == bytes(300000)
            assert await f.readline(10) == bytes(10)

    run_driver(body)


@pytest.mark.parametrize("mode", ["wb", "w", "ab"])
def test_fsync_hands_buffered_data_to_the_file(tmp_path, run_driver, mode):
    path = tmp_path / "f"

    async def body(driver):
        async with palvek_uring.open(path, mode, driver=driver) as f:
            await f.write(b"synced" if "b" in mode else "synced")
            assert path.read_bytes() == b""
            await f.fsync()
            assert path.read_bytes() == b"synced"

    run_driver(body)


@pytest.mark.parametrize("handed_over", [False, True])
def test_turns_survive_a_cancelled_waiter(handed_over):
    from palvek_uring._filelock import _Lock

    async def main():
        lock = _Lock(asyncio.get_running_loop().create_future)
        entered = []

        async def enter(name):
            async with lock:
                entered.append(name)

        async with lock:
            second = start(enter("second"))
            third = start(enter("third"))
            await sleep(0)
            if not handed_over:
                second.cancel()
        # Leaving the block handed the lock to the second task, which has not
        # run yet: cancelled now, it must pass the lock on.
        if handed_over:
            second.cancel()
        await wait_for(gather(second, third, return_exceptions=True), 5)
        return entered, second.cancelled(), lock.held

    assert asyncio.run(main()) == (["third"], True, False)


class FailingWrites(Gated):
    """A gated driver whose next write fails with ENOSPC once the gate opens."""

    async def write(self, fd, offset, data):
        async def fail():
            raise OSError(28, "No space left on device")
        return await self._gated(fail)


@pytest.mark.parametrize("call", ["flush", "seek"])
def test_call_queued_behind_a_failing_close_touches_no_descriptor(tmp_path, run_driver, call):
    # close() flushes, fails (the buffer stays) and closes the descriptor; a call
    # that queued behind it meanwhile must not write that buffer, or seek, on a
    # number that may be another file's by then.
    path = tmp_path / "f"

    async def body(driver):
        gated = FailingWrites(driver, "before")
        f = await palvek_uring.open(path, "wb", buffering=64, driver=gated)
        await f.write(b"buffered")
        gated.armed = True
        closing = start(f.close())
        await gated.reached.wait()
        queued = start(f.flush() if call == "flush" else f.seek(0, os.SEEK_END))
        await sleep(0)
        other = os.open(tmp_path / "other", os.O_RDWR | os.O_CREAT)  # may take the old number
        try:
            gated.gate.set()
            with pytest.raises(OSError, match="No space"):
                await closing
            with pytest.raises(ValueError, match="closed file"):
                await queued
            assert os.fstat(other).st_size == 0
        finally:
            os.close(other)

    run_driver(body)


def _encoder_fails(name):
    if name != "palvek_test_encoder_fails":
        return None
    utf8 = codecs.lookup("utf-8")

    class Encoder(codecs.IncrementalEncoder):
        def __init__(self, errors="strict"):
            raise RuntimeError("no encoder today")

    return codecs.CodecInfo(utf8.encode, utf8.decode, incrementalencoder=Encoder,
                            incrementaldecoder=utf8.incrementaldecoder, name=name)


def test_text_wrapping_that_fails_leaves_the_descriptor_to_its_owner(tmp_path, run_driver):
    # Appending to a non-empty file makes the encoder at once; when that fails,
    # a descriptor handed to open() stays open and the caller's, a file open()
    # opened itself is closed once, and no finalizer closes either again.
    codecs.register(_encoder_fails)
    path = tmp_path / "f"
    path.write_bytes(b"old\n")

    async def body(driver):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND)
        before = fd_links()
        try:
            for target in (fd, path):
                with pytest.raises(RuntimeError, match="no encoder today"):
                    await palvek_uring.open(target, "a", encoding="palvek_test_encoder_fails",
                                            driver=driver)
                with warnings.catch_warnings():
                    warnings.simplefilter("error", ResourceWarning)
                    gc.collect()
                assert fd_links() == before
        finally:
            os.close(fd)

    try:
        run_driver(body)
    finally:
        codecs.unregister(_encoder_fails)


class PublicOnly:
    """A binary file seen through its public members only."""

    def __init__(self, binary):
        object.__setattr__(self, "_binary", binary)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._binary, name)

    def __setattr__(self, name, value):
        setattr(self._binary, name, value)


def test_a_text_file_needs_only_the_public_members_of_its_binary_file(tmp_path, run_driver):
    from palvek_uring import TextFile

    path = tmp_path / "t"
    path.write_bytes("\xe9\nline two\n".encode())

    async def body(driver):
        binary = await palvek_uring.open(path, "r+b", buffering=4, driver=driver)
        text = TextFile(PublicOnly(binary), "r+", "utf-8", "strict", None, False)
        assert await text.readline() == "\xe9\n"
        cookie = await text.tell()
        assert await text.read() == "line two\n"
        await text.seek(cookie)
        await text.write("2")
        await text.close()
        with pytest.raises(ValueError):
            await text.read()

    run_driver(body)
    assert path.read_bytes() == "\xe9\n2ine two\n".encode()
