"""How a measurement is taken: in a forked child pinned to chosen CPUs, timed around the
work alone, with the page faults of the process counted, and, for cold-cache rounds,
with the data set's pages evicted from the page cache first.

Nothing here knows a workload or a variant; `workloads.py` says what is measured,
`variants.py` how each library does it, `report.py` how it is shown.
"""

import asyncio
import ctypes
import os
import pickle
import resource
import signal
import statistics
import sys
import time
from dataclasses import dataclass, field

class VariantError(Exception):
    """A variant produced a wrong result (as opposed to running slowly)."""


class Unavailable(Exception):
    """The variant cannot run on this machine; the reason is reported, not counted as
    a failure."""


Skip = Unavailable


# -- one round's figures -------------------------------------------------------------------

@dataclass
class Sample:
    seconds: float
    cpu: float  # CPU time of the whole process, every thread included
    units: int
    bytes: int
    faults: int = 0  # page faults of the process (minor and major)
    evicted: int | None = None  # bytes the page cache shrank by before a cold round
    resident: int | None = None  # bytes of the data set still cached after the eviction
    stall_max: float | None = None  # the event loop's worst lateness in the round (s)
    stall_p99: float | None = None  # its 99th percentile
    note: str = ""  # how the round was done, where a variant has several ways


def page_faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


# Whether a Clock started inside a running event loop also measures how late the loop
# runs a task beside the work. The harness sets it per workload before a measuring
# child is forked.
PROBE_LOOP = False
PROBE_PERIOD = 0.001


class LoopProbe:
    """A task that asks to wake every millisecond and records how late each wake-up is:
    what any other task of the program would wait while the measured work holds the
    loop."""

    def __init__(self, loop):
        self.lateness = []
        self.asleep_since = None
        self.task = loop.create_task(self._sleeper())

    async def _sleeper(self):
        perf, lateness = time.perf_counter, self.lateness
        while True:
            self.asleep_since = perf()
            await asyncio.sleep(PROBE_PERIOD)
            lateness.append(perf() - self.asleep_since - PROBE_PERIOD)

    def stop(self):
        """(worst, 99th percentile) lateness in seconds; a wait still going on counts
        as far as it has got."""
        self.task.cancel()
        late = list(self.lateness)
        if self.asleep_since is not None:
            late.append(max(0.0, time.perf_counter() - self.asleep_since - PROBE_PERIOD))
        if not late:
            return None, None
        late.sort()
        return late[-1], late[min(len(late) - 1, int(0.99 * len(late)))]


class Clock:
    """Started where the measured work starts; `sample` ends it."""

    def __init__(self):
        self.probe = None
        if PROBE_LOOP:
            try:
                self.probe = LoopProbe(asyncio.get_running_loop())
            except RuntimeError:  # no loop: a blocking variant
                pass
        self.faults = page_faults()
        self.wall = time.perf_counter()
        self.cpu = time.process_time()

    def sample(self, units, nbytes):
        wall = time.perf_counter() - self.wall
        cpu = time.process_time() - self.cpu
        sample = Sample(wall, cpu, units, nbytes, page_faults() - self.faults)
        if self.probe is not None:
            sample.stall_max, sample.stall_p99 = self.probe.stop()
        return sample


# -- results ----------------------------------------------------------------------------------

@dataclass
class Result:
    workload: str
    config: str
    variant: str
    cpus: int
    unit: str
    higher_is_better: bool = True
    depth: int | None = None  # operations in flight at once (workers, queue size)
    values: list = field(default_factory=list)
    cpu_load: list = field(default_factory=list)  # process CPU seconds per wall second
    faults: list = field(default_factory=list)  # page faults per unit
    evicted: list = field(default_factory=list)  # bytes evicted before each cold round
    resident: list = field(default_factory=list)  # bytes left cached after each eviction
    stall_max: list = field(default_factory=list)  # worst loop lateness of each round (s)
    stall_p99: list = field(default_factory=list)
    cold_bytes: int | None = None  # the size of the data set a cold round evicts
    status: str = "ok"  # ok, skip, failed
    note: str = ""

    @property
    def median(self):
        return statistics.median(self.values) if self.values else None


@dataclass
class Part:
    """One thing a measurement reports: the row of its table and how to read it."""
    config: str
    variant: str
    unit: str
    key: object = None  # where its samples are in the body's dict (None: the body's list)
    higher_is_better: bool = True
    rate: object = None  # Sample -> value (default: units per second)
    depth: int | None = None
    cold_bytes: int | None = None


def fill(result, part, samples):
    for sample in samples:
        if isinstance(sample, Sample):
            result.values.append(part.rate(sample) if part.rate else sample.units / sample.seconds)
            result.cpu_load.append(sample.cpu / sample.seconds if sample.seconds else 0.0)
            result.faults.append(sample.faults / sample.units if sample.units else 0.0)
            if sample.evicted is not None:
                result.evicted.append(sample.evicted)
            if sample.resident is not None:
                result.resident.append(sample.resident)
            if sample.note:
                result.note = sample.note
            if sample.stall_max is not None:
                result.stall_max.append(sample.stall_max)
                result.stall_p99.append(sample.stall_p99)
        else:
            result.values.append(sample)


