"""How results are shown: one table per workload, the targets with PASS or MISS, the
results as JSON and as a bar chart."""

import dataclasses
import json
import os
import platform
import statistics
import subprocess
import sys
from dataclasses import dataclass

LABELS = {
    "driver": "_uring driver",
    "read_files": "driver read_files",
    "plain": "_uring plain loop",
    "native": "native limit",
    "pool": "thread pool",
    "pool_default": "default pool",
    "aiofiles": "aiofiles",
    "caio": "caio io_uring",
    "caio_default": "caio default",
    "driver_gather": "driver gather",
    "pool_gather": "pool gather",
    "aiofiles_gather": "aiofiles gather",
    "driver_trio": "driver on trio",
    "trio_path": "trio.Path",
    "to_thread": "to_thread(read)",
    "aiofile": "aiofile (caio)",
    "builtin": "built-in open",
    "palvek": "palvek_uring.open",
    "ashutil": "palvek_uring.shutil",
    "tree_thread": "to_thread(shutil)",
    "blocking": "blocking",
    "module": "_uring module",
    "getppid": "os.getppid()",
}
ORDER = ["module", "getppid", "palvek", "driver", "driver_gather", "driver_trio", "read_files", "plain",
         "native", "pool", "pool_gather", "pool_default", "to_thread", "aiofiles", "aiofiles_gather",
         "caio", "caio_default", "aiofile", "trio_path", "builtin", "ashutil", "tree_thread", "blocking"]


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
    kind: str  # "ratio>=", "ratio<=", "diff<=", "faults<=", "stall<=" (ms; of `a` alone),
    # "stall ratio<=" (the worst loop stall of `a` over that of `b`)
    threshold: float
    a: tuple  # (config, variant, cpus)
    b: tuple | None = None
    value: float | None = None
    verdict: str = "MISS"
    note: str = ""
    optional: bool = False  # left out when its row was not measured in this run


