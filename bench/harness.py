"""How a measurement is taken: in a forked child pinned to chosen CPUs, timed around the
work alone, with the page faults of the process counted, and, for cold-cache rounds,
with the data set's pages evicted from the page cache first.

Nothing here knows a workload or a variant; `workloads.py` says what is measured,
`variants.py` how each library does it, `report.py` how it is shown.
"""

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


def page_faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


class Clock:
    """Started where the measured work starts; `sample` ends it."""

    def __init__(self):
        self.faults = page_faults()
        self.wall = time.perf_counter()
        self.cpu = time.process_time()

    def sample(self, units, nbytes):
        wall = time.perf_counter() - self.wall
        cpu = time.process_time() - self.cpu
        return Sample(wall, cpu, units, nbytes, page_faults() - self.faults)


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
    The cold-cache and file-API workloads wait on the device, not the CPU: one CPU."""
    if workload in ("W7", "W8"):
        return (1,)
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


def evict(paths, drop_caches=False):
    """Drops the pages of `paths` from the page cache (only theirs, unless
    `drop_caches`: then every clean page, dentry and inode of the machine) and returns
    how many bytes the page cache shrank by. The files must be clean: dirty pages stay."""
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
    return before - cached_bytes()


def cold_rounds(rounds, paths, fn, drop_caches=False):
    """`rounds` samples of `fn()`, the pages of `paths` evicted before each; every
    sample carries how far the page cache shrank."""
    samples = []
    for _ in range(rounds):
        evicted = evict(paths, drop_caches)
        sample = fn()
        sample.evicted = evicted
        samples.append(sample)
    return samples
