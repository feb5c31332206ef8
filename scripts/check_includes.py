#!/usr/bin/env python3
"""Fails when a source under src/ includes against the folder order.

The folders, from the floor up. A folder may include its own files and those of the
folders it lists; nothing else. native/ and the kernel/ folder of a room (the io_uring
side of ring/, submission/ and paths/) are Python-free: no <Python.h>, and (by the
order) nothing that brings it in.
"""

import pathlib
import re
import sys

KERNEL_SIDE = {"ring/kernel", "submission/kernel", "paths/kernel"}
BELOW_ROOMS = KERNEL_SIDE | {"python", "native"}
MAY_INCLUDE = {
    "native": set(),
    "python": {"native"},
    "ring/kernel": {"native"},
    "submission/kernel": {"ring/kernel", "native"},
    "paths/kernel": {"submission/kernel", "ring/kernel", "native"},
    "ring": BELOW_ROOMS,
    "submission": {"ring"} | BELOW_ROOMS,
    "paths": {"submission", "ring"} | BELOW_ROOMS,
    "completion": {"submission", "ring"} | BELOW_ROOMS,
    "module": {"completion", "paths", "submission", "ring"} | BELOW_ROOMS,
    # The driver's completion path: a module of its own that uses the ring only through
    # its Python methods, never the rooms of the ring's module.
    "dispatch": {"python", "native"},
}
PYTHON_FREE = {"native"} | KERNEL_SIDE

# The one place where ring and submission meet: RingState owns the records that
# operations keep alive (the pending table, the kept read buffers, the result ints), so
# its header names their types. Everything else of those folders reaches RingState, not
# the other way round.
EXCEPTIONS = {
    ("ring/ring_state.h", "submission/pending_table.h"),
    ("ring/ring_state.h", "submission/read_buffer_cache.h"),
    ("ring/ring_state.h", "completion/result_ints.h"),
}

LOCAL = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PYTHON_H = re.compile(r"^\s*#\s*include\s+<Python\.h>")


def folder_of(name: str) -> str:
    """The folder of `name` in the order: a room's kernel/ side counts on its own."""
    parts = name.split("/")
    if len(parts) > 2 and parts[1] == "kernel":
        return "/".join(parts[:2])
    return parts[0]


def violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        name = path.relative_to(src).as_posix()
        folder = folder_of(name)
        if folder not in MAY_INCLUDE:
            yield f"{name}: folder {folder}/ has no place in the order"
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            where = f"src/{name}:{number}"
            if PYTHON_H.match(line) and folder in PYTHON_FREE:
                yield f"{where}: <Python.h> in the Python-free folder {folder}/"
            match = LOCAL.match(line)
            if not match:
                continue
            target = match.group(1)
            target_folder = folder_of(target)
            if not (src / target).is_file():
                yield f"{where}: includes {target}, which is not under src/"
            elif target_folder == folder or target_folder in MAY_INCLUDE[folder]:
                continue
            elif (name, target) not in EXCEPTIONS:
                yield f"{where}: {folder}/ may not include {target} (against the order)"


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = list(violations(src))
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"include order: {len(found)} violation(s)", file=sys.stderr)
        return 1
    print("include order: kept")
    return 0


if __name__ == "__main__":
    sys.exit(main())
