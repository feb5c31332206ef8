"""palvek_uring: asyncio file I/O on Linux io_uring.

Three ways in, from the most familiar to the most direct:

- `open()`: async file objects (`BinaryFile`, `TextFile`) with the methods,
  modes and errors of the built-in `open()`, their I/O awaited::

      async with palvek_uring.open("notes.txt") as f:
          text = await f.read()

- `palvek_uring.os`: `os`-style coroutines (`stat`, `listdir`, `makedirs`,
  `remove`, ...) with the results and errors of `os`; `palvek_uring.shutil`
  the same for `shutil` (`copytree`, `rmtree`, `move`, ...), many files at
  once; `Path`, a `pathlib` path whose I/O is awaited.
- A driver: `open_driver()` gives a `UringDriver` (or, where the kernel
  refuses io_uring, a `ThreadPoolDriver` with the same methods), whose
  coroutines read and write whole files, many files at once
  (`read_files`), descriptors and directories::

      async with open_driver() as driver:
          data = await driver.read_file("/etc/hostname")

`open()` and `palvek_uring.os` take a ``driver=`` keyword; without one they
use `default_driver()`, the running loop's own, made on first use and closed
when the loop shuts down.

Errors are the errno's own `OSError` subclass with the paths as given; a
closed driver raises `DriverClosedError`; a call from another thread, loop or
a forked child raises `RuntimeError`. A cancelled call returns only once the
kernel is done with its buffers.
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
from ._binary import BinaryFile
from ._text import TextFile
from ._open import open as open
from . import os as os
from . import tempfile as tempfile
from . import shutil as shutil
from .shutil import copyfile
from ._path import Path, PathInfo
from ._streams import (
    ObjectFile, StandardStream, stderr, stderr_bytes, stdin, stdin_bytes, stdout, stdout_bytes, wrap,
)

# `open` is listed so that help() and the reference document it, although a
# star import then shadows the built-in open(): a program that goes on using
# the built-in one fails at its first use, since what this open() returns is
# neither a file nor a context manager of the plain `with`. `os` stays out:
# a shadowed os module would fail quietly instead, since `os.remove(p)` would
# only make a coroutine that nobody awaits, and the file would stay; so would
# `shutil`.
__all__ = [
    "BinaryFile",
    "DriverClosedError",
    "ObjectFile",
    "Path",
    "PathInfo",
    "StandardStream",
    "Statx",
    "TextFile",
    "ThreadPoolDriver",
    "UringDriver",
    "copyfile",
    "default_driver",
    "open",
    "open_driver",
    "stderr",
    "stderr_bytes",
    "stdin",
    "stdin_bytes",
    "stdout",
    "stdout_bytes",
    "wrap",
]
