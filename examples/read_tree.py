"""Read every regular file of a directory tree, cold and warm, through the
palvek_uring driver, blocking reads, a thread pool and aiofiles; check every
read against a plain read; and say where the ring gained and where it did not.

    python3.14 examples/read_tree.py [DIR] [--in-flight N] [--rounds N] [--name NAME]

DIR defaults to the interpreter's standard library. Each reader reads the
tree in several rounds cold, with every file evicted from the page cache just
before its round, and as many warm, after a first round that is not timed; the
readers take turns, each round in another order, so that what the machine does
meanwhile falls on all of them alike. Such work only ever slows a round down,
so each reader's faster half of the rounds counts: the report gives their
median files and MiB per second, CPU time per file (every thread of the
process) and the event loop's worst stall (the longest a 2 ms timer on the
loop was kept waiting), their range of files per second, and the slowest
round of all. The verdict names a winner only where the ranges do not overlap
and the medians differ by 20% or more; otherwise it says level.

Exit status: 0 when every file matched, 1 when a read gave different bytes or
failed, 2 when DIR cannot be read.
"""

import argparse
import asyncio
import ctypes
import errno
import mmap
import os
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor

# Files are read and checked in batches of about this many bytes, which bounds
# the memory that the check needs on large trees.
BATCH_BYTES = 128 * 1024 * 1024
MIB = 1024 * 1024
# A tree read for longer than this shows its progress.
PROGRESS_AFTER = 1.5
TEMPERATURES = ("cold", "warm")
# One round can be an outlier on a shared machine. Other work there only ever
# slows a round down, by as much as five times for the ring when the kernel is
# short of memory, so each reader is judged by its faster half of the rounds:
# nine rounds keep five, and the standard library takes about 20 s.
ROUNDS = 9
# A range of fewer rounds says too little to judge by.
MIN_ROUNDS_TO_JUDGE = 3
# Ranges apart by less than this, in the ratio of the medians, are a tie that
# the load of the moment breaks either way: warm, the ring and blocking reads
# of the standard library came 1.01x to 1.09x apart on one machine, cold 1.6x
# to 2.2x.
MARGIN = 1.2
# Trees whose bytes are mostly in files this large get a word on how the driver
# reads them.
LARGE_FILE = 8 * MIB

PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "read_tree.py"


def fail(message, status=2):
    print(f"{PROG}: {message}", file=sys.stderr)
    return status


def list_tree(root):
    """Return ([(path, size)] of the regular files under `root`, [unlistable dirs]).

    Symbolic links are not followed, and FIFOs, sockets and devices are left
    out, since reading them could block or never end. An error on `root`
    itself raises; one on a directory below it only skips that directory.
    """
    files, unlisted = [], []
    with os.scandir(root) as entries:
        stack = [list(entries)]
    while stack:
        for entry in stack.pop():
            try:
                if entry.is_dir(follow_symlinks=False):
                    with os.scandir(entry.path) as entries:
                        stack.append(list(entries))
                elif entry.is_file(follow_symlinks=False):
                    files.append((entry.path, entry.stat(follow_symlinks=False).st_size))
            except OSError:
                unlisted.append(entry.path)
    return files, unlisted


def batches(files):
    batch, size = [], 0
    for path, length in files:
        if batch and size + length > BATCH_BYTES:
            yield batch, size
            batch, size = [], 0
        batch.append(path)
        size += length
    if batch:
        yield batch, size


