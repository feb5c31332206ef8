"""What the driver tests share: both event loops, and content that shows a
read from a wrong offset."""

import asyncio
import random

import pytest
import uvloop

from palvek_uring import ThreadPoolDriver, UringDriver

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}


@pytest.fixture(params=sorted(LOOPS))
def loop_factory(request):
    return LOOPS[request.param]


@pytest.fixture
def run(loop_factory):
    """`run(body, **driver_args)`: `body(driver)` on a fresh loop and driver;
    a hang fails the test."""

    def run(body, *, timeout=20, **driver_args):
        async def main():
            async with UringDriver(**driver_args) as driver:
                return await asyncio.wait_for(body(driver), timeout)

        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main())

    return run


@pytest.fixture
def run_loop(loop_factory):
    """`run_loop(coroutine_function)` on a fresh loop of either kind."""

    def run_loop(main):
        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main())

    return run_loop


def content(size, seed=0):
    return random.Random(seed * 7919 + size).randbytes(size)


async def settle(ticks=3):
    for _ in range(ticks):
        await asyncio.sleep(0)


async def quiesce(driver):
    """Wait until the kernel holds nothing of the driver's (slot closes run in
    the background after a read's caller has its data)."""
    for _ in range(500):
        if not driver._ring.inflight:
            return
        await asyncio.sleep(0.002)
    raise AssertionError(f"{driver._ring.inflight} operations still in flight")


DRIVERS = {"uring": UringDriver, "threads": ThreadPoolDriver}


@pytest.fixture(params=sorted(DRIVERS))
def driver_class(request):
    return DRIVERS[request.param]


@pytest.fixture
def run_any(loop_factory, driver_class):
    """`run_any(body)`: `body(driver)` on a fresh loop, with either driver."""

    def run_any(body, *, timeout=20):
        async def main():
            async with driver_class() as driver:
                return await asyncio.wait_for(body(driver), timeout)

        with asyncio.Runner(loop_factory=loop_factory) as runner:
            return runner.run(main())

    return run_any