URING_VARIANTS = ("driver", "read_files", "plain")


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
            Target("W1", f"{c4}: plain loop / native limit", "ratio>=", 0.75, (c4, "plain", 1), (c4, "native", 1)),
            Target("W1", f"{c4}: plain loop / blocking", "ratio>=", 1.0, (c4, "plain", 1), (c4, "blocking", 1)),
            Target("W1", f"{c64}: driver / thread pool, 1 CPU", "ratio>=", 3, (c64, "driver", 1), (c64, "pool", 1)),
            Target("W1", f"{c64}: driver / native limit", "ratio>=", 0.7, (c64, "driver", 1), (c64, "native", 1)),
            Target("W1", f"{c64}: plain loop / native limit", "ratio>=", 0.6, (c64, "plain", 1), (c64, "native", 1)),
        ]
        for config in (c4, c64):
            for variant in URING_VARIANTS:
                t.append(Target("W1", f"{config}: {LABELS[variant]} page faults per file", "faults<=",
                                0.05, (config, variant, 1)))
    t.append(Target("W1", "4 KiB: plain loop at 256 in flight / at 64", "ratio>=", 0.9,
                    ("4 KiB, 256 in flight", "plain", 1), ("4 KiB, 64 in flight", "plain", 1)))
    # The driver package's own targets.
    c4 = "4 KiB, 64 in flight"
    t += [
        Target("W1", f"{c4}: driver / blocking", "ratio>=", 0.7, (c4, "driver", 1), (c4, "blocking", 1)),
        Target("W1", f"{c4}: driver / native limit (package)", "ratio>=", 0.5, (c4, "driver", 1), (c4, "native", 1)),
        Target("W1", f"{c4}: driver / thread pool (package)", "ratio>=", 3, (c4, "driver", 1), (c4, "pool", 1)),
        Target("W1", f"{c4}: driver / caio (package)", "ratio>=", 3, (c4, "driver", 1), (c4, "caio", 1)),
        Target("W1", f"{c4}: read_files / blocking", "ratio>=", 1.0, (c4, "read_files", 1), (c4, "blocking", 1)),
        Target("W1", f"{c4}: driver on trio / on asyncio", "ratio>=", 0.9,
               (c4, "driver_trio", 1), (c4, "driver", 1)),
        Target("W1", f"{c4}: driver on trio / trio.Path", "ratio>=", 5,
               (c4, "driver_trio", 1), (c4, "trio_path", 1)),
        Target("W1", "4 KiB: driver at 256 in flight / at 64", "ratio>=", 0.9,
               ("4 KiB, 256 in flight", "driver", 1), (c4, "driver", 1)),
    ]
    for inflight in (32, 128):
        c = f"4 KiB, {inflight} in flight"
        t += [
            Target("W2", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 5, (c, "driver", 1), (c, "pool", 1)),
            Target("W2", f"{c}: driver / caio", "ratio>=", 1.5, (c, "driver", 1), (c, "caio", 1)),
            Target("W2", f"{c}: plain loop / native limit", "ratio>=", 0.8, (c, "plain", 1), (c, "native", 1)),
            Target("W2", f"{c}: driver / native limit", "ratio>=", 0.5, (c, "driver", 1), (c, "native", 1)),
        ]
    c4, c1 = "1 MiB, 4 in flight", "1 MiB, 1 in flight"
    t += [
        Target("W3", f"{c4}: driver on 2 CPUs / blocking readinto", "ratio>=", 1.3, (c4, "driver", 2), (c4, "blocking", 1)),
        Target("W3", f"{c1}: driver / blocking readinto", "ratio>=", 0.95, (c1, "driver", 1), (c1, "blocking", 1)),
    ]
    for op in ("submit_close(-1)", "submit_read 0 bytes"):
        for batch in (64, 256):
            c = f"{op}, batch {batch}"
            t.append(Target("W4", f"{c}: module - native limit (ns/op)", "diff<=", 100, (c, "module", 1), (c, "native", 1)))
    c = "one call, no kernel work"
    t.append(Target("W4", "one submit_close(-1) call / one os.getppid() call", "ratio<=", 3, (c, "module", 1), (c, "getppid", 1)))
    for config in ("statx", "mkdir", "rename", "unlink (rmdir)"):
        c = f"{config}, 64 in flight"
        t.append(Target("W5", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 4, (c, "driver", 1), (c, "pool", 1)))
    c = "4 KiB, 64 in flight"
    t.append(Target("W6", f"{c}: driver / thread pool, 1 CPU", "ratio>=", 4, (c, "driver", 1), (c, "pool", 1)))
    for c in ("4 KiB files, 64 in flight", "64 KiB files, 64 in flight", "4 KiB random reads, 64 in flight"):
        t += [
            Target("W7", f"{c}: plain loop / caio", "ratio>=", 1.3, (c, "plain", 1), (c, "caio", 1), optional=True),
            Target("W7", f"{c}: plain loop / blocking", "ratio>=", 5, (c, "plain", 1), (c, "blocking", 1),
                   optional=True),
            Target("W7", f"{c}: driver / blocking", "ratio>=", 5, (c, "driver", 1), (c, "blocking", 1),
                   optional=True),
        ]
    # The read path's targets: on every cold row, the scratch disk's and the latency
    # device's, the driver and read_files at least 1.2x caio's io_uring context.
    for device in ("", ", 100 us device", ", 1 ms device"):
        for c in ("4 KiB files, 64 in flight", "64 KiB files, 64 in flight", "4 KiB random reads, 64 in flight"):
            c += device
            t.append(Target("W7", f"{c}: driver / caio io_uring", "ratio>=", 1.2, (c, "driver", 1),
                            (c, "caio", 1), optional=True))
            if "random" not in c:
                t.append(Target("W7", f"{c}: read_files / caio io_uring", "ratio>=", 1.2,
                                (c, "read_files", 1), (c, "caio", 1), optional=True))
    for label in ("8 x 64 MiB, warm", "2 x 256 MiB, warm", "2 x 1 GiB, warm"):
        t += [
            Target("W9", f"{label}: read_file / to_thread(open().read)", "ratio>=", 1.0,
                   (label, "driver", 1), (label, "to_thread", 1), optional=True),
            Target("W9", f"{label}: read_file worst loop stall (ms)", "stall<=", 5, (label, "driver", 1),
                   optional=True),
        ]
    # A large file's pieces on the kernel's workers, beside the loop: on 2 CPUs against
    # one thread's read (cold), and against to_thread's thread on 2 CPUs (warm).
    for label in ("8 x 64 MiB, warm", "2 x 256 MiB, warm"):
        t += [
            Target("W9", f"{label}: read_file / to_thread(open().read), 2 CPUs", "ratio>=", 1.0,
                   (label, "driver", 2), (label, "to_thread", 2), optional=True),
            Target("W9", f"{label}: read_file / to_thread worst loop stall, 2 CPUs", "stall ratio<=",
                   1.0, (label, "driver", 2), (label, "to_thread", 2), optional=True),
        ]
    for label in ("8 x 64 MiB, cold", "2 x 256 MiB, cold"):
        t.append(Target("W9", f"{label}: read_file on 2 CPUs / open().read", "ratio>=", 1.3,
                        (label, "driver", 2), (label, "blocking", 1), optional=True))
    for job in ("lines of a text file", "64 KiB reads of a large file", "small files opened, read, closed"):
        warm, cold = f"{job}, warm", f"{job}, cold"
        t += [
            Target("W8", f"{warm}: palvek_uring.open / aiofiles", "ratio>=", 3, (warm, "palvek", 1), (warm, "aiofiles", 1)),
            Target("W8", f"{warm}: palvek_uring.open / aiofile", "ratio>=", 1.5, (warm, "palvek", 1), (warm, "aiofile", 1)),
            Target("W8", f"{cold}: palvek_uring.open / aiofiles", "ratio>=", 5, (cold, "palvek", 1), (cold, "aiofiles", 1)),
        ]
    for config in ("copytree, warm", "copytree, cold", "rmtree of the copy"):
        t.append(Target("W10", f"{config}: palvek_uring.shutil / to_thread(shutil)", "ratio>=", 3,
                        (config, "ashutil", 1), (config, "tree_thread", 1)))
    return t


