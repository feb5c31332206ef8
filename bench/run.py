"""Benchmarks of `_uring` against the libraries its users would pick instead, and
against the native limit of the same kernel work without Python.

    python3.14 bench/run.py [--quick] [--native PATH] [--workload W1,W2,...]
                            [--cpus A,B] [--rounds N] [--scratch DIR] [--results DIR]
                            [--drop-caches] [--latency-device PATH] [--latency US,US]

The workloads (W1 to W10) are described in bench/workloads.py; the data set is generated
in a scratch directory and removed afterwards. Each measurement runs in a forked child
pinned with os.sched_setaffinity to one CPU (A), and also to two (A and B) for the
variants that can use more. One table per workload gives the median, min and max of the
rounds, the depth (operations in flight), the process CPU time per wall second, the
page faults per unit and the ratio to a reference variant; a full run then lists every
target with PASS or MISS. Results go to bench/results/ as JSON and as a bar chart (PNG).

--quick is a smoke run of the harness: every workload and variant at tiny sizes, their
results checked, no targets (its figures say nothing about speed); with
--latency-device it also mounts the latency device once (100 us) for tiny cold rows.

--latency US,US runs the latency rows alone: W7 and W9's cold rows on the latency device
(--latency-device, bench/latency_fs.cpp) mounted once per delay, in microseconds.

Cold rounds (W7, and W8's cold rows) evict the data set's own pages with
posix_fadvise(POSIX_FADV_DONTNEED) and report how far the page cache shrank;
--drop-caches also drops every clean page, dentry and inode of the machine before each
such round (for a quiet machine: it slows everything else down).

Exit status: 0 when every variant produced correct results (missed targets are
reported, not fatal), 1 when a variant failed or read wrong data, 2 on bad arguments.
"""

import argparse
import dataclasses
import os
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
for extra in (REPO, BENCH_DIR):
    if extra not in sys.path:
        sys.path.insert(0, extra)

import copies  # noqa: E402
import dataset  # noqa: E402
import harness  # noqa: E402
import report  # noqa: E402
import variants as v  # noqa: E402
import workloads  # noqa: E402
from dataset import KIB, MIB  # noqa: E402

PROG = "bench/run.py"


