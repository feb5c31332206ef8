"""The example asyncio driver (examples/uring_driver.py) and the demo built on
it (examples/read_tree.py), run against the real module."""

import asyncio
import errno
import os
import random
import resource
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import _uring

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
DEMO = EXAMPLES / "read_tree.py"
sys.path.insert(0, str(EXAMPLES))

from uring_driver import FIRST_READ, MAX_READ, UringDriver  # noqa: E402

# Two drivers for every whole-file case: chains into direct-descriptor slots,
# and the ordinary-descriptor path used when a kernel offers no slots.
BOTH_PATHS = pytest.mark.parametrize("slots", [None, 0], ids=["slots", "descriptors"])


def run(body, **driver_args):
    """Run `body(driver)` on a fresh loop and driver; a hang fails the test."""

    async def main():
        async with UringDriver(**driver_args) as driver:
            return await asyncio.wait_for(body(driver), 5)

    return asyncio.run(main())


def content(size, seed=0):
    # Random bytes, so that data read from a wrong offset cannot look right.
    return random.Random(seed * 7919 + size).randbytes(size)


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
def test_write_file_then_read_file_round_trips(tmp_path, size, slots):
    path = tmp_path / "f"
    path.write_bytes(b"x" * (size + 100))  # longer than the new content: must be truncated
    data = content(size)

    async def body(driver):
        await driver.write_file(path, data)
        assert path.read_bytes() == data
        assert await driver.read_file(path) == data

    run(body, slots=slots)


def test_write_file_creates_with_mode_0644(tmp_path):
    path = tmp_path / "new"
    old_umask = os.umask(0)
    try:
        run(lambda driver: driver.write_file(str(path), b"abc"))
    finally:
        os.umask(old_umask)
    assert path.stat().st_mode & 0o777 == 0o644
    assert path.read_bytes() == b"abc"


@pytest.fixture
def file_size_limit():
    """Limit file size to 10,000 bytes: a longer write comes back short, and
    the write after it fails with EFBIG."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (10_000, hard))
    try:
        yield 10_000
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


@BOTH_PATHS
def test_short_write_continues_at_the_offset_reached(tmp_path, file_size_limit, slots):
    path = tmp_path / "big"
    data = content(25_000)

    async def body(driver):
        with pytest.raises(OSError) as caught:
            await driver.write_file(path, data)
        assert (caught.value.errno, caught.value.filename) == (errno.EFBIG, str(path))
        # The file is closed and the slot free again: the driver still works.
        await driver.write_file(path, b"small")

    run(body, slots=1 if slots is None else 0)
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
def test_concurrent_reads_beyond_slots_and_ring_size(tree, entries, slots):
    async def body(driver):
        for _ in range(2):  # the second round needs every slot back
            got = await asyncio.gather(*(driver.read_file(p) for p in tree))
            assert got == list(tree.values())

    run(body, entries=entries, slots=slots)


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
def test_refused_submit_is_retried(tmp_path, code):
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        # Three refusals: more than the one retry made at once.
        driver._ring = RefusingRing(driver._ring, code, 3)
        assert await driver.read_file(tmp_path / "f") == b"data"

    run(body)


def test_failing_submit_fails_the_waiting_operations(tmp_path):
    (tmp_path / "f").write_bytes(b"data")

    async def body(driver):
        driver._ring = RefusingRing(driver._ring, errno.EBADF, 1)
        with pytest.raises(OSError) as caught:
            await driver.read_file(tmp_path / "f")
        assert caught.value.errno == errno.EBADF
        assert await driver.read_file(tmp_path / "f") == b"data"

    run(body)


@pytest.mark.parametrize(
    "method, name, error",
    [
        ("read_file", "missing", FileNotFoundError),
        ("read_file", ".", IsADirectoryError),  # the open succeeds, the read fails
        ("write_file", "no/dir", FileNotFoundError),
    ],
)
@BOTH_PATHS
def test_failed_operation_raises_oserror_and_frees_the_slot(tmp_path, method, name, error, slots):
    (tmp_path / "ok").write_bytes(b"fine")
    path = tmp_path / name
    args = (path, b"x") if method == "write_file" else (path,)

    async def body(driver):
        with pytest.raises(error) as caught:
            await getattr(driver, method)(*args)
        assert caught.value.strerror == os.strerror(caught.value.errno)
        assert caught.value.filename == str(path)
        # With a single slot this waits forever if the failure kept it.
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=1 if slots is None else 0)


@pytest.mark.parametrize("method", ["read_file", "write_file"])
def test_refused_chain_gives_its_slot_back(tmp_path, method):
    (tmp_path / "ok").write_bytes(b"fine")
    args = ("bad\0name", b"x") if method == "write_file" else ("bad\0name",)

    async def body(driver):
        with pytest.raises(OSError, match="nul byte found in provided data at position: 3"):
            await getattr(driver, method)(*args)
        assert await driver.read_file(tmp_path / "ok") == b"fine"

    run(body, slots=1)


@pytest.mark.parametrize("ticks", [0, 1, 2, 5, 20])
def test_cancelled_read_gives_its_slot_back(tmp_path, ticks):
    """Cancelled at different points of a multi-read file (before the chain is
    submitted, while it runs, during continuation reads)."""
    big, other = tmp_path / "big", tmp_path / "other"
    big.write_bytes(content(3 * MAX_READ))
    other.write_bytes(content(1000))

    async def body(driver):
        task = asyncio.create_task(driver.read_file(big))
        for _ in range(ticks):
            await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        # The same single slot, now holding another file.
        assert await driver.read_file(other) == other.read_bytes()

    run(body, slots=1)


def test_single_operations(tmp_path):
    sub = tmp_path / "sub"

    async def body(driver):
        await driver.mkdir(sub)
        fd = await driver.open(sub / "f", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            assert await driver.write(fd, 0, b"hello world") == 11
            await driver.fsync(fd)
            assert await driver.read(fd, 6, 100) == b"world"
            assert (await driver.fstatx(fd)).size == 11
        finally:
            await driver.close_fd(fd)
        st = os.stat(sub / "f")
        got = await driver.statx(sub / "f")
        assert (got.mode, got.ino, got.size, got.mtime_ns) == (
            st.st_mode, st.st_ino, st.st_size, st.st_mtime_ns)
        await driver.rename(sub / "f", sub / "g")
        await driver.unlink(sub / "g")
        await driver.rmdir(sub)
        for call in (driver.statx, driver.unlink, driver.rmdir):
            with pytest.raises(FileNotFoundError) as caught:
                await call(sub)
            assert caught.value.filename == str(sub)

    run(body)
    assert not sub.exists()


def test_close_removes_the_reader_and_cancels_waiting_operations(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(content(MAX_READ))

    async def main():
        loop = asyncio.get_running_loop()
        driver = UringDriver()
        eventfd = driver._ring.eventfd
        task = asyncio.create_task(driver.read_file(path))
        await asyncio.sleep(0)
        driver.close()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert loop.remove_reader(eventfd) is False
        with pytest.raises(RuntimeError, match="closed"):
            await driver.read_file(path)

    asyncio.run(main())


# -- the demo -----------------------------------------------------------------


def run_demo(*args, prelude=None):
    """Run the demo as `make demo` does; `prelude` is code run before it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(_uring.__file__), str(EXAMPLES)])
    if prelude is None:
        command = [sys.executable, str(DEMO), *map(str, args)]
    else:
        launcher = (
            f"{prelude}\nimport runpy, sys\nsys.argv = [{str(DEMO)!r}, *sys.argv[1:]]\n"
            f"runpy.run_path({str(DEMO)!r}, run_name='__main__')\n"
        )
        command = [sys.executable, "-c", launcher, *map(str, args)]
    return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)