def evaluate(target_list, results, workloads):
    index = {(r.workload, r.config, r.variant, r.cpus): r for r in results}
    evaluated = []
    for t in target_list:
        if t.workload not in workloads:
            continue
        a = index.get((t.workload, *t.a))
        if t.a[1] == "read_files" and (a is None or a.status == "skip"):
            continue  # a driver without read_files has no such row
        if a is None and t.optional:
            continue
        sides = [(t.a, a)] + ([] if t.b is None else [(t.b, index.get((t.workload, *t.b)))])
        missing = [(key, r) for key, r in sides if r is None or r.status != "ok"]
        if missing:
            key, r = missing[0]
            t.note = f"{LABELS[key[1]]}: {r.note if r else 'not measured'}"
            t.verdict = "MISS"
        else:
            b = sides[1][1] if t.b is not None else None
            if t.kind == "faults<=":
                t.value = statistics.median(a.faults) if a.faults else 0.0
                ok = t.value <= t.threshold
            elif t.kind == "stall<=":
                if not a.stall_max:
                    t.note = "no stall measured"
                    evaluated.append(t)
                    continue
                t.value = max(a.stall_max) * 1e3
                ok = t.value <= t.threshold
            elif t.kind == "stall ratio<=":
                if not a.stall_max or not b.stall_max:
                    t.note = "no stall measured"
                    evaluated.append(t)
                    continue
                t.value = max(a.stall_max) / max(b.stall_max)
                ok = t.value <= t.threshold
            elif t.kind == "diff<=":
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
    faults = limit_faults(results)
    limit = Target("all", "no row where a variant beats the native limit", "count<=", 0, ("", "native", 1))
    limit.value = len(faults)
    limit.verdict = "PASS" if not faults else "MISS"
    if faults:
        limit.note = "see the faults of the limit above"
    evaluated.append(limit)
    return evaluated


