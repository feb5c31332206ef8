"""Whole files, single operations, paths and errors of the drivers, on both
event loops, with `os` (or the thread-pool driver) as the oracle."""

import asyncio
import errno
import os
import subprocess
import sys
from pathlib import Path

import pytest

import palvek_uring
from driver_support import LOOPS, content, gather, inside, quiesce, sleep, start, wait_for
from palvek_uring import Statx, ThreadPoolDriver, UringDriver
from palvek_uring._driver import FIRST_READ, MAX_READ

# Chains into direct-descriptor slots, and the ordinary-descriptor path used
# when a kernel offers no slots.
BOTH_PATHS = pytest.mark.parametrize("slots", [None, 0], ids=["slots", "descriptors"])


@BOTH_PATHS
@pytest.mark.parametrize(
    "size",
    [
        0,
        1000,
        FIRST_READ,  # fills the first read exactly; the next read finds EOF
        FIRST_READ + 1,
        3 * FIRST_READ,  # fills the first two reads (64 KiB, then 128 KiB) exactly
        2 * MAX_READ + 12345,  # several MiB: reads grow up to their cap
    ],
)
def test_write_file_then_read_file_round_trips(run, tmp_path, size, slots):
    path = tmp_path / "f"
    path.write_bytes(b"x" * (size + 100))  # longer than the new content: must be truncated
    data = content(size)

    async def body(driver):
        await driver.write_file(path, memoryview(data))
        assert path.read_bytes() == data
        assert await driver.read_file(path) == data

    run(body, slots=slots)


def test_write_file_creates_with_mode_0644(run, tmp_path):
    path = tmp_path / "new"
    old_umask = os.umask(0)
    try:
        run(lambda driver: driver.write_file(str(path), b"abc"))
    finally:
        os.umask(old_umask)
    assert path.stat().st_mode & 0o777 == 0o644
    assert path.read_bytes() == b"abc"


WRITE_DRIVERS = {
    "slots": UringDriver,
    "descriptors": lambda: UringDriver(slots=0),
    "threads": ThreadPoolDriver,
}


@pytest.mark.parametrize("make", WRITE_DRIVERS.values(), ids=WRITE_DRIVERS)
@pytest.mark.parametrize("umask", [0, 0o022, 0o077])
@pytest.mark.parametrize("mode", [None, 0o666, 0o640, 0o100755])
def test_write_file_creates_with_its_mode_less_the_umask(run_loop, tmp_path, make, umask, mode):
    new, old = tmp_path / "new", tmp_path / "old"
    old.write_bytes(b"a longer old content")
    old.chmod(0o600)

    async def main():
        async with make() as driver:
            for path in (new, old):
                if mode is None:
                    await driver.write_file(str(path), b"abc")
                else:
                    await driver.write_file(str(path), b"abc", mode)

    saved = os.umask(umask)
    try:
        run_loop(main)
    finally:
        os.umask(saved)
    assert new.stat().st_mode & 0o7777 == (0o644 if mode is None else mode & 0o7777) & ~umask
    assert old.stat().st_mode & 0o7777 == 0o600  # an existing file keeps its own
    assert new.read_bytes() == old.read_bytes() == b"abc"


@pytest.mark.parametrize("make", WRITE_DRIVERS.values(), ids=WRITE_DRIVERS)
@pytest.mark.parametrize(("mode", "error"), [(420.0, TypeError), ("644", TypeError),
                                             (1 << 31, OverflowError)])
def test_write_file_refuses_a_mode_os_open_refuses_before_it_truncates(
    run_loop, tmp_path, make, mode, error
):
    path = tmp_path / "kept"
    path.write_bytes(b"kept")
    with pytest.raises(error):
        os.open(path, os.O_WRONLY, mode)

    async def main():
        async with make() as driver:
            with pytest.raises(error):
                await driver.write_file(str(path), b"new", mode)

    run_loop(main)
    assert path.read_bytes() == b"kept"