@pytest.fixture
def demo_tree(tmp_path):
    (tmp_path / "a").write_bytes(content(FIRST_READ + 5))
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "d" / "e").mkdir(parents=True)
    (tmp_path / "d" / "e" / "b").write_bytes(b"nested")
    # Not regular files: reading the FIFO would block, so they must be left out.
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "link").symlink_to(tmp_path / "a")
    return tmp_path


def test_demo_reads_and_verifies_a_tree(demo_tree):
    done = run_demo(demo_tree)
    assert done.returncode == 0, done.stderr
    assert "3 regular files" in done.stdout
    assert "io_uring" in done.stdout and "thread pool" in done.stdout
    assert "verified" in done.stdout


@pytest.mark.parametrize("make_path", [lambda d: d / "missing", lambda d: d / "a"],
                         ids=["missing", "not-a-directory"])
def test_demo_refuses_a_bad_path_without_a_traceback(demo_tree, make_path):
    done = run_demo(make_path(demo_tree))
    assert done.returncode == 2
    assert str(make_path(demo_tree)) in done.stderr
    assert "Traceback" not in done.stderr


def test_demo_falls_back_to_the_thread_pool_when_io_uring_is_refused(demo_tree):
    refuse = (
        "import errno, _uring\n"
        "def refused(*args, **kwargs):\n"
        "    raise PermissionError(errno.EPERM, 'Operation not permitted')\n"
        "_uring.Ring = refused\n"
    )
    done = run_demo(demo_tree, prelude=refuse)
    assert done.returncode == 0, done.stderr
    assert "io_uring is disabled" in done.stderr and "thread pool only" in done.stderr
    assert "io_uring " not in done.stdout and "thread pool" in done.stdout


def test_demo_fails_when_a_read_differs(demo_tree):
    corrupt = (
        "import uring_driver\n"
        "read_file = uring_driver.UringDriver.read_file\n"
        "async def corrupted(self, path):\n"
        "    return (await read_file(self, path)) + b'!'\n"
        "uring_driver.UringDriver.read_file = corrupted\n"
    )
    done = run_demo(demo_tree, prelude=corrupt)
    assert done.returncode == 1
    assert "verification FAILED for 3 reads" in done.stderr