def limit_faults(results):
    """(row, native row) for every measured row whose median beats the native limit's
    in the same configuration on as many CPUs."""
    index = {(r.workload, r.config, r.variant, r.cpus): r for r in results}
    faults = []
    for r in results:
        if r.variant == "native" or r.status != "ok":
            continue
        limit = index.get((r.workload, r.config, "native", r.cpus))
        if limit is None or limit.status != "ok":
            continue
        beats = r.median > limit.median if r.higher_is_better else r.median < limit.median
        if beats:
            faults.append((r, limit))
    return faults


def print_limit_faults(results):
    faults = limit_faults(results)
    print()
    if not faults:
        print("Faults of the native limit: none (no variant beat it on any row it ran)")
        return
    print(f"Faults of the native limit: {len(faults)} row(s) where a variant beat it "
          "(the limit is not a ceiling there)")
    for r, limit in faults:
        ratio = r.median / limit.median if limit.median else float("inf")
        how = f" ({limit.note})" if limit.note else ""
        print(f"  FAULT  {r.workload}  {r.config}: {LABELS[r.variant]} {fmt_value(r.median)} {r.unit} "
              f"= {ratio:.2f}x the native limit's {fmt_value(limit.median)}{how}, {r.cpus} CPU")


# -- output -------------------------------------------------------------------------------

TITLES = {
    "W1": "W1 whole-file reads (open + read + close each)",
    "W2": "W2 4 KiB reads at random offsets of one file",
    "W3": "W3 sequential reads of one file in 1 MiB reads",
    "W4": "W4 the module's own CPU cost per operation (kernel work done at once)",
    "W5": "W5 metadata operations",
    "W6": "W6 whole-file writes (open + write + close each)",
    "W7": "W7 cold page cache: whole-file reads and random reads, the data evicted before every round",
    "W8": "W8 file objects: open, iterate or read, close",
    "W9": "W9 large files read whole, one after another",
    "W10": "W10 trees: copytree (copy2) and rmtree, the whole tree in one call",
}
REFERENCE = {"W4": "module", "W8": "palvek", "W10": "ashutil"}
MIB = 1024 * 1024


