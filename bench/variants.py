"""The Python variants of every workload.

Each function does one round of its workload and returns a `Sample` timed around the
work alone (the event loop, the ring and the thread pool are set up before the clock
starts, except where a variant creates its threads lazily on first use). With `out` a
list, a read variant also stores what it read at each unit's index, so that the caller
can check it.

Every variant keeps the same number of operations in flight: the `_uring` variants
by their workers or their loop, caio by its context's queue size, the thread pools and
aiofiles by a default executor of that many threads (`pool_default` alone keeps
asyncio's own default executor, for comparison).

Variants:
  driver        `_uring` through the asyncio driver, palvek_uring.UringDriver
  read_files    the driver's read_files() iterator, where the driver has one
  plain         `_uring` from a plain loop: submit, wait on the eventfd, drain, reap
  pool          a thread pool (run_in_executor), as aiofiles-style code does
  pool_default  the same on asyncio's default executor
  aiofiles      aiofiles, as its documentation shows
  caio          caio's io_uring context (caio.linux_uring_asyncio.AsyncioContext)
  caio_default  caio's default context (caio.AsyncioContext: whichever backend caio picks;
                where that is the io_uring context itself, only W7 measures it again)
  driver_gather, pool_gather, aiofiles_gather
                what most asyncio code writes: one task per file, all gathered, bounded
                by a Semaphore of the row's depth (W1, W7)
  driver_trio   the driver in a trio run, in as many trio tasks (W1)
  trio_path     trio.Path(path).read_bytes(), a worker thread per call, in as many trio
                tasks (W1)
  to_thread     asyncio.to_thread(open(path, "rb").read), per file (W9)
  aiofile       aiofile's file objects, on caio (W8)
  builtin       the built-in open (W8)
  palvek        palvek_uring.open, where the package has it (W8)
  ashutil       palvek_uring.shutil's copytree and rmtree on a UringDriver (W10)
  tree_thread   asyncio.to_thread(shutil.copytree or shutil.rmtree), the whole tree in one
                thread (W10)
  blocking      plain blocking calls in the caller's thread (a reference, not a peer)
"""

import asyncio
import concurrent.futures
import os
import select
import shutil
import time

import _uring
from harness import Clock, Unavailable, VariantError

from palvek_uring import UringDriver
from palvek_uring import open as palvek_open
from palvek_uring import shutil as palvek_shutil

DRIVER_SOURCE = "palvek_uring"

try:  # the peers are optional: a missing one is reported and skipped
    import aiofiles
    import aiofiles.os
except ImportError as exc:  # pragma: no cover - depends on the machine
    aiofiles = None
    AIOFILES_MISSING = f"aiofiles cannot be imported: {exc}"
else:
    AIOFILES_MISSING = None

try:
    from caio.linux_uring_asyncio import AsyncioContext as CaioContext
except Exception as exc:  # pragma: no cover - ImportError, or the kernel refusing io_uring
    CaioContext = None
    CAIO_MISSING = f"caio's io_uring backend cannot be loaded: {exc!r}"
else:
    CAIO_MISSING = None

try:
    import caio as _caio

    CaioDefault = _caio.AsyncioContext
except Exception as exc:  # pragma: no cover - depends on the machine
    CaioDefault = None
    CAIO_DEFAULT_MISSING = f"caio cannot be imported: {exc!r}"
    CAIO_DEFAULT_IMPL = None
else:
    CAIO_DEFAULT_MISSING = None
    CAIO_DEFAULT_IMPL = CaioDefault.__module__

try:
    import trio
except ImportError as exc:  # pragma: no cover - depends on the machine
    trio = None
    TRIO_MISSING = f"trio cannot be imported: {exc}"
else:
    TRIO_MISSING = None

try:
    from aiofile import async_open as aiofile_open
except Exception as exc:  # pragma: no cover - depends on the machine
    aiofile_open = None
    AIOFILE_MISSING = f"aiofile cannot be imported: {exc!r}"
else:
    AIOFILE_MISSING = None

# One ring size for every `_uring` variant and the native limit: a whole batch of the
# largest workload (256 chains and their closes) fits without an automatic flush, and
# every completion fits the completion ring.
RING_ENTRIES = 1024

