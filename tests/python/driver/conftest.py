"""Fixtures of the driver tests: each test on both event loops and on trio,
with a fresh driver, and a hang failing the test instead of stopping the run.

A test whose body uses asyncio itself (its tasks, futures, loop) is marked
`asyncio_only`, or takes `loop_factory`: it runs on the two event loops only
(see the top conftest)."""

import pytest

from driver_support import DRIVERS, LIBRARIES, LOOPS, run_on, wait_for
from palvek_uring import UringDriver


@pytest.fixture(params=sorted(LIBRARIES))
def loop_kind(request):
    return request.param


@pytest.fixture
def loop_factory(loop_kind):
    """The asyncio loop kind's factory (only tests on asyncio's loops take it)."""
    return LOOPS[loop_kind]


@pytest.fixture
def run(loop_kind):
    """`run(body, **driver_args)`: `body(driver)` on a fresh loop and driver;
    a hang fails the test."""

    def run(body, *, timeout=20, **driver_args):
        async def main():
            async with UringDriver(**driver_args) as driver:
                return await wait_for(body(driver), timeout)

        return run_on(loop_kind, main)

    return run


@pytest.fixture
def run_loop(loop_kind):
    """`run_loop(coroutine_function)` on a fresh loop of any kind."""

    def run_loop(main):
        return run_on(loop_kind, main)

    return run_loop


@pytest.fixture(params=sorted(DRIVERS))
def driver_class(request):
    return DRIVERS[request.param]


@pytest.fixture
def run_any(loop_kind, driver_class):
    """`run_any(body)`: `body(driver)` on a fresh loop, with either driver."""

    def run_any(body, *, timeout=20):
        async def main():
            async with driver_class() as driver:
                return await wait_for(body(driver), timeout)

        return run_on(loop_kind, main)

    return run_any
