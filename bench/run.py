"""Benchmarks of `_uring` against the libraries its users would pick instead, and
against the native limit of the same kernel work without Python.

    python3.14 bench/run.py [--quick] [--native PATH] [--workload W1,W2,...]
                            [--cpus A,B] [--rounds N] [--scratch DIR] [--results DIR]

Workloads (page cache warm, data set generated in a scratch directory and removed):
  W1  whole-file reads of many 4 KiB and 64 KiB files, 64 and 256 in flight
  W2  4 KiB reads at random offsets of a large file, 32 and 128 in flight
  W3  the large file read sequentially in 1 MiB reads, 1 and 4 in flight
  W4  the module's own CPU cost per operation that the kernel finishes at once
  W5  metadata: statx of many files; mkdir, rename and rmdir of many names
  W6  whole-file writes of many 4 KiB files

Each measurement is pinned with os.sched_setaffinity to one CPU (A), and also to two
(A and B) for the variants that can use more. One table per workload gives the median,
min and max of the rounds, the process CPU time per wall second, the page faults per
unit (operation, file, read), and the ratio to the
`_uring` driver; then every target is listed with PASS or MISS. Results go to
bench/results/ as JSON and as a bar chart (PNG).

Exit status: 0 when every variant produced correct results (missed targets are
reported, not fatal), 1 when a variant failed or read wrong data, 2 on bad arguments.
"""

import argparse
import dataclasses
import json
import os
import pickle
import platform
import random
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zlib
from dataclasses import dataclass, field

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
for extra in (os.path.join(REPO, "examples"), BENCH_DIR):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import dataset  # noqa: E402
import native  # noqa: E402
import variants as v  # noqa: E402
from dataset import BLOCK, KIB, MIB  # noqa: E402

PROG = "bench/run.py"

LABELS = {
    "driver": "_uring driver",
    "plain": "_uring plain loop",
    "native": "native limit",
    "pool": "thread pool",
    "aiofiles": "aiofiles",
    "caio": "caio io_uring",
    "blocking": "blocking",
    "module": "_uring module",
    "getppid": "os.getppid()",
}
ORDER = ["module", "getppid", "driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"]


@dataclass
class Sizes:
    files: int  # 4 KiB files and 64 KiB files each (W1), files statted (W5)
    big: int  # bytes of the large file (W2, W3)
    random_reads: int  # per round (W2)
    dir_names: int  # names made, renamed and removed (W5)
    write_files: int  # (W6)
    nop_ops: int  # operations per round (W4)
    rounds: int
    check_files: int  # how many units the checking round covers
    check_bytes: int  # at most this many bytes in it


FULL = Sizes(files=20_000, big=1024 * MIB, random_reads=50_000, dir_names=10_000,
             write_files=20_000, nop_ops=200_000, rounds=5, check_files=2_000,
             check_bytes=64 * MIB)
QUICK = Sizes(files=250, big=16 * MIB, random_reads=1_500, dir_names=200, write_files=250,
              nop_ops=20_000, rounds=5, check_files=200, check_bytes=8 * MIB)


Skip = v.Unavailable  # the variant cannot run here; the reason is reported


@dataclass
class Result:
    workload: str
    config: str
    variant: str
    cpus: int
    unit: str
    higher_is_better: bool = True
    values: list = field(default_factory=list)
    cpu_load: list = field(default_factory=list)  # process CPU seconds per wall second
    faults: list = field(default_factory=list)  # page faults per unit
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
            except Skip as exc:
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