# The read sizes and open flags of every whole-file reader here are the drivers' own:
# the first read of 64 KiB, then reads twice as large each time up to 4 MiB; slot opens
# without O_CLOEXEC, which the kernel refuses there.
from palvek_uring._base import FIRST_READ, MAX_READ, WRITE_MODE, next_read_size  # noqa: E402
from palvek_uring._slots import SLOT_READ_FLAGS, SLOT_WRITE_FLAGS  # noqa: E402
BLOCKING_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC

# What each operation of a plain slot loop is, filed beside its slot.
OPEN, READ, WRITE, CLOSE = 0, 1, 2, 3


def default_pool_workers(cpus):
    """The workers of asyncio's default executor in a process pinned to `cpus` CPUs."""
    return min(32, cpus + 4)


def _run(main, workers=None):
    """asyncio.run(main()), with the loop's default executor (which run_in_executor and
    aiofiles use) sized to `workers` threads, or asyncio's own default when None."""
    async def sized():
        if workers is not None:
            asyncio.get_running_loop().set_default_executor(
                concurrent.futures.ThreadPoolExecutor(max_workers=workers))
        return await main()

    return asyncio.run(sized())


def _need(missing):
    if missing:
        raise Unavailable(missing)


def _fail(result, what):
    raise VariantError(f"{what}: {os.strerror(-result)} ({result})")


async def _workers(count, worker):
    await asyncio.gather(*(worker() for _ in range(count)))


def _slot_keys(kind, slots):
    return [(kind, slot) for slot in range(slots)]


def _polled_ring():
    """A ring and the bound methods of the loop that drives it: wait for the eventfd,
    drain it, reap, submit."""
    ring = _uring.Ring(RING_ENTRIES)
    poller = select.poll()
    poller.register(ring.eventfd, select.POLLIN)
    return ring, (poller.poll, ring.drain_eventfd, ring.reap, ring.submit)


class _Slots:
    """The direct-descriptor slots of a plain slot loop: which are free, which file each
    one serves, and the key under which each operation kind of each slot is filed."""

    def __init__(self, ring, inflight, per_file):
        slots = ring.fixed_slots
        if inflight * per_file > slots:
            raise Unavailable(f"{inflight} files in flight need {inflight * per_file} slots; "
                              f"the ring has {slots}")
        self.free = list(range(slots - 1, -1, -1))
        self.file_of = [0] * slots
        self.keys = {kind: _slot_keys(kind, slots) for kind in (OPEN, READ, WRITE, CLOSE)}
        self.count = slots


# -- blocking building blocks (thread pool and blocking variants) -----------------------

def read_whole(path):
    """open + read until a short read + close, with the driver's read sizes."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        size = FIRST_READ
        data = os.read(fd, size)
        if len(data) < size:
            return data
        chunks = [data]
        while True:
            size = next_read_size(size, len(data))
            data = os.read(fd, size)
            chunks.append(data)
            if len(data) < size:
                return b"".join(chunks)
    finally:
        os.close(fd)


def write_whole(path, data):
    with open(path, "wb") as f:
        f.write(data)


def stat_size(path):
    return os.stat(path).st_size


# ======================================================================================
# W1: whole-file reads
# ======================================================================================

def driver_files(paths, inflight, out=None):
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            read_file = uring.read_file
            it = iter(enumerate(paths))
            total = 0

            async def worker():
                nonlocal total
                for i, path in it:
                    data = await read_file(path)
                    total += len(data)
                    if out is not None:
                        out[i] = data

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(paths), total)

    return asyncio.run(main())


async def _trio_workers(read, paths, inflight, out):
    """`read(path)` of every path in `inflight` trio tasks, timed."""
    it = iter(enumerate(paths))
    total = 0

    async def worker():
        nonlocal total
        for i, path in it:
            data = await read(path)
            total += len(data)
            if out is not None:
                out[i] = data

    clock = Clock()
    async with trio.open_nursery() as nursery:
        for _ in range(inflight):
            nursery.start_soon(worker)
    return clock.sample(len(paths), total)


def driver_trio_files(paths, inflight, out=None):
    """driver_files in a trio run: the same driver, its tasks trio's."""
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            return await _trio_workers(uring.read_file, paths, inflight, out)

    return trio.run(main)


def trio_path_files(paths, inflight, out=None):
    """trio's own way: trio.Path(path).read_bytes() (a worker thread per call) in
    `inflight` tasks."""
    async def read(path):
        return await trio.Path(path).read_bytes()

    return trio.run(_trio_workers, read, paths, inflight, out)


