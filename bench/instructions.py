"""Instructions per operation, counted by callgrind: a figure that does not depend on
the machine's load, so that one change's effect on a hot path can be seen.

    python3.14 bench/instructions.py [--scratch DIR] [--json PATH] [--case TEXT ...]

Each case runs twice under `valgrind --tool=callgrind`, with a small and a large count
of units, in a fresh interpreter; the difference of the two totals divided by the
difference of the counts is the cost of one unit without start-up and set-up. Costs are
split by the object that executed them: the module's own code (`_uring`, inlined C API
helpers included), the driver's native dispatch (`_dispatch`), the interpreter, the C
library, the rest. Only user space is
counted: the kernel's work is not in these figures.

Exit status: 0 when every case ran (a missed target is reported, not fatal), 1 when a
case failed.
"""

import argparse
import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH_DIR)
for extra in (REPO, BENCH_DIR):
    if extra not in sys.path:
        sys.path.insert(0, extra)

MODULE_OWN_TARGET = 480  # W4, batch 64: the module's own instructions per operation
FILES = 4096  # 4 KiB files made for the W1 cases (the large count)


# -- the measured programs (run in the child, under callgrind) ---------------------------

def _w4(batch):
    def run(units, _paths):
        import variants
        variants.module_nop("close", batch, units)
    return run


def _files(name, inflight=64):
    def run(units, paths):
        import variants
        getattr(variants, name)(paths[:units], inflight)
    return run


def _read_files_batches(inflight=64):
    # read_files' batch form: a list of results per wake-up of the consumer.
    def run(units, paths):
        import asyncio
        import variants
        from palvek_uring import UringDriver

        async def main():
            async with UringDriver(variants.RING_ENTRIES) as uring:
                total = 0
                files = uring.read_files(paths[:units], in_flight=inflight)
                async for batch in files.batches():
                    for path, data in batch:
                        if isinstance(data, BaseException):
                            raise RuntimeError(f"read_files of {path}: {data!r}")
                        total += len(data)
                return total

        asyncio.run(main())
    return run


def _preads(name, inflight=64):
    # 4 KiB reads at offset 0 of one small file: the per-operation cost of positional
    # reads, with the kernel's share as small as it gets.
    def run(units, paths):
        import variants
        getattr(variants, name)(paths[0], [0] * units, 4096, inflight)
    return run


def _pwrites(inflight=64):
    # 4 KiB writes at offset 0 of one scratch file through driver.write: the
    # per-operation cost of positional writes, as _preads is of reads.
    def run(units, paths):
        import asyncio
        import variants
        from palvek_uring import UringDriver

        block = bytes(4096)
        fd = os.open(os.path.join(os.path.dirname(paths[0]), "pwrites"),
                     os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)

        async def main():
            async with UringDriver(variants.RING_ENTRIES) as uring:
                write = uring.write
                left = iter(range(units))

                async def worker():
                    for _ in left:
                        if await write(fd, 0, block) != len(block):
                            raise RuntimeError("short write")

                await asyncio.gather(*(worker() for _ in range(inflight)))

        try:
            asyncio.run(main())
        finally:
            os.close(fd)
    return run


CASES = {
    # name: (unit, small count, large count, body, needs files)
    "W4 submit_close(-1), batch 64": ("op", 6_400, 32_000, _w4(64), False),
    "W4 submit_close(-1), batch 256": ("op", 6_400, 32_000, _w4(256), False),
    "W1 4 KiB, plain loop, 64 in flight": ("file", 512, FILES, _files("plain_files"), True),
    "W1 4 KiB, driver, 64 in flight": ("file", 512, FILES, _files("driver_files"), True),
    "W1 4 KiB, driver in trio, 64 in flight": ("file", 512, FILES, _files("driver_trio_files"), True),
    "W1 4 KiB, driver read_files, 64 in flight": ("file", 512, FILES, _files("read_files_files"), True),
    "W1 4 KiB, driver read_files batches, 64 in flight":
        ("file", 512, FILES, _read_files_batches(), True),
    "W1 4 KiB, blocking": ("file", 512, FILES, _files("blocking_files"), True),
    "W2 4 KiB reads, plain loop, 64 in flight": ("read", 2_048, 20_000, _preads("plain_pread"), True),
    "W2 4 KiB reads, driver, 64 in flight": ("read", 2_048, 20_000, _preads("driver_pread"), True),
    "W3 4 KiB writes, driver, 64 in flight": ("write", 2_048, 20_000, _pwrites(), True),
}


def child(case, units, scratch):
    paths = [os.path.join(scratch, f"f{i:05d}") for i in range(FILES)] if scratch else []
    CASES[case][3](units, paths)


# -- counting ---------------------------------------------------------------------------

