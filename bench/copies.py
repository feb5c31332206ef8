"""Whole-file copies: palvek_uring.copyfile against aiofiles and shutil.copyfile on a
pool of 64 threads, 64 copies in flight, warm and cold.

    python3.14 bench/copies.py [--quick] [--rounds N] [--scratch DIR] [--cpus A,B]

`bench/run.py` runs it after its own workloads (`copies.run`). Each round copies every
source file of the row to a new name in an empty directory, in a forked child pinned to
the CPUs given; the copies' pages stay in the page cache (nothing is synced), so a row
measures the copy, not the device's writeback. Cold rounds evict the sources' pages
first with posix_fadvise(POSIX_FADV_DONTNEED). Every copy is checked against its source
after each variant's first round.

The variants:
  palvek     palvek_uring.copyfile on a UringDriver: up to 1 MiB a read chain and a
             write chain on the ring; larger files copy_file_range(2) in the driver's
             thread pool (the loop's default executor), 64 MiB per call
  aiofiles   aiofiles.open of both files, read() then write(), as its users copy
  pool64     shutil.copyfile (sendfile(2) inside the kernel) on a ThreadPoolExecutor of
             64 threads through loop.run_in_executor
"""

import argparse
import asyncio
import concurrent.futures
import os
import shutil
import statistics
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
for extra in (REPO, BENCH_DIR):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import harness  # noqa: E402

KIB, MIB = 1024, 1024 * 1024
IN_FLIGHT = 64
VARIANTS = ("palvek", "aiofiles", "pool64")
# (row, files, size of each); the quick run's sizes say nothing about speed.
FULL = [("10,000 files of 4 KiB", 10_000, 4 * KIB), ("8 files of 64 MiB", 8, 64 * MIB)]
QUICK = [("200 files of 4 KiB", 200, 4 * KIB), ("4 files of 2 MiB", 4, 2 * MIB)]
# (row, variant, reference, at least): the targets of a full run.
TARGETS = [("4 KiB", "palvek", "aiofiles", 3.0), ("4 KiB", "palvek", "pool64", 1.5),
           ("64 MiB", "palvek", "pool64", 0.8)]


async def _in_flight(jobs, copy_one):
    queue = iter(jobs)

    async def worker():
        for src, dst in queue:
            await copy_one(src, dst)

    await asyncio.gather(*(worker() for _ in range(IN_FLIGHT)))


def _copy_round(variant, jobs):
    """One round of `variant` over `jobs`; the seconds it took."""
    if variant == "palvek":
        import palvek_uring

        async def main():
            async with palvek_uring.UringDriver() as driver:
                started = time.perf_counter()
                await _in_flight(jobs, lambda s, d: palvek_uring.copyfile(s, d, driver=driver))
                return time.perf_counter() - started
    elif variant == "aiofiles":
        import aiofiles

        async def copy_one(src, dst):
            async with aiofiles.open(src, "rb") as fsrc:
                data = await fsrc.read()
            async with aiofiles.open(dst, "wb") as fdst:
                await fdst.write(data)

        async def main():
            started = time.perf_counter()
            await _in_flight(jobs, copy_one)
            return time.perf_counter() - started
    else:
        async def main():
            loop = asyncio.get_running_loop()
            with concurrent.futures.ThreadPoolExecutor(64) as pool:
                # The threads exist before the clock starts.
                await asyncio.gather(*(loop.run_in_executor(pool, time.sleep, 0.01)
                                       for _ in range(64)))
                started = time.perf_counter()
                await _in_flight(jobs, lambda s, d: loop.run_in_executor(
                    pool, shutil.copyfile, s, d))
                return time.perf_counter() - started
    return asyncio.run(main())


def _check(jobs):
    for src, dst in jobs:
        with open(src, "rb") as a, open(dst, "rb") as b:
            if a.read() != b.read():
                raise harness.VariantError(f"{dst} differs from {src}")


def _measure(variant, sources, out, rounds, cold):
    samples = []
    for i in range(rounds):
        if os.path.isdir(out):
            shutil.rmtree(out)
        os.mkdir(out)
        jobs = [(src, os.path.join(out, os.path.basename(src))) for src in sources]
        os.sync()  # the last round's copies are not written back on this round's time
        evicted = harness.evict(sources) if cold else None
        seconds = _copy_round(variant, jobs)
        if i == 0:
            _check(jobs)
        samples.append((seconds, evicted))
    shutil.rmtree(out)
    return samples


