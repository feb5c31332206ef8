#!/usr/bin/env python3
"""Fails when a source under src/ includes against the folder order.

A folder may include its own files and those of the folders on the rows below its own;
nothing on its own row or above. native/ and the rooms of kernel/ (the io_uring side of
the ring, the submission queue, the path and the slot entries) are Python-free: no
<Python.h>, and they include only Python-free folders, so nothing brings it in. Seen
from the top of src/, no two folders include each other either: kernel/ includes only
itself and native/.
"""

import pathlib
import re
import sys

# The folders, from the floor up; the folders of one row never include one another. A
# new folder is a new entry here, on the row it belongs to.
ROWS = (
    ("native",),
    # seam/ is the table of native entry points `_uring` exports beneath its Python
    # surface: what the two modules share, and all that dispatch/ sees of the ring.
    ("python", "kernel/ring", "seam"),
    # dispatch/ is the driver's completion path, a module of its own: it reaches the
    # ring only through the seam's table, so it sits on the seam, the Python handles and
    # the native floor, beside the kernel side it never includes.
    ("kernel/submission", "dispatch"),
    ("kernel/paths",),
    ("kernel/slots",),
    ("records",),
    ("ring",),
    ("submission",),
    ("paths", "slots", "completion"),
    ("module",),
)
ROW_OF = {folder: row for row, folders in enumerate(ROWS) for folder in folders}

LOCAL = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
PYTHON_H = re.compile(r"^\s*#\s*include\s+<Python\.h>")


def python_free(folder: str) -> bool:
    return folder == "native" or folder.startswith("kernel/")


def may_include(folder: str, target: str) -> bool:
    if target == folder:
        return True
    if python_free(folder) and not python_free(target):
        return False
    return ROW_OF[target] < ROW_OF[folder]


def folder_of(name: str) -> str:
    """The folder of `name` in the order: each room of kernel/ counts on its own."""
    parts = name.split("/")
    if len(parts) > 2 and parts[0] == "kernel":
        return "/".join(parts[:2])
    return parts[0]


def top(folder: str) -> str:
    return folder.split("/")[0]


def violations(src: pathlib.Path):
    yield from order_violations(src)
    yield from folder_cycles(src)


def includes(src: pathlib.Path):
    """(folder, target folder) of every local include under `src`."""
    for path in sorted(src.rglob("*")):
        if path.suffix in {".h", ".cpp"}:
            folder = folder_of(path.relative_to(src).as_posix())
            for line in path.read_text().splitlines():
                match = LOCAL.match(line)
                if match:
                    yield folder, folder_of(match.group(1))


def folder_cycles(src: pathlib.Path):
    """Two folders at the top of src/ that include each other, through any of their
    rooms: a reader of the tree would find each below the other."""
    edges = {(top(a), top(b)) for a, b in includes(src) if top(a) != top(b)}
    for a, b in sorted(edges):
        if a < b and (b, a) in edges:
            yield f"{a}/ and {b}/ include each other"


def order_violations(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        name = path.relative_to(src).as_posix()
        folder = folder_of(name)
        if folder not in ROW_OF:
            yield f"{name}: folder {folder}/ has no place in the order"
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            where = f"src/{name}:{number}"
            if PYTHON_H.match(line) and python_free(folder):
                yield f"{where}: <Python.h> in the Python-free folder {folder}/"
            match = LOCAL.match(line)
            if not match:
                continue
            target = match.group(1)
            target_folder = folder_of(target)
            if not (src / target).is_file():
                yield f"{where}: includes {target}, which is not under src/"
            elif target_folder not in ROW_OF:
                continue  # reported once, at the folder's own files
            elif not may_include(folder, target_folder):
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
