"""File objects where a wrong guess loses or doubles data: appends under
cancellation, reads past the largest single transfer, descriptors handed in,
streams that cannot seek. Both drivers, on asyncio, uvloop and trio."""

import asyncio
import os
import random
import socket
import threading
import time

import pytest

import palvek_uring
from palvek_uring import _binary as _file
from driver_support import LIBRARIES, gather, on_trio, run_on, sleep, start, wait_for
from files_support import Gated, cancel_at_gate


@pytest.mark.parametrize("mode", ["ab", "a"])
def test_cancelled_append_is_counted_once(tmp_path, run_driver, mode):
    # The other appender grows the file while the cancelled flush waits: the
    # file's growth is not what the cancelled write appended.
    path = tmp_path / "log"
    record = (lambda s: s) if "b" not in mode else str.encode

    async def body(driver):
        gated = Gated(driver, "after")
        async with palvek_uring.open(path, mode, driver=gated) as mine, \
                palvek_uring.open(path, mode, driver=driver) as theirs:
            await mine.write(record("mine 1\n"))
            gated.armed = True
            flush = start(mine.flush())
            await gated.reached.wait()
            await theirs.write(record("theirs 1\ntheirs 2\ntheirs 3\n"))
            await theirs.flush()
            flush.cancel()
            gated.gate.set()
            # The kernel wrote: the flush may end normally or be cancelled
            # after it; what counts is what reached the file.
            try:
                await flush
            except asyncio.CancelledError:
                pass
            await mine.write(record("mine 2\n"))

    run_driver(body)
    lines = path.read_text().splitlines()
    assert sorted(lines) == ["mine 1", "mine 2", "theirs 1", "theirs 2", "theirs 3"]


def test_appenders_with_cancelled_flushes_write_each_record_once(tmp_path, run_driver):
    path = tmp_path / "log"

    async def body(driver):
        expected = []
        async with palvek_uring.open(path, "ab", driver=driver) as a, \
                palvek_uring.open(path, "ab", driver=driver) as b:
            for i in range(400):
                for name, f in ((b"A", a), (b"B", b)):
                    record = b"%s%05d\n" % (name, i)
                    await f.write(record)
                    expected.append(record)
                flushes = [start(f.flush()) for f in (a, b)]
                await sleep(0)
                flushes[i % 2].cancel()
                await gather(*flushes, return_exceptions=True)
        return expected

    expected = run_driver(body)
    assert sorted(path.read_bytes().splitlines(keepends=True)) == sorted(expected)


@pytest.mark.parametrize("where", ["before", "after"])
def test_cancelled_large_append_is_all_or_nothing(tmp_path, run_driver, where):
    # Past the buffer's size an append goes to the kernel at once: cancelled
    # before it took the data, nothing of it is written; after, all of it.
    path = tmp_path / "log"
    data = bytes(range(256)) * 64

    async def body(driver):
        gated = Gated(driver, where)
        async with palvek_uring.open(path, "ab", buffering=1024, driver=gated) as f:
            outcome = await cancel_at_gate(gated, f.write(data))
            await f.write(b"end")
            return outcome

    outcome = run_driver(body)
    assert path.read_bytes() == (b"" if outcome is None else data) + b"end"
    assert (outcome is None) == (where == "before")


@pytest.fixture
def small_transfers(monkeypatch):
    """The largest single read made small, so a file a few times its size
    shows what a file over 1 GiB does."""
    monkeypatch.setattr(_file, "MAX_WRITE", 1000)
    return 1000


@pytest.mark.parametrize("buffering", [-1, 0, 4096])
def test_reads_past_the_largest_transfer(tmp_path, run_driver, small_transfers, buffering):
    data = os.urandom(3 * small_transfers + 123)
    path = tmp_path / "big"
    path.write_bytes(data)

    async def body(driver):
        async with palvek_uring.open(path, "rb", buffering=buffering, driver=driver) as f:
            whole = await f.read()
            await f.seek(0)
            sized = await f.read(len(data) + 10)
            await f.seek(0)
            into = bytearray(len(data) - 7)
            n = await f.readinto(into)
            rest = await f.read()
            await f.seek(0)
            line = await f.readline()
        async with palvek_uring.open(path, "r", encoding="latin-1", driver=driver) as t:
            text = await t.read()
        return whole, sized, bytes(into[:n]) + rest, line, text

    whole, sized, joined, line, text = run_driver(body)
    assert whole == sized == joined == data
    assert line == data[:data.find(b"\n") + 1]
    assert text == data.decode("latin-1").replace("\r\n", "\n").replace("\r", "\n")