def read_plain(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


# -- the page cache --------------------------------------------------------


class PageCache:
    """Evicts files from the page cache and counts what stayed there.

    The count maps each file and asks mincore() which of its pages are
    resident; without a usable libc it is None, and the report says that the
    eviction went unchecked.
    """

    def __init__(self):
        self.page = mmap.PAGESIZE
        # mincore() sets the low bit of a page's byte when the page is resident.
        self._low_bit = bytes(b & 1 for b in range(256))
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            self._mmap, self._munmap, self._mincore = libc.mmap, libc.munmap, libc.mincore
        except (OSError, AttributeError):
            self._mincore = None
            return
        self._mmap.restype = ctypes.c_void_p
        self._mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                               ctypes.c_int, ctypes.c_long]
        self._munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]

    def evict(self, paths):
        for path in paths:
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue  # its read fails too, and says why
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)

    def cached(self, paths):
        """Bytes of `paths` in the page cache (whole pages), or None if unknown."""
        if self._mincore is None:
            return None
        total = 0
        for path in paths:
            try:
                fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                size = os.fstat(fd).st_size
                if size:
                    total += self._resident(fd, size)
            finally:
                os.close(fd)
        return total

    def _resident(self, fd, size):
        # Mapping a file faults nothing in; only touching its pages would.
        address = self._mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            return 0
        try:
            pages = (size + self.page - 1) // self.page
            vector = (ctypes.c_ubyte * pages)()
            if self._mincore(address, size, vector) != 0:
                return 0
            return bytes(vector).translate(self._low_bit).count(1) * self.page
        finally:
            self._munmap(address, size)


# -- the event loop's responsiveness ----------------------------------------


class StallMeter:
    """How late a repeating timer on the loop ran: the longest time the loop
    could not run a ready callback."""

    INTERVAL = 0.002

    def __init__(self, loop):
        self._loop = loop
        self._worst = 0.0
        self._due = loop.time() + self.INTERVAL
        self._handle = loop.call_at(self._due, self._tick)

    def _tick(self):
        now = self._loop.time()
        self._worst = max(self._worst, now - self._due)
        self._due = now + self.INTERVAL
        self._handle = self._loop.call_at(self._due, self._tick)

    def reset(self):
        """Start a new measure; what the loop did before (the eviction, the
        checks) is not the round's."""
        self._handle.cancel()
        self._worst = 0.0
        self._due = self._loop.time() + self.INTERVAL
        self._handle = self._loop.call_at(self._due, self._tick)

    def worst(self):
        # A stall still going on at the end of a round counts too.
        return max(self._worst, self._loop.time() - self._due)

    def stop(self):
        self._handle.cancel()


# -- the readers --------------------------------------------------------------


async def read_concurrently(read, paths, in_flight):
    """Read `paths` with the coroutine function `read`, at most `in_flight` at
    a time; a failed read's result is its error."""
    results = [None] * len(paths)
    jobs = iter(enumerate(paths))

    async def worker():
        for index, path in jobs:
            try:
                results[index] = await read(path)
            except OSError as exc:
                results[index] = exc

    await asyncio.gather(*(worker() for _ in range(min(in_flight, len(paths)))))
    return results


class RingReader:
    """The driver's own way to read many files: `read_files`."""

    def __init__(self, driver, in_flight):
        self.name = "io_uring read_files"
        self.short = "the ring"
        self._driver = driver
        self._in_flight = in_flight

    async def read(self, paths):
        index = {path: i for i, path in enumerate(paths)}
        results = [None] * len(paths)
        async for path, got in self._driver.read_files(paths, in_flight=self._in_flight):
            results[index[path]] = got
        return results


class BlockingReader:
    """Plain reads on the loop's thread, one file per pass of the loop, as a
    coroutine that calls open() and read() directly does."""

    name = short = "blocking reads"

    async def read(self, paths):
        results = []
        for path in paths:
            try:
                results.append(read_plain(path))
            except OSError as exc:
                results.append(exc)
            await asyncio.sleep(0)
        return results


class PoolReader:
    """Plain reads on a thread pool with one worker per file in flight."""

    def __init__(self, pool, in_flight):
        self.name = f"thread pool, {in_flight} threads"
        self.short = "the thread pool"
        self._pool = pool
        self._in_flight = in_flight

    async def read(self, paths):
        loop = asyncio.get_running_loop()

        async def read(path):
            return await loop.run_in_executor(self._pool, read_plain, path)

        return await read_concurrently(read, paths, self._in_flight)


class AiofilesReader:
    """aiofiles as its users call it, on the loop's default pool, which has a
    thread per file in flight here, so that it reads at the others' depth."""

    def __init__(self, aiofiles, threads, in_flight):
        self.name = f"aiofiles, {threads} threads"
        self.short = "aiofiles"
        self._open = aiofiles.open
        self._in_flight = in_flight

    async def read(self, paths):
        async def read(path):
            async with self._open(path, "rb") as f:
                return await f.read()

        return await read_concurrently(read, paths, self._in_flight)