def plain_files(paths, inflight, out=None):
    ring, (wait, drain, reap, submit) = _polled_ring()
    slots = _Slots(ring, inflight, 2)
    open_read, read_fixed, close_fixed = ring.submit_open_read, ring.submit_read_fixed, ring.submit_close_fixed
    open_keys, read_keys, close_keys = slots.keys[OPEN], slots.keys[READ], slots.keys[CLOSE]
    free, file_of = slots.free, slots.file_of
    offset = [0] * slots.count
    size = [0] * slots.count
    chunks = [None] * slots.count
    ops = {}
    files = iter(range(len(paths)))
    total = 0

    def start():
        i = next(files, None)
        if i is None:
            return False
        slot = free.pop()
        opened, read = open_read(paths[i], SLOT_READ_FLAGS, 0, FIRST_READ, slot)
        ops[opened] = open_keys[slot]
        ops[read] = read_keys[slot]
        file_of[slot] = i
        offset[slot] = 0
        size[slot] = FIRST_READ
        chunks[slot] = None
        return True

    # This loop and plain_write's are written out each, not shared: a shared loop would
    # call back into the variant for every completion, a Python call inside the clock
    # that the native limit does not pay.
    clock = Clock()
    for _ in range(inflight):
        if not start():
            break
    submit()
    while ops:
        wait()
        drain()
        for user_data, result, data in reap():
            kind, slot = ops.pop(user_data)
            if result < 0:
                _fail(result, f"{('open', 'read', 'write', 'close')[kind]} of {paths[file_of[slot]]}")
            if kind == READ:
                if result == size[slot]:
                    # The buffer filled: the file may go on.
                    if chunks[slot] is None:
                        chunks[slot] = [data]
                    else:
                        chunks[slot].append(data)
                    offset[slot] += result
                    size[slot] = next_read_size(size[slot], result)
                    ops[read_fixed(slot, offset[slot], size[slot])] = read_keys[slot]
                    continue
                if chunks[slot] is not None:
                    chunks[slot].append(data)
                    data = b"".join(chunks[slot])
                total += len(data)
                if out is not None:
                    out[file_of[slot]] = data
                ops[close_fixed(slot)] = close_keys[slot]
                start()
            elif kind == CLOSE:
                free.append(slot)
        submit()
    return clock.sample(len(paths), total)


def read_files_files(paths, inflight, out=None):
    """The driver's own whole-file iterator, `in_flight` files at a time."""
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            index = {path: i for i, path in enumerate(paths)} if out is not None else None
            total = 0
            clock = Clock()
            async for path, data in uring.read_files(paths, in_flight=inflight):
                if isinstance(data, BaseException):
                    raise VariantError(f"read_files of {path}: {data!r}")
                total += len(data)
                if index is not None:
                    out[index[path]] = data
            return clock.sample(len(paths), total)

    return asyncio.run(main())


def pool_files(paths, inflight, out=None, *, default_pool=False):
    async def main():
        run = asyncio.get_running_loop().run_in_executor
        it = iter(enumerate(paths))
        total = 0

        async def worker():
            nonlocal total
            for i, path in it:
                data = await run(None, read_whole, path)
                total += len(data)
                if out is not None:
                    out[i] = data

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(paths), total)

    return _run(main, None if default_pool else inflight)


def aiofiles_files(paths, inflight, out=None, *, default_pool=False):
    async def main():
        it = iter(enumerate(paths))
        total = 0

        async def worker():
            nonlocal total
            for i, path in it:
                async with aiofiles.open(path, "rb") as f:
                    data = await f.read()
                total += len(data)
                if out is not None:
                    out[i] = data

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(paths), total)

    return _run(main, None if default_pool else inflight)


def caio_files(paths, inflight, out=None, *, context=None):
    async def main():
        ctx = (context or CaioContext)(max_requests=inflight)
        try:
            read = ctx.read
            it = iter(enumerate(paths))
            total = 0

            async def worker():
                nonlocal total
                for i, path in it:
                    # caio reads descriptors only: the open and close block the loop.
                    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
                    try:
                        size = FIRST_READ
                        data = await read(size, fd, 0)
                        if len(data) == size:
                            chunks, offset = [data], size
                            while len(data) == size:
                                size = next_read_size(size, len(data))
                                data = await read(size, fd, offset)
                                chunks.append(data)
                                offset += len(data)
                            data = b"".join(chunks)
                    finally:
                        os.close(fd)
                    total += len(data)
                    if out is not None:
                        out[i] = data

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(paths), total)
        finally:
            ctx.close()

    return asyncio.run(main())


