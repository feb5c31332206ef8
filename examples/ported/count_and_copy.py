"""Count the words of a large file line by line, then copy it with sendfile:
a program written for aiofiles.

    python3.14 count_and_copy.py FILE

Prints the counts and checks the copy's size. Only the import line differs
from the aiofiles original.
"""

import asyncio
import sys
import time

import palvek_uring as aiofiles  # was: import aiofiles, aiofiles.os


async def main(path):
    if not await aiofiles.os.path.exists(path):
        sys.exit(f"{path}: no such file")
    started = time.perf_counter()
    lines = words = 0
    async with aiofiles.open(path, encoding="utf-8", errors="replace") as f:
        async for line in f:
            lines += 1
            words += len(line.split())
    counted = time.perf_counter() - started
    size = await aiofiles.os.path.getsize(path)
    started = time.perf_counter()
    async with aiofiles.tempfile.NamedTemporaryFile("wb") as copy:
        async with aiofiles.open(path, "rb") as source:
            offset = 0
            while offset < size:
                offset += await aiofiles.os.sendfile(copy.fileno(), source.fileno(), offset,
                                                     size - offset)
        copied = await aiofiles.os.path.getsize(copy.name)
    elapsed = time.perf_counter() - started
    assert copied == size, (copied, size)
    print(f"{lines} lines, {words} words, {size} bytes; copy of {copied} bytes")
    print(f"counted in {counted:.3f} s, copied in {elapsed:.3f} s", file=sys.stderr)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
