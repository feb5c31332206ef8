"""The fixtures of the file tests: each test body on a fresh loop of every
kind, on its own or with a fresh driver of each kind."""

import asyncio

import pytest

from driver_support import DRIVERS, LIBRARIES, LOOPS, run_on, wait_for


@pytest.fixture(params=sorted(LOOPS))
def run(request):
    """`run(body)`: `body()` on a fresh asyncio loop of each kind (asyncio's
    own, uvloop), in 30 s at most."""
    def run(body):
        with asyncio.Runner(loop_factory=LOOPS[request.param]) as runner:
            return runner.run(asyncio.wait_for(body(), 30))
    return run


@pytest.fixture(params=[f"{d}-{library}" for d in DRIVERS for library in LIBRARIES])
def run_driver(request):
    """`run_driver(body)`: `body(driver)` with a fresh driver of each kind,
    on each library and loop (asyncio, uvloop, trio; a module or test marked
    `asyncio_only` leaves trio out), in 20 s at most."""
    kind, library = request.param.split("-")
    make = DRIVERS[kind]

    def run(body):
        async def main():
            async with make() as driver:
                return await wait_for(body(driver), 20)
        return run_on(library, main)

    return run