class Bench:
    def __init__(self, args, sizes):
        self.args = args
        self.sizes = sizes
        self.native_program = args.native
        self.results = []
        self.cpus = args.cpu_list

    # -- pinning and bookkeeping ------------------------------------------------------

    def pinned(self, count):
        return set(self.cpus[:count])

    def record(self, result):
        self.results.append(result)
        if result.status == "ok":
            med = result.median
            text = f"{fmt_value(med)} {result.unit}"
        else:
            text = f"{result.status.upper()}: {result.note}"
        print(f"  {result.workload} {result.config:<26} {LABELS[result.variant]:<18} "
              f"{result.cpus} CPU  {text}", file=sys.stderr, flush=True)

    def measure(self, workload, config, variant, cpus, unit, body, *, higher_is_better=True,
                rate=None):
        """Runs `body()`, which returns a list of Samples (or of plain values), in a child
        process pinned to `cpus` CPUs, and records the outcome."""
        part = Part(config, variant, unit, None, higher_is_better, rate)
        return self.measure_parts(workload, cpus, body, [part])[0]

    def measure_parts(self, workload, cpus, body, parts):
        """As `measure`, for a body that measures several things at once and returns a
        dict from each part's key to its samples."""
        results = [Result(workload, p.config, p.variant, cpus, p.unit, p.higher_is_better) for p in parts]
        if cpus > len(self.cpus):
            status, payload = "skip", f"only {len(self.cpus)} CPU available"
        else:
            status, payload = isolated(self.pinned(cpus), body)
        for result, part in zip(results, parts):
            if status != "ok":
                result.status, result.note = status, payload
            else:
                samples = payload if part.key is None else payload[part.key]
                for sample in samples:
                    if isinstance(sample, v.Sample):
                        result.values.append(part.rate(sample) if part.rate else sample.units / sample.seconds)
                        result.cpu_load.append(sample.cpu / sample.seconds if sample.seconds else 0.0)
                        result.faults.append(sample.faults / sample.units if sample.units else 0.0)
                    else:
                        result.values.append(sample)
            self.record(result)
        return results

    def need_native(self):
        if not self.native_program:
            raise Skip("no --native program given")
        if not os.access(self.native_program, os.X_OK):
            raise Skip(f"{self.native_program} is not an executable")
        return self.native_program

    def rounds(self, fn):
        return [fn() for _ in range(self.sizes.rounds)]

    def check_count(self, total, unit_bytes):
        return max(1, min(total, self.sizes.check_files, self.sizes.check_bytes // unit_bytes))

    # -- W1 -------------------------------------------------------------------------------

    def w1(self, data):
        functions = {
            "driver": v.driver_files, "plain": v.plain_files, "pool": v.pool_files,
            "aiofiles": v.aiofiles_files, "caio": v.caio_files, "blocking": v.blocking_files,
        }
        for fileset, label in ((data.small, "4 KiB"), (data.medium, "64 KiB")):
            for inflight in (64, 256):
                config = f"{label}, {inflight} in flight"
                for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
                    for cpus in cpus_for("W1", variant):
                        if variant == "native":
                            body = lambda: self.native_files(fileset, inflight)  # noqa: E731
                        else:
                            body = lambda fn=functions[variant], var=variant: self.python_files(  # noqa: E731
                                var, fn, fileset, inflight)
                        self.measure("W1", config, variant, cpus, "files/s", body)

    def python_files(self, variant, fn, fileset, inflight):
        peer_available(variant)
        m = self.check_count(len(fileset.paths), fileset.size)
        out = [None] * m
        fn(fileset.paths[:m], inflight, out)
        for i, data in enumerate(out):
            if data is None or len(data) != fileset.size or zlib.crc32(data) != fileset.crcs[i]:
                got = "nothing" if data is None else f"{len(data)} bytes that differ"
                raise v.VariantError(f"{fileset.paths[i]}: read {got}")
        samples = self.rounds(lambda: fn(fileset.paths, inflight))
        for s in samples:
            expect_total(s, len(fileset.paths), fileset.total_bytes)
        return samples

    def native_files(self, fileset, inflight):
        program = self.need_native()
        m = self.check_count(len(fileset.paths), fileset.size)
        run = native.run(program, "files", {
            "list": fileset.list_file, "inflight": inflight,
            "first-read": v.FIRST_READ, "max-read": v.MAX_READ,
        }, rounds=self.sizes.rounds, check=m)
        if run.check != sum(fileset.crcs[:m]):
            raise v.VariantError("the native program read other data than was written")
        samples = run.rounds["-"]
        for s in samples:
            expect_total(s, len(fileset.paths), fileset.total_bytes)
        return samples

    # -- W2 and W3 --------------------------------------------------------------------------

    def w2(self, data):
        rng = random.Random(2)
        blocks = data.big_size // BLOCK
        offsets = [rng.randrange(blocks) * BLOCK for _ in range(self.sizes.random_reads)]
        offsets_file = os.path.join(data.root, "random.offsets")
        native.write_lines(offsets_file, offsets)
        for inflight in (32, 128):
            self.pread_workload("W2", f"4 KiB, {inflight} in flight", data, offsets, offsets_file,
                                BLOCK, inflight, "reads/s", None)

    def w3(self, data):
        offsets = list(range(0, data.big_size, MIB))
        offsets_file = os.path.join(data.root, "sequential.offsets")
        native.write_lines(offsets_file, offsets)
        for inflight in (1, 4):
            self.pread_workload("W3", f"1 MiB, {inflight} in flight", data, offsets, offsets_file,
                                MIB, inflight, "MiB/s", lambda s: s.bytes / MIB / s.seconds)

    def pread_workload(self, workload, config, data, offsets, offsets_file, size, inflight, unit, rate):
        functions = {
            "driver": v.driver_pread, "plain": v.plain_pread, "pool": v.pool_pread,
            "aiofiles": v.aiofiles_pread, "caio": v.caio_pread,
            "blocking": v.blocking_readinto if workload == "W3" else v.blocking_pread,
        }
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
            if workload == "W3" and variant == "aiofiles" and inflight != 1:
                continue  # one file object streams one read at a time
            for cpus in cpus_for(workload, variant):
                if variant == "native":
                    body = lambda: self.native_pread(data, offsets, offsets_file, size, inflight)  # noqa: E731
                else:
                    body = lambda fn=functions[variant], var=variant: self.python_pread(  # noqa: E731
                        var, fn, data, offsets, size, inflight)
                self.measure(workload, config, variant, cpus, unit, body, rate=rate)

    def python_pread(self, variant, fn, data, offsets, size, inflight):
        peer_available(variant)
        m = self.check_count(len(offsets), size)
        out = [None] * m
        fn(data.big_path, offsets[:m], size, inflight, out)
        for i, chunk in enumerate(out):
            if chunk != dataset.big_range(offsets[i], size):
                raise v.VariantError(f"read at offset {offsets[i]} returned other data than was written")
        samples = self.rounds(lambda: fn(data.big_path, offsets, size, inflight))
        for s in samples:
            expect_total(s, len(offsets), len(offsets) * size)
        return samples

    def native_pread(self, data, offsets, offsets_file, size, inflight):
        program = self.need_native()
        m = self.check_count(len(offsets), size)
        run = native.run(program, "pread", {
            "file": data.big_path, "offsets": offsets_file, "size": size, "inflight": inflight,
        }, rounds=self.sizes.rounds, check=m)
        expected = sum(zlib.crc32(dataset.big_range(o, size)) for o in offsets[:m])
        if run.check != expected:
            raise v.VariantError("the native program read other data than was written")
        samples = run.rounds["-"]
        for s in samples:
            expect_total(s, len(offsets), len(offsets) * size)
        return samples

    # -- W4 ---------------------------------------------------------------------------------

    def w4(self):
        ops = self.sizes.nop_ops
        for op, label in (("close", "submit_close(-1)"), ("read", "submit_read 0 bytes")):
            for batch in (1, 64, 256):
                config = f"{label}, batch {batch}"
                self.measure("W4", config, "module", 1, "ns/op",
                             lambda: self.rounds(lambda: v.module_nop(op, batch, ops)),
                             higher_is_better=False)
                self.measure("W4", config, "native", 1, "ns/op",
                             lambda: self.native_nop(op, batch, ops), higher_is_better=False,
                             rate=lambda s: s.cpu / s.units * 1e9)
        def single():
            pairs = [v.single_call_cost(ops) for _ in range(self.sizes.rounds)]
            return {"module": [p[0] for p in pairs], "getppid": [p[1] for p in pairs]}

        config = "one call, no kernel work"
        self.measure_parts("W4", 1, single, [
            Part(config, "module", "ns/call", key="module", higher_is_better=False),
            Part(config, "getppid", "ns/call", key="getppid", higher_is_better=False),
        ])

    def native_nop(self, op, batch, ops):
        program = self.need_native()
        run = native.run(program, "nop", {"op": op, "batch": batch, "ops": ops},
                         rounds=self.sizes.rounds)
        return run.rounds["-"]

    # -- W5 ---------------------------------------------------------------------------------

    def w5(self, data):
        paths = data.small.paths
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
            for cpus in cpus_for("W5", variant):
                self.measure("W5", "statx, 64 in flight", variant, cpus, "ops/s",
                             lambda var=variant: self.statx(var, data, paths, 64))
        names = [(os.path.join(data.dirs_root, f"d{i}"), os.path.join(data.dirs_root, f"e{i}"))
                 for i in range(self.sizes.dir_names)]
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
            for cpus in cpus_for("W5", variant):
                self.dirs(variant, cpus, data, names, 64)

    def statx(self, variant, data, paths, inflight):
        if variant == "caio":
            raise Skip("caio has no metadata operations")
        if variant == "native":
            program = self.need_native()
            m = self.check_count(len(paths), 1)
            run = native.run(program, "statx", {"list": data.small.list_file, "inflight": inflight},
                             rounds=self.sizes.rounds, check=m)
            if run.check != m * data.small.size:
                raise v.VariantError(f"statx sizes add up to {run.check}, not {m * data.small.size}")
            return run.rounds["-"]
        peer_available(variant)
        m = self.check_count(len(paths), 1)
        sizes = [None] * m
        v.meta_round(variant, "statx", paths[:m], inflight, sizes)
        if any(s != data.small.size for s in sizes):
            raise v.VariantError("statx reported sizes other than the files'")
        return self.rounds(lambda: v.meta_round(variant, "statx", paths, inflight))

    def dirs(self, variant, cpus, data, names, inflight):
        """mkdir, rename and rmdir phases, measured together, each reported as a
        configuration of its own."""
        def body():
            try:
                return self.dir_rounds(variant, data, names, inflight)
            finally:
                clear_dir(data.dirs_root)

        parts = [Part(f"{'unlink (rmdir)' if phase == 'rmdir' else phase}, {inflight} in flight",
                      variant, "ops/s", key=phase) for phase in ("mkdir", "rename", "rmdir")]
        self.measure_parts("W5", cpus, body, parts)

    def dir_rounds(self, variant, data, names, inflight):
        if variant == "caio":
            raise Skip("caio has no metadata operations")
        if variant == "native":
            program = self.need_native()
            run = native.run(program, "dirs", {"dir": data.dirs_root, "count": len(names),
                                               "inflight": inflight}, rounds=self.sizes.rounds)
            if os.listdir(data.dirs_root):
                raise v.VariantError("the native program left directories behind")
            return run.rounds
        peer_available(variant)
        m = self.check_count(len(names), 1)
        subset = names[:m]
        for phase, listing in (("mkdir", 0), ("rename", 1), ("rmdir", None)):
            v.meta_round(variant, phase, subset, inflight)
            expected = set() if listing is None else {os.path.basename(n[listing]) for n in subset}
            if set(os.listdir(data.dirs_root)) != expected:
                raise v.VariantError(f"{phase} left the directory in another state than asked for")
        samples = {p: [] for p in ("mkdir", "rename", "rmdir")}
        for _ in range(self.sizes.rounds):
            for phase in samples:
                samples[phase].append(v.meta_round(variant, phase, names, inflight))
        if os.listdir(data.dirs_root):
            raise v.VariantError("directories were left behind")
        return samples

    # -- W6 ---------------------------------------------------------------------------------

    def w6(self, data):
        functions = {
            "driver": v.driver_write, "plain": v.plain_write, "pool": v.pool_write,
            "aiofiles": v.aiofiles_write, "caio": v.caio_write, "blocking": v.blocking_write,
        }
        inflight = 64
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
            for cpus in cpus_for("W6", variant):
                self.measure("W6", f"4 KiB, {inflight} in flight", variant, cpus, "files/s",
                             lambda var=variant: self.writes(var, functions.get(var), data, inflight))

    def writes(self, variant, fn, data, inflight):
        clear_dir(data.write_root)
        paths, contents = data.write_paths, data.write_data
        if variant == "native":
            program = self.need_native()
            run = native.run(program, "write", {"list": data.write_list_file, "inflight": inflight,
                                                "size": len(contents[0])}, rounds=self.sizes.rounds)
            samples = run.rounds["-"]
        else:
            peer_available(variant)
            m = self.check_count(len(paths), len(contents[0]))
            fn(paths[:m], contents[:m], inflight)
            check_written(paths[:m], contents)
            samples = []
            for _ in range(self.sizes.rounds):
                # Every round writes new files, as the native program's rounds do.
                clear_dir(data.write_root)
                samples.append(fn(paths, contents, inflight))
        for s in samples:
            expect_total(s, len(paths), sum(map(len, contents)))
        check_written(paths, contents)
        return samples


# -- helpers ------------------------------------------------------------------------------

def cpus_for(workload, variant):
    """One CPU for every variant; two as well for those that can use more: threads
    (thread pool, aiofiles), the kernel's workers (caio, and the `_uring` variants where
    reads of 1 MiB go to them), and the driver, to show what a second CPU does for it."""
    if variant in ("pool", "aiofiles", "caio", "driver"):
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


def peer_available(variant):
    if variant == "aiofiles" and v.AIOFILES_MISSING:
        raise Skip(v.AIOFILES_MISSING)
    if variant == "caio" and v.CAIO_MISSING:
        raise Skip(v.CAIO_MISSING)


def expect_total(sample, units, nbytes):
    if sample.units != units or sample.bytes != nbytes:
        raise v.VariantError(f"a round did {sample.units} units and {sample.bytes} bytes, "
                             f"not {units} and {nbytes}")


def check_written(paths, contents):
    for i, path in enumerate(paths):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise v.VariantError(f"{path} was not written: {exc}") from None
        if data != contents[i]:
            raise v.VariantError(f"{path} holds {len(data)} bytes other than were written")


def clear_dir(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.unlink(full)


def fmt_value(x):
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:,.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


# -- targets ------------------------------------------------------------------------------

@dataclass
class Target:
    workload: str
    text: str
    kind: str  # "ratio>=", "ratio<=", "diff<="
    threshold: float
    a: tuple  # (config, variant, cpus)
    b: tuple
    value: float | None = None
    verdict: str = "MISS"
    note: str = ""


def targets():
    t = []
    for inflight in (64, 256):
        c4 = f"4 KiB, {inflight} in flight"
        c64 = f"64 KiB, {inflight} in flight"
        t += [
            Target("W1", f"{c4}: driver / thread pool, 1 CPU", "ratio>=", 4, (c4, "driver", 1), (c4, "pool", 1)),
            Target("W1", f"{c4}: driver / thread pool, 2 CPUs", "ratio>=", 8, (c4, "driver", 2), (c4, "pool", 2)),
            Target("W1", f"{c4}: driver / aiofiles", "ratio>=", 3, (c4, "driver", 1), (c4, "aiofiles", 1)),
            Target("W1", f"{c4}: driver / caio", "ratio>=", 1.5, (c4, "driver", 1), (c4, "caio", 1)),
            Target("W1", f"{c4}: driver / native limit", "ratio>=", 0.55, (c4, "driver", 1), (c4, "native", 1)),
            Target("W1", f"{c4}: plain loop / native limit", "ratio>=", 0.7, (c4, "plain", 1), (c4, "native", 1)),
            Target("W1", f"{c64}: driver / thread pool, 1 CPU", "ratio>=", 3, (c64, "driver", 1), (c64, "pool", 1)),
            Target("W1", f"{c64}: driver / native limit", "ratio>=", 0.7, (c64, "driver", 1), (c64, "native", 1)),
        ]
    for inflight in (32, 128):
        c = f"4 KiB, {inflight} in flight"
        t += [
            Target("W2", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 5, (c, "driver", 1), (c, "pool", 1)),
            Target("W2", f"{c}: driver / caio", "ratio>=", 1.5, (c, "driver", 1), (c, "caio", 1)),
            Target("W2", f"{c}: plain loop / native limit", "ratio>=", 0.6, (c, "plain", 1), (c, "native", 1)),
        ]
    c4, c1 = "1 MiB, 4 in flight", "1 MiB, 1 in flight"
    t += [
        Target("W3", f"{c4}: driver on 2 CPUs / blocking readinto", "ratio>=", 1.3, (c4, "driver", 2), (c4, "blocking", 1)),
        Target("W3", f"{c1}: driver / blocking readinto", "ratio>=", 0.95, (c1, "driver", 1), (c1, "blocking", 1)),
    ]
    for op in ("submit_close(-1)", "submit_read 0 bytes"):
        for batch in (64, 256):
            c = f"{op}, batch {batch}"
            t.append(Target("W4", f"{c}: module - native limit (ns/op)", "diff<=", 150, (c, "module", 1), (c, "native", 1)))
    c = "one call, no kernel work"
    t.append(Target("W4", "one submit_close(-1) call / one os.getppid() call", "ratio<=", 3, (c, "module", 1), (c, "getppid", 1)))
    for config in ("statx", "mkdir", "rename", "unlink (rmdir)"):
        c = f"{config}, 64 in flight"
        t.append(Target("W5", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 4, (c, "driver", 1), (c, "pool", 1)))
    c = "4 KiB, 64 in flight"
    t.append(Target("W6", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 4, (c, "driver", 1), (c, "pool", 1)))
    return t


def evaluate(target_list, results, workloads):
    index = {(r.workload, r.config, r.variant, r.cpus): r for r in results}
    evaluated = []
    for t in target_list:
        if t.workload not in workloads:
            continue
        a = index.get((t.workload, *t.a))
        b = index.get((t.workload, *t.b))
        missing = [x for x, r in ((t.a, a), (t.b, b)) if r is None or r.status != "ok"]
        if missing:
            r = a if a is None or a.status != "ok" else b
            t.note = f"{LABELS[missing[0][1]]}: {r.note if r else 'not measured'}"
            t.verdict = "MISS"
        else:
            if t.kind == "diff<=":
                t.value = a.median - b.median
                ok = t.value <= t.threshold
            elif t.kind == "ratio<=":
                t.value = a.median / b.median
                ok = t.value <= t.threshold
            else:
                t.value = a.median / b.median
                ok = t.value >= t.threshold
            t.verdict = "PASS" if ok else "MISS"
        evaluated.append(t)
    return evaluated


# -- output -------------------------------------------------------------------------------

TITLES = {
    "W1": "W1 whole-file reads (open + read + close each)",
    "W2": "W2 4 KiB reads at random offsets of one file",
    "W3": "W3 sequential reads of one file in 1 MiB reads",
    "W4": "W4 the module's own CPU cost per operation (kernel work done at once)",
    "W5": "W5 metadata operations",
    "W6": "W6 whole-file writes (open + write + close each)",
}


def print_tables(results, rounds):
    by_workload = {}
    for r in results:
        by_workload.setdefault(r.workload, []).append(r)
    for workload, rows in by_workload.items():
        configs = list(dict.fromkeys(r.config for r in rows))
        rows = sorted(rows, key=lambda r: (configs.index(r.config), ORDER.index(r.variant), r.cpus))
        unit = next((r.unit for r in rows if r.status == "ok"), rows[0].unit)
        print()
        print(f"{TITLES[workload]}: {unit}, median of {rounds} rounds"
              + ("" if workload == "W4" else "; CPU load: process CPU seconds per second; "
                 "faults: page faults per unit"))
        ref_variant = "module" if workload == "W4" else "driver"
        header = (f"  {'configuration':<30} {'variant':<18} {'CPUs':>4} {'median':>11} {'min':>11} "
                  f"{'max':>11} {'CPU load':>8} {'faults':>7} {'vs ' + LABELS[ref_variant]:>16}")
        print(header)
        print("  " + "-" * (len(header) - 2))
        index = {(r.config, r.variant, r.cpus): r for r in rows}
        last_config = None
        for r in rows:
            config = r.config if r.config != last_config else ""
            last_config = r.config
            if r.status != "ok":
                print(f"  {config:<30} {LABELS[r.variant]:<18} {r.cpus:>4} {r.status.upper()}: {r.note}")
                continue
            ref = index.get((r.config, ref_variant, r.cpus)) or index.get((r.config, ref_variant, 1))
            ratio = ""
            if ref is not None and ref.status == "ok" and ref.median:
                ratio = f"{r.median / ref.median:.2f}x"
            load = f"{statistics.median(r.cpu_load):.2f}" if r.cpu_load else "-"
            faults = f"{statistics.median(r.faults):.2f}" if r.faults else "-"
            print(f"  {config:<30} {LABELS[r.variant]:<18} {r.cpus:>4} {fmt_value(r.median):>11} "
                  f"{fmt_value(min(r.values)):>11} {fmt_value(max(r.values)):>11} {load:>8} "
                  f"{faults:>7} {ratio:>16}")


def print_targets(evaluated):
    if not evaluated:
        return
    print()
    print("Targets (measured in this run)")
    for t in evaluated:
        sign = {"ratio>=": ">=", "ratio<=": "<=", "diff<=": "<="}[t.kind]
        value = "-" if t.value is None else (f"{t.value:.1f}" if t.kind == "diff<=" else f"{t.value:.2f}")
        goal = f"{sign} {t.threshold:g}"
        extra = f"  ({t.note})" if t.note else ""
        print(f"  {t.verdict:<4}  {t.workload}  {t.text:<64} {value:>8}  {goal}{extra}")
    passed = sum(t.verdict == "PASS" for t in evaluated)
    print(f"  {passed} of {len(evaluated)} targets met")


def machine_info(cpus):
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = ""
    try:
        with open("/proc/meminfo") as f:
            mem = f"{int(f.readline().split()[1]) // (1024 * 1024)} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return {
        "host": platform.node(),
        "kernel": platform.release(),
        "cpu_model": model,
        "logical_cpus": os.cpu_count(),
        "memory": mem,
        "python": sys.version.split()[0],
        "gil_enabled": getattr(sys, "_is_gil_enabled", lambda: True)(),
        "cpus_used": list(cpus),
    }


def filesystem_of(path):
    try:
        out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True, timeout=5)
        return out.stdout.strip() or "?"
    except OSError:
        return "?"


def write_results(directory, name, info, sizes, results, evaluated):
    os.makedirs(directory, exist_ok=True)
    payload = {
        "machine": info,
        "sizes": dataclasses.asdict(sizes),
        "results": [dict(dataclasses.asdict(r), median=r.median) for r in results],
        "targets": [dataclasses.asdict(t) for t in evaluated],
    }
    json_path = os.path.join(directory, f"{name}.json")
    with open(json_path, "w") as f:
        json.dump(payload, f, indent=1)
    png_path = os.path.join(directory, f"{name}.png")
    note = plot(png_path, results)
    return json_path, png_path if note is None else note


def plot(path, results):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        return f"no chart: matplotlib cannot be imported ({exc})"
    workloads = sorted({r.workload for r in results})
    fig, axes = plt.subplots(len(workloads), 1, figsize=(13, 4.2 * len(workloads)), squeeze=False)
    palette = plt.get_cmap("tab20").colors
    # One colour per variant and CPU count across every chart: dark for one CPU, light
    # for two.
    colour = {}
    for k, variant in enumerate(ORDER):
        colour[(variant, 1)] = palette[(2 * k) % len(palette)]
        colour[(variant, 2)] = palette[(2 * k + 1) % len(palette)]
    for ax, workload in zip(axes[:, 0], workloads):
        rows = [r for r in results if r.workload == workload and r.status == "ok"]
        configs = list(dict.fromkeys(r.config for r in rows))
        series = sorted({(r.variant, r.cpus) for r in rows}, key=lambda s: (ORDER.index(s[0]), s[1]))
        width = 0.85 / max(1, len(series))
        for k, (variant, cpus) in enumerate(series):
            xs, ys, lo, hi = [], [], [], []
            for j, config in enumerate(configs):
                r = next((r for r in rows if r.config == config and r.variant == variant and r.cpus == cpus), None)
                if r is None:
                    continue
                xs.append(j + k * width)
                ys.append(r.median)
                lo.append(r.median - min(r.values))
                hi.append(max(r.values) - r.median)
            # A leading space: matplotlib leaves labels that start with "_" out of legends.
            ax.bar(xs, ys, width, yerr=[lo, hi], capsize=2, color=colour[(variant, cpus)],
                   label=f" {LABELS[variant]} ({cpus} CPU{'s' if cpus > 1 else ''})")
        ax.set_xticks([j + width * (len(series) - 1) / 2 for j in range(len(configs))])
        ax.set_xticklabels([c.replace(", ", "\n") for c in configs], fontsize=8)
        unit = rows[0].unit if rows else ""
        ax.set_ylabel(unit + (" (lower is better)" if rows and not rows[0].higher_is_better else ""))
        ax.set_title(TITLES[workload], fontsize=10)
        ax.legend(fontsize=7, ncol=3)
        ax.grid(axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return None


# -- main ---------------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke run of well under a minute")
    parser.add_argument("--native", metavar="PATH", help="the native_limit program")
    parser.add_argument("--workload", default="W1,W2,W3,W4,W5,W6", help="comma-separated workloads")
    parser.add_argument("--cpus", help="one or two CPUs to pin to, e.g. 2,3 (default: the two least "
                        "busy of those allowed, the first of them for one-CPU runs)")
    parser.add_argument("--rounds", type=int, help="rounds per measurement (default 5)")
    parser.add_argument("--scratch", default="/var/tmp" if os.path.isdir("/var/tmp") else None,
                        help="where the data set is generated (default /var/tmp)")
    parser.add_argument("--results", default=os.path.join(BENCH_DIR, "results"), help="output directory")
    args = parser.parse_args(argv)
    args.workloads = [w.strip().upper() for w in args.workload.split(",") if w.strip()]
    unknown = [w for w in args.workloads if w not in TITLES]
    if unknown or not args.workloads:
        parser.error(f"unknown workload {', '.join(unknown) or '(none)'}; choose from {', '.join(TITLES)}")
    allowed = sorted(os.sched_getaffinity(0))
    if args.cpus:
        try:
            args.cpu_list = [int(c) for c in args.cpus.split(",")]
        except ValueError:
            parser.error(f"--cpus wants CPU numbers, not {args.cpus!r}")
        bad = [c for c in args.cpu_list if c not in allowed]
        if bad or not 1 <= len(args.cpu_list) <= 2 or len(set(args.cpu_list)) != len(args.cpu_list):
            parser.error(f"--cpus wants one or two distinct CPUs among {allowed}")
    else:
        args.cpu_list = least_busy_cpus(allowed)
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    sizes = dataclasses.replace(QUICK if args.quick else FULL)
    if args.rounds:
        sizes.rounds = args.rounds
    info = machine_info(args.cpu_list)
    started = time.monotonic()
    bench = Bench(args, sizes)
    w = set(args.workloads)
    needs_files = bool(w & {"W1", "W5"})
    print(f"{PROG}: generating the data set in {args.scratch or 'the temporary directory'}", file=sys.stderr, flush=True)
    data = dataset.create(
        small_files=sizes.files if needs_files else 0,
        medium_files=sizes.files if "W1" in w else 0,
        big_size=sizes.big if w & {"W2", "W3"} else 0,
        write_files=sizes.write_files if "W6" in w else 0,
        write_size=4 * KIB,
        scratch=args.scratch,
    )
    info["scratch_filesystem"] = filesystem_of(data.root)
    try:
        for workload in args.workloads:
            print(f"{PROG}: {TITLES[workload]}", file=sys.stderr, flush=True)
            if workload == "W4":
                bench.w4()
            else:
                getattr(bench, workload.lower())(data)
    finally:
        data.remove()

    elapsed = time.monotonic() - started
    mode = "quick" if args.quick else "full"
    print(f"_uring benchmarks ({mode} run, {elapsed:.0f} s)")
    print(f"machine: {info['host']}, Linux {info['kernel']}, {info['cpu_model']}, "
          f"{info['logical_cpus']} logical CPUs, {info['memory']}; Python {info['python']}"
          f"{'' if info['gil_enabled'] else ' (free-threaded)'}")
    print(f"pinned to CPU {args.cpu_list[0]} (one CPU)"
          + (f" and CPUs {args.cpu_list[0]},{args.cpu_list[1]} (two CPUs)" if len(args.cpu_list) > 1 else "")
          + f"; data set on {info['scratch_filesystem']}, page cache warm")
    print(f"sizes: {sizes.files} files of 4 KiB and of 64 KiB; a {sizes.big // MIB} MiB file, "
          f"{sizes.random_reads} random reads per round; {sizes.dir_names} directory names; "
          f"{sizes.write_files} files written; {sizes.nop_ops} operations per W4 round")
    print_tables(bench.results, sizes.rounds)
    evaluated = evaluate(targets(), bench.results, set(args.workloads))
    print_targets(evaluated)
    json_path, png_path = write_results(args.results, f"results-{mode}", info, sizes, bench.results, evaluated)
    print()
    print(f"results: {json_path}; chart: {png_path}")
    failed = [r for r in bench.results if r.status == "failed"]
    if failed:
        print(f"\n{PROG}: {len(failed)} measurement(s) failed:", file=sys.stderr)
        for r in failed:
            print(f"  {r.workload} {r.config}: {LABELS[r.variant]} ({r.cpus} CPU): {r.note}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
