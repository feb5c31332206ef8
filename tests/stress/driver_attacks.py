"""The driver and the file objects attacked as hostile loads would attack them.

Each attack runs in a child process of its own (`test_driver_attacks.py` starts it):
a hang there is a finding to report, not a stuck suite. A watchdog thread reports
"hung" with the attack's progress when the attack overstays, and the child always
ends with os._exit, so that nothing stuck in it (a task, a pool thread, a ring whose
teardown waits) can hold its exit up.

    python3.14 tests/stress/driver_attacks.py ATTACK LOOP KIND [ARG]

prints one line, ``RESULT {json}``: the attack's figures, or "hung"/"error".
"""

import asyncio
import contextlib
import errno
import gc
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from collections import Counter, deque
from concurrent.futures import ThreadPoolExecutor

import palvek_uring
import palvek_uring.os as palvek_os
from palvek_uring import DriverClosedError
from stress_support import budget, open_fds

# What the watchdog reports with "hung": the attack's stage and counters so far.
progress = {}

# How long a step that needs no more than a few loop passes may take before it counts
# as hung: long enough for a loaded machine, short enough that a found hang costs the
# short run little.
QUICK = budget(3, 10)


def report(result):
    sys.stdout.write("RESULT " + json.dumps(result) + "\n")
    sys.stdout.flush()
    # os._exit skips every clean-up, so the files the attack made go here (and
    # test_driver_attacks.py removes the directory above, whatever happened).
    if tempfile.tempdir is not None:
        shutil.rmtree(tempfile.tempdir, ignore_errors=True)
    os._exit(0)


def watchdog(seconds):
    timer = threading.Timer(seconds, lambda: report({"hung": dict(progress)}))
    timer.daemon = True
    timer.start()


def run_on(loop_name, coro_fn, *args):
    if loop_name == "uvloop":
        import uvloop

        factory = uvloop.new_event_loop
    else:
        factory = asyncio.new_event_loop
    with asyncio.Runner(loop_factory=factory) as runner:
        return runner.run(coro_fn(*args))


def make_driver(kind, **kw):
    if kind == "uring":
        return palvek_uring.UringDriver(**kw)
    return palvek_uring.ThreadPoolDriver()


async def done_within(seconds, tasks, what):
    """Waits for `tasks` (never for longer than `seconds`); a task still running then
    is a hang, reported at once: awaiting or cancelling it could hang as well."""
    tasks = list(tasks)
    if tasks:
        await asyncio.wait(tasks, timeout=seconds)
    stuck = sum(not t.done() for t in tasks)
    if stuck:
        report({"hung": dict(progress, stuck=stuck, waiting_for=what)})


async def closes_within(seconds, driver):
    """aclose() must return: it waits until nothing is in flight any more."""
    closing = asyncio.ensure_future(driver.aclose())
    await done_within(seconds, [closing], "aclose")
    closing.result()


async def slots_come_back(driver, directory):
    """Twice as many whole-file reads as the driver has slots, all at once: a slot that
    never came back makes them wait forever."""
    path = os.path.join(directory, "probe")
    with open(path, "wb") as f:
        f.write(b"probe")
    tasks = [asyncio.ensure_future(driver.read_file(path)) for _ in range(16)]
    await done_within(QUICK, tasks, "reads after the attack (a slot did not come back)")
    assert all(t.result() == b"probe" for t in tasks)


def descriptors_since(fds):
    """(left open, held until collected) against the count `fds`: what a reference
    cycle still holds (a traceback's frames that keep a released ring, say) is closed
    by the collector, which is no leak but is something a close did not release."""
    held = open_fds() - fds
    gc.collect()
    left = open_fds() - fds
    return left, held - left


def record(who, i, size):
    return (b"%d:%d:" % (who, i)).ljust(size - 1, b".") + b"\n"


# -- cancellation storm on regular files -------------------------------------------

