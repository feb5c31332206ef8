"""Run by `make wheel-check` with the interpreter of a fresh venv that has only
the built wheel installed, from outside the source tree (python -I)."""

import asyncio
import os
import sys
from importlib import resources

import _uring
import palvek_uring
from palvek_uring import _dispatch

site = os.path.join(sys.prefix, "lib")
for module in (palvek_uring, _uring, _dispatch):
    assert module.__file__.startswith(site), f"{module.__name__} came from {module.__file__}"
assert resources.files("palvek_uring").joinpath("py.typed").is_file(), "py.typed is missing"


async def main() -> None:
    async with palvek_uring.open_driver() as driver:
        assert await driver.read_file(__file__) == open(__file__, "rb").read()
        print(f"wheel: palvek_uring {driver.kind} driver from {os.path.dirname(palvek_uring.__file__)}")


asyncio.run(main())
