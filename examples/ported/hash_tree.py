"""Hash every file of a tree, 64 at a time: a program written for aiofiles.

    python3.14 hash_tree.py DIR

Prints one digest over the tree (paths and contents, in sorted order) and the
number of files. Only the import line differs from the aiofiles original.
"""

import asyncio
import hashlib
import os
import sys
import time

import palvek_uring as aiofiles  # was: import aiofiles, aiofiles.os


async def digest(path, limit):
    async with limit:
        async with aiofiles.open(path, "rb") as f:
            return hashlib.sha256(await f.read()).digest()


async def main(root):
    paths = sorted(os.path.join(d, name) for d, _, names in os.walk(root) for name in names)
    paths = [p for p in paths if await aiofiles.os.path.isfile(p)
             and not await aiofiles.os.path.islink(p)]
    limit = asyncio.Semaphore(64)
    started = time.perf_counter()
    digests = await asyncio.gather(*(digest(p, limit) for p in paths))
    elapsed = time.perf_counter() - started
    tree = hashlib.sha256()
    for path, d in zip(paths, digests):
        tree.update(os.path.relpath(path, root).encode("utf-8", "surrogateescape") + b"\0" + d)
    print(f"{len(paths)} files, tree digest {tree.hexdigest()}")
    print(f"hashed in {elapsed:.3f} s", file=sys.stderr)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