def make_driver():
    """Return a UringDriver, or None (after saying why) when io_uring is unusable."""
    from palvek_uring import UringDriver

    try:
        return UringDriver()
    except OSError as exc:
        if exc.errno in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            why = (
                "io_uring is disabled on this system (the kernel.io_uring_disabled"
                " sysctl, or a container's seccomp profile refusing io_uring_setup)"
            )
        else:
            why = "io_uring could not be set up"
        print(f"{PROG}: {why}: Ring() failed: {exc.strerror or exc}", file=sys.stderr)
        print(f"{PROG}: the tree is read without it; there is no io_uring row", file=sys.stderr)
        return None


def start_threads(pool, count):
    """Start the pool's threads before any round, so no round pays for that."""
    for future in [pool.submit(time.sleep, 0.01) for _ in range(count)]:
        future.result()


# -- measuring and reporting -----------------------------------------------


def duration(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:,.0f} us"
    if seconds < 1:
        return f"{seconds * 1e3:,.1f} ms"
    return f"{seconds:,.2f} s"


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


def count(rate):
    return f"{rate:,.{0 if rate >= 100 else 1}f}"


class Round:
    """One reader's pass over the whole tree at one temperature; a tree read
    in batches adds each batch's share."""

    __slots__ = ("seconds", "cpu", "stall")

    def __init__(self):
        self.seconds = self.cpu = self.stall = 0.0


def kept_of(rounds):
    """How many of `rounds` rounds count: the faster half, the middle one included."""
    return (rounds + 1) // 2


class Tally:
    """A reader's rounds at one temperature, and what it read in one round."""

    def __init__(self, reader, rounds):
        self.name = reader.name
        self.short = reader.short
        self.files = self.bytes = 0
        self.rounds = [Round() for _ in range(rounds)]

    def add(self, round_index, seconds, cpu, stall):
        taken = self.rounds[round_index]
        taken.seconds += seconds
        taken.cpu += cpu
        taken.stall = max(taken.stall, stall)

    def kept(self):
        """The rounds that count: the faster half."""
        return sorted(self.rounds, key=lambda taken: taken.seconds)[:kept_of(len(self.rounds))]

    def _rate(self, taken):
        return self.files / max(taken.seconds, 1e-9)

    def rates(self):
        """Files per second of each round that counts."""
        return [self._rate(taken) for taken in self.kept()]

    def rate(self):
        return median(self.rates())

    def slowest(self):
        """Files per second of the slowest round, counted or not."""
        return min(self._rate(taken) for taken in self.rounds)

    def stalls(self):
        return [taken.stall for taken in self.kept()]

    def line(self):
        kept = self.kept()
        rates = self.rates()
        seconds = median(taken.seconds for taken in kept)
        mib = self.bytes / MIB / max(seconds, 1e-9)
        cpu = median(taken.cpu for taken in kept)
        cpu_per_file = duration(cpu / self.files) if self.files else "-"
        spread = f"{count(min(rates))}-{count(max(rates))}"
        return (
            f"  {self.name:<26} {count(self.rate()):>10} {spread:>17} {count(self.slowest()):>10}"
            f" {mib:>10,.1f} {cpu_per_file:>10} {median(self.stalls()) * 1e3:>9,.1f} ms"
        )


HEADER = (f"  {'reader':<26} {'files/s':>10} {'range':>17} {'slowest':>10} {'MiB/s':>10}"
          f" {'CPU/file':>10} {'worst stall':>12}")


class Progress:
    """A line on stderr once a tree takes longer than a moment: rewritten in
    place on a terminal, a new line every ten seconds otherwise."""

    def __init__(self, total_bytes):
        self._total = max(total_bytes, 1)
        self._start = time.monotonic()
        self._tty = sys.stderr.isatty()
        self._last = None
        self._shown = False

    def update(self, done_bytes):
        now = time.monotonic()
        elapsed = now - self._start
        if elapsed < PROGRESS_AFTER:
            return
        if not self._tty and self._last is not None and now - self._last < 10:
            return
        self._last = now
        line = f"{PROG}: {100 * done_bytes / self._total:3.0f}% done, {elapsed:.0f} s so far"
        if self._tty:
            print(f"\r{line}\033[K", end="", file=sys.stderr, flush=True)
            self._shown = True
        else:
            print(line, file=sys.stderr, flush=True)

    def end(self):
        if self._shown:
            print("\r\033[K", end="", file=sys.stderr, flush=True)


