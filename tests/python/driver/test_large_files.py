"""Files of 1 MiB and more, read whole: a statx, then concurrent pieces read
by the kernel into one object that becomes the result; a file that changes
between its size and its pieces, a piece that fails, and a caller that leaves
at each step, with nothing of the slot, the ring or the buffer left behind."""

import asyncio
import errno
import gc
import os

import pytest

from palvek_uring import DriverClosedError
from palvek_uring._dispatch import Slot
from palvek_uring._slots import PIECES, SIZING

from driver_support import content, inside, quiesce, start

MIB = 1 << 20
PIECE = MIB


@pytest.fixture(autouse=True)
def collected():
    """A cancelled caller's traceback cycles go here, on the rings' own thread."""
    yield
    gc.collect()


def hook(driver, name, before=None, after=None):
    """Wraps the driver's own method `name` (an instance attribute shadows it):
    `before(*args)` and `after(*args)` run around each call."""
    original = getattr(driver, name)

    def wrapper(*args):
        if before is not None:
            before(*args)
        original(*args)
        if after is not None:
            after(*args)

    setattr(driver, name, wrapper)


def nothing_left(driver):
    assert inside(driver).all_slots_free
    assert not any(w.__class__ is Slot for w in inside(driver).owners)


def read_whole(driver, how, path):
    async def by_batch():
        async for _, got in driver.read_files([str(path)]):
            if isinstance(got, OSError):
                raise got
            return got
    return driver.read_file(path) if how == "read_file" else by_batch()


@pytest.mark.parametrize("entries", [256, 4], ids=["ring of 256", "ring of 4"])
@pytest.mark.parametrize(
    "size",
    [MIB, 2 * PIECE - 1, 3 * PIECE, 40 * PIECE + 12345],
    ids=["1 MiB", "the spare byte in the last piece", "a whole number of pieces",
         "more pieces than fly at once"],
)
def test_a_large_file_is_read_whole_in_pieces(run, tmp_path, size, entries):
    path = tmp_path / "f"
    data = content(size)
    path.write_bytes(data)

    async def body(driver):
        handed = []
        hook(driver, "_on_pieces", before=lambda slot, got, *_: handed.append(got))
        assert await driver.read_file(path) == data
        async for _, got in driver.read_files([str(path)] * 3, in_flight=2):
            assert got == data
        # One object per file, filled by the pieces, cut by its one spare byte.
        assert [len(got) for got in handed] == [size] * 4
        await quiesce(driver)
        nothing_left(driver)

    run(body, entries=entries)


CHANGES = {
    # name: what happens to the file (of `size` bytes) between its statx and its pieces
    "grows by a byte": lambda p, size: open(p, "ab").write(b"+"),
    "grows by more than a piece": lambda p, size: open(p, "ab").write(content(PIECE + 7, 1)),
    "shrinks by a byte": lambda p, size: os.truncate(p, size - 1),
    "shrinks into an earlier piece": lambda p, size: os.truncate(p, PIECE + 1000),
    "shrinks to a piece's edge": lambda p, size: os.truncate(p, PIECE),
    "empties": lambda p, size: os.truncate(p, 0),
}


@pytest.mark.parametrize("how", ["read_file", "read_files"])
@pytest.mark.parametrize("change", CHANGES)
def test_a_file_changed_between_its_size_and_its_pieces(run, tmp_path, change, how):
    path = tmp_path / "f"
    size = 3 * PIECE + 12345
    path.write_bytes(content(size))

    async def body(driver):
        hook(driver, "_on_size", before=lambda *_: CHANGES[change](path, size))
        got = await read_whole(driver, how, path)
        # Exactly the file as it is now: nothing of the object past the true end.
        assert got == path.read_bytes()
        await quiesce(driver)
        nothing_left(driver)

    run(body)


@pytest.mark.parametrize("how", ["read_file", "read_files"])
def test_a_failing_piece_fails_the_read_with_its_error(run, tmp_path, how):
    path = tmp_path / "f"
    path.write_bytes(content(5 * PIECE))

    async def body(driver):
        # The slot emptied under the pieces: each of them meets EBADF.
        emptied = []

        def empty(slot, *_):
            if not emptied:
                emptied.append(driver._push("submit_close_fixed", slot.index))

        hook(driver, "_on_size", before=empty)
        with pytest.raises(OSError) as caught:
            await read_whole(driver, how, path)
        assert caught.value.errno == errno.EBADF and caught.value.filename == str(path)
        await quiesce(driver)
        nothing_left(driver)
        # The slot serves the next file as ever.
        assert await driver.read_file(path) == path.read_bytes()

    run(body, slots=1)


STEPS = {
    # name: (the method after which the caller is cancelled, the state it left the slot in)
    "the statx": ("_on_read", SIZING),
    "the pieces": ("_on_size", PIECES),
    "the read past a grown end": ("_on_pieces", None),
}


@pytest.mark.parametrize("how", ["read_file", "read_files"])
@pytest.mark.parametrize("step", STEPS)
def test_cancelled_at_each_step_of_a_large_file(run, tmp_path, step, how):
    path = tmp_path / "f"
    size = 6 * PIECE + 3
    path.write_bytes(content(size))

    async def body(driver):
        method, state = STEPS[step]
        seen = []

        def cancel(slot, *_):
            if state is None or slot.state == state:
                seen.append(slot.state)
                task.cancel()

        if state is None:
            hook(driver, "_on_size", before=lambda *_: open(path, "ab").write(b"+"))
        hook(driver, method, after=cancel)
        task = start(read_whole(driver, how, path))
        with pytest.raises(asyncio.CancelledError):
            await task
        assert seen
        if how == "read_file":
            # Back only once every piece was reaped and the slot closed.
            nothing_left(driver)
        await quiesce(driver)
        nothing_left(driver)
        assert await driver.read_file(path) == path.read_bytes()

    run(body, slots=1)


@pytest.mark.asyncio_only
@pytest.mark.parametrize("close", ["close", "aclose"])
def test_a_driver_closed_under_the_pieces_waits_for_them(loop_factory, tmp_path, close):
    # The ring's teardown waits for every piece: the object they fill stays alive
    # (under AddressSanitizer, a write into freed memory fails the run).
    path = tmp_path / "f"
    path.write_bytes(content(8 * PIECE))

    async def main():
        from palvek_uring import UringDriver

        driver = UringDriver()
        loop = asyncio.get_running_loop()
        closing = []

        def shut(*_):
            if close == "close":
                loop.call_soon(driver.close)
            else:
                closing.append(asyncio.ensure_future(driver.aclose()))

        hook(driver, "_on_size", after=shut)
        with pytest.raises((asyncio.CancelledError, DriverClosedError)):
            await driver.read_file(path)
        for task in closing:
            await task
        await asyncio.sleep(0.05)
        assert inside(driver).ring is None

    with asyncio.Runner(loop_factory=loop_factory) as runner:
        runner.run(main())
