"""What only a trio run shows of the drivers: its deadlines meeting data the
kernel read, its worker threads, its run as the loop a driver belongs to, and
the system tasks that watch the ring ending with the run."""

import asyncio
import os
import threading

import pytest
import trio

from descriptors import fd_links
from driver_support import DRIVERS, inside
from palvek_uring import ThreadPoolDriver, UringDriver


@pytest.fixture(params=["direct", "public"])
def blocking(request, monkeypatch):
    """Each way a task blocks and is woken: through the run's scheduler
    itself, and through trio's public functions only (a trio laid out
    otherwise)."""
    from palvek_uring import _trio

    if request.param == "public":
        monkeypatch.setattr(_trio, "_RUN", None)
    return request.param


@pytest.mark.parametrize("kind", sorted(DRIVERS))
def test_no_byte_is_lost_when_a_deadline_meets_the_data(pipe, kind, blocking):
    """Records written just as each read's deadline passes, by a task woken
    in the same pass as the deadline: every byte is returned or still in the
    pipe, and no cancellation escapes its scope."""
    r, w = pipe
    rounds = 60

    async def main():
        got = []
        async with DRIVERS[kind]() as driver:
            for i in range(rounds):
                record = b"%04d" % i
                deadline = trio.current_time() + 0.002

                async def writer():
                    await trio.sleep_until(deadline)
                    os.write(w, record)

                async with trio.open_nursery() as nursery:
                    nursery.start_soon(writer)
                    with trio.move_on_at(deadline):
                        got.append(await driver.read(r, -1, 4))
                await trio.sleep(0.001)  # a stray cancellation would land here
                os.set_blocking(r, False)
                try:
                    while True:  # what the kernel did not read
                        got.append(os.read(r, 4))
                except BlockingIOError:
                    pass
                finally:
                    os.set_blocking(r, True)
        return got

    got = trio.run(main)
    assert b"".join(got) == b"".join(b"%04d" % i for i in range(rounds))


def test_a_cancelled_read_waits_for_the_kernel_inside_its_scope(pipe, blocking):
    """The scope's cancellation reaches the kernel, and the call returns only
    once the kernel is done with it: nothing of it is left in flight, and
    data written afterwards is the next reader's."""
    r, w = pipe

    async def main():
        async with UringDriver() as driver:
            with trio.move_on_after(0.05) as scope:
                await driver.read(r, -1, 5)
            assert scope.cancelled_caught
            assert not inside(driver).waiting and not inside(driver).in_flight
            os.write(w, b"hello")
            return await driver.read(r, -1, 5)

    assert trio.run(main) == b"hello"


def test_the_thread_pool_is_trios(tmp_path):
    """Under trio the pool's calls run on trio's worker threads."""
    threads = []

    def record():
        # Only a thread trio made can call back into its run.
        trio.from_thread.run_sync(threads.append, threading.current_thread())

    async def main():
        async with ThreadPoolDriver() as driver:
            await driver._run(record)
        # The ring driver's own pool: a name the ring cannot carry.
        path = os.fsencode(tmp_path) + b"/caf\xe9"
        with open(path, "wb") as f:
            f.write(b"data")
        async with UringDriver() as driver:
            return await driver.read_file(path)

    assert trio.run(main) == b"data"
    assert threads and threads[0] is not threading.main_thread()


async def _make(kind):
    return kind()


@pytest.mark.parametrize("kind", [UringDriver, ThreadPoolDriver], ids=["uring", "threads"])
@pytest.mark.parametrize("where", ["another trio run", "an asyncio loop", "another thread"])
def test_a_driver_belongs_to_its_trio_run(tmp_path, kind, where, blocking):
    (tmp_path / "f").write_bytes(b"x")
    driver = trio.run(_make, kind)

    async def use():
        await driver.read_file(tmp_path / "f")

    try:
        with pytest.raises(RuntimeError, match="belongs to the event loop"):
            if where == "another trio run":
                trio.run(use)
            elif where == "an asyncio loop":
                asyncio.run(use())
            else:
                failure = []
                thread = threading.Thread(target=lambda: failure.append(_raises(use)))
                thread.start()
                thread.join()
                raise failure[0]
    finally:
        driver.close()


def _raises(use):
    try:
        trio.run(use)
    except RuntimeError as exc:
        return exc
    return AssertionError("no error")


def test_a_driver_left_open_does_not_hold_its_run(tmp_path):
    """The system tasks that watch the eventfd and run the flushes end with
    the run; the driver can still be closed afterwards, and leaks nothing."""
    (tmp_path / "f").write_bytes(b"data")
    before = fd_links()

    async def main():
        driver = UringDriver()
        assert await driver.read_file(tmp_path / "f") == b"data"
        return driver

    driver = trio.run(main)
    assert driver.loop.is_closed()
    driver.close()
    assert driver.closed and fd_links() == before


def test_aclose_stops_watching_the_eventfd():
    async def main():
        driver = UringDriver()
        loop = driver.loop
        eventfd = inside(driver).ring.eventfd
        await driver.aclose()
        return loop.remove_reader(eventfd), loop

    watched, loop = trio.run(main)
    assert watched is False and loop.is_closed()