def compare(reader_name, temperature, paths, results, expected, tally, mismatches, first):
    """Check one round's reads; the first round's good reads are the tally's
    files and bytes, the same in every round of a tree that reads back whole."""
    for path, got in zip(paths, results):
        if isinstance(got, OSError):
            mismatches.append(f"{reader_name} ({temperature}): {path}: {got.strerror or got}")
        elif got != expected[path]:
            length = "no result" if got is None else f"{len(got)} bytes"
            mismatches.append(
                f"{reader_name} ({temperature}): {path}: got {length} that differ from"
                f" the {len(expected[path])} bytes of a plain read"
            )
        elif first:
            tally.files += 1
            tally.bytes += len(got)


def turns(readers, rounds):
    """(round, reader's index) in the order they run: every round holds each
    reader once, and each round starts one reader further on, so that none is
    always the first after an eviction or the one after the slowest.

    A first round, None, is read and checked but not timed: a reader's first
    rounds in a process are its slowest (threads and io_uring's kernel workers
    starting, the ring's kept read buffers and the allocator's heap growing to
    the batch), by as much as half for the ring, which says nothing of how it
    reads."""
    yield from ((None, which) for which in range(len(readers)))
    for round_index in range(rounds):
        for offset in range(len(readers)):
            yield round_index, (round_index + offset) % len(readers)


async def run(files, in_flight, total_bytes, rounds):
    """Every reader on every batch in `rounds` rounds, cold then warm.

    Returns (readers' names, {temperature: tallies}, cached fraction at the
    cold rounds' start or None, unreadable, mismatches).
    """
    loop = asyncio.get_running_loop()
    default_pool = ThreadPoolExecutor(in_flight, thread_name_prefix="asyncio")
    loop.set_default_executor(default_pool)
    pool = ThreadPoolExecutor(in_flight, thread_name_prefix="demo-pool")
    start_threads(pool, in_flight)
    start_threads(default_pool, in_flight)

    readers = [BlockingReader(), PoolReader(pool, in_flight)]
    try:
        import aiofiles
    except ImportError:
        print(f"{PROG}: aiofiles is not installed here: its rows are left out", file=sys.stderr)
    else:
        readers.append(AiofilesReader(aiofiles, in_flight, in_flight))
    driver = make_driver()
    if driver is not None:
        readers.insert(0, RingReader(driver, in_flight))

    tallies = {t: [Tally(reader, rounds) for reader in readers] for t in TEMPERATURES}
    cache = PageCache()
    cached = measured = 0
    unreadable, mismatches = [], []
    meter = StallMeter(loop)
    progress = Progress(total_bytes)
    done_bytes = 0
    reads_per_batch = len(TEMPERATURES) * len(readers) * (rounds + 1)
    try:
        for batch, batch_bytes in batches(files):
            # The plain reads are the reference every timed read is checked
            # against; the cold rounds evict what they bring in.
            expected = {}
            for path in batch:
                try:
                    expected[path] = read_plain(path)
                except OSError as exc:
                    unreadable.append((path, exc))
            paths = [path for path in batch if path in expected]
            size = sum(len(data) for data in expected.values())
            for temperature in TEMPERATURES:
                for round_index, which in turns(readers, rounds):
                    reader, tally = readers[which], tallies[temperature][which]
                    if temperature == "cold":
                        cache.evict(paths)
                        resident = cache.cached(paths)
                        if resident is not None:
                            cached += min(resident, size)
                            measured += size
                    meter.reset()
                    cpu = time.process_time()
                    start = time.perf_counter()
                    results = await reader.read(paths)
                    seconds = time.perf_counter() - start
                    if round_index is not None:
                        tally.add(round_index, seconds, time.process_time() - cpu, meter.worst())
                    compare(reader.name, temperature, paths, results, expected, tally,
                            mismatches, round_index == 0)
                    del results
                    done_bytes += batch_bytes / reads_per_batch
                    progress.update(done_bytes)
    finally:
        progress.end()
        meter.stop()
        if driver is not None:
            await driver.aclose()
        pool.shutdown()
    fraction = cached / measured if measured else None
    return [reader.name for reader in readers], tallies, fraction, unreadable, mismatches