# The limit binds every file of a process, the test runner's own output too, so the
# write runs in a child of its own: past 10,000 bytes a write comes back short, and the
# write after it fails with EFBIG.
SHORT_WRITE_CHILD = """
import asyncio, errno, resource, signal, sys
import uvloop
from palvek_uring import UringDriver

path, slots, loop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (10_000, resource.RLIM_INFINITY))

async def main():
    async with UringDriver(slots=slots) as driver:
        try:
            await driver.write_file(path, bytes(25_000))
        except OSError as exc:
            assert (exc.errno, exc.filename) == (errno.EFBIG, path), exc
        else:
            raise AssertionError("a write past the limit reported success")
        # The file is closed and the slot free again: the driver still works.
        await driver.write_file(path, b"small")

asyncio.run(main(), loop_factory=uvloop.new_event_loop if loop == "uvloop" else None)
"""


@BOTH_PATHS
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_short_write_continues_at_the_offset_reached(tmp_path, slots, loop):
    path = tmp_path / "big"
    child = [sys.executable, "-c", SHORT_WRITE_CHILD, str(path), "1" if slots is None else "0", loop]
    subprocess.run(child, check=True, timeout=60)
    assert path.read_bytes() == b"small"


@pytest.fixture
def tree(tmp_path):
    """60 small files of distinct content."""
    files = {}
    for i in range(60):
        path = tmp_path / f"f{i:02}"
        files[path] = content(100 + 37 * i, seed=i)
        path.write_bytes(files[path])
    return files


@pytest.mark.parametrize(
    "entries, slots",
    [
        (256, 3),  # far more files than slots: readers queue for a slot
        (4, None),  # a 4-entry ring: pushes flush a full ring, completions overflow
    ],
)
def test_concurrent_reads_beyond_slots_and_ring_size(run, tree, entries, slots):
    async def body(driver):
        for _ in range(2):  # the second round needs every slot back
            got = await gather(*(driver.read_file(p) for p in tree))
            assert got == list(tree.values())
        await quiesce(driver)
        assert inside(driver).all_slots_free and not inside(driver).waiting_for_slots

    run(body, entries=entries, slots=slots)


def test_ten_thousand_operations_on_a_64_entry_ring_do_not_stall(run, tmp_path):
    """Far more in flight than the completion ring holds: the kernel keeps the
    rest in its overflow list, which only another io_uring_enter empties."""
    path = tmp_path / "f"
    data = content(10_000 * 8)
    path.write_bytes(data)
    fd = os.open(path, os.O_RDONLY)

    async def body(driver):
        got = await gather(*(driver.read(fd, 8 * i, 8) for i in range(10_000)))
        assert b"".join(got) == data
        assert inside(driver).in_flight == 0 and not inside(driver).waiting

    try:
        run(body, entries=64)
    finally:
        os.close(fd)


class RefusingRing:
    """A real ring whose first `refusals` calls of submit() fail with `code`."""

    def __init__(self, ring, code, refusals):
        self._ring, self._code, self._refusals = ring, code, refusals

    def submit(self):
        if self._refusals:
            self._refusals -= 1
            raise OSError(self._code, os.strerror(self._code))
        self._ring.submit()

    def __getattr__(self, name):
        return getattr(self._ring, name)


@pytest.mark.parametrize("code", [errno.EINTR, errno.EAGAIN, errno.EBUSY], ids=errno.errorcode.get)
def test_refused_submit_is_retried(run, tmp_path, code):
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        # Three refusals: more than the one retry made at once.
        inside(driver).ring = RefusingRing(inside(driver).ring, code, 3)
        assert await driver.read_file(tmp_path / "f") == b"data"

    run(body)


def test_failing_submit_fails_the_waiting_operations_and_keeps_the_slot(run, tmp_path):
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        real = inside(driver).ring
        inside(driver).ring = RefusingRing(real, errno.EBADF, 1)
        with pytest.raises(OSError) as caught:
            await driver.read_file(tmp_path / "f")
        assert caught.value.errno == errno.EBADF
        # The chain stayed queued; when it runs, its slot comes back.
        assert await driver.read_file(tmp_path / "f") == b"data"
        inside(driver).ring = real

    run(body, slots=1)


