"""palvek_uring: asyncio file I/O on Linux io_uring.

    async with open_driver() as driver:
        data = await driver.read_file("/etc/hostname")
"""

from __future__ import annotations

from ._driver import UringDriver, open_driver
from ._errors import DriverClosedError
from ._statx import Statx
from ._threadpool import ThreadPoolDriver

__all__ = [
    "DriverClosedError",
    "Statx",
    "ThreadPoolDriver",
    "UringDriver",
    "open_driver",
]