# -- the users' pattern: one task per file, gathered under a semaphore -------------------

def _gathered(paths, inflight, out, read):
    """Awaits `read(path)` for every path in a task of its own, all gathered at once,
    at most `inflight` inside the semaphore at a time."""
    async def main():
        semaphore = asyncio.Semaphore(inflight)
        total = 0

        async def one(i, path):
            nonlocal total
            async with semaphore:
                data = await read(path)
            total += len(data)
            if out is not None:
                out[i] = data

        clock = Clock()
        await asyncio.gather(*(one(i, path) for i, path in enumerate(paths)))
        return clock.sample(len(paths), total)

    return main


def driver_gather_files(paths, inflight, out=None):
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            return await _gathered(paths, inflight, out, uring.read_file)()

    return asyncio.run(main())


def pool_gather_files(paths, inflight, out=None):
    async def main():
        run = asyncio.get_running_loop().run_in_executor
        return await _gathered(paths, inflight, out, lambda path: run(None, read_whole, path))()

    return _run(main, inflight)


def aiofiles_gather_files(paths, inflight, out=None):
    async def read(path):
        async with aiofiles.open(path, "rb") as f:
            return await f.read()

    return _run(_gathered(paths, inflight, out, read), inflight)


def blocking_files(paths, inflight, out=None):
    total = 0
    clock = Clock()
    for i, path in enumerate(paths):
        data = read_whole(path)
        total += len(data)
        if out is not None:
            out[i] = data
    return clock.sample(len(paths), total)


# ======================================================================================
# W2 and W3: positional reads of one large file
# ======================================================================================

def driver_pread(path, offsets, size, inflight, out=None):
    async def main():
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            async with UringDriver(RING_ENTRIES) as uring:
                read = uring.read
                it = iter(enumerate(offsets))
                total = 0

                async def worker():
                    nonlocal total
                    for i, offset in it:
                        data = await read(fd, offset, size)
                        total += len(data)
                        if out is not None:
                            out[i] = data

                clock = Clock()
                await _workers(inflight, worker)
                return clock.sample(len(offsets), total)
        finally:
            os.close(fd)

    return asyncio.run(main())


def plain_pread(path, offsets, size, inflight, out=None):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        ring, (wait, drain, reap, submit) = _polled_ring()
        read = ring.submit_read
        units = iter(range(len(offsets)))
        ops = {}
        total = 0
        clock = Clock()
        for _, i in zip(range(inflight), units):
            ops[read(fd, offsets[i], size)] = i
        submit()
        while ops:
            wait()
            drain()
            for user_data, result, data in reap():
                i = ops.pop(user_data)
                if result < 0:
                    _fail(result, f"read at {offsets[i]}")
                total += result
                if out is not None:
                    out[i] = data
                i = next(units, None)
                if i is not None:
                    ops[read(fd, offsets[i], size)] = i
            submit()
        return clock.sample(len(offsets), total)
    finally:
        os.close(fd)


def pool_pread(path, offsets, size, inflight, out=None, *, default_pool=False):
    async def main():
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            run = asyncio.get_running_loop().run_in_executor
            pread = os.pread
            it = iter(enumerate(offsets))
            total = 0

            async def worker():
                nonlocal total
                for i, offset in it:
                    data = await run(None, pread, fd, size, offset)
                    total += len(data)
                    if out is not None:
                        out[i] = data

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(offsets), total)
        finally:
            os.close(fd)

    return _run(main, None if default_pool else inflight)


def aiofiles_pread(path, offsets, size, inflight, out=None, *, default_pool=False):
    """Each in-flight place has its own file object; with one place the reads are
    sequential calls of `read`, as code streaming a file with aiofiles does."""
    sequential = inflight == 1 and all(o == i * size for i, o in enumerate(offsets))

    async def main():
        it = iter(enumerate(offsets))
        total = 0

        async def worker():
            nonlocal total
            async with aiofiles.open(path, "rb") as f:
                for i, offset in it:
                    if not sequential:
                        await f.seek(offset)
                    data = await f.read(size)
                    total += len(data)
                    if out is not None:
                        out[i] = data

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(offsets), total)

    return _run(main, None if default_pool else inflight)