@pytest.mark.parametrize(
    "method, name, error",
    [
        ("read_file", "missing", FileNotFoundError),
        ("read_file", ".", IsADirectoryError),  # the open succeeds, the read fails
        ("write_file", "no/dir", FileNotFoundError),
    ],
)
@BOTH_PATHS
def test_failed_operation_raises_oserror_and_frees_the_slot(run, tmp_path, method, name, error, slots):
    (tmp_path / "ok").write_bytes(b"fine")
    path = tmp_path / name
    args = (path, b"x") if method == "write_file" else (path,)

    async def body(driver):
        with pytest.raises(error) as caught:
            await getattr(driver, method)(*args)
        assert caught.value.strerror == os.strerror(caught.value.errno)
        assert caught.value.filename == os.fspath(path)
        # With a single slot this waits forever if the failure kept it.
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=1 if slots is None else 0)


@pytest.mark.parametrize("method", ["read_file", "write_file", "open", "statx", "unlink", "mkdir",
                                    "rmdir", "rename", "symlink", "link"])
def test_embedded_nul_is_a_value_error_as_in_os(run, tmp_path, method):
    # Worded as os words it, the same on the ring as on the pool.
    (tmp_path / "ok").write_bytes(b"fine")
    args = {"write_file": ("bad\0name", b"x"), "rename": ("ok", "bad\0name"),
            "symlink": ("bad\0name", "ok"), "link": ("bad\0name", "ok")}.get(method, ("bad\0name",))

    async def body(driver):
        with pytest.raises(ValueError, match="embedded null character") as ring_error:
            await getattr(driver, method)(*args)
        async with ThreadPoolDriver() as pool:
            with pytest.raises(ValueError) as pool_error:
                await getattr(pool, method)(*args)
        assert str(ring_error.value) == str(pool_error.value)
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=1)


# -- paths in every form, and the same answers as the thread pool ------------

PATH_FORMS = {
    "str": lambda p: str(p),
    "bytes": lambda p: os.fsencode(p),
    "pathlike": lambda p: p,
    # Names the ring cannot carry go through the thread pool.
    "bytes-not-utf8": lambda p: os.fsencode(p) + b"\xff",
    "str-surrogate": lambda p: str(p) + "\udcff",
}


@pytest.mark.parametrize("form", PATH_FORMS)
def test_every_path_form_works_and_errors_name_it_as_os_does(run, tmp_path, form):
    path = PATH_FORMS[form](tmp_path / "f")
    missing = PATH_FORMS[form](tmp_path / "missing")

    async def body(driver):
        await driver.write_file(path, b"data")
        assert await driver.read_file(path) == b"data"
        assert (await driver.statx(path)).size == 4
        assert [item async for item in driver.read_files([path])] == [(path, b"data")]
        await driver.unlink(path)
        with pytest.raises(FileNotFoundError) as caught:
            await driver.read_file(missing)
        assert caught.value.filename == os.fspath(missing)

    run(body)


def test_names_only_the_pool_carries_reach_it_with_the_callers_own_arguments(run, tmp_path):
    # A directory whose name is not UTF-8: every path operation below hands its
    # call to the pool, keyword arguments and all, and the pool's error is the
    # caller's, with nothing of the hand-over chained to it.
    base = os.fsencode(tmp_path) + b"/d\xff"
    f = base + b"/f"

    async def body(driver):
        await driver.mkdir(base, mode=0o700)
        assert os.stat(base).st_mode & 0o777 == 0o700
        await driver.write_file(f, b"data")
        fd = await driver.open(f, os.O_RDONLY | os.O_CLOEXEC)
        await driver.close_fd(fd)
        await driver.symlink(b"f", base + b"/s")
        assert (await driver.statx(base + b"/s", follow=False)).size == 1
        assert (await driver.statx(base + b"/s")).size == 4
        await driver.link(f, base + b"/h")
        await driver.rename(base + b"/h", base + b"/h2")
        for name in (b"/s", b"/h2", b"/f"):
            await driver.unlink(base + name)
        with pytest.raises(FileNotFoundError) as caught:
            await driver.unlink(f)
        assert caught.value.filename == f and caught.value.__context__ is None
        await driver.rmdir(base)
        assert not os.path.lexists(base)

    run(body)


