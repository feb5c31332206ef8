"""Read every regular file of a directory tree through io_uring and through
asyncio's default thread pool, check each file against a plain read, and
report files, bytes and files per second for both.

    python3.14 examples/read_tree.py [DIR] [--in-flight N] [--name NAME]

DIR defaults to the interpreter's standard library. Exit status: 0 when every
file matched, 1 when a read gave different bytes or failed, 2 when DIR cannot
be read.
"""

import argparse
import asyncio
import errno
import os
import sys
import sysconfig
import time

# Files are read and checked in batches of about this many bytes, which bounds
# the memory that the check needs on large trees.
BATCH_BYTES = 128 * 1024 * 1024
MIB = 1024 * 1024

PROG = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "read_tree.py"


def fail(message, status=2):
    print(f"{PROG}: {message}", file=sys.stderr)
    return status


def list_tree(root):
    """Return ([(path, size)] of the regular files under `root`, [unlistable dirs]).

    Symbolic links are not followed, and FIFOs, sockets and devices are left
    out, since reading them could block or never end. An error on `root`
    itself raises; one on a directory below it only skips that directory.
    """
    files, unlisted = [], []
    with os.scandir(root) as entries:
        stack = [list(entries)]
    while stack:
        for entry in stack.pop():
            try:
                if entry.is_dir(follow_symlinks=False):
                    with os.scandir(entry.path) as entries:
                        stack.append(list(entries))
                elif entry.is_file(follow_symlinks=False):
                    files.append((entry.path, entry.stat(follow_symlinks=False).st_size))
            except OSError:
                unlisted.append(entry.path)
    return files, unlisted


def batches(files):
    batch, size = [], 0
    for path, length in files:
        if batch and size + length > BATCH_BYTES:
            yield batch
            batch, size = [], 0
        batch.append(path)
        size += length
    if batch:
        yield batch


def read_plain(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


async def read_all(read, paths, in_flight):
    """Read `paths` with the coroutine function `read`, at most `in_flight` at
    a time. Returns (seconds, results); a failed read's result is its error."""
    results = [None] * len(paths)
    jobs = iter(enumerate(paths))

    async def worker():
        for index, path in jobs:
            try:
                results[index] = await read(path)
            except OSError as exc:
                results[index] = exc

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(min(in_flight, len(paths)))))
    return time.perf_counter() - start, results


class Tally:
    def __init__(self, name):
        self.name = name
        self.files = self.bytes = 0
        self.seconds = 0.0

    def line(self):
        seconds = max(self.seconds, 1e-9)
        return (
            f"  {self.name:<12} {self.files:>8,} files {self.bytes / MIB:>10.1f} MiB"
            f" in {self.seconds:7.3f} s: {self.files / seconds:>10,.0f} files/s"
            f" {self.bytes / MIB / seconds:>9,.1f} MiB/s"
        )


def open_driver():
    """Return a UringDriver, or None (after saying why) when io_uring is unusable."""
    from palvek_uring import UringDriver

    try:
        return UringDriver()
    except OSError as exc:
        if exc.errno in (errno.EPERM, errno.EACCES, errno.ENOSYS):
            why = (
                "io_uring is disabled on this system (the kernel.io_uring_disabled"
                " sysctl, or a container's seccomp profile refusing io_uring_setup)"
            )
        else:
            why = "io_uring could not be set up"
        print(f"{PROG}: {why}: Ring() failed: {exc.strerror or exc}", file=sys.stderr)
        print(f"{PROG}: running the job on the thread pool only", file=sys.stderr)
        return None


async def run(files, in_flight):
    """Time both readers batch by batch; returns (tallies, unreadable, mismatches)."""
    loop = asyncio.get_running_loop()

    async def pool_read(path):
        return await loop.run_in_executor(None, read_plain, path)

    driver = open_driver()
    readers = [("thread pool", pool_read)]
    if driver is not None:
        readers.insert(0, ("io_uring", driver.read_file))
    tallies = [Tally(name) for name, _ in readers]
    unreadable, mismatches = [], []
    try:
        for batch in batches(files):
            # The plain reads are the reference, and they bring the batch into
            # the page cache, so both timed readers start from the same state.
            expected = {}
            for path in batch:
                try:
                    expected[path] = read_plain(path)
                except OSError as exc:
                    unreadable.append((path, exc))
            paths = [path for path in batch if path in expected]
            for tally, (name, read) in zip(tallies, readers):
                seconds, results = await read_all(read, paths, in_flight)
                tally.seconds += seconds
                for path, got in zip(paths, results):
                    if isinstance(got, OSError):
                        mismatches.append(f"{name}: {path}: {got.strerror or got}")
                    elif got != expected[path]:
                        mismatches.append(
                            f"{name}: {path}: got {len(got)} bytes that differ from the"
                            f" {len(expected[path])} bytes of a plain read"
                        )
                    else:
                        tally.files += 1
                        tally.bytes += len(got)
    finally:
        if driver is not None:
            driver.close()
    return tallies, unreadable, mismatches


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Read every regular file of a tree through io_uring and"
        " through asyncio's thread pool, check it, and compare the speed.",
    )
    parser.add_argument(
        "root", nargs="?", default=sysconfig.get_paths()["stdlib"],
        help="directory to read (default: the standard library, %(default)s)",
    )
    parser.add_argument(
        "--in-flight", type=int, default=64, metavar="N",
        help="files read at the same time by each reader (default: %(default)s)",
    )
    parser.add_argument(
        "--name", metavar="NAME",
        help="how the report names DIR, e.g. where it came from when DIR is a mount"
        " point (default: DIR itself)",
    )
    args = parser.parse_args(argv)
    if args.in_flight < 1:
        parser.error("--in-flight must be at least 1")
    root = args.root

    def shown(text):
        """`text` with the DIR it starts with, or names, given as NAME."""
        return text.replace(root, args.name, 1) if args.name else text

    try:
        files, unlisted = list_tree(root)
    except NotADirectoryError:
        return fail(shown(f"{root}: not a directory"))
    except OSError as exc:
        return fail(shown(f"cannot read {root}: {exc.strerror or exc}"))
    try:
        import palvek_uring  # noqa: F401
    except ImportError as exc:
        return fail(f"cannot load the io_uring driver ({exc}); build the module with `make module`")

    total = sum(size for _, size in files)
    print(shown(f"{root}: {len(files):,} regular files, {total / MIB:.1f} MiB, {args.in_flight} in flight"))
    if unlisted:
        print(f"  skipped {len(unlisted):,} directories that could not be listed, e.g. {shown(unlisted[0])}")
    if not files:
        print("nothing to read")
        return 0

    tallies, unreadable, mismatches = asyncio.run(run(files, args.in_flight))
    if unreadable:
        path, exc = unreadable[0]
        print(
            f"  skipped {len(unreadable):,} files that a plain read cannot read either,"
            f" e.g. {shown(path)}: {exc.strerror or exc}"
        )
    for tally in tallies:
        print(tally.line())
    if mismatches:
        print(f"{PROG}: verification FAILED for {len(mismatches):,} reads:", file=sys.stderr)
        for line in mismatches[:10]:
            print(f"  {shown(line)}", file=sys.stderr)
        if len(mismatches) > 10:
            print(f"  ... and {len(mismatches) - 10:,} more", file=sys.stderr)
        return 1
    checked = len(files) - len(unreadable)
    print(f"verified: all {checked:,} files read by each reader match a plain read")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
