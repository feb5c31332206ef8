"""The default driver: one per running loop (or trio run), made on first use,
closed with its loop, so short-lived loops leak no ring."""

import asyncio
import gc
import os
import threading

import pytest
import trio
import uvloop

import palvek_uring
from descriptors import fd_links
from palvek_uring import default_driver
from palvek_uring import os as aos


def open_fds():
    return set(fd_links())


async def use_default(path):
    async with palvek_uring.open(path, "w") as f:
        await f.write("x")
    assert await aos.read_text(path) == "x"
    return default_driver()


@pytest.mark.parametrize("loop_factory", [None, uvloop.new_event_loop], ids=["asyncio", "uvloop"])
def test_closed_when_asyncio_run_ends(tmp_path, loop_factory):
    asyncio.run(asyncio.sleep(0), loop_factory=loop_factory)  # the loop kind's own setup
    gc.collect()
    before = open_fds()
    drivers = [asyncio.run(use_default(tmp_path / "f"), loop_factory=loop_factory)
               for _ in range(30)]
    assert all(d.closed for d in drivers)
    assert open_fds() == before


def test_closed_when_a_trio_run_ends(tmp_path):
    trio.run(trio.sleep, 0)
    gc.collect()
    before = open_fds()
    drivers = [trio.run(use_default, tmp_path / "f") for _ in range(30)]
    assert all(d.closed for d in drivers)
    assert len({id(d) for d in drivers}) == 30
    assert open_fds() == before


def test_one_per_trio_run_shared_by_its_tasks(tmp_path):
    async def main():
        got = []
        async with trio.open_nursery() as nursery:
            for i in range(5):
                async def one(i=i):
                    got.append(await use_default(tmp_path / f"f{i}"))
                nursery.start_soon(one)
        return got

    first, second = trio.run(main), trio.run(main)
    assert len({id(d) for d in first}) == 1 and len({id(d) for d in second}) == 1
    assert first[0] is not second[0]


def test_one_per_loop(tmp_path):
    async def main():
        here = await asyncio.gather(*(use_default(tmp_path / f"f{i}") for i in range(5)))
        elsewhere = []
        thread = threading.Thread(
            target=lambda: elsewhere.append(asyncio.run(use_default(tmp_path / "t"))))
        thread.start()
        await asyncio.to_thread(thread.join)
        return here, elsewhere[0]

    here, elsewhere = asyncio.run(main())
    assert len({id(d) for d in here}) == 1
    assert elsewhere is not here[0]


def test_loop_closed_without_shutdown_is_swept(tmp_path):
    gc.collect()
    before = open_fds()
    loop = asyncio.new_event_loop()
    # Closed without shutdown_asyncgens(): the driver outlives its loop ...
    loop.run_until_complete(use_default(tmp_path / "f"))
    loop.close()
    assert open_fds() != before
    # ... until the next loop asks for its own.
    asyncio.run(use_default(tmp_path / "g"))
    del loop
    gc.collect()
    assert open_fds() == before


def test_a_closed_default_is_replaced(tmp_path):
    async def main():
        first = await use_default(tmp_path / "f")
        await first.aclose()
        second = await use_default(tmp_path / "f")
        return first, second

    first, second = asyncio.run(main())
    assert first is not second and second.closed


def test_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        default_driver()
