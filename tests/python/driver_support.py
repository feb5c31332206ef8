"""What the driver, file and example tests share: both event loops, both
drivers, content that shows a read from a wrong offset, and waiting until the
kernel holds nothing of a driver's."""

import asyncio
import random

import uvloop

from palvek_uring import ThreadPoolDriver, UringDriver

LOOPS = {"asyncio": asyncio.new_event_loop, "uvloop": uvloop.new_event_loop}

DRIVERS = {"uring": UringDriver, "threads": ThreadPoolDriver}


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
