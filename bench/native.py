"""Runs the native limit (bench/native_limit.cpp) and reads its rounds.

The program inherits the CPU affinity of the thread that starts it, so it runs on the
CPUs the harness pinned itself to.
"""

import os
import subprocess
from dataclasses import dataclass, field

from harness import Sample, VariantError
from variants import RING_ENTRIES


@dataclass
class NativeRun:
    check: int | None = None
    rounds: dict = field(default_factory=dict)  # phase -> [Sample]


def run(program, command, options, *, rounds, check=0, timeout=1800):
    args = [program, command, "--rounds", str(rounds), "--entries", str(RING_ENTRIES)]
    if check:
        args += ["--check", str(check)]
    for name, value in options.items():
        args += [f"--{name}", str(value)]
    try:
        proc = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    except OSError as exc:
        raise VariantError(f"cannot run {program}: {exc}") from exc
    if proc.returncode != 0:
        raise VariantError(
            f"{os.path.basename(program)} {command} exited with {proc.returncode}: "
            f"{proc.stderr.strip() or proc.stdout.strip()}"
        )
    result = NativeRun()
    evicted = resident = None  # reported before the round they belong to
    for line in proc.stdout.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "check":
            result.check = int(words[1])
        elif words[0] == "evicted":
            evicted = int(words[1])
        elif words[0] == "resident":
            resident = int(words[1])
        elif words[0] == "round":
            phase, seconds, units, nbytes, cpu, faults = words[1:7]
            result.rounds.setdefault(phase, []).append(
                Sample(float(seconds), float(cpu), int(units), int(nbytes), int(faults), evicted,
                       resident)
            )
            evicted = resident = None
    if sum(map(len, result.rounds.values())) == 0:
        raise VariantError(f"{command}: no rounds in the output of {program}")
    return result


def write_lines(path, items):
    with open(path, "w") as f:
        f.write("".join(f"{item}\n" for item in items))