def parse_args(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run of the harness at tiny sizes, without targets")
    parser.add_argument("--native", metavar="PATH", help="the native_limit program")
    parser.add_argument("--workload", default=",".join(report.TITLES), help="comma-separated workloads")
    parser.add_argument("--cpus", help="one or two CPUs to pin to, e.g. 2,3 (default: the two least "
                        "busy of those allowed, the first of them for one-CPU runs)")
    parser.add_argument("--rounds", type=int, help="rounds per measurement (default 5; 3 for cold rounds)")
    parser.add_argument("--scratch", default="/var/tmp" if os.path.isdir("/var/tmp") else None,
                        help="where the data set is generated (default /var/tmp)")
    parser.add_argument("--results", default=os.path.join(BENCH_DIR, "results"), help="output directory")
    parser.add_argument("--drop-caches", action="store_true",
                        help="before each cold round also write 3 to /proc/sys/vm/drop_caches")
    parser.add_argument("--latency-device", metavar="PATH", help="the latency_fs program")
    parser.add_argument("--latency", metavar="US,US",
                        help="run the latency rows alone, at these delays in microseconds")
    args = parser.parse_args(argv)
    args.workloads = [w.strip().upper() for w in args.workload.split(",") if w.strip()]
    unknown = [w for w in args.workloads if w not in report.TITLES]
    if unknown or not args.workloads:
        parser.error(f"unknown workload {', '.join(unknown) or '(none)'}; choose from {', '.join(report.TITLES)}")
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
        args.cpu_list = harness.least_busy_cpus(allowed)
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    args.delays = []
    if args.latency:
        try:
            args.delays = [int(d) for d in args.latency.split(",") if d.strip()]
        except ValueError:
            parser.error(f"--latency wants delays in microseconds, not {args.latency!r}")
        if not args.delays or any(d < 0 for d in args.delays):
            parser.error("--latency wants one or more delays of 0 microseconds or more")
        if not args.latency_device:
            parser.error("--latency needs --latency-device")
    elif args.quick and args.latency_device:
        args.delays = [100]
    return args


LATENCY_NOTE = ("FUSE offers no asynchronous buffered reads: a read that misses the page cache "
                "there cannot be left to finish on its own, so io_uring hands each such read to one "
                "of its kernel workers (io-wq), which blocks in it as a pool thread would.")


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    sizes = dataclasses.replace(workloads.QUICK if args.quick else workloads.FULL)
    if args.rounds:
        sizes.rounds = sizes.cold_rounds = args.rounds
    info = report.machine_info(args.cpu_list)
    info["driver"] = v.DRIVER_SOURCE
    started = time.monotonic()
    bench = workloads.Bench(args, sizes)
    if args.latency:
        return latency_main(args, sizes, info, bench, started)
    w = set(args.workloads)
    print(f"{PROG}: generating the data set in {args.scratch or 'the temporary directory'}", file=sys.stderr, flush=True)
    data = dataset.create(
        small_files=(max(sizes.files, sizes.small_files if "W8" in w else 0)
                     if w & {"W1", "W5", "W7", "W8"} else 0),
        medium_files=sizes.files if w & {"W1", "W7"} else 0,
        big_size=sizes.big if w & {"W2", "W3", "W7"} else 0,
        write_files=sizes.write_files if "W6" in w else 0,
        write_size=4 * KIB,
        text_size=sizes.text if "W8" in w else 0,
        chunk_size=sizes.chunked if "W8" in w else 0,
        large=sizes.large if "W9" in w else (),
        scratch=args.scratch,
    )
    info["scratch_filesystem"] = report.filesystem_of(data.root)
    try:
        for workload in args.workloads:
            print(f"{PROG}: {report.TITLES[workload]}", file=sys.stderr, flush=True)
            if workload == "W4":
                bench.w4()
            else:
                getattr(bench, workload.lower())(data)
    finally:
        data.remove()
    device_notes = []
    if args.delays:
        device_notes = run_latency(args, bench)

    elapsed = time.monotonic() - started
    mode = "quick" if args.quick else "full"
    print(f"_uring benchmarks ({mode} run, {elapsed:.0f} s)")
    print(f"machine: {info['host']}, Linux {info['kernel']}, {info['cpu_model']}, "
          f"{info['logical_cpus']} logical CPUs, {info['memory']}; Python {info['python']}"
          f"{'' if info['gil_enabled'] else ' (free-threaded)'}; driver from {info['driver']}")
    print(f"pinned to CPU {args.cpu_list[0]} (one CPU)"
          + (f" and CPUs {args.cpu_list[0]},{args.cpu_list[1]} (two CPUs)" if len(args.cpu_list) > 1 else "")
          + f"; data set on {info['scratch_filesystem']}, page cache warm except in cold rounds"
          + (" (and drop_caches before each)" if args.drop_caches else ""))
    print(f"sizes: {sizes.files} files of 4 KiB and of 64 KiB; a {sizes.big // MIB} MiB file, "
          f"{sizes.random_reads} random reads per round; {sizes.dir_names} directory names; "
          f"{sizes.write_files} files written; {sizes.nop_ops} operations per W4 round; cold: "
          f"{sizes.cold_files} files and {sizes.cold_reads} random reads per round; file objects: "
          f"a {sizes.text / 1e6:g} MB text file, a {sizes.chunked // MIB} MiB file, "
          f"{sizes.small_files} small files; large: "
          + ", ".join(f"{c} x {workloads.fmt_size(z)}" for c, z in sizes.large))
    print_caio()
    print_device(device_notes)
    report.print_tables(bench.results)
    report.print_limit_faults(bench.results)
    if args.quick:
        evaluated = []
        print()
        print("smoke run: every variant ran and read the right data; the sizes are too small to "
              "say anything about speed, so no target is evaluated (make bench does)")
    else:
        evaluated = report.evaluate(report.targets(), bench.results, set(args.workloads))
        report.print_targets(evaluated)
    copy_failed = []
    if "W6" in w:
        # The whole-file copies (bench/copies.py) ride along with the writes.
        print(f"{PROG}: whole-file copies", file=sys.stderr, flush=True)
        copy_failed = copies.report(copies.run(quick=args.quick, rounds=args.rounds,
                                               scratch=args.scratch, cpus=args.cpu_list),
                                    quick=args.quick)
    return finish(args, f"results-{mode}", info, sizes, bench, evaluated, copy_failed)


def run_latency(args, bench):
    print(f"{PROG}: the latency device at {args.latency or '100'} us", file=sys.stderr, flush=True)
    try:
        return bench.latency(args.latency_device, args.delays, args.scratch)
    except harness.Unavailable as exc:
        return [f"not run: {exc}"]


def print_caio():
    print(f"caio: 'caio io_uring' is caio.linux_uring_asyncio.AsyncioContext(max_requests=depth), "
          f"'caio default' is caio.AsyncioContext(max_requests=depth), here "
          f"{v.CAIO_DEFAULT_IMPL or 'unavailable'}; both open and close on the loop's thread")


def print_device(notes):
    if not notes:
        return
    print("latency device (bench/latency_fs.cpp, every data read answered after the delay; "
          "mounted with):")
    for note in notes:
        print(f"  {note}")
    print(f"  {LATENCY_NOTE}")


def latency_main(args, sizes, info, bench, started):
    """The latency rows alone (make bench-latency)."""
    notes = run_latency(args, bench)
    elapsed = time.monotonic() - started
    print(f"_uring latency benchmarks ({elapsed:.0f} s)")
    print(f"machine: {info['host']}, Linux {info['kernel']}, {info['cpu_model']}, "
          f"{info['logical_cpus']} logical CPUs; Python {info['python']}; pinned to CPU "
          f"{args.cpu_list[0]}; cold: {sizes.cold_files} files and {sizes.cold_reads} random reads "
          "per round; large: " + ", ".join(f"{c} x {workloads.fmt_size(z)}" for c, z in sizes.large))
    print_caio()
    print_device(notes)
    report.print_tables(bench.results)
    report.print_limit_faults(bench.results)
    evaluated = report.evaluate(report.targets(), bench.results, {"W7", "W9"})
    report.print_targets(evaluated)
    return finish(args, "results-latency", info, sizes, bench, evaluated)


def finish(args, name, info, sizes, bench, evaluated, copy_failed=()):
    json_path, png_path = report.write_results(args.results, name, info, sizes, bench.results, evaluated)
    print()
    print(f"results: {json_path}; chart: {png_path}")
    failed = [r for r in bench.results if r.status == "failed"]
    if copy_failed:
        print(f"\n{PROG}: {len(copy_failed)} copy measurement(s) failed", file=sys.stderr)
        if not failed:
            return 1
    if failed:
        print(f"\n{PROG}: {len(failed)} measurement(s) failed:", file=sys.stderr)
        for r in failed:
            print(f"  {r.workload} {r.config}: {report.LABELS[r.variant]} ({r.cpus} CPU): {r.note}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
