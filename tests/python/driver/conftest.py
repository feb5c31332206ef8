"""Fixtures of the driver tests: each test on both event loops, with a fresh
driver, and a hang failing the test instead of stopping the run."""

import asyncio

import pytest

from driver_support import DRIVERS, LOOPS
from palvek_uring import UringDriver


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
