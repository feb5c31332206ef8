"""palvek_uring in a few lines: write files, read them back one by one and as
a stream, and look at one.

    python3.14 examples/quickstart.py [DIR]

DIR (default: a new temporary directory) receives three small files.
"""

import asyncio
import sys
import tempfile
from pathlib import Path

from palvek_uring import open_driver


async def main(root: Path) -> None:
    # io_uring where the kernel allows it, the thread pool where it does not.
    async with open_driver() as driver:
        print(f"driver: {driver.kind}")
        names = [root / f"note-{i}.txt" for i in range(3)]
        await asyncio.gather(
            *(driver.write_file(name, f"note {i}\n".encode()) for i, name in enumerate(names))
        )
        print(f"read back: {await driver.read_file(names[0])!r}")
        async for name, content in driver.read_files([*names, root / "missing"]):
            if isinstance(content, OSError):
                print(f"{Path(name).name}: {content.strerror}")
            else:
                print(f"{Path(name).name}: {len(content)} bytes")
        info = await driver.statx(names[0])
        print(f"{names[0].name}: mode {info.mode:o}, size {info.size}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        asyncio.run(main(Path(sys.argv[1])))
    else:
        with tempfile.TemporaryDirectory() as tmp:
            asyncio.run(main(Path(tmp)))