def print_tables(results):
    by_workload = {}
    for r in results:
        by_workload.setdefault(r.workload, []).append(r)
    for workload, rows in by_workload.items():
        configs = list(dict.fromkeys(r.config for r in rows))
        rows = sorted(rows, key=lambda r: (configs.index(r.config), ORDER.index(r.variant), r.cpus))
        units = list(dict.fromkeys(r.unit for r in rows))
        unit = units[0] if len(units) == 1 else "by row: " + ", ".join(units)
        rounds = max((len(r.values) for r in rows), default=0)
        cold = any(r.evicted for r in rows)
        probed = any(r.stall_max for r in rows)
        width = max([34] + [len(r.config) for r in rows])
        print()
        print(f"{TITLES[workload]}: {unit}, median of {rounds} rounds"
              + ("" if workload == "W4" else "; depth: operations in flight; CPU load: process "
                 "CPU seconds per second; faults: page faults per unit")
              + ("; evicted: MiB the page cache shrank by before a round (median) / MiB of the "
                 "data set; left: MiB of the data set still cached after the eviction (cachestat, "
                 "most of any round)" if cold else "")
              + ("; stall: lateness of a task waking every 1 ms beside the work, worst of the "
                 "rounds / 99th percentile (median of the rounds), ms" if probed else ""))
        ref_variant = REFERENCE.get(workload, "driver")
        header = (f"  {'configuration':<{width}} {'variant':<18} {'CPUs':>4} {'depth':>5} {'median':>11} "
                  f"{'min':>11} {'max':>11} {'CPU load':>8} {'faults':>7}"
                  + (f" {'evicted':>11} {'left':>6}" if cold else "")
                  + (f" {'stall':>13}" if probed else "")
                  + f" {'vs ' + LABELS[ref_variant]:>20}")
        print(header)
        print("  " + "-" * (len(header) - 2))
        index = {(r.config, r.variant, r.cpus): r for r in rows}
        last_config = None
        for r in rows:
            config = r.config if r.config != last_config else ""
            last_config = r.config
            depth = "-" if r.depth is None else str(r.depth)
            if r.status != "ok":
                print(f"  {config:<{width}} {LABELS[r.variant]:<18} {r.cpus:>4} {depth:>5} "
                      f"{r.status.upper()}: {r.note}")
                continue
            ref = index.get((r.config, ref_variant, r.cpus)) or index.get((r.config, ref_variant, 1))
            ratio = ""
            if ref is not None and ref.status == "ok" and ref.median:
                ratio = f"{r.median / ref.median:.2f}x"
            load = f"{statistics.median(r.cpu_load):.2f}" if r.cpu_load else "-"
            faults = f"{statistics.median(r.faults):.2f}" if r.faults else "-"
            extra = ""
            if cold:
                evicted = "-" if not r.evicted else (
                    f"{fmt_value(statistics.median(r.evicted) / MIB)}/{fmt_value((r.cold_bytes or 0) / MIB)}")
                left = "-" if not r.resident else fmt_value(max(r.resident) / MIB)
                extra += f" {evicted:>11} {left:>6}"
            if probed:
                stall = "-" if not r.stall_max else (
                    f"{max(r.stall_max) * 1e3:.1f}/{statistics.median(r.stall_p99) * 1e3:.1f}")
                extra += f" {stall:>13}"
            how = f"  [{r.note}]" if r.variant == "native" and r.note else ""
            print(f"  {config:<{width}} {LABELS[r.variant]:<18} {r.cpus:>4} {depth:>5} {fmt_value(r.median):>11} "
                  f"{fmt_value(min(r.values)):>11} {fmt_value(max(r.values)):>11} {load:>8} "
                  f"{faults:>7}" + extra + f" {ratio:>20}{how}")
        short = [r for r in rows if r.evicted and r.cold_bytes
                 and statistics.median(r.evicted) < 0.9 * r.cold_bytes]
        if short:
            print(f"  note: for {len(short)} row(s) the page cache shrank by less than 90% of the data "
                  "set: part of it was not cached, or the machine cached other data meanwhile")
        kept = [r for r in rows if r.resident and max(r.resident) > 0]
        if cold:
            print(f"  eviction check (cachestat after posix_fadvise DONTNEED): "
                  + (f"{len(kept)} row(s) started a round with part of the data still cached"
                     if kept else "every cold round started with none of its data cached"))


def print_targets(evaluated):
    if not evaluated:
        return
    print()
    print("Targets (measured in this run)")
    for t in evaluated:
        sign = {"ratio>=": ">=", "ratio<=": "<=", "diff<=": "<=", "faults<=": "<=", "stall<=": "<=",
                "stall ratio<=": "<=", "count<=": "<="}[t.kind]
        if t.value is None:
            value = "-"
        elif t.kind == "count<=":
            value = f"{t.value:d}"
        elif t.kind in ("diff<=", "stall<="):
            value = f"{t.value:.1f}"
        else:
            value = f"{t.value:.2f}"
        goal = f"{sign} {t.threshold:g}"
        extra = f"  ({t.note})" if t.note else ""
        print(f"  {t.verdict:<4}  {t.workload}  {t.text:<72} {value:>8}  {goal}{extra}")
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


