"""50 tasks append log records to one file, each through its own append-mode
file: a program written for aiofiles.

    python3.14 append_logs.py [RECORDS_PER_TASK]

Works in a temporary directory; checks that every record arrived exactly once
and prints the count and the log's size. Only the import line differs from
the aiofiles original.
"""

import asyncio
import sys
import time

import palvek_uring as aiofiles  # was: import aiofiles, aiofiles.os


async def writer(log, task, records):
    async with aiofiles.open(log, "a") as f:
        for i in range(records):
            await f.write(f"task {task:02d} record {i:05d}\n")
            if i % 10 == 9:
                await f.flush()


async def main(records):
    async with aiofiles.tempfile.TemporaryDirectory() as directory:
        log = f"{directory}/app.log"
        started = time.perf_counter()
        await asyncio.gather(*(writer(log, task, records) for task in range(50)))
        elapsed = time.perf_counter() - started
        assert await aiofiles.os.path.exists(log)
        async with aiofiles.open(log) as f:
            lines = [line async for line in f]
        expected = {f"task {t:02d} record {i:05d}\n" for t in range(50) for i in range(records)}
        assert len(lines) == len(expected) and set(lines) == expected, "records lost or doubled"
        print(f"{len(lines)} records, each once; log of {await aiofiles.os.path.getsize(log)} bytes")
        print(f"appended in {elapsed:.3f} s", file=sys.stderr)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 200))