def test_descriptors_handed_in_stay_the_callers(tmp_path, run_driver):
    directory = os.open(tmp_path, os.O_RDONLY)
    path = tmp_path / "f"
    path.write_bytes(b"data")
    fd = os.open(path, os.O_RDONLY)

    async def body(driver):
        with pytest.raises(IsADirectoryError):
            await palvek_uring.open(directory, driver=driver)
        with pytest.raises(ValueError, match="negative file descriptor"):
            await palvek_uring.open(-1, driver=driver)
        with pytest.raises(ValueError, match="closefd=False"):
            await palvek_uring.open(path, closefd=False, driver=driver)
        async with palvek_uring.open(fd, "rb", closefd=False, driver=driver) as f:
            assert await f.read() == b"data"

    try:
        run_driver(body)
        os.fstat(directory)
        os.fstat(fd)
    finally:
        os.close(directory)
        os.close(fd)


def test_opener(tmp_path, run_driver):
    path = tmp_path / "f"
    seen = []

    def opener(name, flags):
        seen.append((name, flags & os.O_ACCMODE))
        return os.open(name, flags, 0o600)

    async def body(driver):
        async with palvek_uring.open(path, "w", opener=opener, driver=driver) as f:
            await f.write("made by the opener")
        with pytest.raises(ValueError, match="opener returned -5"):
            await palvek_uring.open(path, opener=lambda name, flags: -5, driver=driver)

    run_driver(body)
    assert seen == [(str(path), os.O_WRONLY)]
    assert path.read_text() == "made by the opener"
    assert path.stat().st_mode & 0o777 == 0o600


@pytest.fixture(params=["fifo", "socket"])
def stream(request, tmp_path):
    """(name or descriptor to open for writing, descriptor to read from)."""
    if request.param == "fifo":
        fifo = tmp_path / "fifo"
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        yield fifo, reader
        os.close(reader)
    else:
        a, b = socket.socketpair()
        with a, b:
            yield a.detach(), b.fileno()


@pytest.mark.parametrize("mode", ["ab", "a", "wb"])
def test_streams_open_in_append_mode(run_driver, stream, mode):
    target, reader = stream
    payload = "line\n" if "b" not in mode else b"line\n"

    async def body(driver):
        async with palvek_uring.open(target, mode, driver=driver) as f:
            assert not f.seekable()
            with pytest.raises((OSError, ValueError)):
                await f.tell()
            await f.write(payload * 3)
            await f.flush()
            await f.write(payload)

    run_driver(body)
    assert os.read(reader, 100) == b"line\n" * 4


def test_detach(tmp_path, run_driver):
    path = tmp_path / "f"
    path.write_bytes(b"abcdef\nghi")

    async def body(driver):
        text = await palvek_uring.open(path, "r+", driver=driver)
        binary = await text.detach()
        with pytest.raises(ValueError, match="detached"):
            await text.read()
        assert await binary.read(3) == b"abc"
        raw = await binary.detach()
        with pytest.raises(ValueError, match="detached"):
            await binary.read()
        assert binary.closed
        with pytest.raises(OSError):
            await raw.detach()
        await raw.write(b"D")
        assert await raw.readall() == b"ef\nghi"
        await raw.close()
        with pytest.raises(ValueError):
            raw.fileno()

    run_driver(body)
    assert path.read_bytes() == b"abcDef\nghi"


@pytest.mark.parametrize(("mode", "call"), [
    ("rb", lambda f: f.readline()),
    ("rb", lambda f: f.read(40)),
    ("rb", lambda f: anext(f, b"")),
    ("r", lambda f: f.readline()),
    ("r", lambda f: f.read(40)),
])
@pytest.mark.parametrize("buffering", [-1, 0])
def test_cancelled_stream_reads_lose_nothing(request, run_driver, mode, call, buffering):
    # Records arrive through a pipe while reads are cancelled at random: what
    # a cancelled read took from the pipe is the next read's, once each.
    if buffering == 0 and "b" not in mode:
        pytest.skip("text needs a buffer")
    records = [b"record %05d ..\n" % i for i in range(1500)]
    reader, writer = os.pipe()

    def write_all():
        try:
            for i, record in enumerate(records):
                os.write(writer, record)
                if i % 50 == 0:
                    time.sleep(0.001)
        except BrokenPipeError:
            pass  # the reader gave up; the test says why
        finally:
            os.close(writer)

    async def body(driver):
        rng = random.Random(7)
        got = []
        thread = threading.Thread(target=write_all)
        thread.start()
        try:
            async with palvek_uring.open(reader, mode, buffering=buffering,
                                         driver=driver) as f:
                while True:
                    task = start(call(f))
                    for _ in range(rng.randrange(4)):
                        await sleep(0)
                    task.cancel()
                    try:
                        piece = await task
                    except asyncio.CancelledError:
                        if not on_trio() and asyncio.current_task().cancelling():
                            raise  # the test's own timeout, not the read's
                        continue
                    if not piece:
                        break
                    got.append(piece)
        finally:
            thread.join()
        return got

    got = run_driver(body)
    joined = b"".join(records)
    assert (b"".join(got) if "b" in mode else "".join(got).encode()) == joined
