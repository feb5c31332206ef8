#!/usr/bin/env python3
"""Checks the import order of the `palvek_uring` package.

    python3 scripts/check_imports.py [PACKAGE_DIR]

The package is built in rows, from the floor up (ROWS below). A module imports
only modules of the rows below its own: never one of its own row, never one
above. Every import counts, also one inside a function or under TYPE_CHECKING,
since each ties the modules together all the same. Modules outside the package
(the standard library, `_uring`) are not the package's order and pass.

Exit status 0 when the order is kept, 1 on any import against it, on a module
of the package that no row names, or on a row naming a module that is missing.
"""

from __future__ import annotations

import ast
import pathlib
import sys

PACKAGE = "palvek_uring"

# From the floor up; one entry a row, each row a tuple of module names
# (dotted below the package, "__init__" for the package itself).
ROWS: tuple[tuple[str, ...], ...] = (
    # _dispatch: the ring driver's native completion path; _trio: a trio run's loop
    # _limits: every read size and transfer limit; _mode: open()'s mode strings;
    # _filelock: a file's turns
    ("_statx", "_dispatch", "_trio", "_limits", "_mode", "_filelock"),
    ("_loops",),  # the async library a call runs in, and what differs between asyncio and trio
    # the loop a driver or file belongs to, the fork epoch, the misuse error
    ("_binding",),
    ("_base",),  # argument types, limits, the loop-bound base, the Driver protocol
    # _paths: arguments as the ring takes them; _threads: calls in the loop's thread pool
    ("_errors", "_paths", "_threads"),
    ("_threadpool",),  # the fallback driver
    ("_slots",),  # the ring driver's slot transitions that stay in Python
    ("_driver",),  # the ring driver
    ("_stat", "_binary", "_copy"),  # stat and its kin; the buffered binary file; whole-file copies
    ("_text",),  # the text layer on a binary file
    ("_open",),  # open(): its checks, and the file objects it makes
    ("ospath", "_streams"),  # os.path; the standard streams
    ("os",),
    ("shutil",),  # the async shutil: copies and removals of trees
    ("_path", "tempfile"),  # the async Path; temporary files and directories
    # one driver per loop: the one module that binds the rest to the concrete driver
    ("_default",),
    ("__init__",),
)


def module_name(package_dir: pathlib.Path, path: pathlib.Path) -> str:
    parts = list(path.relative_to(package_dir).with_suffix("").parts)
    if parts[-1] == "__init__" and len(parts) > 1:
        parts.pop()
    return ".".join(parts)


def imported(tree: ast.AST, module: str, is_package: bool) -> list[tuple[int, str]]:
    """(line, dotted name below the package) for each import of the package in `tree`."""
    # The package a relative import starts from: the module's own.
    if module == "__init__":
        here: list[str] = []
    else:
        here = module.split(".") if is_package else module.split(".")[:-1]
    found: list[tuple[int, str]] = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == PACKAGE or alias.name.startswith(PACKAGE + "."):
                    found.append((node.lineno, alias.name.removeprefix(PACKAGE).lstrip(".") or "__init__"))
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = here[: len(here) - node.level + 1] if node.level > 1 else here
                parts = base + ([node.module] if node.module else [])
            elif node.module == PACKAGE or (node.module or "").startswith(PACKAGE + "."):
                parts = [p for p in (node.module or "").removeprefix(PACKAGE).split(".") if p]
            else:
                continue
            if node.module is None:
                # `from . import x`: each name is a module of that package.
                for alias in node.names:
                    found.append((node.lineno, ".".join(parts + [alias.name])))
            else:
                found.append((node.lineno, ".".join(parts) or "__init__"))
    return found


def check(package_dir: pathlib.Path) -> list[str]:
    row_of = {name: index for index, row in enumerate(ROWS) for name in row}
    problems: list[str] = []
    seen: set[str] = set()
    # A compiled module takes its place in the order through its stub.
    sources = set(package_dir.rglob("*.py"))
    files = sorted(sources | {stub for stub in package_dir.rglob("*.pyi")
                              if stub.with_suffix(".py") not in sources})
    for path in files:
        module = module_name(package_dir, path)
        seen.add(module)
        where = path.relative_to(package_dir.parent)
        if module not in row_of:
            problems.append(f"{where}: the module {module} is in no row of the order")
            continue
        tree = ast.parse(path.read_text(), filename=str(path))
        for line, target in imported(tree, module, path.name == "__init__.py"):
            # `from .x import name` may name a module x.name or an attribute of x.
            candidates = [target]
            while "." in candidates[-1]:
                candidates.append(candidates[-1].rsplit(".", 1)[0])
            known = next((c for c in candidates if c in row_of), None)
            if known is None:
                problems.append(f"{where}:{line}: imports {target}, which is in no row")
            elif known == module:
                continue
            elif row_of[known] >= row_of[module]:
                relation = "its own row" if row_of[known] == row_of[module] else "a row above"
                problems.append(f"{where}:{line}: {module} may not import {known} ({relation})")
    for name in sorted(set(row_of) - seen):
        problems.append(f"the order names {name}, which the package does not have")
    return problems


def main(argv: list[str]) -> int:
    package_dir = pathlib.Path(argv[1] if len(argv) > 1 else PACKAGE)
    problems = check(package_dir)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"import order: {len(problems)} violation(s)", file=sys.stderr)
        return 1
    print("import order: kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