def apart(first, second):
    """Whether every value of `first` lies above every value of `second`."""
    return min(first) > max(second)


def ahead(first, second):
    """Whether `first` read faster than `second` in every round and by a margin."""
    return apart(first.rates(), second.rates()) and first.rate() >= MARGIN * second.rate()


def stall_phrase(subject, first, second):
    """How `first` held the loop up against `second`, said of `subject`, where
    their rounds' worst stalls do not overlap and differ by more than twice and
    5 ms."""
    a, b = first.stalls(), second.stalls()
    if apart(b, a):
        low, high = a, b
    elif apart(a, b):
        low, high = b, a
    else:
        return ""
    if median(high) < max(2 * median(low), median(low) + 0.005):
        return ""
    more = "less" if low is a else "longer"
    return (f"; {subject} held the loop up {more} ({median(a) * 1e3:,.1f} ms at worst against"
            f" {median(b) * 1e3:,.1f} ms)")


def judge(ring, others):
    """The ring against the other readers at one temperature: a winner only
    where the ranges of files per second do not overlap."""
    if all(ahead(ring, other) for other in others):
        best = max(others, key=Tally.rate)
        ratio = ring.rate() / max(best.rate(), 1e-9)
        return (f"the ring fastest, {ratio:.1f}x the best other reader ({best.short}) by the"
                f" medians{stall_phrase('it', ring, best)}")
    faster = [other for other in others if ahead(other, ring)]
    if faster:
        winner = max(faster, key=Tally.rate)
        ratio = winner.rate() / max(ring.rate(), 1e-9)
        return (f"{winner.short} faster, {ratio:.1f}x the ring by the medians"
                f"{stall_phrase('it', winner, ring)}")
    level = max((other for other in others if not ahead(ring, other)), key=Tally.rate)
    why = ("their ranges overlapping" if not apart(ring.rates(), level.rates())
           else f"their medians within {MARGIN - 1:.0%}")
    return f"level with {level.short}, {why}{stall_phrase('the ring', ring, level)}"


