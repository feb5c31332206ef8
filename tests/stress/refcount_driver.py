"""Reference and allocation counts over the driver's operations, on the debug interpreter:
the native completion path (palvek_uring._dispatch) under every kind of completion it
dispatches. A case leaks when a count grows in every round by at least half the round's
operations: a leak of the path grows by one or more per operation, while the
loop's own caches around it (the ring's kept read buffers, the thread pool's
futures and threads, free lists) move by a few references a round whatever its
length. Rounds are at least 100 operations long, so that the two stay apart. Run as
  python3.14d tests/stress/refcount_driver.py [--rounds N] [--iterations N]
with both modules built for that interpreter (with Py_DEBUG)."""

import argparse
import asyncio
import os
import sys
import tempfile

from refcount import measure

from palvek_uring import UringDriver, _dispatch
from palvek_uring._driver import FIRST_READ


# Runs of each case before counting, so that the caches around the path are full.
WARM_UP = 100
LEAST_ITERATIONS = 100


def build_cases(loop, driver, work):
    small = os.path.join(work, "small")
    large = os.path.join(work, "large")
    with open(small, "wb") as f:
        f.write(b"s" * 3000)
    with open(large, "wb") as f:
        f.write(b"L" * (3 * FIRST_READ + 11))
    # Its short read's buffer is cut down and handed out rather than copied.
    cut = os.path.join(work, "cut")
    with open(cut, "wb") as f:
        f.write(b"c" * 12000)
    # Past 1 MiB: read as pieces into one object.
    huge = os.path.join(work, "huge")
    with open(huge, "wb") as f:
        f.write(b"H" * (3 * (1 << 20) + 11))
    fd = os.open(large, os.O_RDONLY)
    r, w = os.pipe()
    run = loop.run_until_complete

    async def cancelled_pipe_read():
        task = asyncio.ensure_future(driver.read(r, -1, 10))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    async def read_files(paths, stop=None):
        seen = 0
        async for _ in driver.read_files(paths, in_flight=4):
            seen += 1
            if seen == stop:
                break

    async def read_batches(paths, stop=None):
        files = driver.read_files(paths, in_flight=4)
        seen = 0
        async for batch in files.batches():
            seen += len(batch)
            if stop is not None and seen >= stop:
                await files.aclose()
                break

    async def pulled(paths):
        for path in paths:
            yield path

    async def wait_alone():
        wait = _dispatch.Wait(driver)
        loop.call_soon(wait.set_result, (1, 2, b"x"))
        await wait

    async def gathered_reads():
        await asyncio.gather(*(driver.read(fd, 64 * i, 64) for i in range(32)))

    async def huge_with_its_pieces(then):
        # `then(task, slot)` runs as the pieces are queued: a caller that leaves, a slot
        # emptied under them.
        sizing = driver._on_size
        task = asyncio.ensure_future(driver.read_file(huge))

        def on_size(slot, *args):
            if then == "empty":
                driver._push("submit_close_fixed", slot.index)
            sizing(slot, *args)
            if then == "cancel":
                task.cancel()

        driver._on_size = on_size
        try:
            await task
        except (asyncio.CancelledError, OSError):
            pass
        finally:
            del driver._on_size

    async def raises(coroutine, error):
        try:
            await coroutine
        except error:
            pass

    cases = {
        "read_file of a small file": lambda: run(driver.read_file(small)),
        "read_file of a short read cut down": lambda: run(driver.read_file(cut)),
        "read_files of short reads cut down": lambda: run(read_files([cut, small] * 4)),
        "read_file read whole by its size": lambda: run(driver.read_file(large)),
        "read_file of a file in pieces": lambda: run(driver.read_file(huge)),
        "read_file cancelled in its pieces": lambda: run(huge_with_its_pieces("cancel")),
        "read_file whose pieces fail": lambda: run(huge_with_its_pieces("empty")),
        "read_file of a missing path": lambda: run(
            raises(driver.read_file(small + "-missing"), FileNotFoundError)),
        "read_file of bytes and path-likes": lambda: run(driver.read_file(os.fsencode(small))),
        "read_files": lambda: run(read_files([small, large, small + "-missing"] * 4)),
        "read_files left early": lambda: run(read_files([small] * 20, stop=2)),
        "read_files in batches": lambda: run(read_batches([small, large, small + "-missing"] * 4)),
        "read_files batches left early": lambda: run(read_batches([small] * 20, stop=2)),
        "read_files of an async source": lambda: run(read_files(pulled([small, large] * 4))),
        "positional reads": lambda: run(gathered_reads()),
        "read of a bad descriptor": lambda: run(raises(driver.read(-1, 0, 1), OSError)),
        "cancelled pipe read": lambda: run(cancelled_pipe_read()),
        "statx": lambda: run(driver.statx(small)),
        "write_file": lambda: run(driver.write_file(os.path.join(work, "out"), b"w" * 5000)),
        "a wait alone": lambda: run(wait_alone()),
    }
    return cases, (fd, r, w)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=50)
    args = parser.parse_args()
    args.iterations = max(args.iterations, LEAST_ITERATIONS)
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refcount_driver: needs the debug interpreter (python3.14d)")
    with open(_dispatch.__file__, "rb") as module:
        if b"_Py_INCREF_IncRefTotal" not in module.read():
            sys.exit(f"refcount_driver: {_dispatch.__file__} was built without Py_DEBUG")

    leaks = []
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    with tempfile.TemporaryDirectory() as work:
        async def make():
            return UringDriver(16)

        driver = loop.run_until_complete(make())
        cases, fds = build_cases(loop, driver, work)
        for name, case in cases.items():
            for _ in range(WARM_UP):
                case()
            deltas = measure(case, args.rounds, args.iterations)
            # The C heap moves by whole arenas as read buffers come and go: only a
            # page or more a read is told from that.
            floor = (args.iterations // 2, args.iterations // 2, 4096 * args.iterations)
            grew = [all(d[k] >= floor[k] for d in deltas) for k in range(3)]
            refs, blocks, heap = ([d[k] for d in deltas] for k in range(3))
            mark = "LEAK" if any(grew) else "ok"
            print(f"{mark:4} {name:36} refs {refs} blocks {blocks} heap {heap}")
            if any(grew):
                leaks.append(name)
        loop.run_until_complete(driver.aclose())
        for fd in fds:
            os.close(fd)
    loop.close()
    total = len(cases) * args.iterations * (args.rounds + 2)
    print(f"refcount_driver: {len(cases)} operation kinds, {total} iterations, "
          f"{len(leaks)} leaking{': ' + ', '.join(leaks) if leaks else ''}")
    sys.exit(1 if leaks else 0)


if __name__ == "__main__":
    main()
