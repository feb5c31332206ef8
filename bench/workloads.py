"""What is measured: the data set's sizes and, per workload, which variants run, on
how many CPUs, at which depth, and how their results are checked.

    W1  whole-file reads of many 4 KiB and 64 KiB files, 64 and 256 in flight
    W2  4 KiB reads at random offsets of a large file, 32 and 128 in flight
    W3  the large file read sequentially in 1 MiB reads, 1 and 4 in flight
    W4  the module's own CPU cost per operation that the kernel finishes at once
    W5  metadata: statx of many files; mkdir, rename and rmdir of many names
    W6  whole-file writes of many 4 KiB files
    W7  cold page cache: W1's reads (4 KiB and 64 KiB files) and W2's random reads, 64
        in flight, the data's pages evicted before every round
    W8  file objects: lines of a text file, 64 KiB reads of a large file, many small
        files opened, read and closed; warm and cold
    W9  large files (8 of 64 MiB, 2 of 256 MiB, 2 of 1 GiB) read whole one after another,
        warm and cold
    W10 trees: copytree (copy2) of the standard library's tree, warm and cold (its data
        evicted before every round), and rmtree of the copy; every copy checked equal to
        shutil.copytree's (contents, modes, times)

The latency run (`Bench.latency`) repeats W7 and W9's cold rows on the latency device
(bench/latency_fs.cpp), which answers every data read after a fixed delay.

Every asyncio row of W1, W7, W8 and W9 runs a task beside the work that wakes every
millisecond; its lateness (worst and 99th percentile) is the loop's stall. The native
limit reads whole files each of the ways it knows and keeps the fastest; a row where a
variant beats it is a fault of the limit, which the report lists.

Every variant of a row runs at the row's depth, printed beside it.
"""

import os
import random
import shutil
import stat
import statistics
import sys
import sysconfig
import tempfile
import zlib
from dataclasses import dataclass

import dataset
import harness
import latency
import native
import variants as v
from dataset import BLOCK, MIB
from harness import Part, Result, Skip, cpus_for, isolated
from report import LABELS, fmt_value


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
    cold_files: int  # files of each size per cold round (W7)
    cold_reads: int  # random reads per cold round (W7)
    cold_rounds: int  # rounds of W7 and W8
    text: int  # bytes of the text file (W8)
    chunked: int  # bytes of the file read in chunks (W8)
    small_files: int  # small files opened, read and closed per round (W8)
    large: tuple = ()  # (count, size) of each set of large files (W9)
    large_rounds: int = 3  # rounds of W9, warm and cold
    tree: str = ""  # what W10 copies: this part of the standard library ("": all of it)


FULL = Sizes(files=20_000, big=1024 * MIB, random_reads=50_000, dir_names=10_000,
             write_files=20_000, nop_ops=200_000, rounds=5, check_files=2_000,
             check_bytes=64 * MIB, cold_files=5_000, cold_reads=5_000, cold_rounds=3,
             text=50 * 1000 * 1000, chunked=256 * MIB, small_files=10_000,
             large=((8, 64 * MIB), (2, 256 * MIB), (2, 1024 * MIB)), large_rounds=2)
# A smoke run of the harness: every workload and variant once, at sizes that say
# nothing about speed.
QUICK = Sizes(files=250, big=16 * MIB, random_reads=1_500, dir_names=200, write_files=250,
              nop_ops=20_000, rounds=2, check_files=200, check_bytes=8 * MIB, cold_files=100,
              cold_reads=200, cold_rounds=1, text=1 * MIB, chunked=4 * MIB, small_files=200,
              large=((2, 4 * MIB), (1, 16 * MIB)), large_rounds=1, tree="json")

# The workloads whose asyncio rows measure the loop's stall beside the work.
PROBED = ("W1", "W7", "W8", "W9")
# The ways the native limit reads whole files (bench/native_limit.cpp, --strategy).
NATIVE_STRATEGIES = ("chain", "fd", "sync-open", "syscalls")
# ... and every other command.
NATIVE_OP_STRATEGIES = ("ring", "syscalls")