def caio_pread(path, offsets, size, inflight, out=None, *, context=None):
    async def main():
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        ctx = (context or CaioContext)(max_requests=inflight)
        try:
            read = ctx.read
            it = iter(enumerate(offsets))
            total = 0

            async def worker():
                nonlocal total
                for i, offset in it:
                    data = await read(size, fd, offset)
                    total += len(data)
                    if out is not None:
                        out[i] = data

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(offsets), total)
        finally:
            ctx.close()
            os.close(fd)

    return asyncio.run(main())


def blocking_pread(path, offsets, size, inflight, out=None):
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        pread = os.pread
        total = 0
        clock = Clock()
        for i, offset in enumerate(offsets):
            data = pread(fd, size, offset)
            total += len(data)
            if out is not None:
                out[i] = data
        return clock.sample(len(offsets), total)
    finally:
        os.close(fd)


def blocking_readinto(path, offsets, size, inflight, out=None):
    """The sequential reference: one buffer, `readinto` until the end of the file."""
    buffer = bytearray(size)
    total = 0
    reads = 0
    with open(path, "rb", buffering=0) as f:
        readinto = f.readinto
        clock = Clock()
        while n := readinto(buffer):
            if out is not None and reads < len(out):
                out[reads] = bytes(buffer[:n])
            total += n
            reads += 1
        sample = clock.sample(reads, total)
    return sample


# ======================================================================================
# W5: metadata
# ======================================================================================

def _async_ops(call, items, inflight, collect=None):
    """Runs `await call(item)` for every item, `inflight` at a time."""

    async def main():
        it = iter(enumerate(items))

        async def worker():
            for i, item in it:
                value = await call(item)
                if collect is not None:
                    collect[i] = value

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(items), 0)

    return main


def _with_driver(body):
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            return await body(uring)()

    return main


def _meta_call(variant, op):
    """The awaitable (or blocking) call of `op` for an item, in `variant`."""
    if variant == "blocking":
        return {
            "statx": stat_size,
            "mkdir": lambda names: os.mkdir(names[0]),
            "rename": lambda names: os.rename(names[0], names[1]),
            "rmdir": lambda names: os.rmdir(names[1]),
        }[op]
    if variant == "aiofiles":
        async def statx(path):
            return (await aiofiles.os.stat(path)).st_size

        return {
            "statx": statx,
            "mkdir": lambda names: aiofiles.os.mkdir(names[0]),
            "rename": lambda names: aiofiles.os.rename(names[0], names[1]),
            "rmdir": lambda names: aiofiles.os.rmdir(names[1]),
        }[op]
    raise ValueError(variant)


def meta_round(variant, op, items, inflight, collect=None):
    """One round of metadata operation `op` ("statx" on paths; "mkdir", "rename",
    "rmdir" on (made, renamed) name pairs). `collect` receives the sizes of statx."""
    if variant == "driver":
        def body(uring):
            calls = {
                "statx": lambda path: _driver_statx(uring, path),
                "mkdir": lambda names: uring.mkdir(names[0]),
                "rename": lambda names: uring.rename(names[0], names[1]),
                "rmdir": lambda names: uring.rmdir(names[1]),
            }
            return _async_ops(calls[op], items, inflight, collect)

        return asyncio.run(_with_driver(body)())
    if variant == "plain":
        return _plain_meta(op, items, inflight, collect)
    if variant == "pool":
        fn = _meta_call("blocking", op)

        async def main():
            run = asyncio.get_running_loop().run_in_executor
            return await _async_ops(lambda item: run(None, fn, item), items, inflight, collect)()

        return _run(main, inflight)
    if variant == "aiofiles":
        return _run(_async_ops(_meta_call("aiofiles", op), items, inflight, collect), inflight)
    if variant == "blocking":
        fn = _meta_call("blocking", op)
        clock = Clock()
        for i, item in enumerate(items):
            value = fn(item)
            if collect is not None:
                collect[i] = value
        return clock.sample(len(items), 0)
    raise ValueError(variant)


async def _driver_statx(uring, path):
    return (await uring.statx(path)).size