# -- isolation and pinning -------------------------------------------------------------------

def isolated(cpus, body, timeout=900):
    """Runs `body()` in a forked child pinned to `cpus` and returns ("ok", its value),
    ("skip", reason) or ("failed", reason). A child still running after `timeout`
    seconds is ended by SIGALRM and counts as failed.

    Every measurement starts from the same state: threads that a variant leaves behind
    (the kernel's io_uring workers keep the CPU mask they were created with, caio's
    polling thread spins on for a while) and the heap it leaves end with its process.
    """
    read_end, write_end = os.pipe()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:  # the child
        code = 0
        try:
            os.close(read_end)
            signal.alarm(timeout)
            os.sched_setaffinity(0, cpus)
            try:
                payload = ("ok", body())
            except Unavailable as exc:
                payload = ("skip", str(exc))
            except BaseException as exc:  # a variant failing is a result, not the end of the run
                payload = ("failed", f"{type(exc).__name__}: {exc}")
            data = pickle.dumps(payload)
            with os.fdopen(write_end, "wb") as f:
                f.write(data)
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if not data:
        if os.WIFSIGNALED(status):
            return "failed", f"the measuring process died of signal {os.WTERMSIG(status)}"
        return "failed", f"the measuring process exited with status {os.waitstatus_to_exitcode(status)}"
    return pickle.loads(data)


def cpus_for(workload, variant):
    """One CPU for every variant; two as well for those that can use more: threads
    (thread pools, aiofiles), the kernel's workers (caio, and the `_uring` variants where
    reads of 1 MiB go to them), and the driver, to show what a second CPU does for it.
    The cold-cache, file-API and large-file workloads wait on the device or on one
    file at a time, not the CPU: one CPU. The trees (W10) on both: the kernel's
    workers create files beside the loop."""
    if workload in ("W7", "W8", "W9"):
        return (1,)
    if workload == "W10":
        return (1, 2)
    if variant in ("pool", "pool_default", "aiofiles", "caio", "driver"):
        return (1, 2)
    if workload == "W3" and variant in ("plain", "native"):
        return (1, 2)
    return (1,)


def least_busy_cpus(allowed, count=2, interval=0.5):
    """The `count` CPUs among `allowed` with the most idle time over `interval`."""
    def idle_times():
        times = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    cpu = int(name[3:])
                    values = [int(x) for x in fields]
                    times[cpu] = (values[3] + values[4], sum(values))  # idle + iowait, total
        return times

    try:
        before = idle_times()
        time.sleep(interval)
        after = idle_times()
    except (OSError, ValueError):
        return allowed[-count:]

    def idle_share(cpu):
        if cpu not in before or cpu not in after:
            return 0.0
        total = after[cpu][1] - before[cpu][1]
        return (after[cpu][0] - before[cpu][0]) / total if total else 1.0

    ranked = sorted(allowed, key=lambda c: (-idle_share(c), -c))
    return sorted(ranked[:count])


# -- the page cache ----------------------------------------------------------------------------

def cached_bytes():
    """The page cache's size now ("Cached" of /proc/meminfo)."""
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("Cached:"):
                return int(line.split()[1]) * 1024
    raise VariantError("/proc/meminfo has no Cached line")


class _CacheStat(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64) for name in (
        "nr_cache", "nr_dirty", "nr_writeback", "nr_evicted", "nr_recently_evicted")]


class _CacheStatRange(ctypes.Structure):
    _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]


_NR_CACHESTAT = 451  # x86-64, Linux 6.5
_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long


def cached_pages(fd):
    """How many pages of the open file `fd` are in the page cache (cachestat)."""
    stat, whole = _CacheStat(), _CacheStatRange(0, 0)
    if _libc.syscall(_NR_CACHESTAT, fd, ctypes.byref(whole), ctypes.byref(stat), 0) < 0:
        err = ctypes.get_errno()
        raise OSError(err, f"cachestat: {os.strerror(err)}")
    return stat.nr_cache


PAGE = os.sysconf("SC_PAGE_SIZE")


def evict(paths, drop_caches=False):
    """Drops the pages of `paths` from the page cache (only theirs, unless
    `drop_caches`: then every clean page, dentry and inode of the machine) and returns
    (bytes the page cache shrank by, bytes of `paths` still cached afterwards). The
    files must be clean: dirty pages stay."""
    before = cached_bytes()
    for path in paths:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    if drop_caches:
        os.sync()
        try:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")
        except OSError as exc:
            raise Unavailable(f"cannot write /proc/sys/vm/drop_caches: {exc}") from None
    shrank = before - cached_bytes()
    resident = 0
    for path in paths:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            resident += cached_pages(fd)
        finally:
            os.close(fd)
    return shrank, resident * PAGE


def cold_rounds(rounds, paths, fn, drop_caches=False):
    """`rounds` samples of `fn()`, the pages of `paths` evicted before each; every
    sample carries how far the page cache shrank and how much of `paths` stayed."""
    samples = []
    for _ in range(rounds):
        evicted, resident = evict(paths, drop_caches)
        sample = fn()
        sample.evicted, sample.resident = evicted, resident
        samples.append(sample)
    return samples
