"""palvek_uring: asyncio file I/O on Linux io_uring.

    async with open_driver() as driver:
        data = await driver.read_file("/etc/hostname")
"""

from __future__ import annotations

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
from . import tempfile as tempfile
from ._copy import copyfile
from ._path import Path
from ._streams import (
    StandardStream, stderr, stderr_bytes, stdin, stdin_bytes, stdout, stdout_bytes, wrap,
)

__all__ = [
    "BinaryFile",
    "DriverClosedError",
    "Path",
    "StandardStream",
    "Statx",
    "TextFile",
    "ThreadPoolDriver",
    "UringDriver",
    "copyfile",
    "default_driver",
    "open_driver",
    "stderr",
    "stderr_bytes",
    "stdin",
    "stdin_bytes",
    "stdout",
    "stdout_bytes",
    "wrap",
]