def _make_sources(root, files, size):
    os.makedirs(root)
    block = os.urandom(min(size, MIB))
    paths = []
    for i in range(files):
        path = os.path.join(root, f"s{i:05d}")
        with open(path, "wb") as f:
            for _ in range(max(1, size // len(block))):
                f.write(block[: size] if size < len(block) else block)
            f.write(i.to_bytes(8, "little"))  # no two files alike
        paths.append(path)
    os.sync()
    return paths


def run(*, quick=False, rounds=None, scratch=None, cpus=None):
    """Measure every row and variant; returns a list of result dicts
    (row, temperature, variant, files_per_s list, mib_per_s list, status, note)."""
    rows = QUICK if quick else FULL
    rounds = rounds or (1 if quick else 3)
    cpus = cpus or sorted(os.sched_getaffinity(0))[-2:]
    results = []
    base = tempfile.mkdtemp(prefix="palvek-copies-", dir=scratch)
    try:
        for n, (row, files, size) in enumerate(rows):
            sources = _make_sources(os.path.join(base, f"src{n}"), files, size)
            nbytes = files * (size + 8)
            for cold in (False, True):
                for variant in VARIANTS:
                    status, value = harness.isolated(set(cpus), lambda: _measure(
                        variant, sources, os.path.join(base, "out"), rounds, cold))
                    result = {"row": row, "temperature": "cold" if cold else "warm",
                              "variant": variant, "status": status, "files_per_s": [],
                              "mib_per_s": [], "evicted": [], "note": ""}
                    if status == "ok":
                        for seconds, evicted in value:
                            result["files_per_s"].append(files / seconds)
                            result["mib_per_s"].append(nbytes / MIB / seconds)
                            if evicted is not None:
                                result["evicted"].append(evicted)
                    else:
                        result["note"] = str(value)
                    results.append(result)
            shutil.rmtree(os.path.dirname(sources[0]))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return results


def _median(values):
    return statistics.median(values) if values else None


def report(results, *, quick=False, out=sys.stdout):
    """Print the table and, for a full run, the targets; returns the failed rows."""
    print(f"\nwhole-file copies, {IN_FLIGHT} in flight: files/s and MiB/s, median of the rounds;"
          " vs: the ratio to pool64 (and to aiofiles)", file=out)
    print(f"  {'row':<24} {'cache':<5} {'variant':<9} {'files/s':>10} {'MiB/s':>9} "
          f"{'vs pool64':>9} {'vs aiofiles':>11}", file=out)
    index = {(r["row"], r["temperature"], r["variant"]): r for r in results}
    for r in results:
        if r["status"] != "ok":
            print(f"  {r['row']:<24} {r['temperature']:<5} {r['variant']:<9} "
                  f"{r['status'].upper()}: {r['note']}", file=out)
            continue
        fps, mps = _median(r["files_per_s"]), _median(r["mib_per_s"])
        ratios = []
        for ref in ("pool64", "aiofiles"):
            other = index.get((r["row"], r["temperature"], ref))
            ok = other is not None and other["status"] == "ok" and other["files_per_s"]
            ratios.append(f"{fps / _median(other['files_per_s']):.2f}x" if ok else "-")
        print(f"  {r['row']:<24} {r['temperature']:<5} {r['variant']:<9} {fps:>10.0f} "
              f"{mps:>9.1f} {ratios[0]:>9} {ratios[1]:>11}", file=out)
    if not quick:
        print("\ncopy targets:", file=out)
        for row_part, variant, ref, least in TARGETS:
            for temperature in ("warm", "cold"):
                mine = [r for r in results if row_part in r["row"] and r["variant"] == variant
                        and r["temperature"] == temperature and r["status"] == "ok"]
                theirs = [r for r in results if row_part in r["row"] and r["variant"] == ref
                          and r["temperature"] == temperature and r["status"] == "ok"]
                if not mine or not theirs:
                    print(f"  {row_part} {temperature}: {variant} vs {ref}: not measured", file=out)
                    continue
                ratio = _median(mine[0]["files_per_s"]) / _median(theirs[0]["files_per_s"])
                verdict = "PASS" if ratio >= least else "MISS"
                print(f"  {verdict}  {mine[0]['row']}, {temperature}: {variant} {ratio:.2f}x "
                      f"{ref} (target at least {least}x)", file=out)
    return [r for r in results if r["status"] == "failed"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--scratch", default="/var/tmp" if os.path.isdir("/var/tmp") else None)
    parser.add_argument("--cpus", help="CPUs to pin to, e.g. 2,3")
    args = parser.parse_args(argv)
    cpus = [int(c) for c in args.cpus.split(",")] if args.cpus else harness.least_busy_cpus(
        sorted(os.sched_getaffinity(0)))
    results = run(quick=args.quick, rounds=args.rounds, scratch=args.scratch, cpus=cpus)
    print(f"pinned to CPUs {','.join(map(str, cpus))}")
    return 1 if report(results, quick=args.quick) else 0


if __name__ == "__main__":
    sys.exit(main())