class Bench:
    def __init__(self, args, sizes):
        self.args = args
        self.drop_caches = getattr(args, "drop_caches", False)
        self.sizes = sizes
        self.native_program = args.native
        self.results = []
        self.cpus = args.cpu_list
        self.workload = None  # the workload being measured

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
                rate=None, depth=None, cold_bytes=None):
        """Runs `body()`, which returns a list of Samples (or of plain values), in a child
        process pinned to `cpus` CPUs, and records the outcome."""
        part = Part(config, variant, unit, None, higher_is_better, rate, depth, cold_bytes)
        return self.measure_parts(workload, cpus, body, [part])[0]

    def measure_parts(self, workload, cpus, body, parts):
        """As `measure`, for a body that measures several things at once and returns a
        dict from each part's key to its samples."""
        results = [Result(workload, p.config, p.variant, cpus, p.unit, p.higher_is_better, p.depth,
                          cold_bytes=p.cold_bytes) for p in parts]
        if cpus > len(self.cpus):
            status, payload = "skip", f"only {len(self.cpus)} CPU available"
        else:
            harness.PROBE_LOOP = workload in PROBED  # the forked child inherits both
            self.workload = workload
            status, payload = isolated(self.pinned(cpus), body)
        for result, part in zip(results, parts):
            if status != "ok":
                result.status, result.note = status, payload
            else:
                harness.fill(result, part, payload if part.key is None else payload[part.key])
            self.record(result)
        return results

    def need_native(self):
        if not self.native_program:
            raise Skip("no --native program given")
        if not os.access(self.native_program, os.X_OK):
            raise Skip(f"{self.native_program} is not an executable")
        return self.native_program

    def native_cold_options(self, cold):
        """The native program evicts the pages itself, after its untimed rounds."""
        if not cold:
            return {}
        return {"cold": 1, **({"drop-caches": 1} if self.drop_caches else {})}

    def rounds(self, fn):
        return [fn() for _ in range(self.sizes.rounds)]

    def check_count(self, total, unit_bytes):
        return max(1, min(total, self.sizes.check_files, self.sizes.check_bytes // unit_bytes))

    # -- depth ------------------------------------------------------------------------------

    @staticmethod
    def depth(variant, inflight, cpus):
        """How many operations the variant has in flight at once in a row of `inflight`."""
        if variant == "blocking":
            return 1
        if variant == "pool_default":
            return v.default_pool_workers(cpus)
        return inflight

    # -- W1 -------------------------------------------------------------------------------

    FILE_FUNCTIONS = {
        "driver": v.driver_files, "read_files": v.read_files_files, "plain": v.plain_files,
        "pool": v.pool_files,
        "pool_default": lambda paths, inflight, out=None: v.pool_files(paths, inflight, out,
                                                                       default_pool=True),
        "aiofiles": v.aiofiles_files, "caio": v.caio_files,
        "caio_default": lambda paths, inflight, out=None: v.caio_files(paths, inflight, out,
                                                                       context=v.CaioDefault),
        "blocking": v.blocking_files,
        "driver_gather": v.driver_gather_files, "pool_gather": v.pool_gather_files,
        "aiofiles_gather": v.aiofiles_gather_files,
        "driver_trio": v.driver_trio_files, "trio_path": v.trio_path_files,
    }
    FILE_VARIANTS = ("driver", "driver_gather", "driver_trio", "read_files", "plain", "native", "pool",
                     "pool_gather", "aiofiles", "aiofiles_gather", "caio", "caio_default", "trio_path",
                     "blocking")
    # Measured at the usual bound only: the users' patterns, and trio's rows.
    AT_64_ONLY = ("driver_gather", "pool_gather", "aiofiles_gather", "driver_trio", "trio_path")

    def w1(self, data):
        for fileset, label in ((data.small, "4 KiB"), (data.medium, "64 KiB")):
            for inflight in (64, 256):
                config = f"{label}, {inflight} in flight"
                for variant in self.FILE_VARIANTS:
                    if variant in self.AT_64_ONLY and inflight != 64:
                        continue
                    for cpus in cpus_for("W1", variant):
                        if variant == "native":
                            body = lambda: self.native_files(fileset, inflight)  # noqa: E731
                        else:
                            body = lambda fn=self.FILE_FUNCTIONS[variant], var=variant: self.python_files(  # noqa: E731
                                var, fn, fileset, inflight)
                        self.measure("W1", config, variant, cpus, "files/s", body,
                                     depth=self.depth(variant, inflight, cpus))

    def python_files(self, variant, fn, fileset, inflight, cold=False):
        peer_available(variant, self.workload)
        paths = fileset.paths
        m = self.check_count(len(paths), fileset.size)
        out = [None] * m
        fn(paths[:m], inflight, out)
        for i, data in enumerate(out):
            if data is None or len(data) != fileset.size or zlib.crc32(data) != fileset.crcs[i]:
                got = "nothing" if data is None else f"{len(data)} bytes that differ"
                raise v.VariantError(f"{paths[i]}: read {got}")
        if cold:
            samples = harness.cold_rounds(self.sizes.cold_rounds, paths,
                                          lambda: fn(paths, inflight), self.drop_caches)
        else:
            samples = self.rounds(lambda: fn(paths, inflight))
        for s in samples:
            expect_total(s, len(paths), fileset.total_bytes)
        return samples

    def best_native(self, command, options, strategies, rounds, check=0, verify=None):
        """Runs the native program once per strategy and returns {phase: samples}: for
        each phase the samples of the strategy with the best median, each marked with
        it. `verify(run, strategy)` checks what a run read."""
        program = self.need_native()
        best = {}
        for strategy in strategies:
            run = native.run(program, command, {**options, "strategy": strategy}, rounds=rounds,
                             check=check)
            if verify is not None:
                verify(run, strategy)
            for phase, samples in run.rounds.items():
                for s in samples:
                    s.note = strategy
                median = statistics.median(s.units / s.seconds for s in samples)
                if phase not in best or median > best[phase][0]:
                    best[phase] = (median, samples)
        return {phase: samples for phase, (_, samples) in best.items()}

    def native_files(self, fileset, inflight, cold=False, rounds=None):
        """The fastest of the native limit's ways of reading the files."""
        m = self.check_count(len(fileset.paths), fileset.size)

        def verify(run, strategy):
            if run.check != sum(fileset.crcs[:m]):
                raise v.VariantError(f"the native program ({strategy}) read other data than was written")

        options = {"list": fileset.list_file, "inflight": inflight, "first-read": v.FIRST_READ,
                   "max-read": v.MAX_READ, **self.native_cold_options(cold)}
        samples = self.best_native("files", options, NATIVE_STRATEGIES,
                                   rounds or (self.sizes.cold_rounds if cold else self.sizes.rounds),
                                   m, verify)["-"]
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

    PREAD_FUNCTIONS = {
        "driver": v.driver_pread, "plain": v.plain_pread, "pool": v.pool_pread,
        "pool_default": lambda path, offsets, size, inflight, out=None: v.pool_pread(
            path, offsets, size, inflight, out, default_pool=True),
        "aiofiles": v.aiofiles_pread, "caio": v.caio_pread,
        "caio_default": lambda path, offsets, size, inflight, out=None: v.caio_pread(
            path, offsets, size, inflight, out, context=v.CaioDefault),
        "blocking": v.blocking_pread,
    }

    def pread_workload(self, workload, config, data, offsets, offsets_file, size, inflight, unit,
                       rate, variants=("driver", "plain", "native", "pool", "aiofiles", "caio",
                                       "caio_default", "blocking"),
                       cold=False):
        functions = dict(self.PREAD_FUNCTIONS)
        if workload == "W3":
            functions["blocking"] = v.blocking_readinto
        for variant in variants:
            if workload == "W3" and variant == "aiofiles" and inflight != 1:
                continue  # one file object streams one read at a time
            for cpus in cpus_for(workload, variant):
                if variant == "native":
                    body = lambda: self.native_pread(data, offsets, offsets_file, size, inflight, cold)  # noqa: E731
                else:
                    body = lambda fn=functions[variant], var=variant: self.python_pread(  # noqa: E731
                        var, fn, data, offsets, size, inflight, cold)
                self.measure(workload, config, variant, cpus, unit, body, rate=rate,
                             depth=self.depth(variant, inflight, cpus),
                             cold_bytes=len(set(offsets)) * size if cold else None)

    def python_pread(self, variant, fn, data, offsets, size, inflight, cold=False):
        peer_available(variant, self.workload)
        m = self.check_count(len(offsets), size)
        out = [None] * m
        fn(data.big_path, offsets[:m], size, inflight, out)
        for i, chunk in enumerate(out):
            if chunk != data.big_bytes(offsets[i], size):
                raise v.VariantError(f"read at offset {offsets[i]} returned other data than was written")
        if cold:
            samples = harness.cold_rounds(self.sizes.cold_rounds, [data.big_path],
                                          lambda: fn(data.big_path, offsets, size, inflight),
                                          self.drop_caches)
        else:
            samples = self.rounds(lambda: fn(data.big_path, offsets, size, inflight))
        for s in samples:
            expect_total(s, len(offsets), len(offsets) * size)
        return samples

    def native_pread(self, data, offsets, offsets_file, size, inflight, cold=False):
        m = self.check_count(len(offsets), size)
        expected = sum(zlib.crc32(data.big_bytes(o, size)) for o in offsets[:m])

        def verify(run, strategy):
            if run.check != expected:
                raise v.VariantError(f"the native program ({strategy}) read other data than was written")

        options = {"file": data.big_path, "offsets": offsets_file, "size": size, "inflight": inflight,
                   **self.native_cold_options(cold)}
        samples = self.best_native("pread", options, NATIVE_OP_STRATEGIES,
                                   self.sizes.cold_rounds if cold else self.sizes.rounds, m, verify)["-"]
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
                             lambda var=variant: self.statx(var, data, paths, 64),
                             depth=self.depth(variant, 64, cpus))
        names = [(os.path.join(data.dirs_root, f"d{i}"), os.path.join(data.dirs_root, f"e{i}"))
                 for i in range(self.sizes.dir_names)]
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "blocking"):
            for cpus in cpus_for("W5", variant):
                self.dirs(variant, cpus, data, names, 64)

    def statx(self, variant, data, paths, inflight):
        if variant == "caio":
            raise Skip("caio has no metadata operations")
        if variant == "native":
            m = self.check_count(len(paths), 1)

            def verify(run, strategy):
                if run.check != m * data.small.size:
                    raise v.VariantError(f"statx sizes ({strategy}) add up to {run.check}, "
                                         f"not {m * data.small.size}")

            return self.best_native("statx", {"list": data.small.list_file, "inflight": inflight},
                                    NATIVE_OP_STRATEGIES, self.sizes.rounds, m, verify)["-"]
        peer_available(variant, self.workload)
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
                      variant, "ops/s", key=phase, depth=self.depth(variant, inflight, cpus))
                 for phase in ("mkdir", "rename", "rmdir")]
        self.measure_parts("W5", cpus, body, parts)

    def dir_rounds(self, variant, data, names, inflight):
        if variant == "caio":
            raise Skip("caio has no metadata operations")
        if variant == "native":
            def verify(run, strategy):
                if os.listdir(data.dirs_root):
                    raise v.VariantError(f"the native program ({strategy}) left directories behind")

            return self.best_native("dirs", {"dir": data.dirs_root, "count": len(names),
                                             "inflight": inflight},
                                    NATIVE_OP_STRATEGIES, self.sizes.rounds, verify=verify)
        peer_available(variant, self.workload)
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
            "aiofiles": v.aiofiles_write, "caio": v.caio_write,
            "caio_default": lambda paths, contents, inflight: v.caio_write(paths, contents, inflight,
                                                                           context=v.CaioDefault),
            "blocking": v.blocking_write,
        }
        inflight = 64
        for variant in ("driver", "plain", "native", "pool", "aiofiles", "caio", "caio_default",
                        "blocking"):
            for cpus in cpus_for("W6", variant):
                self.measure("W6", f"4 KiB, {inflight} in flight", variant, cpus, "files/s",
                             lambda var=variant: self.writes(var, functions.get(var), data, inflight),
                             depth=self.depth(variant, inflight, cpus))

    def writes(self, variant, fn, data, inflight):
        clear_dir(data.write_root)
        paths, contents = data.write_paths, data.write_data
        if variant == "native":
            samples = self.best_native("write", {"list": data.write_list_file, "inflight": inflight,
                                                 "size": len(contents[0])},
                                       NATIVE_OP_STRATEGIES, self.sizes.rounds)["-"]
        else:
            peer_available(variant, self.workload)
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



    # -- W7 ---------------------------------------------------------------------------------

    COLD_VARIANTS = ("driver", "driver_gather", "read_files", "plain", "native", "pool",
                     "pool_gather", "pool_default", "aiofiles", "aiofiles_gather", "caio",
                     "caio_default", "blocking")

    def w7(self, data, device=""):
        """W7 on `data`; `device` names the latency device the data is on (it ends
        every row's configuration), or is empty for the scratch disk."""
        inflight = 64
        suffix = f", {device}" if device else ""
        for fileset, label in ((data.small, "4 KiB"), (data.medium, "64 KiB")):
            n = self.sizes.cold_files
            cold_set = dataset.FileSet(size=fileset.size, paths=fileset.paths[:n], crcs=fileset.crcs[:n])
            cold_set.list_file = os.path.join(data.root, f"cold-{fileset.size}.list")
            native.write_lines(cold_set.list_file, cold_set.paths)
            config = f"{label} files, {inflight} in flight{suffix}"
            for variant in self.COLD_VARIANTS:
                for cpus in cpus_for("W7", variant):
                    if variant == "native":
                        body = lambda: self.native_files(cold_set, inflight, cold=True)  # noqa: E731
                    else:
                        body = lambda fn=self.FILE_FUNCTIONS[variant], var=variant: self.python_files(  # noqa: E731
                            var, fn, cold_set, inflight, cold=True)
                    self.measure("W7", config, variant, cpus, "files/s", body,
                                 depth=self.depth(variant, inflight, cpus),
                                 cold_bytes=cold_set.total_bytes)
        rng = random.Random(7)
        blocks = data.big_size // BLOCK
        offsets = [rng.randrange(blocks) * BLOCK for _ in range(self.sizes.cold_reads)]
        offsets_file = os.path.join(data.root, "cold.offsets")
        native.write_lines(offsets_file, offsets)
        variants = tuple(x for x in self.COLD_VARIANTS if x != "read_files" and not x.endswith("_gather"))
        self.pread_workload("W7", f"4 KiB random reads, {inflight} in flight{suffix}", data, offsets,
                            offsets_file, BLOCK, inflight, "reads/s", None, variants, cold=True)

    # -- W9 ---------------------------------------------------------------------------------

    LARGE_VARIANTS = ("driver", "read_files", "palvek", "native", "to_thread", "aiofiles", "aiofile",
                      "blocking")
    LARGE_TWO_CPU_VARIANTS = ("driver", "to_thread")

    def w9(self, data, device="", warm=True):
        """Each set of large files read whole, one file after another: warm (unless not
        `warm`) and cold."""
        suffix = f", {device}" if device else ""
        rate = lambda s: s.bytes / MIB / s.seconds  # noqa: E731
        for fileset in data.large:
            label = f"{len(fileset.paths)} x {fmt_size(fileset.size)}"
            for cold in ((False, True) if warm else (True,)):
                config = f"{label}, {'cold' if cold else 'warm'}{suffix}"
                for variant in self.LARGE_VARIANTS:
                    if variant == "native":
                        body = lambda fs=fileset, c=cold: self.native_files(fs, 1, cold=c, rounds=self.sizes.large_rounds)  # noqa: E731
                    else:
                        body = lambda fs=fileset, var=variant, c=cold: self.large_rounds(  # noqa: E731
                            var, fs, c, check=not warm or not c)
                    self.measure("W9", config, variant, 1, "MiB/s", body, rate=rate, depth=1,
                                 cold_bytes=fileset.total_bytes if cold else None)
                # A large file's pieces run on kernel workers, a thread's read on its
                # thread: on a second CPU, beside the loop's.
                for variant in self.LARGE_TWO_CPU_VARIANTS:
                    body = lambda fs=fileset, var=variant, c=cold: self.large_rounds(  # noqa: E731
                        var, fs, c, check=False)
                    self.measure("W9", config, variant, 2, "MiB/s", body, rate=rate, depth=1,
                                 cold_bytes=fileset.total_bytes if cold else None)

    def large_rounds(self, variant, fileset, cold, check=True):
        """W9's rounds of `variant`, after a round that checks what it reads (where
        `check`: a cold row on the disk leaves it to the warm row)."""
        peer_available(variant, self.workload)
        if check:
            m = self.check_count(len(fileset.paths), fileset.size)
            out = [None] * m
            v.large_files(variant, fileset.paths[:m], out)
            for i, got in enumerate(out):
                if got is None or len(got) != fileset.size or zlib.crc32(got) != fileset.crcs[i]:
                    raise v.VariantError(f"{fileset.paths[i]}: read other data than was written")
            del out
        fn = lambda: v.large_files(variant, fileset.paths)  # noqa: E731
        if cold:
            samples = harness.cold_rounds(self.sizes.large_rounds, fileset.paths, fn, self.drop_caches)
        else:
            samples = [fn() for _ in range(self.sizes.large_rounds)]
        for s in samples:
            expect_total(s, len(fileset.paths), fileset.total_bytes)
        return samples

    # -- the latency device -----------------------------------------------------------------

    def latency(self, program, delays, scratch):
        """W7 and W9's cold rows on the latency device, once for each delay (in
        microseconds). Returns what the report says about the device."""
        if not program or not os.access(program, os.X_OK):
            raise Skip(f"no latency device program ({program or 'none given'})")
        if not os.path.exists("/dev/fuse"):
            raise Skip("/dev/fuse does not exist here")
        sz = self.sizes
        groups = [("small", sz.cold_files, 4 * 1024), ("medium", sz.cold_files, 64 * 1024),
                  ("big", 1, sz.big)]
        groups += [(f"large{k}", count, size) for k, (count, size) in enumerate(sz.large)]
        notes = []
        for delay in delays:
            mountpoint = os.path.join(scratch or "/var/tmp", f"uring-latency-{os.getpid()}")
            device = latency.LatencyDevice(program, mountpoint, delay, groups)
            label = f"{fmt_delay(delay)} device"
            print(f"  mounting: {' '.join(device.command)}", file=sys.stderr, flush=True)
            with device:
                readahead = device.set_readahead_like(scratch or "/var/tmp")
                notes.append(f"{label}: {' '.join(device.command)}; read_ahead_kb {readahead}")
                data = device_data_set(device, self.sizes, scratch)
                try:
                    self.w7(data, label)
                    self.w9(data, label, warm=False)
                finally:
                    shutil.rmtree(data.root, ignore_errors=True)
        return notes

    # -- W10 --------------------------------------------------------------------------------

    TREE_VARIANTS = ("ashutil", "tree_thread")

    def w10(self, data):
        src = os.path.join(sysconfig.get_paths()["stdlib"], self.sizes.tree)
        files = [os.path.join(d, f) for d, _, names in os.walk(src) for f in names]
        nbytes = sum(os.path.getsize(f) for f in files if os.path.isfile(f))
        scratch = os.path.join(data.root, "trees")
        os.mkdir(scratch)
        # The standard library's own copy, which every variant's is checked against.
        reference = os.path.join(data.root, "tree-reference")
        shutil.copytree(src, reference)
        expected = tree_state(reference)
        shutil.rmtree(reference)
        print(f"  W10 source: {src}, {len(files)} files, {nbytes / MIB:.1f} MiB",
              file=sys.stderr, flush=True)
        for cold in (False, True):
            config = f"copytree, {'cold' if cold else 'warm'}"
            for variant in self.TREE_VARIANTS:
                for cpus in cpus_for("W10", variant):
                    self.measure("W10", config, variant, cpus, "files/s",
                                 lambda var=variant, c=cold: self.tree_copies(
                                     var, src, files, nbytes, scratch, c, expected),
                                 depth=1 if variant == "tree_thread" else palvek_shutil_depth(),
                                 cold_bytes=nbytes if cold else None)
        for variant in self.TREE_VARIANTS:
            for cpus in cpus_for("W10", variant):
                self.measure("W10", "rmtree of the copy", variant, cpus, "files/s",
                             lambda var=variant: self.tree_removals(var, src, len(files), scratch),
                             depth=1 if variant == "tree_thread" else palvek_shutil_depth())

    def tree_copies(self, variant, src, files, nbytes, scratch, cold, expected):
        rounds = self.sizes.cold_rounds if cold else self.sizes.rounds
        dst = os.path.join(scratch, "copy")
        if not cold:
            v.tree_copy(variant, src, dst, len(files), nbytes)
            got = tree_state(dst)
            if got != expected:
                wrong = sorted(set(got) ^ set(expected))[:3]
                raise v.VariantError(f"the copy differs from shutil.copytree's, e.g. {wrong}")

        def one():
            if os.path.lexists(dst):
                shutil.rmtree(dst)
            return v.tree_copy(variant, src, dst, len(files), nbytes)

        if cold:
            samples = harness.cold_rounds(rounds, files, one, self.drop_caches)
        else:
            samples = [one() for _ in range(rounds)]
        shutil.rmtree(dst)
        return samples

    def tree_removals(self, variant, src, units, scratch):
        dst = os.path.join(scratch, "removed")
        samples = []
        for _ in range(self.sizes.rounds):
            shutil.copytree(src, dst)
            samples.append(v.tree_remove(variant, dst, units))
        return samples

    # -- W8 ---------------------------------------------------------------------------------

    FILE_API_VARIANTS = ("palvek", "aiofiles", "aiofile", "builtin")

    def w8(self, data):
        small = data.small.paths[:self.sizes.small_files]
        jobs = (
            ("lines", "lines of a text file", "lines/s", [data.text_path], None),
            ("chunks", "64 KiB reads of a large file", "MiB/s", [data.chunk_path],
             lambda s: s.bytes / MIB / s.seconds),
            ("small", "small files opened, read, closed", "files/s", small, None),
        )
        for job, label, unit, paths, rate in jobs:
            size = sum(os.path.getsize(p) for p in paths)
            for cold in (False, True):
                config = f"{label}, {'cold' if cold else 'warm'}"
                for variant in self.FILE_API_VARIANTS:
                    depth = v.FILE_DEPTH if job == "small" and variant != "builtin" else 1
                    self.measure("W8", config, variant, 1, unit,
                                 lambda job=job, var=variant, paths=paths, cold=cold:
                                 self.file_api(job, var, data, paths, cold),
                                 rate=rate, depth=depth, cold_bytes=size if cold else None)

    def file_api(self, job, variant, data, paths, cold):
        if job == "lines":
            fn = lambda out=None: v.file_lines(variant, data.text_path, out)  # noqa: E731
        elif job == "chunks":
            fn = lambda out=None: v.file_chunks(variant, data.chunk_path, out)  # noqa: E731
        else:
            fn = lambda out=None: v.file_small(variant, paths, out)  # noqa: E731
        if not cold:  # the warm row has checked what this variant reads
            out = [None] * len(paths) if job == "small" else []
            check_file_api(job, out, fn(out), data)
        if cold:
            return harness.cold_rounds(self.sizes.cold_rounds, paths, fn, self.drop_caches)
        return [fn() for _ in range(self.sizes.cold_rounds)]