STATX_SIZE = 6  # the size field of the statx tuple


def _plain_meta(op, items, inflight, collect):
    ring, (wait, drain, reap, submit) = _polled_ring()
    if op == "statx":
        statx = ring.submit_statx
        push = statx
    elif op == "mkdir":
        mkdir = ring.submit_mkdir
        push = lambda names: mkdir(names[0])  # noqa: E731
    elif op == "rename":
        rename = ring.submit_rename
        push = lambda names: rename(names[0], names[1])  # noqa: E731
    elif op == "rmdir":
        unlink = ring.submit_unlink
        push = lambda names: unlink(names[1], True)  # noqa: E731
    else:
        raise ValueError(op)
    units = iter(range(len(items)))
    ops = {}
    clock = Clock()
    for _, i in zip(range(inflight), units):
        ops[push(items[i])] = i
    submit()
    while ops:
        wait()
        drain()
        for user_data, result, payload in reap():
            i = ops.pop(user_data)
            if result < 0:
                _fail(result, f"{op} of {items[i]}")
            if collect is not None:
                collect[i] = payload[STATX_SIZE]
            i = next(units, None)
            if i is not None:
                ops[push(items[i])] = i
        submit()
    return clock.sample(len(items), 0)


# ======================================================================================
# W6: whole-file writes
# ======================================================================================

def driver_write(paths, contents, inflight):
    async def main():
        async with UringDriver(RING_ENTRIES) as uring:
            write_file = uring.write_file
            it = iter(zip(paths, contents))

            async def worker():
                for path, data in it:
                    await write_file(path, data)

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(paths), sum(map(len, contents)))

    return asyncio.run(main())


def plain_write(paths, contents, inflight):
    ring, (wait, drain, reap, submit) = _polled_ring()
    slots = _Slots(ring, inflight, 1)
    open_write, close_fixed = ring.submit_open_write, ring.submit_close_fixed
    open_keys, write_keys, close_keys = slots.keys[OPEN], slots.keys[WRITE], slots.keys[CLOSE]
    free, file_of = slots.free, slots.file_of
    ops = {}
    files = iter(range(len(paths)))
    total = 0

    def start():
        i = next(files, None)
        if i is None:
            return False
        slot = free.pop()
        opened, written = open_write(paths[i], SLOT_WRITE_FLAGS, WRITE_MODE, contents[i], slot)
        ops[opened] = open_keys[slot]
        ops[written] = write_keys[slot]
        file_of[slot] = i
        return True

    # Written out, as plain_files' loop is (see there).
    clock = Clock()
    for _ in range(inflight):
        if not start():
            break
    submit()
    while ops:
        wait()
        drain()
        for user_data, result, _ in reap():
            kind, slot = ops.pop(user_data)
            if result < 0:
                _fail(result, f"{('open', 'read', 'write', 'close')[kind]} of {paths[file_of[slot]]}")
            if kind == WRITE:
                if result != len(contents[file_of[slot]]):
                    raise VariantError(f"short write of {paths[file_of[slot]]}")
                total += result
                ops[close_fixed(slot)] = close_keys[slot]
            elif kind == CLOSE:
                free.append(slot)
                start()
        submit()
    return clock.sample(len(paths), total)


def pool_write(paths, contents, inflight, *, default_pool=False):
    async def main():
        run = asyncio.get_running_loop().run_in_executor
        it = iter(zip(paths, contents))

        async def worker():
            for path, data in it:
                await run(None, write_whole, path, data)

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(paths), sum(map(len, contents)))

    return _run(main, None if default_pool else inflight)


def aiofiles_write(paths, contents, inflight, *, default_pool=False):
    async def main():
        it = iter(zip(paths, contents))

        async def worker():
            for path, data in it:
                async with aiofiles.open(path, "wb") as f:
                    await f.write(data)

        clock = Clock()
        await _workers(inflight, worker)
        return clock.sample(len(paths), sum(map(len, contents)))

    return _run(main, None if default_pool else inflight)


