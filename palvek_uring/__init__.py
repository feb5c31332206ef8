"""palvek_uring: asyncio file I/O on Linux io_uring.

    async with open_driver() as driver:
        data = await driver.read_file("/etc/hostname")
"""

from __future__ import annotations

import pkgutil

# A build tree keeps the package's compiled module in a `palvek_uring/` folder of its own
# (next to `_uring`); an installed wheel has it here already, and then this adds nothing.
__path__ = pkgutil.extend_path(__path__, __name__)

from ._driver import UringDriver, open_driver
from ._errors import DriverClosedError
from ._statx import Statx
from ._threadpool import ThreadPoolDriver
from ._default import default_driver
# open and os stay out of __all__, so that a star import shadows neither the
# built-in open() nor the os module.
from ._file import BinaryFile, TextFile
from ._file import open as open
from . import os as os

__all__ = [
    "BinaryFile",
    "DriverClosedError",
    "Statx",
    "TextFile",
    "ThreadPoolDriver",
    "UringDriver",
    "default_driver",
    "open_driver",
]