def check_file_api(job, out, sample, data):
    """Whether a W8 check round read exactly the data set's content."""
    if job == "lines":
        text = "".join(out).encode()
        if len(text) != data.text_size or zlib.crc32(text) != data.text_crc:
            raise v.VariantError(f"the lines read make {len(text)} bytes other than the file's")
        if any(not line.endswith("\n") for line in out):
            raise v.VariantError("a line came without its newline")
    elif job == "chunks":
        crc = 0
        for chunk in out:
            if len(chunk) > v.CHUNK:
                raise v.VariantError(f"a read of {v.CHUNK} bytes returned {len(chunk)}")
            crc = zlib.crc32(chunk, crc)
        if sample.bytes != data.chunk_size or crc != data.chunk_crc:
            raise v.VariantError("the chunks read are other data than the file's")
    else:
        for i, got in enumerate(out):
            if got is None or zlib.crc32(got) != data.small.crcs[i]:
                raise v.VariantError(f"{data.small.paths[i]}: read other data than was written")


# -- checks ------------------------------------------------------------------------------

def peer_available(variant, workload=None):
    if variant == "caio_default" and workload != "W7" and v.CaioDefault is v.CaioContext:
        raise Skip(f"caio.AsyncioContext is {v.CAIO_DEFAULT_IMPL}.AsyncioContext here: the caio "
                   "io_uring row (measured as its own row in W7 only)")
    if variant.startswith("aiofiles") and v.AIOFILES_MISSING:
        raise Skip(v.AIOFILES_MISSING)
    if variant == "caio" and v.CAIO_MISSING:
        raise Skip(v.CAIO_MISSING)
    if variant == "caio_default" and v.CAIO_DEFAULT_MISSING:
        raise Skip(v.CAIO_DEFAULT_MISSING)
    if variant == "aiofile" and v.AIOFILE_MISSING:
        raise Skip(v.AIOFILE_MISSING)
    if variant in ("driver_trio", "trio_path") and v.TRIO_MISSING:
        raise Skip(v.TRIO_MISSING)