def caio_write(paths, contents, inflight, *, context=None):
    async def main():
        ctx = (context or CaioContext)(max_requests=inflight)
        try:
            write = ctx.write
            it = iter(zip(paths, contents))
            total = 0

            async def worker():
                nonlocal total
                for path, data in it:
                    fd = os.open(path, BLOCKING_WRITE_FLAGS, WRITE_MODE)
                    try:
                        written = await write(data, fd, 0)
                    finally:
                        os.close(fd)
                    if written != len(data):
                        raise VariantError(f"short write of {path}: {written}")
                    total += written

            clock = Clock()
            await _workers(inflight, worker)
            return clock.sample(len(paths), total)
        finally:
            ctx.close()

    return asyncio.run(main())


def blocking_write(paths, contents, inflight):
    clock = Clock()
    for path, data in zip(paths, contents):
        write_whole(path, data)
    return clock.sample(len(paths), sum(map(len, contents)))


# ======================================================================================
# W8: file objects (the file API's shape: open, iterate or read, close)
# ======================================================================================

CHUNK = 64 * 1024  # the chunk of the chunked reads
FILE_DEPTH = 64  # small files in flight at once for the asynchronous variants


def _async_opener(variant):
    """open(path, mode, **kw) as an async context manager, for the asynchronous variants."""
    if variant == "aiofiles":
        _need(AIOFILES_MISSING)
        return aiofiles.open
    if variant == "aiofile":
        _need(AIOFILE_MISSING)
        return aiofile_open
    if variant == "palvek":
        return palvek_open
    raise ValueError(variant)


def file_lines(variant, path, out=None):
    """Every line of a text file (UTF-8), iterated; units: lines, bytes: characters."""
    if variant == "builtin":
        lines = chars = 0
        clock = Clock()
        with open(path, "r", encoding="utf-8") as f:
            for line in f:
                lines += 1
                chars += len(line)
                if out is not None:
                    out.append(line)
        return clock.sample(lines, chars)
    opener = _async_opener(variant)

    async def main():
        lines = chars = 0
        clock = Clock()
        async with opener(path, "r", encoding="utf-8") as f:
            async for line in f:
                lines += 1
                chars += len(line)
                if out is not None:
                    out.append(line)
        return clock.sample(lines, chars)

    return _run(main, 1)


def file_chunks(variant, path, out=None):
    """A binary file read in CHUNK-byte reads until the end; units: reads."""
    if variant == "builtin":
        reads = total = 0
        clock = Clock()
        with open(path, "rb") as f:
            read = f.read
            while chunk := read(CHUNK):
                reads += 1
                total += len(chunk)
                if out is not None:
                    out.append(chunk)
        return clock.sample(reads, total)
    opener = _async_opener(variant)

    async def main():
        reads = total = 0
        clock = Clock()
        async with opener(path, "rb") as f:
            read = f.read
            while chunk := await read(CHUNK):
                reads += 1
                total += len(chunk)
                if out is not None:
                    out.append(chunk)
        return clock.sample(reads, total)

    return _run(main, 1)


def file_small(variant, paths, out=None):
    """Each file opened, read whole and closed; FILE_DEPTH at a time where the variant
    is asynchronous. Units: files."""
    if variant == "builtin":
        total = 0
        clock = Clock()
        for i, path in enumerate(paths):
            with open(path, "rb") as f:
                data = f.read()
            total += len(data)
            if out is not None:
                out[i] = data
        return clock.sample(len(paths), total)
    opener = _async_opener(variant)

    async def main():
        it = iter(enumerate(paths))
        total = 0

        async def worker():
            nonlocal total
            for i, path in it:
                async with opener(path, "rb") as f:
                    data = await f.read()
                total += len(data)
                if out is not None:
                    out[i] = data

        clock = Clock()
        await _workers(FILE_DEPTH, worker)
        return clock.sample(len(paths), total)

    return _run(main, FILE_DEPTH)


# ======================================================================================
# W9: large files, one after another
# ======================================================================================

def _read_all(path):
    with open(path, "rb") as f:
        return f.read()


def _one_by_one(paths, out, read):
    """Awaits `read(path)` for each path in turn."""
    async def main():
        total = 0
        clock = Clock()
        for i, path in enumerate(paths):
            data = await read(path)
            total += len(data)
            if out is not None:
                out[i] = data
            del data
        return clock.sample(len(paths), total)

    return main