async def regular_storm(kind):
    """Workers run whole-file reads, positional reads and writes, read_files batches
    and opens while a canceller cancels them at random. Every positional record is
    read and written exactly once (a cancelled one is taken up again), every result
    is checked, and afterwards no slot, descriptor or operation is left behind."""
    rng = random.Random(16)
    directory = tempfile.mkdtemp(prefix="storm-")
    sizes = [0, 1, 4095, 65535, 65536, 65537, 131072, 200_000, 1 << 20, 3 << 20]
    contents = {}
    for i in range(48):
        path = os.path.join(directory, f"f{i}")
        contents[path] = rng.randbytes(sizes[i % len(sizes)] if i < 20 else rng.randrange(300_000))
        with open(path, "wb") as f:
            f.write(contents[path])
    paths = list(contents)
    size, count = 64, budget(2048, 32768)
    source = os.path.join(directory, "records")
    with open(source, "wb") as f:
        f.write(b"".join(record(0, i, size) for i in range(count)))
    fds = open_fds()
    d = make_driver(kind, slots=8)
    src = os.open(source, os.O_RDONLY | os.O_CLOEXEC)
    dst = os.open(os.path.join(directory, "copy"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    to_read, to_write = deque(range(count)), deque(range(count))
    reads, writes = Counter(), Counter()
    stats = progress.setdefault("storm", Counter())
    operations = budget(6000, 150_000)

    async def read_file():
        path = rng.choice(paths)
        assert await d.read_file(path) == contents[path], path

    async def read_files():
        chosen = rng.sample(paths, rng.randrange(1, 12))
        stop = rng.randrange(len(chosen) + 1)
        seen = 0
        async with contextlib.aclosing(d.read_files(chosen, in_flight=rng.choice([1, 4, 64]))) as batch:
            async for path, data in batch:
                assert data == contents[path], path
                seen += 1
                if seen == stop:
                    break  # the rest are abandoned in flight

    async def read():
        if not to_read:
            return
        i = to_read.popleft()
        try:
            data = await d.read(src, i * size, size)
        except asyncio.CancelledError:
            to_read.append(i)
            raise
        assert data == record(0, i, size), i
        reads[i] += 1

    async def write():
        if not to_write:
            return
        i = to_write.popleft()
        try:
            n = await d.write(dst, i * size, record(0, i, size))
        except asyncio.CancelledError:
            to_write.append(i)  # written or not, a second write puts the same bytes there
            raise
        assert n == size
        writes[i] += 1

    async def open_close():
        fd = await d.open(rng.choice(paths))
        os.close(fd)

    ops = [read_file, read_files, read, read, write, write, open_close]

    async def worker():
        nonlocal operations
        while operations > 0 or to_read or to_write:
            operations -= 1
            op = rng.choice(ops)
            try:
                await op()
                stats[op.__name__] += 1
            except asyncio.CancelledError:
                stats["cancelled"] += 1

    workers = [asyncio.ensure_future(worker()) for _ in range(48)]

    async def canceller():
        while not all(w.done() for w in workers):
            for w in rng.sample(workers, rng.randrange(4)):
                w.cancel()
            await asyncio.sleep(0 if rng.random() < 0.8 else 0.001)

    cancelling = asyncio.ensure_future(canceller())
    await done_within(budget(25, 500), workers, "storm workers")
    await cancelling
    for w in workers:
        w.result()
    await slots_come_back(d, directory)
    await closes_within(QUICK, d)
    os.close(src)
    with open(os.path.join(directory, "copy"), "rb") as f:
        copied = f.read()
    os.close(dst)
    left, held = descriptors_since(fds)
    return {
        "operations": sum(v for k, v in stats.items() if k != "cancelled"),
        "cancelled": stats["cancelled"],
        "records": count,
        "read lost": count - len(reads), "read twice": sum(v - 1 for v in reads.values()),
        "written lost": count - len(writes), "written twice": sum(v - 1 for v in writes.values()),
        "copy intact": copied == b"".join(record(0, i, size) for i in range(count)),
        "descriptors left": left, "held until collected": held,
    }


# -- cancellation storm on pipes -----------------------------------------------------

async def pipe_storm(kind):
    """Readers on pipes, records fed from the loop's own thread (each write completes a
    waiting read at once), and right after each feed a few readers cancelled: the
    window in which a completed read meets its caller's cancellation. The readers are
    cancelled three ways: by `Task.cancel()`, by `asyncio.timeout` blocks of a
    millisecond or less, and by a TaskGroup that a sibling's failure tears down. Every
    record must reach exactly one reader."""
    rng = random.Random(2)
    pipes_n, readers_n = budget((8, 4), (40, 8))
    records, size = budget(6000, 64000), 32
    pipes = [os.pipe() for _ in range(pipes_n)]
    for r, w in pipes:
        os.set_blocking(w, False)
    fds = open_fds()
    d = make_driver(kind)
    got = []
    stats = progress.setdefault("pipes", Counter())

    async def reader(fd):
        while True:
            try:
                data = await d.read(fd, -1, size)
            except asyncio.CancelledError:
                stats["cancelled"] += 1
                continue
            if not data:
                return
            got.append(data)

    async def timed_reader(fd):
        while True:
            try:
                async with asyncio.timeout(rng.random() / 1000):
                    data = await d.read(fd, -1, size)
            except TimeoutError:
                stats["timed out"] += 1
                continue
            if not data:
                return
            got.append(data)

    class TornDown(Exception):
        pass

    async def group_reader(fd):
        ended = False

        async def member():
            nonlocal ended
            while data := await d.read(fd, -1, size):
                got.append(data)
            ended = True
            raise TornDown  # the end: the group goes, and with it the other member

        async def failing_sibling():
            await asyncio.sleep(rng.random() / 500)
            raise TornDown

        while not ended:
            try:
                async with asyncio.TaskGroup() as group:
                    group.create_task(member())
                    group.create_task(member())
                    group.create_task(failing_sibling())
            except* TornDown:
                stats["groups torn down"] += 1

    uncancelled = [asyncio.ensure_future(reader(r)) for r, _ in pipes for _ in range(readers_n)]
    others = [asyncio.ensure_future(style(r)) for r, _ in pipes for style in (timed_reader, group_reader)]
    others += uncancelled
    readers = [asyncio.ensure_future(reader(r)) for r, _ in pipes for _ in range(readers_n)]
    await asyncio.sleep(0.01)
    sent = 0
    while sent < records:
        for _ in range(rng.randrange(1, 9)):
            if sent == records:
                break
            try:
                os.write(rng.choice(pipes)[1], record(1, sent, size))
            except BlockingIOError:
                break
            sent += 1
        for task in rng.sample(readers, rng.randrange(1, 6)):
            task.cancel()
        stats["sent"] = sent
        await asyncio.sleep(0)
    await asyncio.sleep(0.05)
    for _, w in pipes:
        os.close(w)
    await done_within(QUICK, readers + others, "pipe readers after the writers closed")
    for r, _ in pipes:
        os.close(r)
    await closes_within(QUICK, d)
    left, held = descriptors_since(fds - 2 * pipes_n)
    unique = set(got)
    return {
        "records": records, "cancelled": stats["cancelled"], "timed out": stats["timed out"],
        "groups torn down": stats["groups torn down"], "lost": records - len(unique),
        "twice": len(got) - len(unique), "torn": sum(len(x) != size for x in got),
        "descriptors left": left, "held until collected": held,
    }


# -- appenders with cancelled flushes ------------------------------------------------

async def appenders(kind):
    """Append-mode file objects on one file, each writing numbered records and
    flushing them in a task that is cancelled at random: every record must be in the
    file exactly once, whole."""
    rng = random.Random(3)
    writers_n, records, size = budget((2, 2000, 16), (4, 20000, 16))
    path = os.path.join(tempfile.mkdtemp(prefix="append-"), "log")
    d = make_driver(kind)
    stats = progress.setdefault("appenders", Counter())

    async def appender(f, who):
        for i in range(records):
            await f.write(record(who, i, size))
            if rng.random() < 0.3:
                flush = asyncio.ensure_future(f.flush())
                for _ in range(rng.randrange(3)):
                    await asyncio.sleep(0)
                flush.cancel()
                try:
                    await flush
                    stats["flushed"] += 1
                except asyncio.CancelledError:
                    stats["cancelled"] += 1

    files = [await palvek_uring.open(path, "ab", buffering=rng.choice([64, 256, 1024]), driver=d)
             for _ in range(writers_n)]
    tasks = [asyncio.ensure_future(appender(f, who)) for who, f in enumerate(files)]
    await done_within(budget(20, 300), tasks, "appenders")
    for t in tasks:
        t.result()
    for f in files:
        await f.close()
    await closes_within(QUICK, d)
    with open(path, "rb") as f:
        lines = f.read().splitlines(keepends=True)
    unique = set(lines)
    return {
        "records": writers_n * records, "cancelled flushes": stats["cancelled"],
        "twice": len(lines) - len(unique), "lost": writers_n * records - len(unique),
        "torn": sum(len(line) != size for line in lines),
    }


# -- close and aclose racing slot hand-overs -----------------------------------------

async def close_race(kind, mode):
    """Rounds of: a driver with 1-4 slots, readers of regular files and of FIFOs (which
    never end by themselves) queued for the slots, and a task that reads, then closes
    the driver right where a completion woke it, while a slot is being handed on.
    Every reader must end with its data, DriverClosedError or CancelledError; close()
    and aclose() must return; nothing may be left open."""
    rng = random.Random(6)
    directory = tempfile.mkdtemp(prefix="close-")
    regular = []
    for i in range(8):
        regular.append(os.path.join(directory, f"f{i}"))
        with open(regular[-1], "wb") as f:
            f.write(b"%d" % i * (1 + i * 9000))
    fifos, holders = [], []
    for i in range(4):
        fifos.append(os.path.join(directory, f"fifo{i}"))
        os.mkfifo(fifos[-1])
        holders.append(os.open(fifos[-1], os.O_RDWR | os.O_NONBLOCK))  # a writer that writes nothing
    rounds = budget(40, 1000)
    outcomes = Counter()
    waited = 0  # rounds whose ring only the collector released
    fds = open_fds()
    for round_ in range(rounds):
        progress["round"] = round_
        d = make_driver(kind, slots=rng.choice([1, 1, 2, 4]))
        fd = os.open(regular[0], os.O_RDONLY | os.O_CLOEXEC)

        async def reader(path):
            try:
                data = await d.read_file(path)
            except DriverClosedError:
                return "DriverClosedError"
            except asyncio.CancelledError:
                return "CancelledError"
            with open(path, "rb") as f:
                assert data == f.read(), path
            return "data"

        async def closer():
            await d.read_file(regular[rng.randrange(8)])
            for _ in range(rng.randrange(3)):
                await d.read(fd, 0, 1)
            # Closed right here, in the step a completion resumed.
            if mode == "close":
                d.close()
            else:
                await d.aclose()

        closing = asyncio.ensure_future(closer())
        readers = [asyncio.ensure_future(reader(rng.choice(regular + fifos if i % 3 else regular)))
                   for i in range(12)]
        await done_within(QUICK, [closing], f"{mode}() in round {round_}")
        closing.result()
        await done_within(QUICK, readers, f"readers after {mode}() in round {round_}")
        for r in readers:
            outcomes[r.result()] += 1
        os.close(fd)
        del readers, closing  # kept, finished tasks would hold their frames (and the ring)
        left, held = descriptors_since(fds)
        assert not left, f"round {round_}: {left} descriptors left open"
        waited += bool(held)
    for h in holders:
        os.close(h)
    return {"rounds": rounds, "readers": dict(outcomes), "rings held until collected": waited}


# -- an exception inside the handling of one completion -------------------------------

class FailsWhenNamed(os.PathLike):
    """A path that names itself once, for the open; naming it again, as the error of a
    failed read does, raises MemoryError."""

    def __init__(self, path):
        self.path = path
        self.calls = 0

    def __fspath__(self):
        self.calls += 1
        if self.calls > 1:
            raise MemoryError("injected: naming the path failed")
        return self.path


def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmSize")


async def injected_failure(kind, how):
    """One file among many fails inside its completion's handling: `fspath`, the error
    of a directory's read cannot be named (its path raises MemoryError); `rlimit`, a
    large file cannot be held (RLIMIT_AS leaves room for three quarters of it).
    That file's caller gets the exception (or, where the driver never has to do that
    step, its own result); every other caller gets its data, in the same batch, both
    through read_file and read_files; nothing reaches the loop's exception handler and
    every slot comes back."""
    directory = tempfile.mkdtemp(prefix="inject-")
    small = {}
    for i in range(40):
        path = os.path.join(directory, f"s{i}")
        small[path] = os.urandom(100 + i * 997)
        with open(path, "wb") as f:
            f.write(small[path])
    loop = asyncio.get_running_loop()
    handled = []
    loop.set_exception_handler(lambda loop, context: handled.append(repr(context.get("exception"))))
    d = make_driver(kind)
    big_size = budget(192 << 20, 400 << 20)
    if how == "rlimit":
        big = os.path.join(directory, "big")
        with open(big, "wb") as f:
            f.truncate(big_size)  # sparse: no disk, and reads cost little
        # Every thread of the pool starts now, before the limit, and makes its malloc
        # arena: a thread or an arena made under the limit would fail on its own.
        threads = 8
        loop.set_default_executor(ThreadPoolExecutor(threads))
        started = threading.Barrier(threads)

        def start():
            bytearray(1 << 20)
            started.wait(10)

        await asyncio.gather(*(loop.run_in_executor(None, start) for _ in range(threads)))

    def accepted(value):
        """The failing file's outcome: the injected exception, or its own result."""
        if how == "fspath":
            return isinstance(value, (MemoryError, IsADirectoryError))
        return isinstance(value, MemoryError) or (isinstance(value, bytes) and len(value) == big_size)

    def failing():
        return FailsWhenNamed(directory) if how == "fspath" else big

    outcomes = Counter()
    rounds = budget(3, 20)
    for round_ in range(rounds):
        progress["round"] = round_
        paths = list(small)
        # Room for most of the large file, never for all of it, wherever a driver
        # allocates it (piece by piece, or whole).
        limit = (vm_size() + big_size * 3 // 4) if how == "rlimit" else resource.RLIM_INFINITY
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            # read_file: every chain queued in one step, so their completions share
            # the failing file's batches.
            target = failing()
            middle = len(paths) // 2
            calls = [d.read_file(p) for p in paths[:middle]] + [d.read_file(target)]
            calls += [d.read_file(p) for p in paths[middle:]]
            tasks = [asyncio.ensure_future(c) for c in calls]
            await done_within(QUICK, tasks, f"read_file callers in round {round_}")
            for task, path in zip(tasks, paths[:middle] + [None] + paths[middle:]):
                value = task.exception() or task.result()
                if path is None:
                    assert accepted(value), repr(value)[:200]
                    outcomes[f"read_file {type(value).__name__}"] += 1
                else:
                    assert value == small[path], (path, repr(value)[:200])
            # read_files: the same, as one batch. Its iterator may deliver the
            # failing file's exception in its place, or raise it and end there.
            target = failing()
            batch = paths[:middle] + [target] + paths[middle:]
            results = {}
            raised = []

            async def consume():
                try:
                    async for path, value in d.read_files(batch):
                        results[id(path)] = (path, value)
                except MemoryError as exc:
                    raised.append(exc)

            consuming = asyncio.ensure_future(consume())
            await done_within(QUICK, [consuming], f"read_files in round {round_}")
            consuming.result()
            if raised:
                outcomes["read_files raised MemoryError"] += 1
            else:
                assert len(results) == len(batch), f"{len(batch) - len(results)} files never delivered"
            for path, value in results.values():
                if path is target:
                    assert accepted(value), repr(value)[:200]
                    outcomes[f"read_files delivered {type(value).__name__}"] += 1
                else:
                    assert value == small[path], path
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    await slots_come_back(d, directory)
    await closes_within(QUICK, d)
    return {"rounds": rounds, "failing file": dict(outcomes), "other files": rounds * len(small),
            "to the loop's handler": handled}


# -- read_files at scale with few slots -----------------------------------------------

def read_files_scale(loop_name, files):
    """`files` paths (1,000 distinct small files, over and over) through read_files
    with 4 slots and 64 in flight, on a thread with a 256 KiB stack, where anything
    that deepens per file runs out of stack long before the end."""
    directory = tempfile.mkdtemp(prefix="many-")
    distinct = []
    for i in range(1000):
        distinct.append(os.path.join(directory, f"f{i}"))
        with open(distinct[-1], "wb") as f:
            f.write(b"%d" % i * (1 + i % 7))
    expected = {p: b"%d" % i * (1 + i % 7) for i, p in enumerate(distinct)}
    result = {}

    async def attack():
        d = make_driver("uring", slots=4)
        wrong = delivered = 0
        start = time.perf_counter()
        async for path, data in d.read_files((distinct[i % 1000] for i in range(files)), in_flight=64):
            delivered += 1
            wrong += data != expected[path]
            if delivered % 1000 == 0:
                progress["delivered"] = delivered
        took = time.perf_counter() - start
        await closes_within(QUICK, d)
        return {"files": files, "delivered": delivered, "wrong": wrong,
                "us per file": round(took / files * 1e6, 1)}

    def thread():
        try:
            result.update(run_on(loop_name, attack))
        except BaseException as exc:
            result["error"] = f"{type(exc).__name__}: {exc}"[:300]

    threading.stack_size(256 * 1024)
    t = threading.Thread(target=thread)
    t.start()
    t.join()
    return result


# -- whole-file reads of /proc files -------------------------------------------------

def plain_read(path):
    """The oracle: read(2) to the first empty read."""
    chunks = []
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(1 << 16):
            chunks.append(chunk)
    return b"".join(chunks)


async def proc_reads(kind):
    """Files that say they are empty and serve about a page per read, read whole by
    every whole-file path of the package and compared with a plain read."""
    # A sleeping child with a few thousand mappings (alternate protections keep them
    # apart) and an environment larger than a page: its files stay the same while
    # they are read. (Its smaps does not: Pss moves as other processes come and go.)
    sleeper = subprocess.Popen(
        [sys.executable, "-c", "import mmap, sys, time\n"
         "keep = [mmap.mmap(-1, 4096, prot=mmap.PROT_READ | (i % 2) * mmap.PROT_WRITE)"
         " for i in range(3000)]\nprint(flush=True)\ntime.sleep(60)"],
        env={f"FILL{i}": "x" * 100_000 for i in range(2)}, stdout=subprocess.PIPE)
    try:
        sleeper.stdout.readline()
        files = ["/proc/kallsyms", "/proc/modules"] + [
            f"/proc/{sleeper.pid}/{name}" for name in ("maps", "environ")]
        files = [p for p in files if os.access(p, os.R_OK)]
        want = {p: plain_read(p) for p in files}
        d = make_driver(kind)
        got = {}
        for p in files:
            got[("read_file", p)] = await d.read_file(p)
            got[("read_bytes", p)] = await palvek_os.read_bytes(p, driver=d)
            async with palvek_uring.open(p, "rb", driver=d) as f:
                got[("file read()", p)] = await f.read()
        async for p, data in d.read_files(files):
            got[("read_files", p)] = data
        await closes_within(QUICK, d)
    finally:
        sleeper.kill()
        sleeper.wait()

    def difference(data, expected):
        if not isinstance(data, bytes):
            return repr(data)[:200]
        if len(data) != len(expected):
            return f"{len(data)} of {len(expected)} bytes"
        line = next(i for i, (a, b) in enumerate(zip(data.splitlines(), expected.splitlines())) if a != b)
        return f"line {line}: {data.splitlines()[line][:80]!r}, plain read: {expected.splitlines()[line][:80]!r}"

    short = {f"{how} {p}": difference(data, want[p]) for (how, p), data in got.items() if data != want[p]}
    return {"reads": len(got), "bytes": sum(len(v) for v in want.values()), "wrong": short}


# -- cancelled callers that leave something open --------------------------------------

def fifo_has_reader(fifo):
    try:
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        return True
    except OSError as exc:
        if exc.errno != errno.ENXIO:
            raise
        return False


async def cancelled_leaks(kind, what):
    """Callers cancelled where the kernel (or a pool thread) has already opened a file
    for them: `open`, many times, cancelled after 0-2 loop passes; `fifo` whole-file
    reads of a FIFO whose open succeeded and whose read waits. Nothing may stay open:
    the descriptor count is back where it was, and no FIFO keeps a reader."""
    rng = random.Random(11)
    directory = tempfile.mkdtemp(prefix="leak-")
    fds = open_fds()
    d = make_driver(kind)
    rounds = budget(400, 5000) if what == "open" else budget(20, 200)
    leaked_readers = 0
    if what == "open":
        # On the ring, a name that is not UTF-8 is opened by a pool thread.
        names = [os.path.join(os.fsencode(directory), name) for name in (b"f", b"f\xff")]
        for path in names:
            with open(path, "wb") as f:
                f.write(b"x")
        for i in range(rounds):
            task = asyncio.ensure_future(d.open(names[i % 2]))
            for _ in range(i % 3):
                await asyncio.sleep(0)
            task.cancel()
            try:
                os.close(await task)  # opened before the cancel came
            except asyncio.CancelledError:
                pass
        await asyncio.sleep(0.3)  # the pool's threads end their opens
    else:
        for i in range(rounds):
            progress["round"] = i
            fifo = os.path.join(directory, f"fifo{i}")
            os.mkfifo(fifo)
            if i % 2:
                task = asyncio.ensure_future(d.read_file(fifo))
            else:
                async def first_of_batch():
                    async for item in d.read_files([fifo]):
                        return item
                task = asyncio.ensure_future(first_of_batch())
            writer = None
            for _ in range(200):  # the driver's open is the reader this open waits for
                await asyncio.sleep(0.005)
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    pass
            assert writer is not None, "the driver never opened the FIFO"
            await asyncio.sleep(rng.choice([0, 0.005, 0.02]))
            task.cancel()
            await done_within(QUICK, [task], "a cancelled read of a FIFO")
            os.close(writer)
            del task  # kept, a cancelled task would hold its frames (and their ring)
            await asyncio.sleep(0.05)
            leaked_readers += fifo_has_reader(fifo)
    await closes_within(QUICK, d)
    left, held = descriptors_since(fds)
    return {"cancelled": rounds, "descriptors left": left, "held until collected": held,
            "FIFOs still read": leaked_readers}


# -- a failing pump, a panicking ring --------------------------------------------------

def panic_type():
    """The module's panic (a BaseException), as a ring used from another thread raises it."""
    import _uring

    ring = _uring.Ring(4)
    caught = []

    def elsewhere():
        try:
            ring.inflight
        except BaseException as exc:
            caught.append(type(exc))

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    return caught[0]


class FailingRing:
    """A real ring whose method `name` fails through `fail(method, args)` on its next
    `armed` calls (None: every call)."""

    def __init__(self, ring, name, fail):
        self._ring, self._name, self._fail = ring, name, fail
        self.armed = 0

    def __getattr__(self, attr):
        method = getattr(self._ring, attr)
        if attr != self._name:
            return method

        def call(*args):
            if self.armed is None or self.armed > 0:
                if self.armed is not None:
                    self.armed -= 1
                return self._fail(method, args)
            return method(*args)

        return call


async def pump_failures(kind, point):
    """Failures of the pump's ring calls (`point`: submit, reap, drain_eventfd) that are
    neither OSErrors nor panics: a MemoryError raised once, then one failed allocation
    at each allocation of the real call in turn (the `_testcapi.set_nomemory` way),
    among 25 callers of read_file, statx and a pipe read the eventfd handler reaps.
    Every caller must end (its data, a MemoryError, or the RuntimeError of a ring that
    panicked), and the driver must go on with every slot back, or refuse every call
    once its ring broke."""
    import _testcapi

    directory = tempfile.mkdtemp(prefix="pump-")
    files = {}
    for i in range(24):
        path = os.path.join(directory, f"f{i}")
        files[path] = os.urandom(100 + i * 3001)
        with open(path, "wb") as f:
            f.write(files[path])
    outcomes = Counter()
    r, w = os.pipe()
    d = make_driver(kind)

    def raising(method, args):
        raise MemoryError("injected")

    def nomemory(k):
        def fail(method, args):
            _testcapi.set_nomemory(k, k + 1)
            try:
                return method(*args)
            finally:
                _testcapi.remove_mem_hooks()
        return fail

    failures = [raising] + [nomemory(k) for k in range(budget(40, 120))]
    for round_, fail in enumerate(failures):
        progress["round"] = round_
        real = d._ring
        wrapper = d._ring = FailingRing(real, point, fail)
        eventfd = point == "drain_eventfd" or round_ % 2
        if not eventfd:
            wrapper.armed = 1
        tasks = [asyncio.ensure_future(d.read_file(p)) for p in files]
        tasks.append(asyncio.ensure_future(d.statx(directory)))
        reader = asyncio.ensure_future(d.read(r, -1, 5))
        await asyncio.sleep(0.02)
        if eventfd:
            wrapper.armed = 1
        os.write(w, b"hello")
        await done_within(QUICK, tasks + [reader], f"callers after failure {round_} of {point}")
        d._ring = real
        for task, path in zip(tasks, list(files) + [None]):
            error = task.exception()
            if error is not None:
                assert isinstance(error, (MemoryError, RuntimeError)), repr(error)
                outcomes[type(error).__name__] += 1
            elif path is not None:
                assert task.result() == files[path], path
        if reader.exception() is None:
            assert reader.result() == b"hello"
        else:
            # The read failed: the data stays in the pipe, unless the kernel read it
            # and its completion went with a reap that panicked.
            os.set_blocking(r, False)
            try:
                os.read(r, 5)
            except BlockingIOError:
                pass
            os.set_blocking(r, True)
        if d._broken is not None:
            try:
                await d.read_file(directory + "/f0")
                raise AssertionError("a broken driver took a call")
            except RuntimeError:
                pass
            outcomes["broken"] += 1
            await closes_within(QUICK, d)
            d = make_driver(kind)
            continue
        await slots_come_back(d, directory)
    await closes_within(QUICK, d)
    os.close(r)
    os.close(w)
    return {"failures": len(failures), "outcomes": dict(outcomes)}


async def panics_with_slot_waiters(kind, point):
    """A ring whose `point` (submit, reap, submit_close_fixed, submit_read_fixed) panics
    while one slot has a holder and a line of callers waiting for it: every caller
    gets the panic's RuntimeError, none waits for ever, and every later call is
    refused with it; aclose() returns."""
    panic = panic_type()
    directory = tempfile.mkdtemp(prefix="panic-")
    small = os.path.join(directory, "small")
    large = os.path.join(directory, "large")  # a first read that fills: reads follow
    with open(small, "wb") as f:
        f.write(b"small")
    with open(large, "wb") as f:
        f.write(os.urandom(300_000))
    rounds = budget(10, 100)
    outcomes = Counter()

    def panicking(method, args):
        raise panic("injected: PyObject pointer is null")

    for round_ in range(rounds):
        progress["round"] = round_
        d = make_driver(kind, slots=1)
        real = d._ring
        wrapper = d._ring = FailingRing(real, point, panicking)
        wrapper.armed = None
        callers = [d.read_file(large if point == "submit_read_fixed" or i % 2 else small)
                   for i in range(8 + round_ % 5)]
        tasks = [asyncio.ensure_future(c) for c in callers]
        await done_within(QUICK, tasks, f"callers of a ring whose {point} panics")
        for task in tasks:
            error = task.exception()
            assert isinstance(error, RuntimeError) and not isinstance(error, panic), repr(error)
            outcomes[type(error).__name__] += 1
        for call in (lambda: d.read_file(small), lambda: d.statx(small), lambda: d.read(0, 0, 1)):
            try:
                await asyncio.wait_for(call(), QUICK)
                raise AssertionError("a broken driver took a call")
            except RuntimeError:
                outcomes["refused"] += 1
        d._ring = real
        await closes_within(QUICK, d)
        del tasks, callers
        gc.collect()
    return {"rounds": rounds, "outcomes": dict(outcomes)}


# -- cancelled stream reads of file objects ------------------------------------------

async def stream_storm(kind):
    """A file object on a pipe that a thread feeds with records, its reads (readline,
    read(n), iteration; buffered and not, binary and text) cancelled after 0-3 loop
    passes: each record reaches the reader once, and the end of the stream is seen."""
    rng = random.Random(7)
    d = make_driver(kind)
    calls = [("rb", -1, lambda f: f.readline()), ("rb", -1, lambda f: f.read(40)),
             ("rb", 0, lambda f: f.readline()), ("rb", -1, lambda f: anext(f, b"")),
             ("r", -1, lambda f: f.readline())]
    rounds = budget(5, 40)
    cancelled = 0
    for round_ in range(rounds):
        mode, buffering, call = calls[round_ % len(calls)]
        progress["round"] = round_
        records = [b"record %05d %d ..\n" % (i, round_) for i in range(budget(800, 3000))]
        reader, writer = os.pipe()

        def write_all():
            try:
                for i, rec in enumerate(records):
                    os.write(writer, rec)
                    if i % 50 == 0:
                        time.sleep(0.001)
            except BrokenPipeError:
                pass
            finally:
                os.close(writer)

        thread = threading.Thread(target=write_all)
        thread.start()
        got = []

        async def consume():
            nonlocal cancelled
            async with palvek_uring.open(reader, mode, buffering=buffering, driver=d) as f:
                while True:
                    task = asyncio.ensure_future(call(f))
                    for _ in range(rng.randrange(4)):
                        await asyncio.sleep(0)
                    task.cancel()
                    try:
                        piece = await task
                    except asyncio.CancelledError:
                        if asyncio.current_task().cancelling():
                            raise
                        cancelled += 1
                        continue
                    if not piece:
                        return
                    got.append(piece if "b" in mode else piece.encode())

        consuming = asyncio.ensure_future(consume())
        await done_within(budget(20, 60), [consuming], f"stream reads in round {round_}")
        consuming.result()
        thread.join()
        assert b"".join(got) == b"".join(records), f"round {round_}: lost or doubled data"
    await closes_within(QUICK, d)
    return {"rounds": rounds, "cancelled": cancelled}


# -- cancels in the same submission as their chains ----------------------------------

async def same_submission_cancels(kind, how):
    """read_files([small, stream, small], in_flight=1) on a fresh ring, left after its
    first item at a different loop pass each round (`how`: break, or aclose() during
    the refill), where the stream is a FIFO or a pipe (by /proc/self/fd) with a writer
    that writes nothing: the dispatcher's refill queues the stream's open and read,
    and the cancels go in the same submission. Every read must end, every slot come
    back, and the data written after must reach its own reader."""
    directory = tempfile.mkdtemp(prefix="same-")
    small = os.path.join(directory, "small")
    with open(small, "wb") as f:
        f.write(b"small")
    fifo = os.path.join(directory, "fifo")
    os.mkfifo(fifo)
    keeper = os.open(fifo, os.O_RDWR)
    pipe_r, pipe_w = os.pipe()
    streams = {"fifo": (fifo, keeper, keeper), "pipe": (f"/proc/self/fd/{pipe_r}", pipe_w, pipe_r)}
    rounds = budget(24, 300)
    for round_ in range(rounds):
        progress["round"] = round_
        name = "fifo" if round_ % 2 else "pipe"
        stream, feed, drain = streams[name]
        d = make_driver(kind, slots=8)
        async for _ in d.read_files([small, stream, small], in_flight=1):
            for _ in range(round_ // 2 % 5):
                await asyncio.sleep(0)
            if how == "aclose":
                await closes_within(QUICK, d)
            break
        for _ in range(200):
            if d.closed or not d._ring.inflight:
                break
            await asyncio.sleep(0.005)
        if not d.closed:
            assert not d._ring.inflight, f"round {round_} ({name}): a read still in flight"
            assert len(d._free) == d._slot_count, f"round {round_} ({name}): a slot held"
            await closes_within(QUICK, d)
        os.write(feed, b"hello")
        assert os.read(drain, 5) == b"hello", f"round {round_} ({name}): data taken"
    for fd in (keeper, pipe_r, pipe_w):
        os.close(fd)
    return {"rounds": rounds}


ATTACKS = {
    "regular_storm": regular_storm,
    "pipe_storm": pipe_storm,
    "appenders": appenders,
    "close_race": close_race,
    "injected_failure": injected_failure,
    "proc_reads": proc_reads,
    "cancelled_leaks": cancelled_leaks,
    "pump_failures": pump_failures,
    "panics_with_slot_waiters": panics_with_slot_waiters,
    "stream_storm": stream_storm,
    "same_submission_cancels": same_submission_cancels,
}


def main(name, loop_name, kind, *args):
    # Every directory an attack makes lies under this one, which report() removes.
    tempfile.tempdir = tempfile.mkdtemp(prefix="driver-attack-")
    watchdog(budget(40, 900))
    try:
        if name == "read_files_scale":
            result = read_files_scale(loop_name, int(kind))
        else:
            result = run_on(loop_name, ATTACKS[name], kind, *args)
    except BaseException as exc:
        result = {"error": f"{type(exc).__name__}: {exc}"[:500],
                  "where": traceback.format_exc().splitlines()[-3:], "progress": dict(progress)}
    report(result)


if __name__ == "__main__":
    main(*sys.argv[1:])