def fmt_size(size):
    return f"{size // dataset.GIB} GiB" if size % dataset.GIB == 0 else f"{size // MIB} MiB"


def fmt_delay(us):
    return f"{us // 1000} ms" if us % 1000 == 0 else f"{us} us"


def device_data_set(device, sizes, scratch):
    """The latency device's files as a DataSet: the lists the native program reads
    (in a scratch directory of their own) and the CRC-32 of the files a check round
    covers."""
    root = tempfile.mkdtemp(prefix="uring-latency-lists-", dir=scratch)

    def fileset(name):
        group = device.groups[name]
        fs = dataset.FileSet(size=group.size, paths=list(group.paths))
        checked = max(1, min(group.count, sizes.check_files, sizes.check_bytes // group.size))
        fs.crcs = [device.crc(name, i) for i in range(checked)]
        fs.list_file = os.path.join(root, f"{name}.list")
        native.write_lines(fs.list_file, fs.paths)
        return fs

    large = [fileset(f"large{k}") for k in range(len(sizes.large))]
    return dataset.DataSet(
        root=root, small=fileset("small"), medium=fileset("medium"),
        big_path=device.groups["big"].paths[0], big_size=sizes.big, dirs_root="", write_root="",
        write_paths=[], write_list_file="", write_data=[], large=large,
        big_bytes=lambda offset, length: device.read_range("big", 0, offset, length))


def palvek_shutil_depth():
    """Files palvek_uring.shutil keeps in flight at once."""
    from palvek_uring import shutil as palvek_shutil

    return palvek_shutil._FILES_IN_FLIGHT


def tree_state(root):
    """What W10 checks of a copied tree: each entry's kind and permissions, its
    modification time, a link's target and a file's CRC-32."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames + ([""] if dirpath == root else []):
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            entry = (os.path.relpath(path, root), st.st_mode, st.st_mtime_ns)
            if stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(path),)
            elif stat.S_ISREG(st.st_mode):
                crc = 0
                with open(path, "rb") as f:
                    while chunk := f.read(MIB):
                        crc = zlib.crc32(chunk, crc)
                entry += (st.st_size, crc)
            out.append(entry)
    return sorted(out)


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