def large_files(variant, paths, out=None):
    """One round of W9 for `variant`: every file of `paths` read whole, one at a time."""
    if variant == "blocking":
        total = 0
        clock = Clock()
        for i, path in enumerate(paths):
            data = _read_all(path)
            total += len(data)
            if out is not None:
                out[i] = data
            del data
        return clock.sample(len(paths), total)
    if variant in ("driver", "read_files"):
        async def main():
            async with UringDriver(RING_ENTRIES) as uring:
                if variant == "driver":
                    return await _one_by_one(paths, out, uring.read_file)()
                index = {path: i for i, path in enumerate(paths)}
                total = 0
                clock = Clock()
                async for path, data in uring.read_files(paths, in_flight=1):
                    if isinstance(data, BaseException):
                        raise VariantError(f"read_files of {path}: {data!r}")
                    total += len(data)
                    if out is not None:
                        out[index[path]] = data
                    del data
                return clock.sample(len(paths), total)

        return asyncio.run(main())
    if variant == "to_thread":
        return asyncio.run(_one_by_one(paths, out, lambda path: asyncio.to_thread(_read_all, path))())
    opener = _async_opener(variant)

    async def read(path):
        async with opener(path, "rb") as f:
            return await f.read()

    return _run(_one_by_one(paths, out, read), 1)


# ======================================================================================
# W4: the module's own cost per operation
# ======================================================================================

def module_nop(op, batch, ops):
    """CPU time per operation of `batch` submit_* calls + submit() + reap(), for
    operations that the kernel completes during the submit."""
    ring = _uring.Ring(RING_ENTRIES)
    fd = os.open("/dev/zero", os.O_RDONLY | os.O_CLOEXEC)
    try:
        submit, reap = ring.submit, ring.reap
        rounds = range(-(-ops // batch))
        calls = range(batch)
        if op == "close":
            close = ring.submit_close
            start = time.process_time_ns()
            for _ in rounds:
                for _ in calls:
                    close(-1)
                submit()
                reaped = len(reap())
                while reaped < batch:
                    reaped += len(reap())
        else:
            read = ring.submit_read
            start = time.process_time_ns()
            for _ in rounds:
                for _ in calls:
                    read(fd, 0, 0)
                submit()
                reaped = len(reap())
                while reaped < batch:
                    reaped += len(reap())
        elapsed = time.process_time_ns() - start
        if ring.inflight:
            raise VariantError(f"{ring.inflight} operations left in flight")
        return elapsed / (len(rounds) * batch)
    finally:
        del ring
        os.close(fd)


def single_call_cost(calls):
    """Nanoseconds per call of submit_close(-1) alone (the kernel sees the entries
    later, outside the clock) and per call of os.getppid(), in the same loop."""
    ring = _uring.Ring(RING_ENTRIES)
    close = ring.submit_close
    getppid = os.getppid
    per_batch = range(256)
    batches = max(1, calls // 256)
    submit_ns = ppid_ns = 0
    clock = time.perf_counter_ns
    for _ in range(batches):
        start = clock()
        for _ in per_batch:
            close(-1)
        submit_ns += clock() - start
        ring.submit()
        while ring.inflight:
            ring.reap()
        start = clock()
        for _ in per_batch:
            getppid()
        ppid_ns += clock() - start
    n = batches * 256
    return submit_ns / n, ppid_ns / n


# ======================================================================================
# W10: trees
# ======================================================================================

def tree_copy(variant, src, dst, units, nbytes):
    """One round of W10's copytree: `src` copied to `dst` (new), copy2 for each file."""
    async def main():
        if variant == "ashutil":
            async with UringDriver(RING_ENTRIES) as uring:
                clock = Clock()
                await palvek_shutil.copytree(src, dst, driver=uring)
                return clock.sample(units, nbytes)
        clock = Clock()
        await asyncio.to_thread(shutil.copytree, src, dst)
        return clock.sample(units, nbytes)

    return asyncio.run(main())


def tree_remove(variant, path, units):
    """One round of W10's rmtree: the tree at `path` removed."""
    async def main():
        if variant == "ashutil":
            async with UringDriver(RING_ENTRIES) as uring:
                clock = Clock()
                await palvek_shutil.rmtree(path, driver=uring)
                return clock.sample(units, 0)
        clock = Clock()
        await asyncio.to_thread(shutil.rmtree, path)
        return clock.sample(units, 0)

    sample = asyncio.run(main())
    if os.path.lexists(path):
        raise VariantError(f"{path} is still there after the rmtree")
    return sample