def self_cost_by_object(path):
    """{object file: instructions executed in it} from a callgrind output file (the
    exclusive cost of every function, grouped by the object that holds it)."""
    names = {}
    per_object = collections.Counter()
    current = None
    after_calls = False
    for line in open(path, encoding="utf-8", errors="replace"):
        if line.startswith(("ob=", "cob=")):
            field, text = line.split("=", 1)
            match = re.match(r"\((\d+)\)(?: (.*))?", text.strip())
            name = text.strip()
            if match:
                if match.group(2):
                    names[match.group(1)] = match.group(2)
                name = names.get(match.group(1), match.group(1))
            if field == "ob":
                current = name
            continue
        if line.startswith("calls="):
            after_calls = True  # the next cost line is the callee's, already counted there
            continue
        if line[:1].isdigit() or line[:1] in "+-*":
            if after_calls:
                after_calls = False
                continue
            parts = line.split()
            if len(parts) >= 2:
                per_object[current] += int(parts[1])
    return per_object


def group(per_object):
    groups = collections.Counter()
    for name, cost in per_object.items():
        base = os.path.basename(name or "")
        if base.startswith("_uring"):
            groups["module"] += cost
        elif base.startswith("_dispatch"):
            groups["dispatch"] += cost
        elif base.startswith("python3") or base.startswith("libpython"):
            groups["interpreter"] += cost
        elif base.startswith("libc.so"):
            groups["libc"] += cost
        else:
            groups["other"] += cost
    return groups


def run_case(case, scratch, workdir, python):
    unit, small, large, _body, _files_needed = CASES[case]
    totals = []
    for units in (small, large):
        out = os.path.join(workdir, f"callgrind.{len(totals)}")
        command = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                   python, os.path.abspath(__file__), "--child", case, str(units), scratch]
        # A fixed hash seed, and no bytecode written: a run that compiled a changed
        # source would otherwise carry that cost into one side of the difference.
        env = dict(os.environ, PYTHONHASHSEED="0", PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"{case}: {done.stderr.strip().splitlines()[-1:]}")
        totals.append(group(self_cost_by_object(out)))
    units = large - small
    return unit, {key: (totals[1][key] - totals[0][key]) / units for key in
                  ("module", "dispatch", "interpreter", "libc", "other")}


def make_files(scratch):
    block = bytes(range(256)) * 16
    for i in range(FILES):
        with open(os.path.join(scratch, f"f{i:05d}"), "wb") as f:
            f.write(block)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/instructions.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--scratch", default=None, help="where the small files are made")
    parser.add_argument("--json", default=None, help="also write the figures here")
    parser.add_argument("--case", action="append", default=None, metavar="TEXT",
                        help="only the cases whose name holds TEXT (repeatable)")
    parser.add_argument("--child", nargs=3, metavar=("CASE", "UNITS", "SCRATCH"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        case, units, scratch = args.child
        child(case, int(units), scratch)
        return 0
    if shutil.which("valgrind") is None:
        print("bench/instructions.py: valgrind is not installed", file=sys.stderr)
        return 1

    scratch = tempfile.mkdtemp(prefix="palvek-ir-", dir=args.scratch or "/var/tmp")
    workdir = tempfile.mkdtemp(prefix="palvek-ir-out-", dir=args.scratch or "/var/tmp")
    figures = {}
    failed = False
    try:
        make_files(scratch)
        import variants
        print("instructions per unit (callgrind, user space only; small and large runs differenced); "
              f"driver from {variants.DRIVER_SOURCE}")
        print(f"  {'case':<46} {'unit':<5} {'total':>8} {'module':>8} {'dispatch':>8} "
              f"{'interp.':>8} {'libc':>7} {'other':>7}")
        for case in CASES:
            if args.case and not any(text in case for text in args.case):
                continue
            try:
                unit, cost = run_case(case, scratch, workdir, sys.executable)
            except Exception as exc:  # one failing case is reported; the others still run
                print(f"  {case:<46} FAILED: {exc}")
                failed = True
                continue
            total = sum(cost.values())
            figures[case] = dict(cost, total=total, unit=unit)
            print(f"  {case:<46} {unit:<5} {total:8.0f} {cost['module']:8.0f} {cost['dispatch']:8.0f} "
                  f"{cost['interpreter']:8.0f} {cost['libc']:7.0f} {cost['other']:7.0f}", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.rmtree(workdir, ignore_errors=True)

    w4 = figures.get("W4 submit_close(-1), batch 64")
    if w4:
        verdict = "PASS" if w4["module"] <= MODULE_OWN_TARGET else "MISS"
        print(f"\n  {verdict}  W4 batch 64: the module's own instructions per operation "
              f"{w4['module']:.0f}  <= {MODULE_OWN_TARGET}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