def verdict(tallies, has_ring, cold_is_cold):
    """Where the ring gained, where it lost, and where it is level: a line per
    temperature under a heading."""
    if not has_ring:
        return "verdict: io_uring is not usable here, so there is no ring to judge"
    lines = []
    for temperature in TEMPERATURES:
        if temperature == "cold" and not cold_is_cold:
            continue
        ring, *others = tallies[temperature]
        if not ring.files or not others:
            continue
        taken = len(ring.rounds)
        if taken < MIN_ROUNDS_TO_JUDGE:
            return (f"verdict: {taken} round{'s' if taken != 1 else ''} cannot carry a verdict;"
                    f" give --rounds {MIN_ROUNDS_TO_JUDGE} or more")
        lines.append(f"  {temperature}: {judge(ring, others)}")
    if not lines:
        return "verdict: nothing was read, so there is nothing to judge"
    heading = (f"verdict (a winner only where the ranges do not overlap and the medians"
               f" differ by {MARGIN - 1:.0%} or more):")
    return "\n".join([heading, *lines])


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Read every regular file of a tree cold and warm, in rounds taken in"
        " turn, through io_uring, blocking reads, a thread pool and aiofiles, check each"
        " read, and compare the rounds' medians and ranges.",
    )
    parser.add_argument(
        "root", nargs="?", default=sysconfig.get_paths()["stdlib"],
        help="directory to read (default: the standard library, %(default)s)",
    )
    parser.add_argument(
        "--in-flight", type=int, default=64, metavar="N",
        help="files each reader has in flight at a time; the thread pool and the loop's"
        " default pool (aiofiles') get as many threads (default: %(default)s)",
    )
    parser.add_argument(
        "--rounds", type=int, default=ROUNDS, metavar="N",
        help="rounds of each reader at each temperature; the verdict needs"
        f" {MIN_ROUNDS_TO_JUDGE} or more (default: %(default)s)",
    )
    parser.add_argument(
        "--name", metavar="NAME",
        help="how the report names DIR, e.g. where it came from when DIR is a mount"
        " point (default: DIR itself)",
    )
    args = parser.parse_args(argv)
    if args.in_flight < 1:
        parser.error("--in-flight must be at least 1")
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    root = args.root

    def shown(text):
        """`text` with the DIR it starts with, or names, given as NAME."""
        return text.replace(root, args.name, 1) if args.name else text

    try:
        files, unlisted = list_tree(root)
    except NotADirectoryError:
        return fail(shown(f"{root}: not a directory"))
    except OSError as exc:
        return fail(shown(f"cannot read {root}: {exc.strerror or exc}"))
    try:
        import palvek_uring  # noqa: F401  (a missing build is told here, not mid-run)
    except ImportError as exc:
        return fail(f"cannot load the io_uring driver ({exc}); build the module with `make module`")

    total = sum(size for _, size in files)
    print(shown(f"{root}: {len(files):,} regular files, {total / MIB:.1f} MiB;"
                f" {args.in_flight} files in flight per reader"))
    if unlisted:
        print(f"  skipped {len(unlisted):,} directories that could not be listed, e.g. {shown(unlisted[0])}")
    if not files:
        print("nothing to read")
        return 0

    names, tallies, cached, unreadable, mismatches = asyncio.run(
        run(files, args.in_flight, total, args.rounds))
    if unreadable:
        path, exc = unreadable[0]
        print(
            f"  skipped {len(unreadable):,} files that a plain read cannot read either,"
            f" e.g. {shown(path)}: {exc.strerror or exc}"
        )
    rounds = args.rounds
    print(f"each file was read {1 + 2 * (rounds + 1) * len(names)} times: once plainly (the"
          f" reference), then by each of {len(names)} readers in a round to warm up and"
          f" {rounds} timed round{'s' if rounds != 1 else ''}, cold and again warm, the readers"
          " taking turns")
    kept = kept_of(rounds)
    print(f"  figures are of each reader's {kept} fastest round{'s' if kept != 1 else ''} of"
          f" {rounds} (other work on the machine only ever slows a round down): their median,"
          " and their range from the slowest to the fastest; 'slowest' is the slowest of all")
    cold_is_cold = cached is None or cached < 0.5
    if cached is None:
        how = "unchecked, as mincore() is not available"
    else:
        how = f"mincore(): {100 * cached:.1f}% still cached"
    print(f"cold: the files evicted before each round (POSIX_FADV_DONTNEED); {how}")
    if not cold_is_cold:
        print("  this file system keeps the files in memory whatever is asked: cold is warm here")
    for temperature in TEMPERATURES:
        if temperature == "warm":
            print("warm: the files in the page cache")
        print(HEADER)
        for tally in tallies[temperature]:
            print(tally.line())
    print(verdict(tallies, names[0].startswith("io_uring"), cold_is_cold))
    large = [size for _, size in files if size >= LARGE_FILE]
    if total and sum(large) >= total / 2 and names[0].startswith("io_uring"):
        print(f"  files of {LARGE_FILE // MIB} MiB or more ({len(large):,}) hold"
              f" {100 * sum(large) / total:.0f}% of the bytes: reading those is mostly copying"
              " pages, which the ring does as many pieces at once on the kernel's workers, so"
              " its figures there follow the CPUs the machine has to spare")
    checked = len(files) - len(unreadable)
    if mismatches:
        print(f"{PROG}: verification FAILED for {len(mismatches):,} reads:", file=sys.stderr)
        for line in mismatches[:10]:
            print(f"  {shown(line)}", file=sys.stderr)
        if len(mismatches) > 10:
            print(f"  ... and {len(mismatches) - 10:,} more", file=sys.stderr)
        return 1
    print(f"verified: all {checked:,} files read by each reader match a plain read")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