async def contract_script(driver, root):
    """A run of every method, with errors recorded as values, so that two
    drivers can be compared call by call."""
    log = []

    async def call(name, *args):
        try:
            result = await getattr(driver, name)(*args)
        except OSError as exc:
            result = (type(exc).__name__, exc.errno, exc.filename, exc.filename2)
        if isinstance(result, Statx):
            result = (result.mode, result.size, result.nlink)
        log.append((name, "FD" if name == "open" and isinstance(result, int) else result))
        return result

    sub = root / "sub"
    await call("mkdir", sub)
    await call("mkdir", sub)
    fd = await call("open", sub / "f", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    await call("write", fd, 0, b"hello world")
    await call("write", fd, -1, b"AB")  # at the file position (0), which it advances
    await call("read", fd, -1, 3)
    await call("read", fd, 6, 100)
    await call("fsync", fd)
    await call("fsync", fd, True)
    await call("ftruncate", fd, 5)
    await call("fstatx", fd)
    await call("close_fd", fd)
    await call("close_fd", fd)
    appender = await call("open", sub / "f", os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
    await call("write", appender, 0, b"++")  # the kernel appends all the same
    await call("close_fd", appender)
    await call("read_file", sub / "f")
    await call("statx", sub / "f")
    await call("symlink", "f", sub / "s")
    await call("symlink", "f", sub / "s")
    await call("statx", sub / "s", False)
    await call("link", sub / "f", sub / "hard")
    await call("link", sub / "missing", sub / "hard2")
    await call("rename", sub / "hard", sub / "moved")
    await call("rename", sub / "nothing", sub / "moved")
    await call("read", -1, 0, 1)
    for name in ("moved", "s", "f"):
        await call("unlink", sub / name)
    await call("unlink", sub / "f")
    await call("rmdir", root / "missing")
    await call("rmdir", sub)
    return log


def test_uring_and_thread_pool_drivers_answer_alike(run_loop, tmp_path):
    (tmp_path / "u").mkdir()
    (tmp_path / "t").mkdir()

    async def main():
        async with UringDriver() as uring, ThreadPoolDriver() as pool:
            ring_log = await contract_script(uring, tmp_path / "u")
            pool_log = await contract_script(pool, tmp_path / "t")
        return ring_log, pool_log

    ring_log, pool_log = run_loop(main)

    def relative(log, root):
        text = repr(log).replace(repr(root), "ROOT")
        return text.replace(str(root), "ROOT")

    for ring_entry, pool_entry in zip(ring_log, pool_log, strict=True):
        assert relative(ring_entry, tmp_path / "u") == relative(pool_entry, tmp_path / "t")
    assert ("read_file", b"ABllo++") in ring_log
    assert ("read", b"llo") in ring_log  # after "AB" was written at position 0


# Whole-file reads start at 16 KiB on a fresh driver, so most files end in a short read:
# below half the buffer its bytes are copied, from half up the very buffer is cut down.
SHORT_READ_SIZES = [0, 1, 4096, 8191, 8192, 16383, 16384, 16385, 32768]


@BOTH_PATHS
@pytest.mark.parametrize("size", SHORT_READ_SIZES)
def test_read_file_of_a_short_read_is_the_file_and_ours_alone(run, tmp_path, size, slots):
    path = tmp_path / "f"
    data = content(size, seed=size)
    path.write_bytes(data)

    async def body(driver):
        got = await driver.read_file(path)
        assert type(got) is bytes and got == data
        assert hash(got) == hash(bytes(data))  # no hash left over from a buffer's past
        if size > 1:  # (the interpreter shares the empty and the one-byte objects)
            assert sys.getrefcount(got) <= 2  # nothing else holds it: not ring, not dispatch
        # The same buffers serve the next reads: a cut one must not come back changed.
        assert [await driver.read_file(path) for _ in range(3)] == [data] * 3
        assert got == data  # and no buffer the ring reuses is one handed out

    run(body, slots=slots)


def test_read_files_of_mixed_short_reads_are_the_files(run, tmp_path):
    # One driver for all, so the reads' sizing follows the files and buffers are reused.
    sizes = SHORT_READ_SIZES * 3
    files = {tmp_path / f"f{i}": content(size, seed=i) for i, size in enumerate(sizes)}
    for path, data in files.items():
        path.write_bytes(data)

    async def body(driver):
        got = {path: data async for path, data in driver.read_files(list(files), in_flight=4)}
        assert got == files

    run(body)


# -- read_files ---------------------------------------------------------------


def test_read_files_streams_every_file_with_bounded_slots(run, tree, tmp_path):
    paths = [*tree, tmp_path / "missing", *tree]

    async def body(driver):
        seen, most_held = [], 0
        async for path, got in driver.read_files(iter(paths), in_flight=5):
            most_held = max(most_held, inside(driver).slots - inside(driver).free_slots)
            seen.append((path, got))
        assert most_held <= 5
        await quiesce(driver)
        assert sorted(map(str, (p for p, _ in seen))) == sorted(map(str, paths))
        for path, got in seen:
            if path.name == "missing":
                assert isinstance(got, FileNotFoundError) and got.filename == str(path)
            else:
                assert got == tree[path]
        assert inside(driver).all_slots_free

    run(body)


@pytest.mark.parametrize("single", ["str", "bytes", "Path"])
def test_read_files_refuses_a_single_path(run, tree, single):
    path = next(iter(tree))
    given = {"str": str(path), "bytes": os.fsencode(path), "Path": path}[single]

    async def body(driver):
        # Taken as an iterable it would read one-character paths.
        with pytest.raises(TypeError, match="single path"):
            driver.read_files(given)
        assert inside(driver).in_flight == 0

    run(body)


async def _async_of(paths):
    for path in paths:
        await sleep(0)
        yield path


SOURCES = {
    "list": lambda tree, top: list(tree),
    "generator": lambda tree, top: (p for p in tree),
    "pathlib rglob": lambda tree, top: top.rglob("*"),
    "async generator": lambda tree, top: _async_of(list(tree)),
    "palvek_uring.Path.rglob": lambda tree, top: palvek_uring.Path(top).rglob("*"),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("slots", [None, 0])
def test_read_files_takes_any_iterable_or_async_iterable(run, tree, source, slots):
    top = next(iter(tree)).parent

    async def body(driver):
        got = {Path(os.fspath(p)): d async for p, d in driver.read_files(
            SOURCES[source](tree, top), in_flight=4)}
        assert got == tree
        await quiesce(driver)
        assert inside(driver).all_slots_free

    run(body, slots=slots)


@pytest.mark.parametrize("source", ["list", "async generator"])
def test_the_pool_reads_files_as_the_ring_does(run_loop, tree, source):
    # The fallback driver takes the same sources, refuses a single path alike and
    # gives the same batches.
    top = next(iter(tree)).parent

    async def main():
        async with palvek_uring.ThreadPoolDriver() as driver:
            with pytest.raises(TypeError, match="single path"):
                driver.read_files(str(top))
            files = driver.read_files(SOURCES[source](list(tree) * 3, top), in_flight=4)
            batches = [batch async for batch in files.batches()]
            with pytest.raises(RuntimeError, match="once"):
                files.batches()
            items = [item async for item in driver.read_files(SOURCES[source](tree, top))]
        got = [item for batch in batches for item in batch]
        assert sorted(map(repr, got)) == sorted(repr((p, tree[p])) for p in list(tree) * 3)
        assert {Path(os.fspath(p)): d for p, d in items} == tree

    run_loop(main)


def test_read_files_in_batches(run, tree):
    paths = list(tree) * 20

    async def body(driver):
        files = driver.read_files(paths, in_flight=64)
        batches = [batch async for batch in files.batches()]
        assert all(isinstance(batch, list) and batch for batch in batches)
        got = [item for batch in batches for item in batch]
        assert sorted(map(repr, got)) == sorted(repr((p, tree[p])) for p in paths)
        # A wake-up hands out all that completed by then, not one file each.
        assert len(batches) < len(paths)
        with pytest.raises(RuntimeError, match="once"):
            files.batches()

    run(body)


@pytest.mark.parametrize("slots, in_flight", [(1, 4), (2, 8), (3, 3), (8, 2)])
def test_read_files_with_fewer_slots_than_in_flight_reads_each_file_once(
    run, tree, tmp_path, slots, in_flight
):
    """Paths that find no free slot wait for the batch's own files (or, with
    none of them open, for another caller's) and are read in turn; a
    concurrent read_file competes for the same slots."""
    other = tmp_path / "other"
    other.write_bytes(b"other")
    paths = [*tree, os.fsencode(next(iter(tree))), *tree]

    async def body(driver):
        rival = start(driver.read_file(other))
        seen = [item async for item in driver.read_files(paths, in_flight=in_flight)]
        assert await rival == b"other"
        await quiesce(driver)
        assert inside(driver).all_slots_free
        return seen

    seen = run(body, slots=slots)
    assert sorted(repr(path) for path, _ in seen) == sorted(repr(path) for path in paths)
    for path, got in seen:
        assert got == tree[Path(os.fsdecode(path))]


@pytest.mark.parametrize("slots", [2, 512])
def test_read_files_left_early_gives_every_slot_back(run, tree, slots):
    async def body(driver):
        async for _ in driver.read_files(tree, in_flight=8):
            break
        # The files still in flight finish and close in the background.
        await quiesce(driver)
        assert inside(driver).all_slots_free
        assert await driver.read_file(next(iter(tree))) == next(iter(tree.values()))

    run(body, slots=slots)


def test_read_files_refuses_a_bad_in_flight(run, tree):
    async def body(driver):
        with pytest.raises(ValueError, match="in_flight"):
            async for _ in driver.read_files(tree, in_flight=0):
                pass

    run(body)


# -- files whose reads come back short before their end --------------------


@pytest.fixture
def trickling_fifo(tmp_path):
    """A FIFO whose writer sends its content in pieces with pauses between,
    so that reads come back short long before the end; `(path, content)`."""
    import threading
    import time

    path = tmp_path / "trickle"
    os.mkfifo(path)
    pieces = [content(n, seed=n) for n in (100, 5000, 1, 70000, 300)]
    # Read and write ends at once, so that neither side's open waits; the
    # writer's own read end never reads.
    keeper = os.open(path, os.O_RDWR | os.O_NONBLOCK)

    def write():
        # Gives up after a few seconds: a reader that stopped early must not
        # leave the writer blocked for ever.
        deadline = time.monotonic() + 5
        for piece in pieces:
            time.sleep(0.02)
            view = memoryview(piece)
            while view and time.monotonic() < deadline:
                try:
                    view = view[os.write(keeper, view):]
                except BlockingIOError:
                    time.sleep(0.005)
        time.sleep(0.02)
        os.close(keeper)

    writer = threading.Thread(target=write)
    writer.start()
    yield path, b"".join(pieces)
    writer.join()


@BOTH_PATHS
def test_read_file_reads_on_after_short_reads(loop_factory, trickling_fifo, slots):
    path, expected = trickling_fifo

    async def main():
        async with UringDriver(slots=slots) as driver:
            return await wait_for(driver.read_file(path), 10)

    with asyncio.Runner(loop_factory=loop_factory) as runner:
        assert runner.run(main()) == expected


def test_thread_pool_reads_on_after_short_reads(run_loop, trickling_fifo):
    path, expected = trickling_fifo

    async def main():
        async with ThreadPoolDriver() as driver:
            return [item async for item in driver.read_files([path])]

    assert run_loop(main) == [(path, expected)]


def plain_read(path):
    with open(path, "rb", buffering=0) as f:
        return f.read()


@pytest.mark.parametrize("path", ["/proc/kallsyms", "/proc/self/mountinfo", "/proc/modules",
                                  "/sys/devices/system/cpu/online"])
def test_proc_files_read_whole(run_any, path):
    """/proc files report size 0 and serve a page or so per read; sysfs files
    report a page, whatever they hold."""
    if not os.access(path, os.R_OK):
        pytest.skip(f"{path} is not readable here")

    async def body(driver):
        whole = await driver.read_file(path)
        batch = [item async for item in driver.read_files([path])]
        return whole, batch

    whole, batch = run_any(body)
    expected = plain_read(path)
    assert len(expected) > 4096 or path != "/proc/kallsyms"
    assert whole == expected and batch == [(path, expected)]


# -- what the drivers accept -----------------------------------------------


@pytest.mark.parametrize("data", [5, [104, 105], "text", None], ids=["int", "list", "str", "none"])
def test_write_file_refuses_what_is_not_bytes_before_opening(run_any, tmp_path, data):
    path = tmp_path / "kept"
    path.write_bytes(b"untouched")

    async def body(driver):
        with pytest.raises(TypeError, match="bytes-like object is required"):
            await driver.write_file(path, data)
        fd = os.open(path, os.O_RDWR)
        try:
            with pytest.raises(TypeError, match="bytes-like object is required"):
                await driver.write(fd, 0, data)
        finally:
            os.close(fd)

    run_any(body)
    assert path.read_bytes() == b"untouched"


def test_read_lengths_as_os_takes_them(run_any, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"0123456789")

    async def body(driver):
        fd = os.open(path, os.O_RDONLY)
        try:
            with pytest.raises(OSError) as raised:
                await driver.read(fd, 0, -1)
            assert raised.value.errno == errno.EINVAL
            # Longer than any one read(2) returns: served as far as the file goes.
            assert await driver.read(fd, 2, 2**32) == b"23456789"
        finally:
            os.close(fd)

    run_any(body)


def test_mkdir_takes_any_c_int_mode_as_os_does(run_any, tmp_path):
    async def body(driver):
        await driver.mkdir(tmp_path / "all", -1)
        with pytest.raises(OverflowError):
            await driver.mkdir(tmp_path / "huge", 2**40)

    run_any(body)
    os.mkdir(tmp_path / "os", -1)
    assert (tmp_path / "all").stat().st_mode == (tmp_path / "os").stat().st_mode
    assert not (tmp_path / "huge").exists()


def test_a_ring_too_small_for_a_chain_is_refused(run_loop):
    async def main():
        with pytest.raises(ValueError, match="at least 2"):
            UringDriver(entries=1)

    run_loop(main)


# -- scale -------------------------------------------------------------------

SCRIPT_PREAMBLE = """
import asyncio, os, resource, sys, threading
from palvek_uring import UringDriver
"""


def run_child(script, timeout=120):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT_PREAMBLE + script],
        capture_output=True, text=True, timeout=timeout,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_read_files_with_few_slots_keeps_one_iterator(tmp_path):
    """60,000 files through 4 slots, on a thread with a 256 KiB stack: each
    pass that runs out of slots must take up the same iterator again, not wrap
    it in another layer."""
    path = tmp_path / "small"
    path.write_bytes(b"x" * 100)
    out = run_child(f"""
async def main():
    async with UringDriver(slots=4) as driver:
        count = 0
        async for _, data in driver.read_files([{str(path)!r}] * 60_000, in_flight=64):
            assert data == b"x" * 100, data
            count += 1
        print(count)

threading.stack_size(256 * 1024)
thread = threading.Thread(target=lambda: asyncio.run(main()))
thread.start()
thread.join()
""")
    assert out.split() == ["60000"]


def test_without_slots_descriptors_stay_within_the_limit(tmp_path):
    """RLIMIT_NOFILE below what slots need: 3,000 read_file calls at once all
    succeed, the driver holding only a few descriptors at a time."""
    for i in range(30):
        (tmp_path / f"f{i}").write_bytes(bytes([i]) * (i + 1))
    out = run_child(f"""
resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
async def main():
    async with UringDriver() as driver:
        assert driver._slot_count == 0
        paths = [os.path.join({str(tmp_path)!r}, f"f{{i % 30}}") for i in range(3000)]
        got = await asyncio.gather(*(driver.read_file(p) for p in paths), return_exceptions=True)
        bad = [g for g, p in zip(got, paths) if g != bytes([int(p.rsplit("f", 1)[1])]) * (int(p.rsplit("f", 1)[1]) + 1)]
        print(len(bad), bad[:3])
asyncio.run(main())
""")
    assert out.split()[0] == "0", out


# -- the peak memory of a whole-file read ---------------------------------------------

PEAK_CHILD = """
import asyncio, os, resource, sys
import uvloop
import palvek_uring

path, kind, loop = sys.argv[1], sys.argv[2], sys.argv[3]
size = os.path.getsize(path)

async def main():
    make = {"uring": palvek_uring.UringDriver, "threads": palvek_uring.ThreadPoolDriver,
            "uring-by-descriptor": lambda: palvek_uring.UringDriver(slots=0)}[kind]
    async with make() as driver:
        await driver.read_file(sys.executable)  # the pool's threads, the ring's buffers
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        data = await driver.read_file(path)
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    assert len(data) == size and data[:5] == b"first" and data[-4:] == b"last", len(data)
    print((after - before) * 1024 / size)

asyncio.run(main(), loop_factory=uvloop.new_event_loop if loop == "uvloop" else None)
"""


@pytest.mark.parametrize("loop", sorted(LOOPS))
@pytest.mark.parametrize("kind", ["uring", "threads", "uring-by-descriptor"])
def test_a_large_file_is_held_once_at_its_read(tmp_path, kind, loop):
    """A whole-file read of a large (sparse) file peaks at no more than 1.1 times
    its size: not its pieces and their join."""
    path = tmp_path / "large"
    with open(path, "wb") as f:
        f.write(b"first")
        f.truncate(256 << 20)
        f.seek(-4, os.SEEK_END)
        f.write(b"last")
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(path), kind, loop],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert float(done.stdout) <= 1.1, f"peak {float(done.stdout):.2f}x the file's size"


OUT_OF_MEMORY_CHILD = """
import asyncio, os, resource, sys
import uvloop
import palvek_uring

path, loop = sys.argv[1], sys.argv[2]
size = os.path.getsize(path)

async def main():
    async with palvek_uring.UringDriver() as driver:
        await driver.read_file(sys.executable)  # the pool's threads and their arenas
        vm = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm + size // 2, hard))
        try:
            for call in (lambda: driver.read_file(path),
                         lambda: anext(aiter(driver.read_files([path])))):
                try:
                    await asyncio.wait_for(call(), 10)
                except MemoryError:
                    print("MemoryError")
                else:
                    print("read")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

asyncio.run(main(), loop_factory=uvloop.new_event_loop if loop == "uvloop" else None)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer's shadow memory needs far more address space than the limit leaves",
)
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_a_large_file_that_cannot_be_held_raises_memory_error(tmp_path, loop):
    """The one object a large file is read into cannot be made: read_file and
    read_files raise MemoryError instead of waiting for ever."""
    path = tmp_path / "large"
    with open(path, "wb") as f:
        f.truncate(256 << 20)
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, str(path), loop],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.split() == ["MemoryError", "MemoryError"], done.stdout + done.stderr[-2000:]
